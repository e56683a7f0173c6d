#include <gtest/gtest.h>

#include "install/test_env.h"

using namespace vorn;
using namespace vorn::install;
using namespace vorn::install::test;

namespace {

class ResolveTest : public Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    s1 = publishBuild({{"a.txt", "alpha"}}, "1");
    s2 = publishBuild({{"a.txt", "beta"}}, "2");  // channel now at sequence 2
    src = std::make_shared<CountingSource>(dirSource());
  }

  vorn::Result<Target> resolve(std::string product = "game", std::string channel = "stable",
                               uint64_t minSeq = 0, std::string platform = "linux64") {
    return Resolve(Context(), *src, product, channel, minSeq, platform, keys);
  }

  // Signs `ch` with the store's key and writes it where `path` says.
  void writeChannel(const manifest::Channel& ch, const fs::path& path) {
    auto data = ch.Sign(key);
    ASSERT_TRUE(data);
    ASSERT_TRUE(platform::writeFileAtomic(path, *data));
  }

  manifest::Channel channel() {
    return *manifest::OpenChannel(*platform::readFile(channelFile()), keys);
  }

  std::string error(const vorn::Result<Target>& r) { return r ? "ok" : r.error().text(); }

  publish::Summary s1, s2;
  std::shared_ptr<CountingSource> src;
};

}  // namespace

TEST_F(ResolveTest, ReturnsTheVerifiedBuild) {
  auto t = resolve("game", "stable", 2);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Channel->Seq, 2u);
  EXPECT_EQ(t->Entry.Build, "2");
  EXPECT_EQ(t->Entry.Manifest, s2.Manifest);
  EXPECT_EQ(t->Manifest->Build, "2");
  EXPECT_EQ(t->Manifest->Files.size(), 2u);

  EXPECT_EQ(error(resolve("game", "stable", 3)),
            "channel stable went back from sequence 3 to 2 (stale mirror or replay)");
  EXPECT_EQ(error(resolve("game", "stable", 0)), "ok");
}

TEST_F(ResolveTest, RefusesWhatWasNotAskedFor) {
  auto missing = resolve("game", "beta");
  EXPECT_EQ(error(missing), "channel game/beta does not exist on " + store.string());
  EXPECT_TRUE(is(missing.error(), store::ErrNotFound));

  // Validly signed, but stored under another channel's name.
  fs::copy_file(channelFile(), channelFile("game", "beta"));
  EXPECT_EQ(error(resolve("game", "beta")), "channel file is for game/stable, not game/beta");
  publishBuild({{"x", "y"}}, "o1", "other");
  fs::create_directories(store / "third/channels");
  fs::copy_file(channelFile("other"), channelFile("third"));
  EXPECT_EQ(error(resolve("third", "stable")),
            "channel file is for other/stable, not third/stable");

  int gets = src->gets;
  EXPECT_EQ(error(resolve("game", "stable", 0, "win64")), "channel stable has no build for win64");
  EXPECT_EQ(src->gets, gets + 1) << "the manifest is not read";

  keys = {manifest::PublicOf(*manifest::GenerateKey())};
  EXPECT_FALSE(resolve());
}

TEST_F(ResolveTest, ChecksTheManifestAgainstTheChannel) {
  manifest::Channel ch = channel();
  fs::path m2 = store / "game/manifests" / (s2.Manifest.String() + ".vbm");

  // Bytes that do not hash to the entry.
  std::string good = slurp(m2);
  vorn::testing::writeFile(m2, good + " ");
  EXPECT_EQ(error(resolve()), "manifest: hash mismatch");

  fs::remove(m2);
  auto r = resolve();
  EXPECT_EQ(error(r), "manifest " + s2.Manifest.String() + ": not found");
  EXPECT_TRUE(is(r.error(), store::ErrNotFound));
  vorn::testing::writeFile(m2, good);

  // An entry for linux64 that names the win64 build's manifest.
  auto w = publishBuild({{"game.exe", "MZ"}}, "w1", "game", "win64");
  ch = channel();
  ch.Builds["linux64"] = ch.Builds.at("win64");
  ch.Seq++;
  writeChannel(ch, channelFile());
  EXPECT_EQ(error(resolve()), "manifest is for game/win64");
}
