#include <fmt/format.h>

#include "platform/platform.h"

namespace vorn::platform {

std::vector<std::string> appWindowArgs(const AppWindow& w) {
  // A profile of its own keeps the window apart from the player's browsing
  // (no restored tabs, no sign-in prompts) and makes --app take effect even
  // while that browser is already running.
  std::vector<std::string> args{"--app=" + w.url, "--user-data-dir=" + w.profileDir.string(),
                                "--no-first-run", "--no-default-browser-check"};
  if (w.width > 0 && w.height > 0)
    args.push_back(fmt::format("--window-size={},{}", w.width, w.height));
  return args;
}

}  // namespace vorn::platform
