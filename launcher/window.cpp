#include "launcher/window.h"

#include "platform/platform.h"

namespace vorn::launcher {

bool retryUntil(const Context& ctx, int attempts, std::chrono::milliseconds pause,
                const std::function<bool()>& attempt) {
  for (int i = 0; i < attempts; i++) {
    if (ctx.done()) return false;
    if (attempt()) return true;
    if (i + 1 < attempts && !ctx.sleep(pause)) return false;
  }
  return false;
}

void polishWindow(const Context& ctx, const std::string& title) {
  // The shell sets the title a moment after the window exists.
  retryUntil(ctx, 50, std::chrono::milliseconds(100),
             [&] { return platform::polishWindow(title, 0x161310); });
}

}  // namespace vorn::launcher
