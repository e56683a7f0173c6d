#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "install/run.h"
#include "install/test_env.h"

using namespace vorn;
using namespace vorn::install;
using namespace vorn::install::test;

namespace {

Files firstBuild() {
  std::string big = randomText(200 << 10, 1);
  return {
      {"data/big.bin", big},
      {"data/copy.bin", big},  // every chunk used in two files
      {"data/text.txt", proseText(60 << 10, 1)},
      {"docs/readme.txt", proseText(3000, 2)},
      {"empty.dat", ""},
      {"tools/run.sh", "#!/bin/sh\nexit 0\n"},
  };
}

// Sum of the sizes of the distinct chunks of a manifest.
int64_t distinctChunkBytes(const manifest::Manifest& m) {
  std::set<manifest::Hash> seen;
  int64_t n = 0;
  for (auto& f : m.Files) {
    for (auto idx : f.Chunks) {
      if (seen.insert(m.Chunks[idx].Hash).second) n += m.Chunks[idx].Size;
    }
  }
  return n;
}

const manifest::File& fileOf(const manifest::Manifest& m, std::string_view path) {
  for (auto& f : m.Files) {
    if (f.Path == path) return f;
  }
  throw std::runtime_error("no file " + std::string(path));
}

[[maybe_unused]] unsigned permsOf(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
}

class UpdateTest : public Env {
 protected:
  fs::path game() { return tmp / "game"; }

  Files withLauncher(Files f) {
    f.try_emplace("bin/game", "#!/bin/sh\necho game\n");
    return f;
  }

  // Runs an update of the game folder that stops at its first download.
  void stopAtFirstDownload() {
    auto [ctx, cancel] = withCancel(Context());
    auto src = std::make_shared<CountingSource>(dirSource());
    src->beforeRange = [cancel = cancel](size_t) -> Status {
      cancel();
      return fail(Canceled);
    };
    ASSERT_FALSE(Update(ctx, options(game(), src)));
  }

  // Installs `files` as build `build` into the game folder and checks it.
  void installed(const Files& files, const std::string& build) {
    auto r = Update(Context(), options(game()));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->Build, build);
    ASSERT_EQ(readTree(game()), withLauncher(files));
  }
};

}  // namespace

TEST_F(UpdateTest, FirstInstallBuildsEveryFileAndRecordsIt) {
  Files v1 = firstBuild();
  auto s1 = publishBuild(v1, "1", "game", "linux64", {"tools/run.sh"});
  auto m1 = manifestOf(s1);
  auto src = std::make_shared<CountingSource>(dirSource());
  Recorder rec;
  auto o = options(game(), src);
  o.Progress = rec.fn();
  std::vector<std::string> log;
  o.Log = [&](const std::string& line) { log.push_back(line); };

  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Build, "1");
  EXPECT_EQ(r->Version, "v1");
  EXPECT_FALSE(r->UpToDate);
  EXPECT_EQ(r->Staged, static_cast<int>(m1.Files.size()));
  EXPECT_EQ(r->Removed, 0);
  EXPECT_EQ(r->Copied, 0);
  // Each stored chunk came once, although the two copies use it twice.
  EXPECT_EQ(r->Downloaded, m1.StoredSize());
  EXPECT_EQ(src->bytes.load(), r->Downloaded);
  EXPECT_GT(r->Took.count(), 0);

  EXPECT_EQ(readTree(game()), withLauncher(v1));
#ifndef _WIN32  // Windows files have no permission bits to carry
  EXPECT_EQ(permsOf(game() / "tools/run.sh"), 0755u);
  EXPECT_EQ(permsOf(game() / "bin/game"), 0755u);
  EXPECT_EQ(permsOf(game() / "data/big.bin"), 0644u);
#endif

  auto l = LoadState(game());
  ASSERT_TRUE(l && l->state && l->manifest);
  const State& st = *l->state;
  EXPECT_EQ(st.Product, "game");
  EXPECT_EQ(st.Channel, "stable");
  EXPECT_EQ(st.Platform, "linux64");
  EXPECT_EQ(st.Build, "1");
  EXPECT_EQ(st.Version, "v1");
  EXPECT_EQ(st.Manifest, s1.Manifest);
  EXPECT_EQ(st.Seq, 1u);
  ASSERT_EQ(st.Files.size(), m1.Files.size());
  for (auto& f : m1.Files) EXPECT_EQ(st.Files.at(f.Path), *stampOf(game() / f.Path)) << f.Path;
  EXPECT_EQ(slurp(game() / ".vorn-launcher/manifest.vbm"),
            slurp(store / "game/manifests" / (s1.Manifest.String() + ".vbm")));
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/staging"));
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/trash"));

  Progress last = rec.last();
  EXPECT_EQ(last.Phase, Phase::Done);
  EXPECT_EQ(last.Done, 0);
  EXPECT_EQ(last.Total, 0);
  EXPECT_EQ(last.Net, r->Downloaded);
  EXPECT_EQ(last.NetTotal, m1.StoredSize());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], fmt::format("downloading {} in 1 requests", fmtBytes(m1.StoredSize())));
}

TEST_F(UpdateTest, UpdateFetchesOnlyChangedChunksAndTrustsStamps) {
  Files v1 = firstBuild();
  auto m1 = manifestOf(publishBuild(v1, "1"));
  installed(v1, "1");
  auto before = LoadState(game())->state->Files;

  Files v2 = v1;
  v2["data/big.bin"].replace(100000, 64, randomText(64, 9));  // a change in the middle
  v2["data/new.txt"] = proseText(5000, 7);
  auto m2 = manifestOf(publishBuild(v2, "2"));

  // A carried-over file altered behind the engine's back, stamp kept: an
  // update that read it would notice and rebuild it.
  fs::path readme = game() / "docs/readme.txt";
  auto stamp = *stampOf(readme);
  vorn::testing::writeFile(readme, std::string(3000, '#'));
  setMTime(readme, stamp.MTime);

  auto src = std::make_shared<CountingSource>(dirSource());
  auto r = Update(Context(), options(game(), src));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Staged, 2);  // big.bin and new.txt; copy.bin keeps its old content
  EXPECT_EQ(r->Downloaded, newStoredBytes(m1, m2));
  EXPECT_EQ(src->bytes.load(), r->Downloaded);
  EXPECT_GT(r->Downloaded, 0);
  // The unchanged chunks of big.bin came from the installed files.
  std::set<manifest::Hash> old;
  for (auto& c : m1.Chunks) old.insert(c.Hash);
  std::set<uint32_t> reused;
  for (auto* path : {"data/big.bin", "data/new.txt"}) {
    for (auto idx : fileOf(m2, path).Chunks) {
      if (old.contains(m2.Chunks[idx].Hash)) reused.insert(idx);
    }
  }
  int64_t copied = 0;
  for (auto idx : reused) copied += m2.Chunks[idx].Size;
  EXPECT_EQ(r->Copied, copied);
  EXPECT_GT(r->Copied, 150 << 10);

  Files want = withLauncher(v2);
  want["docs/readme.txt"] = std::string(3000, '#');  // trusted by its stamp, never read
  EXPECT_EQ(readTree(game()), want);
  auto after = LoadState(game())->state->Files;
  EXPECT_EQ(after.at("docs/readme.txt"), before.at("docs/readme.txt"));
  EXPECT_EQ(after.at("data/copy.bin"), before.at("data/copy.bin"));
  EXPECT_NE(after.at("data/big.bin"), before.at("data/big.bin"));
  EXPECT_EQ(after.at("data/new.txt"), *stampOf(game() / "data/new.txt"));
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/staging"));
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/trash"));
}

TEST_F(UpdateTest, UpToDateRunWritesOnlyTheSequence) {
  Files v1 = firstBuild();
  publishBuild(v1, "1");
  installed(v1, "1");
  bumpChannel();
  std::string stateBefore = slurp(game() / ".vorn-launcher/state.json");
  auto manifestTime = fs::last_write_time(game() / ".vorn-launcher/manifest.vbm");
  auto bigTime = fs::last_write_time(game() / "data/big.bin");

  auto src = std::make_shared<CountingSource>(dirSource());
  Recorder rec;
  auto o = options(game(), src);
  o.Progress = rec.fn();
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->UpToDate);
  EXPECT_EQ(r->Build, "1");
  EXPECT_EQ(r->Staged, 0);
  EXPECT_EQ(r->Removed, 0);
  EXPECT_EQ(r->Copied, 0);
  EXPECT_EQ(r->Downloaded, 0);
  EXPECT_TRUE(src->ranges.empty());

  std::string want = stateBefore;
  auto at = want.find("\"seq\": 1,");
  ASSERT_NE(at, std::string::npos);
  want.replace(at, 9, "\"seq\": 2,");
  EXPECT_EQ(slurp(game() / ".vorn-launcher/state.json"), want);
  EXPECT_EQ(fs::last_write_time(game() / ".vorn-launcher/manifest.vbm"), manifestTime);
  EXPECT_EQ(fs::last_write_time(game() / "data/big.bin"), bigTime);
  EXPECT_EQ(rec.last().Phase, Phase::Check);
  EXPECT_EQ(rec.phases(), std::vector<std::string>{"check"});
}

TEST_F(UpdateTest, RepairFindsWhatTheStampHides) {
  Files v1 = firstBuild();
  auto m1 = manifestOf(publishBuild(v1, "1"));
  installed(v1, "1");

  // Both copies damaged alike, so no intact copy of that chunk is left.
  fs::path big = game() / "data/big.bin";
  std::string damaged = v1["data/big.bin"];
  damaged[5000] ^= 0x55;
  for (auto* name : {"data/big.bin", "data/copy.bin"}) {
    auto stamp = *stampOf(game() / name);
    vorn::testing::writeFile(game() / name, damaged);
    setMTime(game() / name, stamp.MTime);
    ASSERT_EQ(*stampOf(game() / name), stamp);
  }

  auto plain = Update(Context(), options(game()));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(plain->UpToDate);
  EXPECT_EQ(slurp(big), damaged);

  // The damaged chunk: the one that holds byte 5000.
  const auto& f = fileOf(m1, "data/big.bin");
  const manifest::Chunk* hit = nullptr;
  int64_t off = 0;
  for (auto idx : f.Chunks) {
    const auto& c = m1.Chunks[idx];
    if (off <= 5000 && 5000 < off + c.Size) hit = &c;
    off += c.Size;
  }
  ASSERT_TRUE(hit);

  auto src = std::make_shared<CountingSource>(dirSource());
  auto o = options(game(), src);
  o.Repair = true;
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->UpToDate);
  EXPECT_EQ(r->Staged, 2);
  EXPECT_EQ(r->Downloaded, hit->CSize);
  // The intact chunks of the damaged files were reused, each read once.
  EXPECT_EQ(r->Copied, f.Size - hit->Size);
  EXPECT_EQ(readTree(game()), withLauncher(v1));
  EXPECT_EQ(LoadState(game())->state->Files.at("data/big.bin"), *stampOf(big));
}

TEST_F(UpdateTest, MoveWithASeedDownloadsNothing) {
  Files v1 = firstBuild();
  auto m1 = manifestOf(publishBuild(v1, "1"));
  installed(v1, "1");

  auto src = std::make_shared<CountingSource>(dirSource());
  Recorder rec;
  auto o = options(tmp / "moved", src);
  o.Seeds = {game()};
  o.Progress = rec.fn();
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Downloaded, 0);
  EXPECT_EQ(r->Copied, distinctChunkBytes(m1));
  EXPECT_TRUE(src->ranges.empty());
  EXPECT_EQ(rec.last().NetTotal, 0);  // set only by a download phase
  auto phases = rec.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "download"), 0);
  EXPECT_EQ(readTree(tmp / "moved"), withLauncher(v1));
}

#ifndef _WIN32
// A build of more files than the process may hold open: every file still
// comes from the seed, none from the store, so no phase kept a handle per file.
TEST_F(UpdateTest, ASeedOfMoreFilesThanMayBeOpenGivesThemAll) {
  constexpr int kFiles = 600;
  Files v1;
  for (int i = 0; i < kFiles; i++) {
    v1[fmt::format("d{}/f{}.bin", i % 7, i)] = randomText(200 + i, 1000 + i);
  }
  publishBuild(v1, "1");
  installed(v1, "1");

  // Room for what the process holds now and a few hundred more.
  auto fds = fs::directory_iterator("/proc/self/fd");
  auto inUse = std::distance(fs::begin(fds), fs::end(fds));
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(inUse + 250);
  ASSERT_LT(low.rlim_cur + 100, static_cast<rlim_t>(kFiles));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct restore {
    rlimit r;
    ~restore() { setrlimit(RLIMIT_NOFILE, &r); }
  } back{was};

  auto src = std::make_shared<CountingSource>(dirSource());
  auto o = options(tmp / "moved", src);
  o.Seeds = {game()};
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Downloaded, 0);
  EXPECT_EQ(readTree(tmp / "moved"), withLauncher(v1));
}
#endif

TEST_F(UpdateTest, SeedsGiveOnlyVerifiedChunksOfTheSameProduct) {
  Files v1 = firstBuild();
  auto m1 = manifestOf(publishBuild(v1, "1"));
  publishBuild(v1, "1", "other");
  {
    auto o = options(tmp / "other");
    o.Product = "other";
    auto r = Update(Context(), o);
    ASSERT_TRUE(r) << r.error().text();
  }
  auto o = options(tmp / "fresh");
  o.Seeds = {tmp / "other", tmp / "nowhere"};
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Copied, 0);
  EXPECT_EQ(r->Downloaded, m1.StoredSize());

  // A seed whose file changed after its state was written: the chunks that
  // no longer match are fetched instead, silently.
  std::string big = v1["data/big.bin"];
  big.replace(0, 30000, std::string(30000, 'z'));
  vorn::testing::writeFile(tmp / "fresh/data/big.bin", big);
  vorn::testing::writeFile(tmp / "fresh/data/copy.bin", big);
  o = options(tmp / "third");
  o.Seeds = {tmp / "fresh"};
  r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(r->Downloaded, 0);
  EXPECT_LT(r->Downloaded, m1.StoredSize());
  EXPECT_EQ(
      r->Copied +
          [&] {
            int64_t lost = 0;
            std::set<manifest::Hash> seen;
            int64_t off = 0;
            for (auto idx : fileOf(m1, "data/big.bin").Chunks) {
              const auto& c = m1.Chunks[idx];
              if (off < 30000 && seen.insert(c.Hash).second) lost += c.Size;
              off += c.Size;
            }
            return lost;
          }(),
      distinctChunkBytes(m1));
  EXPECT_EQ(readTree(tmp / "third"), withLauncher(v1));
}

TEST_F(UpdateTest, RefusesAStaleChannel) {
  Files v1 = firstBuild();
  publishBuild(v1, "1");
  std::string oldChannel = slurp(channelFile());
  Files v2 = v1;
  v2["docs/readme.txt"] = proseText(4000, 3);
  publishBuild(v2, "2");
  installed(v2, "2");

  vorn::testing::writeFile(channelFile(), oldChannel);
  auto r = Update(Context(), options(game()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "channel stable went back from sequence 2 to 1 (stale mirror or replay)");
  EXPECT_EQ(readTree(game()), withLauncher(v2));
  EXPECT_EQ(LoadState(game())->state->Build, "2");

  // Another channel name starts from nothing: any sequence is accepted.
  publishBuild(v1, "b1", "game", "linux64", {}, "beta");
  auto o = options(game());
  o.Channel = "beta";
  auto beta = Update(Context(), o);
  ASSERT_TRUE(beta) << beta.error().text();
  EXPECT_EQ(beta->Build, "b1");
}

TEST_F(UpdateTest, RefusesAFolderOfAnotherPlatformBeforeWriting) {
  Files v1 = firstBuild();
  publishBuild(v1, "1");
  installed(v1, "1");
  publishBuild({{"game.exe", "MZ"}}, "w1", "game", "win64");
  std::string stateBefore = slurp(game() / ".vorn-launcher/state.json");

  Recorder rec;
  auto o = options(game());
  o.Platform = "win64";
  o.Progress = rec.fn();
  auto r = Update(Context(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("{} holds game/linux64, not game/win64", game().string()));
  EXPECT_EQ(rec.last().Phase, Phase::Check);
  EXPECT_EQ(slurp(game() / ".vorn-launcher/state.json"), stateBefore);
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/staging"));
  EXPECT_EQ(readTree(game()), withLauncher(v1));
}

// A volume that fills up on the way, past a free-space answer that said it
// would fit, fails the run as no space, whichever write ran into it.
TEST_F(UpdateTest, AVolumeThatFillsUpFailsAsNoSpace) {
  if (platform::runningSystem() != platform::System::Linux) GTEST_SKIP() << "mounts a tmpfs";
  const fs::path small = tmp / "small";
  fs::create_directories(small);
  auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  if (sh("mount -t tmpfs -o size=128k tmpfs '" + small.string() + "'") != 0) {
    GTEST_SKIP() << "cannot mount a small volume here";
  }
  struct unmount {
    std::function<int(const std::string&)> sh;
    fs::path at;
    ~unmount() { sh("umount '" + at.string() + "'"); }
  } um{sh, small};
  publishBuild(firstBuild(), "1");
  auto o = options(small / "game");
  Hooks h;
  h.DiskFree = [](const fs::path&) -> vorn::Result<int64_t> { return int64_t{1} << 40; };
  auto r = Update(Context(), o, h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::ErrNoSpace)) << r.error().text();
  EXPECT_NE(r.error().text().find("no space left on device"), std::string::npos)
      << r.error().text();
}

TEST_F(UpdateTest, DiskSpaceCheckAtItsBoundary) {
  Files v1 = firstBuild();
  auto m1 = manifestOf(publishBuild(v1, "1"));
  const int64_t need = m1.InstallSize() + (64LL << 20);

  auto src = std::make_shared<CountingSource>(dirSource());
  auto o = options(game(), src);
  std::vector<fs::path> asked;
  Hooks h;
  h.DiskFree = [&](const fs::path& p) -> vorn::Result<int64_t> {
    asked.push_back(p);
    return need - 1;
  };
  auto r = Update(Context(), o, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("not enough disk space: need {} for staging, {} free",
                                          fmtBytes(m1.InstallSize()), fmtBytes(need - 1)));
  EXPECT_TRUE(is(r.error(), platform::ErrNoSpace));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], game());
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/staging"));
  EXPECT_TRUE(src->ranges.empty());

  h.DiskFree = [&](const fs::path&) -> vorn::Result<int64_t> { return need; };
  r = Update(Context(), o, h);
  ASSERT_TRUE(r) << r.error().text();

  // A volume that cannot be asked is not a reason to refuse.
  auto o2 = options(tmp / "second");
  Hooks noAnswer;
  noAnswer.DiskFree = [](const fs::path&) -> vorn::Result<int64_t> { return fail("no answer"); };
  EXPECT_TRUE(Update(Context(), o2, noAnswer));
}

TEST_F(UpdateTest, SecondRunOnAFolderIsBusy) {
  publishBuild(firstBuild(), "1");
  auto held = Lock(game());
  ASSERT_TRUE(held);
  int reports = 0;
  auto o = options(game());
  o.Progress = [&](const Progress&) { reports++; };
  auto r = Update(Context(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrBusy));
  EXPECT_EQ(reports, 0);
  held->unlock();
  EXPECT_TRUE(Update(Context(), o));
}

TEST_F(UpdateTest, DroppedFilesAndTheirEmptyFoldersGo) {
  Files v1 = {
      {"keep.txt", "keep"},           {"old/deep/x.bin", randomText(3000, 4)},
      {"old/deep2/z.bin", "z"},       {"shared/a.txt", "a"},
      {"shared/gone.txt", "gone"},    {"Data/Case.bin", "same content"},
      {"deleted-by-player.txt", "d"}, {"stale/only.bin", "s"},
  };
  publishBuild(v1, "1");
  installed(v1, "1");
  fs::remove(game() / "deleted-by-player.txt");
  // As a run stopped after deleting a dropped folder's last file leaves it.
  fs::remove(game() / "stale/only.bin");

  Files v2 = {
      {"keep.txt", "keep"},
      {"shared/a.txt", "a"},
      {"data/case.bin", "same content"},  // only the letter case changed
  };
  publishBuild(v2, "2");
  auto r = Update(Context(), options(game()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Removed, 3);  // x.bin, z.bin, gone.txt; the player's deletion is not counted
  EXPECT_FALSE(fs::exists(game() / "old"));
  EXPECT_FALSE(fs::exists(game() / "stale"));
  EXPECT_FALSE(fs::exists(game() / "shared/gone.txt"));
  EXPECT_TRUE(fs::exists(game() / "shared/a.txt"));
  EXPECT_TRUE(fs::exists(game() / "Data/Case.bin")) << "a case-only rename is not a drop";
  EXPECT_EQ(slurp(game() / "data/case.bin"), "same content");
  EXPECT_TRUE(fs::is_directory(game()));
  auto files = LoadState(game())->state->Files;
  EXPECT_EQ(files.size(), 4u);  // keep.txt, shared/a.txt, data/case.bin, bin/game
  EXPECT_FALSE(files.contains("old/deep/x.bin"));
}

// Stamps are kept by the target's file index: a file dropped and others added
// or changed shift the indices between the builds, and each stamp must still
// land on its own path, so that the next run trusts exactly the right files.
TEST_F(UpdateTest, StampsFollowTheirFilesWhenTheListShifts) {
  Files v1 = {
      {"a.txt", "a1"},
      {"b/gone.bin", randomText(5000, 1)},
      {"c.bin", randomText(7000, 2)},
      {"d/e.txt", proseText(3000, 3)},
      {"z.txt", "z"},
  };
  publishBuild(v1, "1");
  installed(v1, "1");

  Files v2 = {
      {"a.txt", "a1"},
      {"a0.txt", "added before the others"},  // sorts between a.txt and b/
      {"c.bin", randomText(7000, 20)},        // changed
      {"d/e.txt", proseText(3000, 3)},
      {"d/new.bin", randomText(6000, 21)},  // added beside an unchanged file
      {"z.txt", "z"},
  };
  publishBuild(v2, "2");
  installed(v2, "2");

  auto st = LoadState(game());
  ASSERT_TRUE(st && st->state);
  std::set<std::string> paths;
  for (const auto& [path, stamp] : st->state->Files) {
    paths.insert(path);
    EXPECT_EQ(stamp, *stampOf(game() / path)) << path;
  }
  std::set<std::string> want;
  for (const auto& [path, text] : withLauncher(v2)) want.insert(path);
  EXPECT_EQ(paths, want);

  // Each file's stamp vouches for it alone: a run now has nothing to do, and
  // after one file is damaged behind an unchanged stamp, only a repair finds it.
  auto again = Update(Context(), options(game()));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->UpToDate);
  auto before = *stampOf(game() / "d/new.bin");
  vorn::testing::writeFile(game() / "d/new.bin", randomText(6000, 99));
  setMTime(game() / "d/new.bin", before.MTime);
  auto o = options(game());
  o.Repair = true;
  auto fixed = Update(Context(), o);
  ASSERT_TRUE(fixed) << fixed.error().text();
  EXPECT_EQ(fixed->Staged, 1);
  EXPECT_EQ(readTree(game()), withLauncher(v2));
}

TEST(RemoveEmptyParents, StopsAtTheRootAndAtFullFolders) {
  vorn::testing::TempDir tmp;
  fs::create_directories(tmp / "game/a/b/c");
  vorn::testing::writeFile(tmp / "game/a/keep", "k");
  removeEmptyParents(tmp / "game", tmp / "game/a/b/c");
  EXPECT_FALSE(fs::exists(tmp / "game/a/b"));
  EXPECT_TRUE(fs::exists(tmp / "game/a/keep"));

  fs::create_directories(tmp / "game/x");
  removeEmptyParents(tmp / "game", tmp / "game/x");
  EXPECT_FALSE(fs::exists(tmp / "game/x"));
  EXPECT_TRUE(fs::exists(tmp / "game"));
  fs::create_directories(tmp / "game2/y");
  removeEmptyParents(tmp / "game", tmp / "game2/y");  // not below the root
  EXPECT_TRUE(fs::exists(tmp / "game2/y"));
  fs::remove(tmp / "game/a/keep");
  removeEmptyParents(tmp / "game", tmp / "game/a");
  EXPECT_TRUE(fs::is_directory(tmp / "game"));
}

TEST_F(UpdateTest, InterruptedInstallContinuesWhereItStopped) {
  Files v1 = firstBuild();
  auto m1 = manifestOf(publishBuild(v1, "1"));

  // Small requests on one worker; the store notices the cancellation at the
  // second request.
  auto [ctx, cancel] = withCancel(Context());
  auto src = std::make_shared<CountingSource>(dirSource());
  src->beforeRange = [&, cancel = cancel](size_t n) -> Status {
    if (n < 2) return {};
    cancel();
    return fail(Canceled);
  };
  auto o = options(game(), src);
  o.Workers = 1;
  o.MaxSpan = 40 << 10;
  auto r = Update(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), Canceled)) << r.error().text();
  EXPECT_EQ(src->ranges.size(), 2u);
  int64_t first = src->bytes.load();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(fs::exists(game() / ".vorn-launcher/staging/.target"));
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/state.json"));
  EXPECT_TRUE(readTree(game()).empty());

  // Same build, no room: the check fails, the staged work stays.
  auto full = options(game());
  Hooks noRoom;
  noRoom.DiskFree = [](const fs::path&) -> vorn::Result<int64_t> { return 0; };
  ASSERT_FALSE(Update(Context(), full, noRoom));
  EXPECT_TRUE(fs::exists(game() / ".vorn-launcher/staging/.target"));

  // Which spans the first run fetched depends on the publisher's pack order,
  // so the rest may lie on both sides of them; a request must not read over
  // the fetched ones, or the count below would include them.
  auto again = options(game());
  again.MaxGap = 1;
  auto r2 = Update(Context(), again);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->Downloaded, m1.StoredSize() - first);
  EXPECT_EQ(r2->Copied, 0);
  EXPECT_EQ(readTree(game()), withLauncher(v1));
}

// The target's manifest is not held in memory while a run stages and
// downloads: it waits beside the state, which keeps the installed build's
// manifest until the swap.
TEST_F(UpdateTest, TheTargetsManifestWaitsOnDiskUntilTheSwap) {
  const fs::path stateDir = game() / ".vorn-launcher";
  Files v1 = firstBuild();
  auto s1 = publishBuild(v1, "1");
  installed(v1, "1");
  Files v2 = v1;
  v2["data/text.txt"] = proseText(70 << 10, 9);
  auto s2 = publishBuild(v2, "2");

  stopAtFirstDownload();
  auto sumOf = [](const fs::path& p) {
    auto b = platform::readFile(p);
    return b ? manifest::Sum(*b) : manifest::Hash{};
  };
  EXPECT_EQ(sumOf(stateDir / "manifest.vbm"), s1.Manifest);
  EXPECT_EQ(sumOf(stateDir / "manifest.next"), s2.Manifest);
  EXPECT_NE(slurp(stateDir / "state.json").find("\"build\": \"1\""), std::string::npos);
  EXPECT_EQ(readTree(game()), withLauncher(v1));

  // The next run swaps the manifest in with the files.
  installed(v2, "2");
  EXPECT_EQ(sumOf(stateDir / "manifest.vbm"), s2.Manifest);
  EXPECT_FALSE(fs::exists(stateDir / "manifest.next"));

  // One left by a stopped run for a build that is no longer offered goes with
  // the next run, even when that run has nothing to do.
  ASSERT_TRUE(platform::writeFileAtomic(stateDir / "manifest.next", asBytes("stale")));
  auto r = Update(Context(), options(game()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->UpToDate);
  EXPECT_FALSE(fs::exists(stateDir / "manifest.next"));
  EXPECT_EQ(sumOf(stateDir / "manifest.vbm"), s2.Manifest);
}

TEST_F(UpdateTest, StagingOfAnotherBuildIsDropped) {
  Files v1 = firstBuild();
  publishBuild(v1, "1");
  stopAtFirstDownload();
  vorn::testing::writeFile(game() / ".vorn-launcher/staging/marker", "x");

  Files v2 = v1;
  v2["data/text.txt"] = proseText(1000, 5);
  publishBuild(v2, "2");
  auto o = options(game());
  Hooks noRoom;
  noRoom.DiskFree = [](const fs::path&) -> vorn::Result<int64_t> { return 0; };
  ASSERT_FALSE(Update(Context(), o, noRoom));  // stops after planning
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/staging"));
}

namespace {

// Makes renames out of `dir` fail, as a file held open by a running program
// does on some systems. Permission bits do that unless we run as root; then
// the folder is moved to another file system and replaced by a link to it,
// so that a rename to the state folder crosses file systems. Returns the
// way back, or nothing when neither works here.
std::optional<std::function<void()>> makeUnmovable(const fs::path& dir, const fs::path& scratch) {
  fs::create_directories(scratch / "probe");
  vorn::testing::writeFile(scratch / "probe/f", "x");
  fs::permissions(scratch / "probe", fs::perms(0555));
  std::error_code ec;
  fs::rename(scratch / "probe/f", scratch / "f", ec);
  fs::permissions(scratch / "probe", fs::perms(0755));
  if (ec) {
    fs::permissions(dir, fs::perms(0555));
    return [dir] { fs::permissions(dir, fs::perms(0755)); };
  }

  fs::path elsewhere =
      fs::path("/dev/shm") / fmt::format("vorn-install-{}", scratch.filename().string());
  fs::create_directories(elsewhere, ec);
  if (ec) return std::nullopt;
  vorn::testing::writeFile(elsewhere / "probe", "x");
  fs::rename(elsewhere / "probe", scratch / "probe2", ec);
  if (!ec) {
    fs::remove_all(elsewhere);
    return std::nullopt;  // one file system: no way to make a rename fail here
  }
  fs::remove(elsewhere / "probe");
  for (auto& e : fs::directory_iterator(dir)) {
    auto t = fs::last_write_time(e.path());
    fs::copy(e.path(), elsewhere / e.path().filename(), fs::copy_options::recursive);
    fs::last_write_time(elsewhere / e.path().filename(), t);
  }
  fs::remove_all(dir);
  fs::create_directory_symlink(elsewhere, dir);
  return [dir, elsewhere] {
    fs::remove(dir);
    fs::create_directories(dir);
    for (auto& e : fs::directory_iterator(elsewhere)) {
      auto t = fs::last_write_time(e.path());
      fs::copy(e.path(), dir / e.path().filename(), fs::copy_options::recursive);
      fs::last_write_time(dir / e.path().filename(), t);
    }
    fs::remove_all(elsewhere);
  };
}

}  // namespace

TEST_F(UpdateTest, SwapRollsBackWhenAnInstalledFileCannotBeMoved) {
  Files v1 = {{"a.bin", randomText(20000, 1)}, {"data/b.bin", randomText(20000, 2)}};
  auto m1 = manifestOf(publishBuild(v1, "1"));
  installed(v1, "1");
  // The new folder moves in whole before the files are swapped, and goes back.
  Files v2 = {{"a.bin", randomText(20000, 3)},
              {"data/b.bin", randomText(20000, 4)},
              {"extra/deep/c.bin", randomText(3000, 5)}};
  publishBuild(v2, "2");
  std::string stateBefore = slurp(game() / ".vorn-launcher/state.json");

  auto restore = makeUnmovable(game() / "data", tmp / "scratch");
  if (!restore) GTEST_SKIP() << "no way to make a rename fail on this system";

  auto o = options(game());
  o.MaxGap = 1;  // so that Downloaded counts exactly the chunks asked for
  auto r = Update(Context(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "cannot replace data/b.bin (is the game or server still running?): "))
      << r.error().text();
  // Whether or not a.bin was swapped before b failed, it is back, and so is
  // its rebuilt copy in the staging folder; the state is still the old build.
  EXPECT_EQ(slurp(game() / "a.bin"), v1["a.bin"]);
  EXPECT_EQ(slurp(game() / "data/b.bin"), v1["data/b.bin"]);
  EXPECT_EQ(slurp(game() / ".vorn-launcher/state.json"), stateBefore);
  EXPECT_EQ(slurp(game() / ".vorn-launcher/staging/a.bin"), v2["a.bin"]);
  EXPECT_EQ(slurp(game() / ".vorn-launcher/staging/data/b.bin"), v2["data/b.bin"]);
  EXPECT_FALSE(fs::exists(game() / "extra"));
  EXPECT_EQ(slurp(game() / ".vorn-launcher/staging/extra/deep/c.bin"), v2["extra/deep/c.bin"]);
  (*restore)();

  // The game has closed: the roll-back lost nothing, so nothing is fetched.
  auto again = Update(Context(), o);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(readTree(game()), withLauncher(v2));
  EXPECT_EQ(again->Downloaded, 0);
  EXPECT_EQ(again->Staged, 3);
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/trash"));
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/staging"));
}

// A staged file is open only while it is being written: however many files a
// build has, the handles open at once stay within a bound of the engine's.
TEST_F(UpdateTest, StagedFilesAreOpenOnlyWhileBeingWritten) {
  fs::path fdDir = "/proc/self/fd";
  if (!fs::exists(fdDir)) GTEST_SKIP() << "no list of open files on this system";
  Files v1;
  for (int i = 0; i < 400; i++) {
    v1[fmt::format("d{}/f{}.bin", i % 7, i)] = randomText(1500 + 13 * i, 1000 + i);
  }
  publishBuild(v1, "1");

  auto src = std::make_shared<CountingSource>(dirSource());
  fs::path staging = game() / ".vorn-launcher/staging";
  std::atomic<size_t> most{0};
  src->beforeRange = [&](size_t) -> Status {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fdDir, ec)) {
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target.generic_string().starts_with(staging.generic_string() + "/")) n++;
    }
    size_t was = most.load();
    while (n > was && !most.compare_exchange_weak(was, n)) {
    }
    return {};
  };
  auto o = options(game(), src);
  o.MaxSpan = 16 << 10;  // many requests, so many looks at the open files
  o.Workers = 4;
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readTree(game()), withLauncher(v1));
  EXPECT_GT(src->ranges.size(), 50u);
  EXPECT_LE(most.load(), install::run::kIdleHandles + 4);
}

// The file system reports a failed write-back once, to the first flush that
// asks. When that is a flush while files are still coming, the run must
// fail with it, not go on to a flush that finds nothing wrong.
TEST_F(UpdateTest, AFailedFlushWhileFilesAreWrittenFailsTheRun) {
  if (!platform::kSyncWholeFileSystem) GTEST_SKIP() << "each file is flushed as it closes here";
  Files v1 = firstBuild();
  publishBuild(v1, "1");

  std::mutex mu;
  std::condition_variable cv;
  int flushes = 0;
  Hooks h;
  h.FlushEvery = 1;
  h.Flush = [&](const platform::File&) -> Status {
    std::lock_guard lk(mu);
    cv.notify_all();
    if (++flushes == 1) return fail("write-back failed");
    return {};
  };
  // The second request waits for the first flush, which the first request's
  // bytes call for: that flush comes while files are written.
  auto src = std::make_shared<CountingSource>(dirSource());
  src->beforeRange = [&](size_t n) -> Status {
    if (n < 2) return {};
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 30s, [&] { return flushes > 0; })) return fail("no early flush");
    return {};
  };
  auto o = options(game(), src);
  o.Workers = 1;
  o.MaxSpan = 40 << 10;
  auto r = Update(Context(), o, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write-back failed");
  EXPECT_GT(src->ranges.size(), 2u);  // the run went on after the failed flush
  EXPECT_TRUE(readTree(game()).empty());
  EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/state.json"));

  // Nothing was swapped in; the next run keeps the staged work and ends it.
  auto again = Update(Context(), options(game()));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Downloaded, 0);
  EXPECT_EQ(readTree(game()), withLauncher(v1));
}

// A folder the game folder lacks moves in with one rename, unless its staged
// copy holds anything besides its rebuilt files: then each file moves on its
// own and the stray entry stays out of the game folder.
TEST_F(UpdateTest, NewFoldersMoveInWholeOnlyWhenTheyHoldJustTheirFiles) {
  Files v1 = firstBuild();
  v1["data/deep/er/x.bin"] = randomText(5000, 9);
  publishBuild(v1, "1");
  struct Case {
    const char* name;
    const char* stray;  // put into the staging folder; "" for none, a trailing / for a folder
    std::set<std::string> swapped;  // what the swap took up one at a time
  };
  const std::set<std::string> byFile = {"data/big.bin", "data/copy.bin", "data/text.txt",
                                        "data/deep/er/x.bin"};
  const Case cases[] = {
      {"clean", "", {"bin", "data", "docs", "empty.dat", "tools"}},
      {"stray file", "data/deep/stray.txt", {"bin", "docs", "empty.dat", "tools"}},
      {"stray folder", "data/deep/er/more/", {"bin", "docs", "empty.dat", "tools"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    std::mutex mu;
    std::set<std::string> swapped;
    Hooks h;
    h.BeforeSwap = [&](const std::string& path) {
      std::lock_guard lk(mu);
      swapped.insert(path);
    };
    fs::path stray = game() / ".vorn-launcher/staging" / c.stray;
    h.AfterVerify = [&] {
      if (!*c.stray) return;
      if (std::string_view(c.stray).ends_with('/')) {
        fs::create_directories(stray);
      } else {
        fs::create_directories(stray.parent_path());
        vorn::testing::writeFile(stray, "not of the build");
      }
    };
    auto r = Update(Context(), options(game()), h);
    ASSERT_TRUE(r) << r.error().text();
    std::set<std::string> want = c.swapped;
    if (*c.stray) want.insert(byFile.begin(), byFile.end());
    EXPECT_EQ(swapped, want);
    EXPECT_EQ(readTree(game()), withLauncher(v1));
    EXPECT_FALSE(fs::exists(game() / "data/deep/er/more"));
    EXPECT_FALSE(fs::exists(game() / ".vorn-launcher/staging"));
  }
}

TEST_F(UpdateTest, RollBackWhenAFolderCannotBeCreated) {
  Files v1 = {{"a.bin", "one"}};
  publishBuild(v1, "1");
  installed(v1, "1");
  Files v2 = {{"a.bin", "two"}, {"sub/c.bin", "new"}};
  publishBuild(v2, "2");
  vorn::testing::writeFile(game() / "sub", "a stray file where a folder must go");

  auto r = Update(Context(), options(game()));
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(game() / "a.bin"), "one");
  EXPECT_EQ(LoadState(game())->state->Build, "1");
  EXPECT_TRUE(fs::exists(game() / ".vorn-launcher/staging/sub/c.bin"));
}

namespace {

// Moves the modification time of every installed file an hour back, as for
// files installed long ago: only then may a stamp vouch for what was read.
void ageFiles(const fs::path& dir) {
  int64_t hourAgo =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
          .count();
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().string().find(".vorn-launcher") == std::string::npos) {
      setMTime(e.path(), hourAgo);
    }
  }
}

// Ranges the copy phase moved without reading them, by way.
struct CopyLog {
  std::mutex mu;
  std::map<platform::CopyWay, int64_t> bytes;
  void hook(Hooks& h) {
    h.Copied = [this](platform::CopyWay way, int64_t n) {
      std::lock_guard lk(mu);
      bytes[way] += n;
    };
  }
  int64_t total() {
    std::lock_guard lk(mu);
    int64_t n = 0;
    for (auto& [way, b] : bytes) n += b;
    return n;
  }
};

}  // namespace

// Unchanged chunks of a changed file come from the installed copy: moved
// inside the system when its hashes and stamp vouch for it, read and hashed
// otherwise. Both ways give the same folder, the same counts and fetch the
// same bytes.
TEST_F(UpdateTest, UnchangedRangesMovedInsideTheSystemOrReadGiveTheSameFolder) {
  Files v1 = firstBuild();
  v1["data/solo.bin"] = randomText(300 << 10, 3);
  publishBuild(v1, "1");
  Files v2 = v1;
  v2["data/big.bin"].replace(100000, 64, randomText(64, 9));
  v2["data/solo.bin"].replace(5000, 10, "0123456789");
  v2["data/solo.bin"].replace(200000, 7000, randomText(7000, 4));
  const fs::path v1Dir = tmp / "v1";
  {
    auto r = Update(Context(), options(v1Dir));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->Build, "1");
  }
  publishBuild(v2, "2");
  ageFiles(v1Dir);

  struct Case {
    const char* name;
    bool plain;
  } cases[] = {{"inside the system", false}, {"read and hashed", true}};
  std::optional<Outcome> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    fs::copy(v1Dir, game(), fs::copy_options::recursive);
    ageFiles(game());
    Hooks h;
    h.PlainCopy = c.plain;
    CopyLog log;
    log.hook(h);
    auto r = Update(Context(), options(game()), h);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(readTree(game()) == withLauncher(v2)) << "the folder differs from build 2";
    EXPECT_GT(r->Copied, 400 << 10);
    if (c.plain || !platform::copiesInsideSystem(game())) {
      // Where the system would only copy through a buffer (Windows without
      // block cloning), the bytes are read and hashed instead.
      EXPECT_EQ(log.total(), 0);
    } else {
      // No chunk is used twice in the changed files: every copied byte moved
      // as a range.
      EXPECT_EQ(log.total(), r->Copied);
      std::lock_guard lk(log.mu);
      if (platform::runningSystem() == platform::System::Linux) {
        EXPECT_EQ(log.bytes[platform::CopyWay::Kernel], r->Copied);
      } else {
        EXPECT_EQ(log.bytes[platform::CopyWay::Kernel], 0);
      }
    }
    if (!first) {
      first = *r;
    } else {
      EXPECT_EQ(r->Copied, first->Copied);
      EXPECT_EQ(r->Downloaded, first->Downloaded);
      EXPECT_EQ(r->Staged, first->Staged);
    }
  }
}

// A source altered after the verify phase read it, before its bytes are
// copied, never ends up in the folder: the run still gives the build byte
// for byte, from other copies or the store.
TEST_F(UpdateTest, ASourceAlteredAfterVerifyLeavesNoWrongByte) {
  Files v1 = firstBuild();
  v1["data/solo.bin"] = randomText(300 << 10, 3);
  publishBuild(v1, "1");
  Files v2 = v1;
  v2["data/big.bin"].replace(100000, 64, randomText(64, 9));
  v2["data/solo.bin"].replace(150000, 10, "0123456789");
  const fs::path v1Dir = tmp / "v1";
  {
    auto r = Update(Context(), options(v1Dir));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->Build, "1");
  }
  publishBuild(v2, "2");

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> alter;  // of an installed file that is a source
  } cases[] = {
      {"bytes overwritten, same size",
       [](const fs::path& p) {
         std::string s = slurp(p);
         for (size_t i = 0; i < s.size(); i += 4096) s[i] ^= 0x5a;
         vorn::testing::writeFile(p, s);
       }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 3); }},
      {"grown", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 5); }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"replaced by another file",
       [](const fs::path& p) {
         vorn::testing::writeFile(p.string() + ".new", std::string(fs::file_size(p), 'x'));
         fs::rename(p.string() + ".new", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    fs::copy(v1Dir, game(), fs::copy_options::recursive);
    ageFiles(game());
    Hooks h;
    h.AfterVerify = [&] {
      // big.bin also has a twin (copy.bin); solo.bin has none.
      for (auto* name : {"data/big.bin", "data/solo.bin"}) c.alter(game() / name);
    };
    auto src = std::make_shared<CountingSource>(dirSource());
    auto r = Update(Context(), options(game(), src), h);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(readTree(game()) == withLauncher(v2)) << "the folder differs from build 2";
  }
}

// Flips the bytes at `hits` of an installed file, keeping its stamp: only
// hashing can find the damage.
static void damageKeepingStamp(const fs::path& p, std::string content,
                               const std::vector<int64_t>& hits) {
  auto stamp = *stampOf(p);
  for (int64_t at : hits) content[static_cast<size_t>(at)] ^= 0x5a;
  vorn::testing::writeFile(p, content);
  setMTime(p, stamp.MTime);
}

// The packed size of the chunks of file `name` that hold the bytes at `hits`,
// what a repair fetches again.
static int64_t packedSizeOfChunksAt(const manifest::Manifest& m, const std::string& name,
                                    const std::vector<int64_t>& hits) {
  int64_t sum = 0, off = 0;
  for (auto idx : fileOf(m, name).Chunks) {
    const auto& c = m.Chunks[idx];
    for (int64_t at : hits) {
      if (off <= at && at < off + c.Size) sum += c.CSize;
    }
    off += c.Size;
  }
  return sum;
}

// Verification works on pieces of a large file in parallel; damage in any
// piece is found and only the damaged chunks are fetched again.
TEST_F(UpdateTest, RepairFindsDamageInEveryPieceOfALargeFile) {
  Files v1 = {{"large.bin", randomText(40 << 20, 11)}, {"small.txt", proseText(3000, 1)}};
  auto m1 = manifestOf(publishBuild(v1, "1"));
  installed(v1, "1");
  const std::vector<int64_t> hits = {10, (17 << 20) + 3, (33 << 20) + 4097, (40 << 20) - 1};
  damageKeepingStamp(game() / "large.bin", v1["large.bin"], hits);
  int64_t want = packedSizeOfChunksAt(m1, "large.bin", hits);
  auto o = options(game());
  o.Repair = true;
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Staged, 1);
  EXPECT_EQ(r->Downloaded, want);
  EXPECT_TRUE(readTree(game()) == withLauncher(v1)) << "the folder differs from build 1";
}

// Files are hashed in pieces through blocks that end on page boundaries:
// damage at a file's first and last byte is found whether the file is one
// block or many, one piece or several with a short last one, and an intact
// file of any size is left alone.
TEST_F(UpdateTest, RepairFindsDamageAtTheEdgesOfFilesOfAnySize) {
  struct Case {
    const char* name;
    size_t size;
    bool damaged;
  } cases[] = {
      {"empty.bin", 0, false},
      {"block.bin", (size_t{256} << 10) - 1, true},
      {"mebibyte.bin", size_t{1} << 20, true},
      {"odd.bin", (size_t{3} << 20) + 4099, true},
      {"two-pieces.bin", (size_t{16} << 20) + 20000, true},
      {"intact.bin", (size_t{2} << 20) + 7, false},
  };
  Files v1;
  uint64_t seed = 20;
  for (const Case& c : cases) v1[c.name] = randomText(c.size, seed++);
  auto m1 = manifestOf(publishBuild(v1, "1"));
  installed(v1, "1");

  int64_t want = 0;
  for (const Case& c : cases) {
    if (!c.damaged) continue;
    const std::vector<int64_t> hits = {0, static_cast<int64_t>(c.size) - 1};
    damageKeepingStamp(game() / c.name, v1[c.name], hits);
    want += packedSizeOfChunksAt(m1, c.name, hits);
  }
  auto o = options(game());
  o.Repair = true;
  o.MaxGap = 1;  // only the damaged chunks are fetched, no neighbours between them
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Staged, 4);
  EXPECT_EQ(r->Downloaded, want);
  EXPECT_TRUE(readTree(game()) == withLauncher(v1)) << "the folder differs from build 1";
}

// A run on the build already installed keeps the stored manifest only where
// its bytes are the build's: a stored copy that is missing or damaged is
// written again, whatever the state file says.
TEST_F(UpdateTest, RepairRestoresTheStoredManifestOnlyWhereItIsWrong) {
  Files v1 = firstBuild();
  auto s1 = publishBuild(v1, "1");
  installed(v1, "1");
  const fs::path stored = game() / ".vorn-launcher/manifest.vbm";
  const std::string want = slurp(store / "game/manifests" / (s1.Manifest.String() + ".vbm"));
  ASSERT_EQ(slurp(stored), want);

  struct Case {
    const char* name;
    std::function<void()> harm;
  } cases[] = {
      {"intact", [] {}},
      {"missing", [&] { fs::remove(stored); }},
      {"one byte changed",
       [&] {
         std::string s = want;
         s[s.size() / 2] ^= 1;
         vorn::testing::writeFile(stored, s);
       }},
      {"cut short", [&] { fs::resize_file(stored, want.size() / 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.harm();
    auto o = options(game());
    o.Repair = true;
    auto r = Update(Context(), o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Staged, 0);
    EXPECT_EQ(slurp(stored), want);
    EXPECT_TRUE(readTree(game()) == withLauncher(v1)) << "the folder differs from build 1";
  }
}

// A changed file whose installed copy is the previous build's by a stamp old
// enough to vouch for it is not read: which chunks it holds in place follows
// from the two manifests, and chunks that moved to another offset are not in
// place. A stamp too recent to vouch leaves the file to be read.
TEST_F(UpdateTest, ChangedFilesVouchedByTheirStampsAreNotRead) {
  Files v1 = firstBuild();
  v1["data/solo.bin"] = randomText(300 << 10, 3);
  publishBuild(v1, "1");
  const fs::path v1Dir = tmp / "v1";
  {
    auto r = Update(Context(), options(v1Dir));
    ASSERT_TRUE(r) << r.error().text();
  }
  constexpr size_t kTamperAt = 50000;  // no edit below touches it

  const auto overwrite = [](Files& f) {
    f["data/solo.bin"].replace(150000, 3000, randomText(3000, 21));
  };
  const auto move = [](Files& f) {
    std::string& s = f["data/solo.bin"];
    s.insert(2000, randomText(777, 22));
    s.erase(280000, 777);
  };
  struct Case {
    const char* name;
    std::function<void(Files&)> edit;
    std::set<std::string> exec;
    bool aged;
    // The installed copy altered at kTamperAt behind the engine's back, its
    // stamp kept: only a run that reads it notices.
    bool tamper;
    bool tamperKept;
    int staged;
    // Cases of one edit fetch the same bytes whether or not the stamps
    // vouch: knowing a file from the manifests costs no download.
    int group;
  } cases[] = {
      {"a range overwritten in place", overwrite, {}, true, false, false, 1, 1},
      {"a range overwritten, stamps too recent to vouch", overwrite, {}, false, false, false, 1, 1},
      {"bytes moved: inserted near the start, as many cut near the end",
       move,
       {},
       true,
       false,
       false,
       1,
       2},
      {"bytes moved, stamps too recent to vouch", move, {}, false, false, false, 1, 2},
      {"grown at the end",
       [](Files& f) { f["data/solo.bin"] += randomText(5000, 23); },
       {},
       true,
       false,
       false,
       1,
       3},
      {"only the program bit, altered copy",
       [](Files&) {},
       {"data/solo.bin"},
       true,
       true,
       true,
       0,
       4},
      {"only the program bit, altered copy, stamps too recent to vouch",
       [](Files&) {},
       {"data/solo.bin"},
       false,
       true,
       false,
       1,
       5},
  };
  std::map<int, int64_t> fetched;  // by edit group
  int build = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files v2 = v1;
    c.edit(v2);
    auto m2 = manifestOf(publishBuild(v2, std::to_string(build++), "game", "linux64", c.exec));
    // A publisher on a system without program bits records none.
    if (!c.exec.empty() && !fileOf(m2, "data/solo.bin").Exec) continue;
    fs::remove_all(game());
    fs::copy(v1Dir, game(), fs::copy_options::recursive);
    if (c.aged) {
      ageFiles(game());
    } else {
      // Modified "now" however slowly the test runs: an hour ahead.
      int64_t ahead =
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
              .count();
      for (auto& [path, content] : v1) setMTime(game() / path, ahead);
    }
    const fs::path solo = game() / "data/solo.bin";
    std::string altered = v1["data/solo.bin"];
    if (c.tamper) {
      auto stamp = *stampOf(solo);
      altered[kTamperAt] ^= 0x55;
      vorn::testing::writeFile(solo, altered);
      setMTime(solo, stamp.MTime);
    }
    // The copy's files have new stamps: record them, as if this folder had
    // been installed with them.
    {
      auto loaded = LoadState(game());
      ASSERT_TRUE(loaded && loaded->state);
      State st = *loaded->state;
      for (auto& [path, stamp] : st.Files) stamp = *stampOf(game() / path);
      ASSERT_TRUE(saveState(game(), st, std::nullopt));
    }
    auto r = Update(Context(), options(game()));
    ASSERT_TRUE(r) << r.error().text();
    Files want = withLauncher(v2);
    if (c.tamperKept) want["data/solo.bin"] = altered;
    EXPECT_TRUE(readTree(game()) == want) << "the folder differs from what it should hold";
    EXPECT_EQ(r->Staged, c.staged);
    if (auto [it, fresh] = fetched.try_emplace(c.group, r->Downloaded); !fresh) {
      EXPECT_EQ(r->Downloaded, it->second);
    }
#ifndef _WIN32
    EXPECT_EQ(permsOf(solo) & 0100, c.exec.empty() ? 0u : 0100u);
#endif
  }
}

// Staged copies left by an earlier run of the same build, of any size and
// mode: a file that still waits for bytes is sized and moded at its first
// write, one with nothing to wait for when staging begins; either way the
// folder ends as the build has it.
TEST_F(UpdateTest, LeftoverStagedCopiesEndAtTheSizeAndModeOfTheBuild) {
  Files v1 = firstBuild();
  auto s1 = publishBuild(v1, "1", "game", "linux64", {"tools/run.sh"});
  auto m1 = manifestOf(s1);
  struct row {
    std::string path, leftover;
    unsigned perms;
    bool kept;  // the leftover is right and spares a download
  };
  const std::vector<row> rows = {
      {"data/big.bin", v1["data/big.bin"] + "stale tail", 0644, false},
      {"data/text.txt", v1["data/text.txt"].substr(0, 1000), 0644, false},
      {"tools/run.sh", "#!/bin/sh\nexit 9\n", 0644, false},
      {"tools/run.sh", v1["tools/run.sh"], 0644, true},
      {"docs/readme.txt", v1["docs/readme.txt"], 0755, true},
      {"empty.dat", "not empty", 0755, false},
  };
  int i = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(c.path + " left as " + std::to_string(c.leftover.size()) + " bytes");
    fs::path dir = tmp / fmt::format("game-{}", i++);
    fs::path staged = dir / ".vorn-launcher/staging" / c.path;
    vorn::testing::writeFile(dir / ".vorn-launcher/staging/.target", s1.Manifest.String());
    vorn::testing::writeFile(staged, c.leftover);
    fs::permissions(staged, fs::perms(c.perms));

    auto o = options(dir);
    o.MaxGap = 1;  // so that a chunk not asked for is not read over either
    auto r = Update(Context(), o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readTree(dir), withLauncher(v1));
    EXPECT_EQ(r->Downloaded < m1.StoredSize(), c.kept);
#ifndef _WIN32
    for (const char* p : {"tools/run.sh", "bin/game"}) EXPECT_EQ(permsOf(dir / p), 0755u) << p;
    for (const char* p : {"data/big.bin", "data/text.txt", "docs/readme.txt", "empty.dat"}) {
      EXPECT_EQ(permsOf(dir / p), 0644u) << p;
    }
#endif
  }
}

// Files already in the game folder before the first install, at any depth,
// right or wrong, in folders that exist or not: the right ones stay and only
// the others are staged.
TEST_F(UpdateTest, FirstInstallKeepsTheRightFilesItFindsWhereverTheyLie) {
  Files v1 = {{"a.txt", randomText(3000, 1)},
              {"x/b.txt", randomText(3000, 2)},
              {"x/y/c.txt", randomText(3000, 3)},
              {"z/d.txt", randomText(3000, 4)}};
  publishBuild(v1, "1");
  struct row {
    Files placed;
    int staged;  // of the five files with the launch program
  };
  const std::vector<row> rows = {
      {{}, 5},
      {{{"a.txt", v1["a.txt"]}}, 4},
      {{{"x/b.txt", v1["x/b.txt"]}}, 4},
      {{{"x/y/c.txt", v1["x/y/c.txt"]}}, 4},  // x exists, x/b.txt does not
      {{{"x/y/c.txt", v1["x/y/c.txt"]}, {"z/d.txt", v1["z/d.txt"]}, {"a.txt", "wrong"}}, 3},
      {{{"x/b.txt", "wrong"}, {"bin/game", "#!/bin/sh\necho game\n"}}, 4},
  };
  int i = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("row {}", i));
    fs::path dir = tmp / fmt::format("first-{}", i++);
    for (const auto& [p, content] : c.placed) vorn::testing::writeFile(dir / p, content);
    auto r = Update(Context(), options(dir));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readTree(dir), withLauncher(v1));
    EXPECT_EQ(r->Staged, c.staged);
  }
}
