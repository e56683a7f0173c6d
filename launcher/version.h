// The launcher's version text, for whoever needs it and nothing else of the
// application object.
#pragma once

#include <string>
#include <string_view>

namespace vorn::launcher {

// Fixed by the build; "dev" marks a development build, which skips first-run
// setup and self-update.
std::string_view launcherVersion();

// What the launcher's own requests to the account service and the news feed
// say they come from: "vorn-launcher-gui/" and the version.
std::string launcherUserAgent();

}  // namespace vorn::launcher
