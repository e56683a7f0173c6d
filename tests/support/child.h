// Programs run by tests as child processes: runProgram runs one to its end
// and hands back its exit status and output; Child (POSIX only) reads the
// output line by line as it comes, so that a test can act on a line, signal
// the process or wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;  // exit status; -1 when the program did not end on its own
  std::string out, err;
};

// Runs `exe` with exactly `args` until it ends (at most `limit`) and returns
// its status and both output streams, lines ending in "\n" on every system.
Ran runProgram(const fs::path& exe, const std::vector<std::string>& args,
               std::chrono::seconds limit = std::chrono::seconds(120));

// The lines of `s`, without their "\n".
std::vector<std::string> splitLines(const std::string& s);

#ifndef _WIN32
class Child {
 public:
  // Starts `exe` with `args`; `env` entries ("NAME=value") are added to ours.
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig);

  // Waits until a line of standard output satisfies `pred` (true) or the
  // child ends or `limit` passes (false).
  bool waitOut(const std::function<bool(const std::string&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(30));

  // Waits until standard error contains `text`.
  bool waitErr(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30));

  // The exit status, or 128 + the signal that ended it; none if the child
  // is still running after `limit`.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60));

  std::string out();
  std::string err();

  static std::vector<std::string> split(const std::string& s) { return splitLines(s); }

 private:
  // Only finished lines count.
  bool anyLine(const std::function<bool(const std::string&)>& pred);
  void drain(int fd, std::string& into);

  int pid_ = -1;
  std::optional<int> code_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  std::thread outReader_, errReader_;
};
#endif

}  // namespace vorn::testing
