/*
 * Runs programs as child processes and collects what they print. On Windows both streams go to
 * files in a temporary folder, which are read once the program has ended. Elsewhere runProgram is
 * a thin layer over Child, whose constructor spawns the program with two pipes and starts a reader
 * thread for each. The readers append to buffers guarded by mu_ and wake the waiters through cv_.
 * Once wait has returned a status the readers are joined, so the output read after it is complete.
 */
#include "tests/support/child.h"

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which the HTTP library also pulls in
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include "base/text.h"
#include "platform/platform.h"
#include "tests/support/support.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vorn::testing {

// Empty lines in between are kept, but a final newline adds none: "a\n\nb\n" gives "a", "", "b".
// An unfinished last line is returned like the others, so a caller that wants only finished lines
// must cut it off first.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

#ifdef _WIN32
namespace {

// The C runtime of the child splits its command line: each argument in
// quotes, backslashes doubled only where a quote follows.
std::string quoteArg(const std::string& s) {
  std::string q = "\"";
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    // Before a quote the pending backslashes are doubled and one more escapes the quote itself, so
    // one backslash and a quote become three backslashes and a quote. Before other characters they
    // stay as they are.
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  // Trailing backslashes stand before the closing quote and would escape it if they were not
  // doubled.
  q.append(slashes * 2, '\\');
  return q + "\"";
}

std::string text(const fs::path& p) {
  auto b = platform::readFile(p);
  std::string t = b ? std::string(asText(*b)) : std::string();
  // Standard streams are text streams there: each line ends in CR LF.
  for (size_t at; (at = t.find("\r\n")) != std::string::npos;) t.erase(at, 1);
  return t;
}

// A file the child inherits as one of its standard streams.
HANDLE inheritableFile(const fs::path& p) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return ::CreateFileW(p.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Started directly (no command interpreter between: its search for the
// program failed now and then under load), both streams sent to files.
Ran runProgram(const fs::path& exe, const std::vector<std::string>& args,
               std::chrono::seconds limit) {
  TempDir dir;
  std::string line = quoteArg(exe.string());
  for (const auto& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  Ran r;
  HANDLE out = inheritableFile(dir / "out");
  HANDLE err = inheritableFile(dir / "err");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
    r.err = "cannot make the output files of " + exe.string();
  } else {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a buffer of our own and not a
    // constant string.
    std::wstring wide = platform::pathFromUtf8(line).wstring();
    std::wstring app = exe.wstring();
    // With the program passed as the application name, CreateProcessW adds no default extension,
    // so it is added here.
    if (!fs::path(app).has_extension()) app += L".exe";
    if (!::CreateProcessW(app.c_str(), wide.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                          &pi)) {
      r.err = "cannot start " + exe.string() + ": error " + std::to_string(::GetLastError());
    } else {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(pi.hProcess, &code);
        r.code = static_cast<int>(code);
      } else {
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
      }
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    }
  }
  for (HANDLE h : {out, err, in})
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  // Text in r.err at this point means that the program never ran; the message is kept and the
  // files are not read.
  if (r.err.empty()) {
    r.out = text(dir / "out");
    r.err = text(dir / "err");
  }
  return r;
}
#else
Ran runProgram(const fs::path& exe, const std::vector<std::string>& args,
               std::chrono::seconds limit) {
  Child c(exe.string(), args);
  Ran r;
  if (!c.started()) {
    r.err = "cannot start " + exe.string();
    return r;
  }
  auto code = c.wait(limit);
  r.code = code.value_or(-1);
  // After a timeout the code stays -1 and both texts stay empty; the destructor of c then kills
  // the program.
  if (code) {
    r.out = c.out();
    r.err = c.err();
  }
  return r;
}

// If a pipe or the spawn fails, pid_ stays -1 and no reader is started, which callers see through
// started().
Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  // Close-on-exec, so that no other child started meanwhile keeps a pipe
  // open; the copies made for this child's streams are inherited.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> argStore{exe};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only when argStore is complete, since growing it could move the
  // strings. The same goes for envStore below.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; e++) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  // Our copies of the write ends are closed by now; otherwise the readers would never meet the end
  // of the streams.
  pid_ = pid;
  outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
  errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
}

Child::~Child() {
  // A set code_ means that the process has been reaped and its number may already belong to
  // another, so nothing is signalled then.
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    (void)wait(std::chrono::seconds(30));
  }
  // The readers use this object's buffers and mutex, and destroying a joinable std::thread would
  // terminate the test program.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Needs a started child that has not been reaped: with pid_ at -1, kill would address every
// process it may signal.
void Child::signal(int sig) {
  ::kill(pid_, sig);
}

// Each wake-up tests all finished lines from the start, so a line printed before the call counts
// too. pred runs with mu_ held and must not call out() or err(), which would deadlock. Once both
// streams are closed no further line can come, and the wait ends early.
bool Child::waitOut(const std::function<bool(const std::string&)>& pred,
                    std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  bool found = false;
  cv_.wait_for(lk, limit, [&] {
    found = anyLine(pred);
    return found || closed_ == 2;
  });
  return found;
}

bool Child::waitErr(const std::string& text, std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  // The wait also ends when both streams close, so the text is searched again, still under the
  // lock, to tell the two apart. Unlike waitOut, this accepts a match in an unfinished line.
  return cv_.wait_for(lk, limit, [&] {
    return err_.find(text) != std::string::npos || closed_ == 2;
  }) && err_.find(text) != std::string::npos;
}

// Polls without blocking so that the limit can be kept; even a limit of zero checks once. The
// status is stored because a process can be reaped only once, and later calls return it from
// code_.
std::optional<int> Child::wait(std::chrono::seconds limit) {
  if (code_) return code_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return code_;
    }
    if (r < 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::out() {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lk(mu_);
  return err_;
}

// The caller holds mu_. Text after the last newline is left out: of "ready\nhal" only "ready" is
// tested.
bool Child::anyLine(const std::function<bool(const std::string&)>& pred) {
  size_t end = out_.rfind('\n');
  if (end == std::string::npos) return false;
  for (auto& l : splitLines(out_.substr(0, end + 1))) {
    if (pred(l)) return true;
  }
  return false;
}

// Runs on a reader thread. The read happens outside the lock, so a silent child does not block
// out(), err() or the waiters. An interrupted read is repeated; end of file or another error
// counts the stream as closed.
void Child::drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu_);
    if (n <= 0) {
      closed_++;
      cv_.notify_all();
      break;
    }
    into.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}
#endif

}  // namespace vorn::testing
