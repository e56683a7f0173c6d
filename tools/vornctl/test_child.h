// A child process for the command-line tests: started with posix_spawn, its
// standard output read line by line as it comes so that a test can act on a
// progress line, then signalled or waited for. POSIX only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn::vornctl::test {

class Child {
 public:
  // Starts `exe` with `args`; `env` entries ("NAME=value") are added to ours.
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<std::string> argStore{exe};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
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
    pid_ = pid;
    outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
  }

  ~Child() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      (void)wait(std::chrono::seconds(30));
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits until a line of standard output satisfies `pred` (true) or the
  // child ends or `limit` passes (false).
  bool waitOut(const std::function<bool(const std::string&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    bool found = false;
    cv_.wait_for(lk, limit, [&] {
      found = anyLine(pred);
      return found || closed_ == 2;
    });
    return found;
  }

  // Waits until standard error contains `text`.
  bool waitErr(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return err_.find(text) != std::string::npos || closed_ == 2;
    }) && err_.find(text) != std::string::npos;
  }

  // The exit status, or 128 + the signal that ended it; none if the child
  // is still running after `limit`.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (code_) return code_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
        return code_;
      }
      if (r < 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  static std::vector<std::string> split(const std::string& s) {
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

 private:
  // Only finished lines count.
  bool anyLine(const std::function<bool(const std::string&)>& pred) {
    size_t end = out_.rfind('\n');
    if (end == std::string::npos) return false;
    for (auto& l : split(out_.substr(0, end + 1))) {
      if (pred(l)) return true;
    }
    return false;
  }

  void drain(int fd, std::string& into) {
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

  pid_t pid_ = -1;
  std::optional<int> code_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  std::thread outReader_, errReader_;
};

}  // namespace vorn::vornctl::test
