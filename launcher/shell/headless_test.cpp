#include "launcher/shell/headless.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorn::launcher::shell {
namespace {

using namespace std::chrono_literals;

// An interrupt quits the window from a thread of its own. run() must not
// return to the entry, which then destroys the application object, while the
// before-close hook still uses that object, even when an event wakes it.
TEST(Headless, RunReturnsOnlyAfterTheCloseHookRan) {
  Headless sh;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, inHook = false, returned = false, hookDone = false;
  bool returnedDuringHook = false;
  RunOptions ro;
  ro.startup = [&](std::shared_ptr<Window>) {
    std::lock_guard lk(mu);
    started = true;
    cv.notify_all();
  };
  ro.beforeClose = [&](std::shared_ptr<Window> w) {
    {
      std::lock_guard lk(mu);
      inHook = true;
    }
    w->emit("view");  // wakes whoever waits for the shell's events
    std::unique_lock lk(mu);
    // A run() that returns now returns too early; give it every chance.
    returnedDuringHook = cv.wait_for(lk, 1s, [&] { return returned; });
    hookDone = true;
    return false;
  };
  std::thread runner([&] {
    (void)sh.run(ro);
    std::lock_guard lk(mu);
    returned = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return started; }));
  }
  std::thread interrupt([&] { sh.window()->quit(); });
  interrupt.join();
  runner.join();
  EXPECT_TRUE(inHook);
  EXPECT_TRUE(hookDone);
  EXPECT_FALSE(returnedDuringHook) << "run() returned while the before-close hook ran";
  EXPECT_EQ(sh.calls().quit, 1);
}

}  // namespace
}  // namespace vorn::launcher::shell
