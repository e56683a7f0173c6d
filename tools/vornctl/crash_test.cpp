// A run of `vornctl install` killed outright or interrupted at any moment
// loses nothing: the next run finishes from what was staged, and the
// player's own files are never touched.
#include <gtest/gtest.h>

#include <csignal>

#include "tools/vornctl/cli_test_env.h"

namespace vorn::vornctl::test {
namespace {

class Crash : public CliEnv {
 protected:
  // Slow enough that a kill lands in the middle of the download.
  static constexpr const char* kSlow = "0.1";  // MiB/s

  // Starts a slowed install and returns once 40 % of the download has
  // arrived; `netTotal` receives the bytes a whole download needs.
  std::unique_ptr<Child> startSlow(const fs::path& dir, int64_t& netTotal) {
    auto c = std::make_unique<Child>(
        exe, installArgs(dir, {"--limit-mbs", kSlow, "--progress", "json"}));
    EXPECT_TRUE(c->started());
    EXPECT_TRUE(c->waitOut(downloadedPart(0.4, &netTotal), std::chrono::seconds(60)))
        << c->out() << c->err();
    return c;
  }

  bool staging(const fs::path& dir) {
    return fs::exists(install::stateDir(dir) / install::kStagingDir / install::kTargetFile);
  }
};

TEST_F(Crash, KilledDuringDownloadContinuesWithWhatItStaged) {
  Files v1 = gameV1();
  publishBuild(v1, "1");
  fs::path dir = tmp / "game";
  placePlayerFiles(dir);

  int64_t netTotal = 0;
  auto c = startSlow(dir, netTotal);
  c->signal(SIGKILL);
  EXPECT_EQ(c->wait(), 128 + SIGKILL);
  EXPECT_TRUE(staging(dir));
  EXPECT_EQ(install::test::readTree(dir), playerFiles());  // nothing swapped in yet

  Outcome r = run(installArgs(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  auto res = lastJSON(r.out);
  int64_t downloaded = res["downloaded"].get<int64_t>();
  EXPECT_GT(downloaded, 0);
  EXPECT_LE(downloaded, netTotal * 4 / 5) << "fetched again what was staged";
  EXPECT_EQ(install::test::readTree(dir), with(v1, playerFiles()));
  EXPECT_FALSE(fs::exists(install::stateDir(dir) / install::kStagingDir));
}

TEST_F(Crash, KilledInMidSwapFinishesTheUpdate) {
  Files v1 = gameV1();
  publishBuild(v1, "1");
  fs::path dir = tmp / "game";
  placePlayerFiles(dir);
  ASSERT_EQ(run(installArgs(dir)).code, 0);

  Files v2 = v1;
  v2["bin/game"] = install::test::randomText(30000, 21);
  v2["data/levels/l1.dat"] = install::test::proseText(120000, 22);
  v2["config/settings.ini"] = "volume = 65\n";
  v2.erase("data/levels/l2.dat");
  publishBuild(v2, "2");

  // Held just before the second of three files is swapped in.
  Child c(hooked, installArgs(dir), {"VORNCTL_HOLD_BEFORE_SWAP=2"});
  ASSERT_TRUE(c.waitErr("holding before swap")) << c.err();
  c.signal(SIGKILL);
  EXPECT_EQ(c.wait(), 128 + SIGKILL);
  Files mid = install::test::readTree(dir);
  EXPECT_NE(mid, with(v1, playerFiles()));
  EXPECT_NE(mid, with(v2, playerFiles()));
  for (auto& [p, content] : playerFiles()) EXPECT_EQ(mid[p], content) << p;

  Outcome r = run(installArgs(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  auto res = lastJSON(r.out);
  EXPECT_EQ(res["build"], "2");
  EXPECT_EQ(res["downloaded"], 0);  // all of it was staged before the kill
  EXPECT_EQ(res["removed"], 1);
  EXPECT_EQ(install::test::readTree(dir), with(v2, playerFiles()));
  Outcome st = run({"status", "--dir", dir.string()});
  EXPECT_EQ(json::parse(st.out)["build"], "2");
}

TEST_F(Crash, InterruptExits130AndTheNextRunContinues) {
  Files v1 = gameV1();
  publishBuild(v1, "1");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::path dir = tmp / fmt::format("game-{}", sig);
    placePlayerFiles(dir);
    int64_t netTotal = 0;
    auto c = startSlow(dir, netTotal);
    c->signal(sig);
    EXPECT_EQ(c->wait(), 130);
    EXPECT_NE(c->err().find("interrupted; staged work is kept"), std::string::npos) << c->err();
    EXPECT_TRUE(staging(dir));
    EXPECT_EQ(install::test::readTree(dir), playerFiles());

    Outcome r = run(installArgs(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_LE(lastJSON(r.out)["downloaded"].get<int64_t>(), netTotal * 4 / 5);
    EXPECT_EQ(install::test::readTree(dir), with(v1, playerFiles()));
  }
}

}  // namespace
}  // namespace vorn::vornctl::test
