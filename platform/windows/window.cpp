#include "platform/platform.h"
#include "platform/windows/win.h"

#include <dwmapi.h>

namespace vorn::platform {

bool polishWindow(std::string_view title, uint32_t borderColor) {
  HWND w = ::FindWindowW(nullptr, win::wide(title).c_str());
  if (!w) return false;
  // Attribute numbers of Windows 11; older systems refuse them, which is
  // fine: the window keeps the system's own look.
  constexpr DWORD kCornerPreference = 33, kBorderColor = 34;
  constexpr DWORD kRound = 2;
  DWORD color = borderColor;
  ::DwmSetWindowAttribute(w, kCornerPreference, &kRound, sizeof kRound);
  ::DwmSetWindowAttribute(w, kBorderColor, &color, sizeof color);
  return true;
}

bool minimiseWindow(std::string_view title) {
  HWND w = ::FindWindowW(nullptr, win::wide(title).c_str());
  if (!w) return false;
  // Asynchronous: a window that hangs must not hang the caller.
  return ::ShowWindowAsync(w, SW_MINIMIZE);
}

bool raiseWindow(std::string_view title) {
  HWND w = ::FindWindowW(nullptr, win::wide(title).c_str());
  if (!w) return false;
  if (::IsIconic(w)) ::ShowWindowAsync(w, SW_RESTORE);
  ::SetForegroundWindow(w);
  return true;
}

}  // namespace vorn::platform
