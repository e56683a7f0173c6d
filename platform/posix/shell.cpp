#include <unistd.h>

#include <thread>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

namespace vorn::platform {

namespace {

// The desktop's opener, found along PATH as a shell would find it.
Result<fs::path> findOpener() {
  auto path = getenv("PATH");
  std::string_view rest = path ? std::string_view(*path) : std::string_view("/usr/bin:/bin");
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path cand = fs::path(dir) / "xdg-open";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail("xdg-open is not installed (it is in the xdg-utils package)");
}

// Starts the opener and reaps it on a thread of its own, so that no zombie
// stays behind; the caller does not wait for it.
Status runOpener(const std::string& target) {
  auto opener = VORN_TRY(findOpener());
  StartOptions o;
  o.program = opener;
  o.args = {target};
  auto p = VORN_TRY(startProcess(o));
  std::thread([p = std::move(p)]() mutable { (void)p.wait(); }).detach();
  return {};
}

}  // namespace

Status openFolder(const fs::path& dir) {
  auto fi = stat(dir);
  if (!fi) return fail(wrap(fi.error(), "open folder: "));
  if (!fi->isDir) return fail(posix::osError("open folder", dir, ENOTDIR));
  if (auto st = runOpener(fs::absolute(dir).string()); !st) {
    return fail(wrap(st.error(), "open folder: "));
  }
  return {};
}

Status openURL(std::string_view url) {
  VORN_TRY(checkWebAddress(url));
  if (auto st = runOpener(std::string(url)); !st) return fail(wrap(st.error(), "open URL: "));
  return {};
}

Status revealFile(const fs::path& file) {
  if (auto fi = stat(file); !fi) return fail(wrap(fi.error(), "reveal: "));
  // The desktop's opener cannot select a file: its folder is the closest.
  if (auto st = openFolder(fs::absolute(file).parent_path()); !st) {
    return fail(wrap(st.error(), "reveal: "));
  }
  return {};
}

}  // namespace vorn::platform
