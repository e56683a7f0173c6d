// The desktop's window manager draws the frame and its corners here; there
// is nothing to ask of it.
#include "platform/platform.h"

namespace vorn::platform {

bool polishWindow(std::string_view, uint32_t) {
  return true;
}

// Another program's window belongs to the display server's clients; this
// build speaks to none of them.
bool minimiseWindow(std::string_view) {
  return false;
}
bool raiseWindow(std::string_view) {
  return false;
}

}  // namespace vorn::platform
