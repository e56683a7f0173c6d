#include "launcher/window.h"

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace vorn::launcher {

void polishWindow(const std::string& title) {
#ifdef _WIN32
  // The shell sets the title a moment after the window exists.
  for (int attempt = 0; attempt < 50; attempt++) {
    if (platform::polishWindow(title, 0x161310)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
#else
  (void)title;
#endif
}

}  // namespace vorn::launcher
