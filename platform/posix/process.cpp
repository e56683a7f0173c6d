/*
 * Starts child processes with posix_spawn, collects their exit codes and lists running programs
 * from /proc. startProcess puts the child's pid into a Process, and wait() clears it once the
 * child is reaped. An id_ below zero means there is nothing to wait for.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

extern char** environ;

namespace vorn::platform {

// The source is set to -1 so that its wait() fails instead of reaping the child that now belongs
// here.
Process::Process(Process&& o) noexcept : id_(o.id_), handle_(o.handle_) {
  o.id_ = -1;
  o.handle_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  id_ = o.id_;
  handle_ = o.handle_;
  o.id_ = -1;
  o.handle_ = -1;
  return *this;
}

// Neither kills nor reaps: a child nobody waited for stays a zombie after it exits, until this
// process ends.
Process::~Process() = default;

Result<int> Process::wait() {
  if (id_ < 0) return fail("wait: no process");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(id_), &status, 0);
    if (r >= 0) break;
    if (errno != EINTR) return fail(fmt::format("wait {}: {}", id_, strerror(errno)));
  }
  // The kernel may reuse a reaped pid, so a second wait() must not reach waitpid with it.
  id_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child killed by SIGKILL (9) yields 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return fail("wait: process neither exited nor was killed");
}

Result<Process> startProcess(const StartOptions& o) {
  std::vector<std::string> argv{o.program.string()};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  std::vector<char*> cargv;
  // These pointers reach into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.nullStdio) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Runs in the child before the exec, so a relative program path is resolved from workDir.
  if (!o.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workDir.c_str());
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, o.program.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return fail(posix::osError("start", o.program, err));
  Process p;
  p.id_ = pid;
  return p;
}

Result<std::vector<std::string>> processNames() {
  DIR* d = ::opendir("/proc");
  if (!d) return fail(fmt::format("open /proc: {}", strerror(errno)));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n < '0' || *n > '9') continue;
    // The executable's file name; the short command name where the link is
    // not ours to read.
    std::string base = std::string("/proc/") + n;
    char buf[4096];
    ssize_t len = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (len > 0) {
      std::string exe(buf, static_cast<size_t>(len));
      // Linux adds these 10 characters once the file is unlinked: "/opt/app (deleted)" becomes
      // "app".
      if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
      names.push_back(fs::path(exe).filename().string());
      continue;
    }
    int fd = ::open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    // The process may have ended since readdir; it is left out, not reported as an error.
    if (fd < 0) continue;
    ssize_t r = ::read(fd, buf, sizeof buf - 1);
    (void)::close(fd);  // read-only
    if (r <= 0) continue;
    std::string comm(buf, static_cast<size_t>(r));
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(std::move(comm));
  }
  ::closedir(d);
  return names;
}

bool isProgram(std::string_view name, bool executable) {
  // Programs here carry an execute bit rather than a name ending.
  return executable || toLower(name).ends_with(".exe");
}

// Drops argv[0], the program's own name; an argc of 0 or 1 gives an empty list.
std::vector<std::string> commandLineArgs(int argc, char** argv) {
  // The bytes as given; the desktop's locale is UTF-8 everywhere this runs.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace vorn::platform
