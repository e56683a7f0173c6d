#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vorn::platform {

Result<int64_t> freeSpace(const fs::path& dir) {
  // A share's root must end in a separator; a local folder does not mind one.
  std::wstring w = win::apiPath(dir);
  if (!w.empty() && w.back() != L'\\' && w.back() != L'/') w += L'\\';
  ULARGE_INTEGER avail{};  // what the calling user may use (quotas included)
  if (!::GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)) {
    return fail(win::osError("statfs", dir, ::GetLastError()));
  }
  return static_cast<int64_t>(avail.QuadPart);
}

}  // namespace vorn::platform
