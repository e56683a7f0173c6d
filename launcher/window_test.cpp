#include "launcher/window.h"

#include <gtest/gtest.h>

#include <future>

namespace vorn::launcher {
namespace {

using namespace std::chrono_literals;

TEST(Window, RetriesUntilSuccessOrTheLastAttempt) {
  struct Case {
    int attempts, succeedAt;  // succeedAt 0: never
    bool want;
    int tries;
  };
  for (const auto& c : std::vector<Case>{{5, 2, true, 2}, {3, 0, false, 3}, {1, 1, true, 1}}) {
    int tries = 0;
    bool ok =
        retryUntil(Context::background(), c.attempts, 1ms, [&] { return ++tries == c.succeedAt; });
    EXPECT_EQ(ok, c.want) << c.attempts << " " << c.succeedAt;
    EXPECT_EQ(tries, c.tries) << c.attempts << " " << c.succeedAt;
  }
}

// The launcher ends while its window is still being looked for: the pause
// between two attempts must not keep it.
TEST(Window, PauseWakesWhenTheContextEnds) {
  auto [ctx, cancel] = withCancel(Context::background());
  int tries = 0;
  auto done = std::async(std::launch::async, [&, ctx = ctx, cancel = cancel] {
    return retryUntil(ctx, 50, 30s, [&] {
      tries++;
      cancel();
      return false;
    });
  });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the pause ignored the context";
  EXPECT_FALSE(done.get());
  EXPECT_EQ(tries, 1);

  // An ended context makes no attempt at all.
  tries = 0;
  EXPECT_FALSE(retryUntil(ctx, 50, 30s, [&] { return ++tries > 0; }));
  EXPECT_EQ(tries, 0);
  polishWindow(ctx, "no such window");  // returns at once
}

}  // namespace
}  // namespace vorn::launcher
