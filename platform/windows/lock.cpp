#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vorn::platform {

// A byte-range lock belongs to the handle: other handles, in this process
// too, are refused, and it ends when this handle is closed.
Status File::tryLock() const {
  OVERLAPPED ov{};  // offset 0
  if (!::LockFileEx(reinterpret_cast<HANDLE>(fd_),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return fail(win::osError("lock", path_, ::GetLastError()));
  }
  return {};
}

}  // namespace vorn::platform
