#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

namespace vorn::platform {

bool isTerminal(StdStream s) {
  return ::isatty(s == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

namespace {

// The signal handler may only do async-signal-safe work, so it writes one
// byte into a pipe and a thread makes the call.
std::atomic<int> gWakeFd{-1};

void onSignal(int) {
  int saved = errno;
  int fd = gWakeFd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);  // a full pipe already holds a pending wake-up
  }
  errno = saved;
}

class posixWatch final : public InterruptWatch {
 public:
  posixWatch(int rd, int wr, std::function<void()> fn) : rd_(rd), wr_(wr), fn_(std::move(fn)) {}

  Status start() {
    gWakeFd.store(wr_);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, &oldInt_) != 0)
      return fail(posix::osError("sigaction", "SIGINT", errno));
    installedInt_ = true;
    if (::sigaction(SIGTERM, &sa, &oldTerm_) != 0)
      return fail(posix::osError("sigaction", "SIGTERM", errno));
    installedTerm_ = true;
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  ~posixWatch() override {
    if (installedInt_) ::sigaction(SIGINT, &oldInt_, nullptr);
    if (installedTerm_) ::sigaction(SIGTERM, &oldTerm_, nullptr);
    gWakeFd.store(-1);
    stop_.store(true);
    char b = 0;
    (void)!::write(wr_, &b, 1);  // a full pipe already wakes the loop
    if (thread_.joinable()) thread_.join();
    // The wake-up pipe carries no data worth keeping: a failed close loses nothing.
    (void)::close(rd_);
    (void)::close(wr_);  // as above
  }

 private:
  void loop() {
    char b;
    for (;;) {
      ssize_t n = ::read(rd_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stop_.load()) return;
      fn_();
    }
  }

  int rd_, wr_;
  std::function<void()> fn_;
  std::atomic<bool> stop_{false};
  struct sigaction oldInt_ {
  }, oldTerm_{};
  bool installedInt_ = false, installedTerm_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<InterruptWatch>> watchInterrupts(std::function<void()> fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(posix::osError("pipe", "", errno));
  // The writing end must never block inside the signal handler.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  auto w = std::make_unique<posixWatch>(fds[0], fds[1], std::move(fn));
  VORN_TRY(w->start());
  return std::unique_ptr<InterruptWatch>(std::move(w));
}

}  // namespace vorn::platform
