// A run of `vornctl install` killed outright or interrupted at any moment
// loses nothing: the next run finishes from what was staged, and the
// player's own files are never touched.
#include <gtest/gtest.h>

#include <csignal>
#include <random>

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

  // A copy of an installed folder whose files keep their times, so that the
  // copy's stamps still vouch for them.
  static void copyInstalled(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    for (auto& e : fs::recursive_directory_iterator(from)) {
      if (!e.is_regular_file()) continue;
      auto fi = platform::stat(e.path());
      ASSERT_TRUE(fi);
      ASSERT_TRUE(platform::setModTime(to / e.path().lexically_relative(from), fi->mtimeNs));
    }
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

// Kills at a random file of the per-file steps (creating the staged files,
// the swap, the stamps, the deletion of dropped files), which several workers
// share, in a fresh install and in an update that changes, adds and drops
// files and empties a folder: each time the next run ends with the build.
TEST_F(Crash, KilledAtRandomPointsOfThePerFileWorkTheNextRunFinishes) {
  auto name = [](int i) { return fmt::format("data/d{}/f{}.dat", i % 6, i); };
  Files v1 = {{"bin/game", "#!/bin/sh\necho game\n"}};
  for (int i = 0; i < 48; i++) v1[name(i)] = install::test::randomText(300 + 97 * i, 100 + i);
  Files v2 = v1;
  for (int i = 0; i < 48; i += 3) v2[name(i)] = install::test::proseText(400 + 89 * i, 300 + i);
  for (int i = 1; i < 48; i += 8) v2.erase(name(i));
  for (int i = 5; i < 48; i += 6) v2.erase(name(i));  // data/d5 goes
  for (int i = 0; i < 6; i++) {
    v2[fmt::format("new/n{}/g{}.dat", i % 2, i)] = install::test::randomText(700 + i, 500 + i);
  }

  publishBuild(v1, "1");
  fs::path old = tmp / "old";
  placePlayerFiles(old);
  ASSERT_EQ(run(installArgs(old)).code, 0);
  publishBuild(v2, "2");
  const Files want = with(v2, playerFiles());

  // How many files the per-file steps take up when nothing stops them.
  auto steps = [&](const fs::path& dir) {
    Child c(hooked, installArgs(dir), {"VORNCTL_KILL_AT=0"});
    EXPECT_EQ(c.wait(), 0) << c.err();
    // Below the engine's log lines.
    std::string err = c.err();
    auto at = err.find("per-file steps: ");
    int n = 0;
    EXPECT_TRUE(at != std::string::npos &&
                std::sscanf(err.c_str() + at, "per-file steps: %d", &n) == 1)
        << err;
    return n;
  };
  fs::path probe = tmp / "probe-fresh";
  placePlayerFiles(probe);
  const int freshSteps = steps(probe);
  probe = tmp / "probe-update";
  copyInstalled(old, probe);
  const int updateSteps = steps(probe);
  // A fresh install stages and stamps each file; its new folders move in
  // whole, a step each.
  ASSERT_GT(freshSteps, 2 * 40);
  ASSERT_GT(updateSteps, 40);

  std::random_device seed;
  const unsigned s = seed();
  SCOPED_TRACE(fmt::format("seed {}", s));
  std::mt19937 rng(s);
  for (int k = 0; k < 32; k++) {
    bool fresh = k % 2 == 0;
    int at = std::uniform_int_distribution<int>(1, fresh ? freshSteps : updateSteps)(rng);
    SCOPED_TRACE(fmt::format("{} killed at step {}", fresh ? "install" : "update", at));
    fs::path dir = tmp / fmt::format("game-{}", k);
    if (fresh) {
      placePlayerFiles(dir);
    } else {
      copyInstalled(old, dir);
    }

    Child c(hooked, installArgs(dir), {fmt::format("VORNCTL_KILL_AT={}", at)});
    ASSERT_EQ(c.wait(), 128 + SIGKILL) << c.err();
    ASSERT_NE(c.err().find("killed at"), std::string::npos) << c.err();
    for (auto& [p, content] : playerFiles()) {
      EXPECT_EQ(install::test::slurp(dir / p), content) << p;
    }

    Outcome r = run(installArgs(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lastJSON(r.out)["build"], "2");
    EXPECT_EQ(install::test::readTree(dir), want);
    EXPECT_FALSE(fs::exists(dir / "data/d5"));
    EXPECT_FALSE(fs::exists(install::stateDir(dir) / install::kStagingDir));
    EXPECT_FALSE(fs::exists(install::stateDir(dir) / install::kTrashDir));
    // Nothing is left to do: every file's stamp was recorded.
    Outcome again = run(installArgs(dir));
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(lastJSON(again.out)["upToDate"], true) << again.out;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vorn::vornctl::test
