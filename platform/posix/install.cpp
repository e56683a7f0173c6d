#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

extern char** environ;

namespace vorn::platform {

// No registry here: the desktop's entries take its place.
Status writeUserKey(std::string_view, std::span<const RegistryValue>) {
  return fail(Error::wrapped("registry: not on this system", ErrNotSupported));
}
Result<std::vector<RegistryValue>> readUserKey(std::string_view) {
  return fail(Error::wrapped("registry: not on this system", ErrNotSupported));
}
Status deleteUserKey(std::string_view) {
  return fail(Error::wrapped("registry: not on this system", ErrNotSupported));
}

Result<fs::path> findPowerShell(const Getenv&) {
  return fail(Error::wrapped("PowerShell: not on this system", ErrNotSupported));
}

fs::path desktopDir(const Getenv& env) {
  auto home = env("HOME").value_or("");
  if (auto v = env("XDG_DESKTOP_DIR"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  // The folder the desktop's user-dirs file names, as the xdg-user-dirs
  // tools write it: XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path.
  fs::path config;
  if (auto v = env("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) {
    config = *v;
  } else if (!home.empty()) {
    config = fs::path(home) / ".config";
  }
  if (!config.empty()) {
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
      if (!line.starts_with(key) || !line.ends_with('"')) continue;
      std::string v = line.substr(key.size(), line.size() - key.size() - 1);
      if (v.starts_with("$HOME/") && !home.empty()) return fs::path(home) / v.substr(6);
      if (v.starts_with('/')) return fs::path(v);
    }
  }
  if (home.empty()) return {};
  return fs::path(home) / "Desktop";
}

Result<int> messageBox(std::string_view, std::string_view, unsigned) {
  // The launcher program brings its own dialog; the library has no toolkit.
  return fail(Error::wrapped("message box: not in this library", ErrNotSupported));
}

bool haveDisplay(const Getenv& env) {
  return !env("DISPLAY").value_or("").empty() || !env("WAYLAND_DISPLAY").value_or("").empty();
}

Status removeFolderLater(const fs::path& dir, int delaySeconds) {
  // The folder is the script's first argument, never part of its text.
  std::string script = "sleep " + std::to_string(delaySeconds) + "; exec rm -rf -- \"$1\"";
  std::string sh = "/bin/sh", name = "vorn-remove", path = fs::absolute(dir).string();
  std::string c = "-c";
  char* argv[] = {sh.data(), c.data(), script.data(), name.data(), path.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: it outlives this process and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, sh.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(posix::osError("start", sh, err));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Status launchDetached(const fs::path& program, std::vector<std::string> args,
                      const fs::path& workDir) {
  StartOptions o;
  o.program = program;
  o.args = std::move(args);
  o.workDir = workDir;
  auto p = VORN_TRY(startProcess(o));
  // Reaped only so that no zombie stays; its exit status is nobody's business.
  std::thread([p = std::move(p)]() mutable { (void)p.wait(); }).detach();
  return {};
}

}  // namespace vorn::platform
