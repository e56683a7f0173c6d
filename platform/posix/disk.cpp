/*
 * Asks the file system that holds a folder how many bytes unprivileged users may still fill.
 */
#include <sys/statvfs.h>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

namespace vorn::platform {

Result<int64_t> freeSpace(const fs::path& dir) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(dir.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(posix::osError("statfs", dir, errno));
  // f_bavail counts units of f_frsize: 1000 of 4096 give 4096000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace vorn::platform
