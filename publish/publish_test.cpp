/*
 * Publishes a small build folder made in the temp directory and checks the store that results. The
 * fixture writes the source tree and fills in the options; a test changes one or the other, calls
 * Publish and compares the summary with what lies on disk. verifyStore is the main check: it walks
 * from the signed channel to the manifest, the packs, the chunks and the files, and compares them
 * with a source folder. The failure tests compare the channel file's bytes before and after, as
 * that file decides what launchers see. Key files are tested at the end without the fixture.
 */
#include "publish/publish.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "manifest/channel.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "store/store.h"

using namespace vorn;
namespace fs = std::filesystem;
using manifest::Hash;

namespace {

// Small chunks, so a few hundred KiB make dozens of them.
constexpr chunker::Params kSmall{1024, 4096, 16384};

// The same seed and length give the same bytes in each run, so chunk cuts are repeatable and two
// files can be made identical on purpose. Such data does not compress, which the tests use to get
// chunks kept as they are.
Bytes randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Copies a folder tree into `to` (created). The standard recursive copy
// refuses existing folders on Windows.
void copyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  // The iterator visits a folder before its contents, so the parent of each copied file exists by
  // then. Files found only in `to` stay there; a caller that needs an exact copy must start from
  // an empty folder.
  for (auto& e : fs::recursive_directory_iterator(from)) {
    fs::path dst = to / e.path().lexically_relative(from);
    if (e.is_directory()) {
      fs::create_directories(dst);
    } else {
      fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
    }
  }
}

// The lines repeat after 97 of them, so the text compresses well. A shorter result is a prefix of
// a longer one: going from 50 to 60 bytes appends ten and leaves the rest alone.
Bytes textBytes(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i % 97) + " of the log\n";
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// A failed ASSERT here returns from this helper only. The test is marked as failed but its body
// runs on.
void put(const fs::path& p, std::span<const uint8_t> data, bool exec = false) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(platform::writeFileAtomic(p, data, exec ? 0755 : 0644));
  ASSERT_TRUE(platform::chmod(p, exec ? 0755 : 0644));
}

// A read error is recorded as a test failure and gives empty bytes, so callers can compare the
// result without checking it first.
Bytes slurp(const fs::path& p) {
  auto b = platform::readFile(p);
  EXPECT_TRUE(b) << p;
  return b ? *b : Bytes{};
}

// Gives each test a folder of its own, named after the test, with a source tree, a key pair and
// ready options. Tests change `opts` in place, and verifyStore and channelFile follow those
// changes.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / (std::string("vorn-publish-") + info->name());
    // A run that was killed leaves its folder behind. An old store in it would carry on its
    // sequence numbers and offer chunks for reuse, which the expected counts do not allow for.
    fs::remove_all(dir);
    fs::create_directories(dir);
    src = dir / "src";
    put(src / "bin/game", randomBytes(3000, 1));  // executable only as the launch program
    put(src / "tools/helper.sh", textBytes(300), true);
    put(src / "readme.txt", textBytes(50));
    // A file without content must still be listed in the manifest; verifyStore compares the set of
    // paths as well as the bytes.
    put(src / "empty.dat", {});
    put(src / "data/big.bin", randomBytes(256 << 10, 2));
    put(src / "data/copy.bin", randomBytes(256 << 10, 2));  // same chunks as big.bin
    put(src / "data/text.log", textBytes(100 << 10));
    put(src / "data/nested/deep/settings.cfg", textBytes(2000));

    key = *manifest::GenerateKey();
    pub = manifest::PublicOf(key);
    // The store lies beside the source folder, not inside it, so a publish does not meet its own
    // output among the files of the build.
    opts.Store = dir / "store";
    opts.Key = key;
    opts.Product = "game";
    opts.Channel = "stable";
    opts.Platform = "linux64";
    opts.Build = "100";
    opts.Version = "1.0";
    opts.Exe = "bin/game";
    opts.Args = {"-windowed", "--lang=en"};
    opts.Notes = "first";
    opts.Params = kSmall;
    opts.Source = src;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Worked out on each call because a test may point opts.Store at another folder. Product and
  // channel are the ones SetUp chose.
  fs::path channelFile() const { return opts.Store / "game/channels/stable.json"; }

  // Opens the store the way a launcher does and checks everything below the
  // channel: manifest hash, every chunk's bytes and hash, and every file
  // against the source folder. Returns the manifest of `platform`.
  manifest::Manifest verifyStore(const fs::path& source, const std::string& platform = "linux64") {
    auto ch = manifest::OpenChannel(slurp(channelFile()), {pub});
    // ASSERT macros cannot be used in a function that returns a value. Failures are recorded with
    // EXPECT, and where going on would be undefined the function returns an empty manifest, which
    // callers can tell by its empty file list.
    EXPECT_TRUE(ch) << ch.error().text();
    if (!ch) return {};
    EXPECT_EQ(ch->Product, "game");
    EXPECT_EQ(ch->Name, "stable");
    auto entry = ch->Builds.find(platform);
    EXPECT_NE(entry, ch->Builds.end());
    if (entry == ch->Builds.end()) return {};
    const manifest::Entry& e = entry->second;

    // The expected hash comes from the signed channel entry, so the manifest is tied to the
    // signature and not merely to its own file name.
    auto m = manifest::Decode(slurp(opts.Store / "game/manifests" / (e.Manifest.String() + ".vbm")),
                              e.Manifest);
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return {};
    EXPECT_EQ(m->Platform, platform);
    EXPECT_EQ(e.Size, m->InstallSize());
    EXPECT_EQ(e.Stored, m->StoredSize());

    std::map<Hash, Bytes> packs;
    for (const Hash& h : m->Packs) {
      Bytes b = slurp(opts.Store / store::PackPath("game", h));
      EXPECT_EQ(manifest::Sum(b), h) << "a pack is named by the hash of its bytes";
      packs[h] = std::move(b);
    }
    std::vector<Bytes> plain;
    for (size_t i = 0; i < m->Chunks.size(); i++) {
      const manifest::Chunk& c = m->Chunks[i];
      const Bytes& pack = packs[m->Packs[c.Pack]];
      EXPECT_LE(c.Off + c.CSize, static_cast<int64_t>(pack.size())) << "chunk " << i;
      // EXPECT_LE only records the failure. Without this return the iterators below would run past
      // the end of the pack.
      if (c.Off + c.CSize > static_cast<int64_t>(pack.size())) return {};
      Bytes stored(pack.begin() + c.Off, pack.begin() + c.Off + c.CSize);
      Bytes out;
      if (c.Method == manifest::Zstd) {
        EXPECT_LT(c.CSize, c.Size) << "compressed only when smaller";
        out.resize(c.Size);
        // The output buffer has exactly the size the chunk table declares, so a frame that holds
        // more ends in an error. A frame that holds less is caught by comparing `n`, since the
        // size of `out` was set beforehand.
        size_t n = ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
        EXPECT_FALSE(ZSTD_isError(n)) << "chunk " << i;
        EXPECT_EQ(n, c.Size);
      } else {
        out = stored;
      }
      EXPECT_EQ(out.size(), c.Size);
      EXPECT_EQ(manifest::Sum(out), c.Hash) << "chunk " << i;
      // One entry is added per chunk, also after a failed check, so an index into the chunk table
      // is an index into `plain` too. The file loop below depends on that.
      plain.push_back(std::move(out));
    }

    std::set<std::string> onDisk;
    // Paths are made relative with "/" as separator, the form the manifest uses, so the two sets
    // can be compared on Windows as well.
    for (auto& de : fs::recursive_directory_iterator(source)) {
      if (de.is_regular_file())
        onDisk.insert(de.path().lexically_relative(source).generic_string());
    }
    std::set<std::string> listed;
    for (const manifest::File& f : m->Files) {
      listed.insert(f.Path);
      Bytes content;
      for (uint32_t ci : f.Chunks)
        content.insert(content.end(), plain[ci].begin(), plain[ci].end());
      EXPECT_EQ(content, slurp(source / f.Path)) << f.Path;
      EXPECT_EQ(f.Size, static_cast<int64_t>(content.size())) << f.Path;
      // The launch program must be marked executable even if the source file is not: bin/game is
      // written with mode 0644 and still expects Exec, while tools/helper.sh gets it from its own
      // mode.
      bool exec = platform::stat(source / f.Path)->executable || f.Path == m->Launch.Exe;
      EXPECT_EQ(f.Exec, exec) << f.Path;
    }
    EXPECT_EQ(listed, onDisk);
    return *m;
  }

  fs::path dir, src;
  manifest::PrivateKey key;
  manifest::PublicKey pub;
  publish::Options opts;
};

// The pointer leads into `m` and is valid only as long as the manifest lives and its file list is
// unchanged. It is null for an unknown path; the tests dereference it directly for paths that
// SetUp created.
const manifest::File* fileOf(const manifest::Manifest& m, std::string_view path) {
  for (const auto& f : m.Files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

// Duplicates collapse in the set, so a size equal to that of the chunk table proves that no hash
// is listed twice.
std::set<Hash> chunkHashes(const manifest::Manifest& m) {
  std::set<Hash> s;
  for (const auto& c : m.Chunks) s.insert(c.Hash);
  return s;
}

TEST_F(PublishTest, PublishedBuildVerifiesEndToEnd) {
  struct Case {
    const char* name;
    int64_t packTarget;
    unsigned threads;
  };
  // One pack; many packs (each new chunk past the target starts the next); one thread.
  for (Case c : {Case{"one pack", publish::kDefaultPackTarget, 0}, Case{"small packs", 20000, 0},
                 Case{"one thread", publish::kDefaultPackTarget, 1}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store. In a shared one the later cases would find the chunks of the
    // first, and neither the sequence number 1 nor the count of new chunks would hold.
    opts.Store = dir / "store" / c.name;
    opts.PackTarget = c.packTarget;
    opts.Threads = c.threads;
    auto s = publish::Publish(opts);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Seq, 1u);
    EXPECT_EQ(s->Files, 8);
    EXPECT_TRUE(s->Warnings.empty());

    manifest::Manifest m = verifyStore(src);
    ASSERT_FALSE(m.Files.empty());
    EXPECT_EQ(s->Manifest, manifest::Sum(slurp(opts.Store / "game/manifests" /
                                               (s->Manifest.String() + ".vbm"))));
    EXPECT_EQ(m.Chunker, kSmall);
    EXPECT_EQ(m.Launch.Exe, "bin/game");
    EXPECT_EQ(m.Launch.Args, opts.Args);
    EXPECT_EQ(m.Build, "100");
    EXPECT_EQ(m.Version, "1.0");

    // Identical content is stored once: every chunk of the table is new, each
    // hash appears once, and the copy lists the same chunks as the original.
    EXPECT_EQ(s->Chunks, static_cast<int64_t>(m.Chunks.size()));
    EXPECT_EQ(s->NewChunks, s->Chunks);
    EXPECT_EQ(chunkHashes(m).size(), m.Chunks.size());
    EXPECT_EQ(fileOf(m, "data/copy.bin")->Chunks, fileOf(m, "data/big.bin")->Chunks);
    EXPECT_EQ(s->NewPackBytes, m.StoredSize());
    EXPECT_EQ(s->NewPacks, static_cast<int64_t>(m.Packs.size()));
    if (c.packTarget < publish::kDefaultPackTarget) {
      // The random files alone bring 262144 + 3000 = 265144 bytes that do not shrink. At no more
      // than 36384 bytes a pack, that takes at least eight packs.
      EXPECT_GT(m.Packs.size(), 5u);
      for (const Hash& h : m.Packs) {
        // A pack is closed only once it has reached the target, so it may pass it by one chunk:
        // 20000 bytes plus the largest chunk of 16384 make 36384.
        EXPECT_LE(fs::file_size(opts.Store / store::PackPath("game", h)), 20000u + 16384u);
      }
    }

    // Random data is stored as is, text is compressed.
    std::set<uint8_t> methods;
    for (uint32_t ci : fileOf(m, "data/big.bin")->Chunks) methods.insert(m.Chunks[ci].Method);
    EXPECT_EQ(methods, std::set<uint8_t>{manifest::Stored});
    methods.clear();
    for (uint32_t ci : fileOf(m, "data/text.log")->Chunks) methods.insert(m.Chunks[ci].Method);
    EXPECT_EQ(methods, std::set<uint8_t>{manifest::Zstd});

    // Cuts fall where cutting the whole file at once puts them, although the
    // file is read in pieces.
    Bytes big = slurp(src / "data/big.bin");
    std::vector<uint32_t> want;
    // Cut gives the length of the first chunk of what is left, and the loop moves on by that much.
    // Comparing the lengths in order is enough, as each offset is the sum of the lengths before
    // it.
    for (size_t at = 0; at < big.size();) {
      auto n = kSmall.Cut(std::span(big).subspan(at));
      want.push_back(static_cast<uint32_t>(n));
      at += static_cast<size_t>(n);
    }
    std::vector<uint32_t> got;
    for (uint32_t ci : fileOf(m, "data/big.bin")->Chunks) got.push_back(m.Chunks[ci].Size);
    EXPECT_EQ(got, want);
    // Chunks of the maximum size alone would give 262144 / 16384 = 16, so more than 20 shows that
    // cuts are made by content and not just by the upper limit.
    EXPECT_GT(got.size(), 20u);

    // Nothing temporary is left behind.
    for (auto& de : fs::recursive_directory_iterator(opts.Store)) {
      EXPECT_EQ(de.path().string().find(".tmp"), std::string::npos) << de.path();
    }
  }
}

TEST_F(PublishTest, SecondPublishAddsOnlyChangedChunks) {
  auto first = publish::Publish(opts);
  ASSERT_TRUE(first) << first.error().text();
  manifest::Manifest v1 = verifyStore(src);

  // The same build for another platform needs no new chunk at all.
  opts.Platform = "win64";
  auto win = publish::Publish(opts);
  ASSERT_TRUE(win) << win.error().text();
  // The sequence number belongs to the channel, not to a platform: linux64 took 1, win64 takes 2,
  // and the next linux64 build takes 3.
  EXPECT_EQ(win->Seq, 2u);
  EXPECT_EQ(win->NewChunks, 0);
  EXPECT_EQ(win->NewPacks, 0);
  EXPECT_EQ(win->NewPackBytes, 0);
  // `auto` copies the entry. The opened channel is a temporary that ends with this statement, so a
  // reference into it would dangle.
  auto winEntry = manifest::OpenChannel(slurp(channelFile()), {pub})->Builds.at("win64");

  // Change bytes in the middle of a big file, rewrite a small one, add one.
  Bytes big = slurp(src / "data/big.bin");
  // Flips bits in the 100 bytes from offset 131072 on and keeps the file's length. That is less
  // than the smallest chunk of 1024 bytes, so the edit touches at most two chunks; cuts after it
  // fall back into step with the old ones. data/copy.bin keeps the old bytes, so the old chunks
  // stay in use.
  for (size_t i = 0; i < 100; i++) big[big.size() / 2 + i] ^= 0x5a;
  put(src / "data/big.bin", big);
  put(src / "readme.txt", textBytes(60));
  put(src / "data/new.bin", randomBytes(5000, 9));

  opts.Platform = "linux64";
  opts.Build = "101";
  opts.Version = "1.1";
  opts.Notes = "";
  auto second = publish::Publish(opts);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Seq, 3u);
  manifest::Manifest v2 = verifyStore(src);
  EXPECT_EQ(v2.Build, "101");

  std::set<Hash> old = chunkHashes(v1), added;
  int64_t addedBytes = 0;
  for (const auto& c : v2.Chunks) {
    // The insert runs only for hashes the first build lacked, and its result keeps a hash from
    // being counted twice. Both figures come from the manifests alone and so check the summary
    // independently.
    if (!old.contains(c.Hash) && added.insert(c.Hash).second) addedBytes += c.CSize;
  }
  EXPECT_EQ(second->NewChunks, static_cast<int64_t>(added.size()));
  EXPECT_EQ(second->NewPackBytes, addedBytes);
  EXPECT_GE(added.size(), 3u);  // the edited chunk, the readme, the new file
  // The upper bound leaves room for an edit across a cut and for 5000 new bytes split into several
  // chunks. Against the more than 60 chunks of the whole build, it shows that most were reused.
  EXPECT_LE(added.size(), 7u);
  EXPECT_GT(v2.Chunks.size(), 60u);

  // The other platform's entry is carried over unchanged.
  auto ch = manifest::OpenChannel(slurp(channelFile()), {pub});
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Builds.at("win64"), winEntry);
  EXPECT_EQ(ch->Builds.at("linux64").Build, "101");
  EXPECT_EQ(ch->Builds.at("linux64").Manifest, second->Manifest);
  EXPECT_EQ(ch->Builds.at("linux64").Notes, "");
  EXPECT_EQ(winEntry.Notes, "first");
}

TEST_F(PublishTest, ReusesOnlyWhatTheStoreStillHolds) {
  auto first = publish::Publish(opts);
  ASSERT_TRUE(first) << first.error().text();
  manifest::Manifest v1 = verifyStore(src);
  // With a single pack, removing it takes away each stored chunk, which is what lets the test
  // expect all chunks to be new again.
  ASSERT_EQ(v1.Packs.size(), 1u);

  // A lost pack and an unreadable manifest cost reuse, not the publish.
  fs::remove(opts.Store / store::PackPath("game", v1.Packs[0]));
  // The name has the form of a manifest hash, 64 hex digits, so the file is taken for a manifest
  // and fails on its content. Together with the lost pack this accounts for the two warnings.
  put(opts.Store / "game/manifests" / (std::string(64, 'a') + ".vbm"), textBytes(100));
  auto again = publish::Publish(opts);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->NewChunks, again->Chunks);
  EXPECT_EQ(again->Warnings.size(), 2u);
  verifyStore(src);
}

TEST_F(PublishTest, RefusesBadInputBeforeWriting) {
  struct Case {
    const char* name;
    std::function<void(publish::Options&, const fs::path&)> setup;
    const char* error;
  };
  std::vector<Case> cases = {
#ifndef _WIN32  // no links without privileges there; a backslash separates folders
      {"symbolic link", [](auto&, auto& s) { fs::create_symlink("readme.txt", s / "data/link"); },
       "\"data/link\" is a symbolic link"},
      {"backslash in a name", [](auto&, auto& s) { put(s / "a\\b", textBytes(3)); },
       "unsafe path \"a\\\\b\""},
#endif
#ifndef _WIN32  // a folder there holds one name per letter case
      {"names that differ in case",
       [](auto&, auto& s) {
         put(s / "Data/Map.bin", textBytes(3)), put(s / "data/map.bin", textBytes(3));
       },
       "\"Data/Map.bin\" and \"data/map.bin\" differ only in letter case"},
#endif
      {"launch program missing", [](auto& o, auto&) { o.Exe = "bin/nope"; },
       "launch program \"bin/nope\" is not a file of"},
      {"launch program is a folder", [](auto& o, auto&) { o.Exe = "bin"; },
       "launch program \"bin\" is not a file of"},
      {"bad chunk params",
       [](auto& o, auto&) {
         // The average of 3000 breaks two rules at once: it is below the minimum of 4096 and is
         // not a power of two.
         o.Params = {4096, 3000, 8192};
       },
       "chunker: need 0 < min <= avg <= max <= 64 MiB, avg a power of two"},
      {"chunks over 64 MiB",
       [](auto& o, auto&) {
         // The minimum and the average are valid here; the maximum is a single byte over 64 MiB,
         // so the case tests the exact limit.
         o.Params = {1024, 4096, (64 << 20) + 1};
       },
       "chunker: need"},
      {"bad level", [](auto& o, auto&) { o.Level = 99; }, "level 99 is outside"},
      {"product outside the store", [](auto& o, auto&) { o.Product = "../x"; },
       "product \"../x\" is not a valid store name"},
      {"channel with a folder", [](auto& o, auto&) { o.Channel = "a/b"; },
       "channel \"a/b\" is not a valid store name"},
      {"missing source", [](auto& o, auto& s) { o.Source = s / "nope"; }, "nope"},
      {"source is a file", [](auto& o, auto& s) { o.Source = s / "readme.txt"; },
       "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path s = dir / "cases" / c.name;
    copyTree(src, s);
    publish::Options o = opts;
    o.Store = dir / "stores" / c.name;
    o.Source = s;
    // Runs after the store and source are set, so a case can override them, and after the copy, so
    // that a link or an odd name is made in place and never has to pass through copyTree.
    c.setup(o, s);
    auto r = publish::Publish(o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    // The store folder itself must not exist either, which shows that the input is checked before
    // the first folder is created.
    EXPECT_FALSE(fs::exists(o.Store)) << "nothing may be written";
  }
}

TEST_F(PublishTest, RefusesToReplaceAChannelItCannotVerify) {
  ASSERT_TRUE(publish::Publish(opts));
  Bytes before = slurp(channelFile());

  auto other = *manifest::GenerateKey();
  struct Case {
    const char* name;
    std::function<void(publish::Options&)> setup;
    bool otherKey = false;
  };
  // The damaged file comes last because nothing restores it afterwards. Its flipped bit may break
  // the format or the signature, depending on where it lands, so only the other key is held to a
  // particular error.
  for (Case c : {Case{"another key", [&](auto& o) { o.Key = other; }, true},
                 Case{"damaged file", [&](auto&) {
                        Bytes b = before;
                        b[b.size() / 2] ^= 1;
                        put(channelFile(), b);
                      }}}) {
    SCOPED_TRACE(c.name);
    publish::Options o = opts;
    c.setup(o);
    // Read after the setup: in the damaged case the file must keep its damaged bytes, neither
    // replaced nor repaired.
    Bytes current = slurp(channelFile());
    auto r = publish::Publish(o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("previous channel file"), std::string::npos)
        << r.error().text();
    if (c.otherKey) {
      EXPECT_TRUE(is(r.error(), manifest::ErrBadSignature)) << r.error().text();
    }
    EXPECT_EQ(slurp(channelFile()), current);
  }
}

TEST_F(PublishTest, RefusesAChannelLargerThanLaunchersRead) {
  ASSERT_TRUE(publish::Publish(opts));
  Bytes before = slurp(channelFile());
  // The notes alone, 300 KiB, exceed the limit of 256 KiB, whatever else the channel file holds.
  opts.Notes = std::string(300 << 10, 'n');
  auto r = publish::Publish(opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("over the 256.0 KiB launchers read"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(slurp(channelFile()), before);
  // Notes that fit are published.
  opts.Notes = std::string(100 << 10, 'n');
  auto fits = publish::Publish(opts);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(manifest::OpenChannel(slurp(channelFile()), {pub})->Builds.at("linux64").Notes,
            opts.Notes);
}

TEST_F(PublishTest, FailedPublishLeavesTheChannelAsItWas) {
  auto first = publish::Publish(opts);
  ASSERT_TRUE(first) << first.error().text();
  Bytes before = slurp(channelFile());
  // Gives the failing publishes new chunks to write, so they get as far as writing packs before
  // they break.
  put(src / "data/new.bin", randomBytes(40000, 7));

  fs::path manifests = opts.Store / "game/manifests";
  // The folder is moved aside and not deleted, since it holds the first build's manifest, which
  // verifyStore needs once the folder is back.
  fs::path hidden = opts.Store / "game/manifests.away";
  // The channel case relies on the file being written under this temporary name first. A folder
  // there, with something in it, can be neither opened for writing nor replaced by a file.
  fs::path channelTmp = opts.Store / "game/channels/stable.json.tmp";
  struct Case {
    const char* name;
    std::function<void()> breakIt, fixIt;
  };
  std::vector<Case> cases = {
      // The manifest cannot be written (after the new packs were).
      {"manifest",
       [&] {
         // A file where the folder belongs: nothing can be written below it.
         fs::rename(manifests, hidden);
         put(manifests, textBytes(12));
       },
       [&] {
         fs::remove(manifests);
         fs::rename(hidden, manifests);
       }},
      // The channel file cannot be written (after the manifest was).
      {"channel", [&] { fs::create_directories(channelTmp / "x"); },
       [&] { fs::remove_all(channelTmp); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    auto r = publish::Publish(opts);
    // EXPECT and not ASSERT, so that fixIt still runs and the next case starts from a whole store.
    EXPECT_FALSE(r);
    c.fixIt();
    EXPECT_EQ(slurp(channelFile()), before);
    // The store still serves the first build.
    fs::path old = dir / "old";
    fs::remove_all(old);
    copyTree(src, old);
    // This file was added after the first publish. verifyStore compares the sets of paths exactly,
    // so it has to go for the folder to match the first build.
    fs::remove(old / "data/new.bin");
    verifyStore(old);
  }

  auto next = publish::Publish(opts);
  ASSERT_TRUE(next) << next.error().text();
  // Failed attempts use up no sequence number: the channel file still said 1, so the next success
  // is 2.
  EXPECT_EQ(next->Seq, 2u);
  verifyStore(src);
}

TEST(KeyFile, WrittenOnceAndReadBack) {
  fs::path dir = fs::temp_directory_path() / "vorn-publish-keyfile";
  // An ASSERT that fails below skips the cleanup at the end, so a folder left by an earlier run is
  // removed here; otherwise the key file in it would make the first WriteNewKey fail.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto key = *manifest::GenerateKey();
  ASSERT_TRUE(publish::WriteNewKey(dir / "k", key));
#ifndef _WIN32  // Windows keeps access in the folder's ACL, not in mode bits
  EXPECT_EQ(fs::status(dir / "k").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  auto back = publish::ReadKey(dir / "k");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, key);

  auto other = *manifest::GenerateKey();
  auto st = publish::WriteNewKey(dir / "k", other);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("already exists"), std::string::npos);
  EXPECT_EQ(*publish::ReadKey(dir / "k"), key);

  // Halves of two different keys, a short key, and not base64 at all.
  Bytes mixed(key.begin(), key.begin() + 32);
  // The result has the right length and valid encoding, so only a check of the two halves against
  // each other can refuse it.
  mixed.insert(mixed.end(), other.begin() + 32, other.end());
  std::vector<std::pair<std::string, std::string>> bad = {
      {base64UrlEncode(mixed), "public half does not match"},
      {base64UrlEncode(std::span(key).first(63)), "does not hold"},
      {"not a key!", "does not hold"},
  };
  for (auto& [text, error] : bad) {
    ASSERT_TRUE(platform::writeFileAtomic(dir / "bad", asBytes(text)));
    auto r = publish::ReadKey(dir / "bad");
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text().find(error), std::string::npos) << r.error().text();
  }
  fs::remove_all(dir);
}

}  // namespace
