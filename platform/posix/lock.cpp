#include <fcntl.h>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

namespace vorn::platform {

// An open-file-description lock, unlike a classic POSIX record lock, belongs
// to the handle: a second handle in the same process is refused too, and
// closing some other handle of the same file does not drop it.
Status File::tryLock() const {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(static_cast<int>(fd_), F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(posix::osError("lock", path_, errno));
  return {};
}

}  // namespace vorn::platform
