// Small touches to the launcher's window once it exists.
#pragma once

#include <string>

namespace vorn::launcher {

// Rounded corners and a dark border for the frameless window, found by its
// title; gives up silently after about five seconds. Does nothing on systems
// that draw their own window frames.
void polishWindow(const std::string& title);

}  // namespace vorn::launcher
