#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vorn::platform {

bool isTerminal(StdStream s) {
  HANDLE h = ::GetStdHandle(s == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

namespace {

class winWatch;

// The system calls the handler on a thread of its own; the mutex keeps the
// watch alive while the handler signals it.
std::mutex gMu;
winWatch* gWatch = nullptr;

class winWatch final : public InterruptWatch {
 public:
  explicit winWatch(std::function<void()> fn) : fn_(std::move(fn)) {}

  Status start() {
    pending_ = ::CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr);
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!pending_ || !stop_) return fail(win::sysError("watch interrupts", ::GetLastError()));
    {
      std::lock_guard lk(gMu);
      if (gWatch) return fail("watch interrupts: another watch is active");
      gWatch = this;
    }
    if (!::SetConsoleCtrlHandler(onEvent, TRUE)) {
      DWORD e = ::GetLastError();
      std::lock_guard lk(gMu);
      gWatch = nullptr;
      return fail(win::sysError("watch interrupts", e));
    }
    installed_ = true;
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  ~winWatch() override {
    if (installed_) ::SetConsoleCtrlHandler(onEvent, FALSE);
    {
      std::lock_guard lk(gMu);
      if (gWatch == this) gWatch = nullptr;
    }
    if (thread_.joinable()) {
      ::SetEvent(stop_);
      thread_.join();
    }
    if (pending_) ::CloseHandle(pending_);
    if (stop_) ::CloseHandle(stop_);
  }

 private:
  static BOOL WINAPI onEvent(DWORD type) {
    {
      std::lock_guard lk(gMu);
      if (!gWatch) return FALSE;  // the default handler ends the process
      ::ReleaseSemaphore(gWatch->pending_, 1, nullptr);
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
      // Returning from these ends the process at once. Blocking here gives
      // the program the system's grace period to wind down and exit itself.
      ::Sleep(INFINITE);
    }
    return TRUE;
  }

  void loop() {
    HANDLE waits[2] = {stop_, pending_};
    for (;;) {
      DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      fn_();
    }
  }

  std::function<void()> fn_;
  HANDLE pending_ = nullptr;
  HANDLE stop_ = nullptr;
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<InterruptWatch>> watchInterrupts(std::function<void()> fn) {
  auto w = std::make_unique<winWatch>(std::move(fn));
  VORN_TRY(w->start());
  return std::unique_ptr<InterruptWatch>(std::move(w));
}

}  // namespace vorn::platform
