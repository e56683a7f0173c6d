#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

extern char** environ;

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
  // Reaped only so that no zombie stays; its exit status is nobody's business.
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


namespace {

// Runs `program` with `args` and returns what it writes on its standard
// output, and its exit code; its other streams go to the null device.
Result<std::pair<std::string, int>> runForOutput(const fs::path& program,
                                                 const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(posix::osError("pipe", program, errno));
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return fail(posix::osError("start", program, err));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // A folder's name, not a stream: anything longer is not an answer.
      if (out.size() < (64 << 10)) out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(posix::osError("wait for", program, errno));
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::pair{std::move(out), code};
}

}  // namespace

Result<std::string> chooseFolder(const fs::path& start, std::string_view title, const Getenv& env) {
  auto display = env("DISPLAY");
  auto wayland = env("WAYLAND_DISPLAY");
  if ((!display || display->empty()) && (!wayland || wayland->empty())) {
    return fail("Choosing a folder needs a desktop, and this launcher runs without one.");
  }
  std::error_code ec;
  bool startExists = !start.empty() && fs::is_directory(start, ec);
  fs::path program;
  std::vector<std::string> args;
  if (auto z = findOnPath("zenity", env)) {
    program = *z;
    args = {"--file-selection", "--directory", "--title=" + std::string(title)};
    // A trailing separator opens the folder itself rather than selecting it.
    if (startExists) args.push_back("--filename=" + (start / "").string());
  } else if (auto k = findOnPath("kdialog", env)) {
    program = *k;
    args = {"--title", std::string(title), "--getexistingdirectory",
            startExists ? start.string() : std::string(".")};
  } else {
    return fail("Choosing a folder needs zenity or kdialog on this desktop; neither is installed.");
  }
  auto [out, code] = VORN_TRY(runForOutput(program, args));
  if (code == 1) return std::string();  // cancelled, or the dialog closed
  if (code != 0) {
    return fail(fmt::format("the folder dialog ({}) failed with exit code {}",
                            program.filename().string(), code));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty() || out.find('\n') != std::string::npos || out.front() != '/') {
    return fail(fmt::format("the folder dialog ({}) gave no folder", program.filename().string()));
  }
  return out;
}

}  // namespace vorn::platform
