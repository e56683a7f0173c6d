// The desktop's window manager draws the frame and its corners here; there
// is nothing to ask of it.
#include "platform/platform.h"

namespace vorn::platform {

bool polishWindow(std::string_view, uint32_t) {
  return true;
}

}  // namespace vorn::platform
