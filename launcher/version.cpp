// The launcher's version text, alone in its file: the build fixes it here.
#include "launcher/version.h"

namespace vorn::launcher {

std::string_view launcherVersion() {
  return VORN_LAUNCHER_VERSION;
}

std::string launcherUserAgent() {
  return "vorn-launcher-gui/" + std::string(launcherVersion());
}

}  // namespace vorn::launcher
