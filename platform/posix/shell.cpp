#include <unistd.h>

#include <thread>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

namespace vorn::platform {

namespace {

// A program found along PATH as a shell would find it.
std::optional<fs::path> findOnPath(std::string_view name, const Getenv& env) {
  auto path = env("PATH");
  std::string_view rest = path ? std::string_view(*path) : std::string_view("/usr/bin:/bin");
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path cand = fs::path(dir) / name;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The desktop's opener.
Result<fs::path> findOpener() {
  if (auto p = findOnPath("xdg-open", getenv)) return *p;
  return fail("xdg-open is not installed (it is in the xdg-utils package)");
}

// Starts a program and reaps it on a thread of its own, so that no zombie
// stays behind; the caller does not wait for it.
Status startDetached(const fs::path& program, std::vector<std::string> args) {
  StartOptions o;
  o.program = program;
  o.args = std::move(args);
  auto p = VORN_TRY(startProcess(o));
  std::thread([p = std::move(p)]() mutable { (void)p.wait(); }).detach();
  return {};
}

Status runOpener(const std::string& target) {
  auto opener = VORN_TRY(findOpener());
  return startDetached(opener, {target});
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

Result<fs::path> findAppBrowser(const Getenv& env) {
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (auto p = findOnPath(name, env)) return *p;
  }
  return fail(Error::wrapped("no Chromium or Chrome browser found", ErrNotExist));
}

Status openAppWindow(const AppWindow& w, const Getenv& env) {
  // A browser started without a display ends at once; say so instead.
  if (!env("DISPLAY").value_or("").size() && !env("WAYLAND_DISPLAY").value_or("").size()) {
    return fail(Error::wrapped("no display to show a window on", ErrNotExist));
  }
  auto browser = VORN_TRY(findAppBrowser(env));
  if (auto st = startDetached(browser, appWindowArgs(w)); !st) {
    return fail(wrap(st.error(), "open window: "));
  }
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
