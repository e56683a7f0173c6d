#include "launcher/lifecycle/lifecycle.h"

namespace vorn::launcher {

bool setupIfNeeded(const Brand&) {
  return false;
}

void runUninstall(const Brand&) {}

void selfUpdate(App&) {}

}  // namespace vorn::launcher
