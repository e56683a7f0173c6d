#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

#ifdef _WIN32
#include "platform/windows/win.h"

#include <shellapi.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>

#include "platform/posix/tcp_table.h"
#endif

using namespace vorn;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the life of the object, for children
// started meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(platform::win::wide(name_).c_str(),
                              platform::win::wide(value).c_str());
#else
    ::setenv(name_.c_str(), value.c_str(), 1);
#endif
  }
  ~ScopedEnv() {
#ifdef _WIN32
    ::SetEnvironmentVariableW(platform::win::wide(name_).c_str(), nullptr);
#else
    ::unsetenv(name_.c_str());
#endif
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

// The test helper program, built beside this test executable.
fs::path echoArgsProgram() {
  auto self = platform::executablePath();
  if (!self) return {};
#ifdef _WIN32
  return self->parent_path() / "platform_echo_args.exe";
#else
  return self->parent_path() / "platform_echo_args";
#endif
}

// Sets a file's last write time; nanoseconds where the system keeps them.
void setMtime(const fs::path& p, int64_t ns) {
#ifdef _WIN32
  // The C++ library sets whole seconds only here.
  platform::win::Handle h(::CreateFileW(
      p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(h.valid());
  uint64_t ticks = static_cast<uint64_t>(ns / 100) + 116444736000000000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(h.get(), nullptr, nullptr, &ft));
#else
  std::chrono::sys_time<std::chrono::nanoseconds> when{std::chrono::nanoseconds(ns)};
  fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
#endif
}

}  // namespace

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder of this run's own: test programs of other builds may
    // run the same test at the same time.
    std::random_device rd;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    do {
      dir = fs::temp_directory_path() / ("vorn-platform-" + name + "-" + std::to_string(rd()));
    } while (!fs::create_directory(dir));
  }
  void TearDown() override {
    auto st = platform::removeAll(dir);
#ifdef _WIN32
    // A child that has just ended may hold its folder a moment longer.
    for (int i = 0; i < 50 && !st; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      st = platform::removeAll(dir);
    }
#endif
    EXPECT_TRUE(st) << st.error().text();
  }
  fs::path dir;
};

TEST_F(PlatformTest, MissingFileIsNotExist) {
  auto r = platform::readFile(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));
  EXPECT_NE(r.error().text().find("nope"), std::string::npos);
  EXPECT_TRUE(is(platform::stat(dir / "nope").error(), platform::ErrNotExist));
}

TEST_F(PlatformTest, AtomicWriteReplacesAndLeavesNoTemp) {
  auto p = dir / "state.json";
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("first")));
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("second")));
  EXPECT_EQ(asText(*platform::readFile(p)), "second");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
  // A folder in the way: the write fails and the temp file is gone.
  fs::create_directory(dir / "busy");
  EXPECT_FALSE(platform::writeFileAtomic(dir / "busy", asBytes("x")));
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
}

TEST_F(PlatformTest, PositionalReadsAndWrites) {
  auto f = platform::File::open(dir / "f", platform::OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->writeAt(asBytes("world"), 6));
  ASSERT_TRUE(f->writeAt(asBytes("hello "), 0));
  EXPECT_EQ(*f->size(), 11);
  Bytes buf(5);
  EXPECT_EQ(*f->readAt(buf, 6), 5u);
  EXPECT_EQ(asText(buf), "world");
  EXPECT_EQ(*f->readAt(buf, 11), 0u);
  ASSERT_TRUE(f->truncate(5));
  EXPECT_EQ(asText(*platform::readFile(dir / "f")), "hello");
}

// Bytes that differ at every offset within a large period, so that a range
// copied from the wrong place shows.
Bytes patterned(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Both ways of copying a range (the system's fast one and the buffer) give
// the same bytes at odd offsets and lengths, including ranges longer than
// one buffer and ranges that end where the source does, and leave the
// bytes around the range alone.
TEST_F(PlatformTest, CopyRangeMovesExactlyTheRange) {
  constexpr size_t kSrc = (size_t{3} << 20) + 4099;
  const Bytes src = patterned(kSrc, 1);
  const Bytes base = patterned(kSrc + 8192, 2);
  ASSERT_TRUE(platform::writeFileAtomic(dir / "src", src));
  struct Case {
    int64_t srcOff, dstOff, len;
  };
  const Case cases[] = {
      {0, 0, static_cast<int64_t>(kSrc)},                 // the whole file
      {1, 7, 1},                                          // one byte
      {4095, 4097, 65537},                                // across pages, shifted
      {12345, 12345, (int64_t{1} << 20) + 3},             // same place, longer than a buffer
      {static_cast<int64_t>(kSrc) - 300001, 11, 300001},  // up to the source's end
      {100, 200, 0},                                      // nothing
      {4000, 8096, 50},                                   // inside one block
      {8192, 4096, (int64_t{1} << 20) + 1},               // from a block boundary
  };
  for (bool fast : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "fast " << fast << " src " << c.srcOff << " dst "
                                      << c.dstOff << " len " << c.len);
      ASSERT_TRUE(platform::writeFileAtomic(dir / "dst", base));
      auto in = platform::File::open(dir / "src", platform::OpenMode::Read);
      auto out = platform::File::open(dir / "dst", platform::OpenMode::ReadWrite);
      ASSERT_TRUE(in && out);
      auto way = platform::copyRange(*in, c.srcOff, *out, c.dstOff, c.len, fast);
      ASSERT_TRUE(way) << way.error().text();
      if (!fast) {
        EXPECT_EQ(*way, platform::CopyWay::Buffered);
      }
      ASSERT_TRUE(out->close());
      Bytes want = base;
      std::copy_n(src.begin() + c.srcOff, c.len, want.begin() + c.dstOff);
      auto got = platform::readFile(dir / "dst");
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == want) << "the destination differs";
    }
  }
}

// Where the source ends inside the range, every way fails and says so,
// whether the copy starts before the end or beyond it.
TEST_F(PlatformTest, CopyRangeFailsOnAShortSource) {
  ASSERT_TRUE(platform::writeFileAtomic(dir / "src", patterned(100000, 3)));
  ASSERT_TRUE(platform::writeFileAtomic(dir / "dst", patterned(300000, 4)));
  auto in = platform::File::open(dir / "src", platform::OpenMode::Read);
  auto out = platform::File::open(dir / "dst", platform::OpenMode::ReadWrite);
  ASSERT_TRUE(in && out);
  for (bool fast : {true, false}) {
    for (int64_t srcOff : {int64_t{0}, int64_t{99999}, int64_t{150000}}) {
      SCOPED_TRACE(testing::Message() << "fast " << fast << " from " << srcOff);
      auto way = platform::copyRange(*in, srcOff, *out, 5, 100001, fast);
      ASSERT_FALSE(way);
      EXPECT_NE(way.error().text().find("short source"), std::string::npos) << way.error().text();
    }
  }
  EXPECT_EQ(*out->size(), 300000) << "the destination keeps its size";
}

// The fast way is the one taken where the system can, and where it refuses
// (here: files on two different file systems, or a volume without block
// cloning) the copy still completes through the buffer.
TEST_F(PlatformTest, CopyRangeFallsBackWhereTheSystemRefuses) {
  const Bytes src = patterned(1 << 20, 5);
  // The destination already holds the three bytes before the range.
  Bytes head(src.size());
  std::copy_n(src.begin(), 3, head.begin());
  ASSERT_TRUE(platform::writeFileAtomic(dir / "src", src));
  ASSERT_TRUE(platform::writeFileAtomic(dir / "dst", head));
  auto copyFrom = [&](const fs::path& from) -> platform::CopyWay {
    auto in = platform::File::open(from, platform::OpenMode::Read);
    auto out = platform::File::open(dir / "dst", platform::OpenMode::ReadWrite);
    EXPECT_TRUE(in && out);
    auto way = platform::copyRange(*in, 3, *out, 3, static_cast<int64_t>(src.size()) - 3);
    EXPECT_TRUE(way) << way.error().text();
    EXPECT_TRUE(*platform::readFile(dir / "dst") == src);
    return way.value_or(platform::CopyWay::Buffered);
  };
  platform::CopyWay same = copyFrom(dir / "src");
  if (platform::runningSystem() == platform::System::Linux) {
    // One file system: the kernel copies (or shares) the bytes itself.
    EXPECT_EQ(same, platform::CopyWay::Kernel);
#ifndef _WIN32
    // Memory-backed /dev/shm against the test folder's disk: the kernel
    // refuses a copy between file systems of different kinds.
    fs::path shm = "/dev/shm";
    struct statfs a {
    }, b{};
    if (::statfs(shm.c_str(), &a) != 0 || ::statfs(dir.c_str(), &b) != 0 || a.f_type == b.f_type) {
      GTEST_SKIP() << "no /dev/shm on a file system of another kind than " << dir;
    }
    fs::path other = shm / ("vorn-copy-" + dir.filename().string());
    ASSERT_TRUE(platform::writeFileAtomic(other, src));
    ASSERT_TRUE(platform::writeFileAtomic(dir / "dst", head));
    EXPECT_EQ(copyFrom(other), platform::CopyWay::Buffered);
    std::error_code ec;
    fs::remove(other, ec);
#endif
  } else {
    // Block cloning where the volume has it (ReFS), else the buffer.
    EXPECT_NE(same, platform::CopyWay::Kernel);
  }
}

#ifdef __linux__
// Runs a command line through the shell; true when it succeeded.
bool shell(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The blocks of [off, off + len) of f that are shared with another file.
int64_t sharedBytes(const fs::path& f, int64_t off, int64_t len) {
  int fd = ::open(f.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  constexpr unsigned kMax = 256;
  std::vector<uint8_t> buf(sizeof(struct fiemap) + kMax * sizeof(struct fiemap_extent));
  auto* fm = reinterpret_cast<struct fiemap*>(buf.data());
  fm->fm_start = static_cast<uint64_t>(off);
  fm->fm_length = static_cast<uint64_t>(len);
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = kMax;
  int64_t shared = -1;
  if (::ioctl(fd, FS_IOC_FIEMAP, fm) == 0) {
    shared = 0;
    for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
      const struct fiemap_extent& e = fm->fm_extents[i];
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) shared += static_cast<int64_t>(e.fe_length);
    }
  }
  ::close(fd);
  return shared;
}

// On a file system that shares blocks between files, a range that starts
// inside a block at the same place of the block in both files is shared from
// its first whole block on, not copied whole; and the bytes are exact. This
// needs an XFS file system made in a file and mounted, so it runs only where
// the machine allows that (root, mkfs.xfs, a loop device).
TEST_F(PlatformTest, CopyRangeSharesTheWholeBlocksOfAnUnalignedRange) {
  if (::geteuid() != 0 || !shell("command -v mkfs.xfs")) {
    GTEST_SKIP() << "needs root and mkfs.xfs";
  }
  const fs::path img = dir / "xfs.img", mnt = dir / "xfs";
  fs::create_directories(mnt);
  if (!shell("truncate -s 320M '" + img.string() + "' && mkfs.xfs -q -f -m reflink=1 '" +
             img.string() + "' && mount -o loop '" + img.string() + "' '" + mnt.string() + "'")) {
    GTEST_SKIP() << "no loop mount of an XFS file system here";
  }
  struct unmount {
    fs::path at;
    ~unmount() { shell("umount '" + at.string() + "'"); }
  } um{mnt};
  constexpr int64_t kSize = (int64_t{8} << 20) + 777;
  const Bytes src = patterned(static_cast<size_t>(kSize), 9);
  ASSERT_TRUE(platform::writeFileAtomic(mnt / "src", src));
  const int64_t off = 12345, len = kSize - off - 1000;
  {
    auto in = platform::File::open(mnt / "src", platform::OpenMode::Read);
    auto out = platform::File::open(mnt / "dst", platform::OpenMode::ReadWrite);
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(out->truncate(kSize));
    auto way = platform::copyRange(*in, off, *out, off, len);
    ASSERT_TRUE(way) << way.error().text();
    EXPECT_EQ(*way, platform::CopyWay::Kernel);
    ASSERT_TRUE(out->close());
  }
  Bytes want(static_cast<size_t>(kSize), 0);
  std::copy_n(src.begin() + off, len, want.begin() + off);
  EXPECT_TRUE(*platform::readFile(mnt / "dst") == want) << "the destination differs";
  // Every whole block of the range: from the first boundary after its start
  // to the last one before its end.
  const int64_t first = (off + 4095) / 4096 * 4096, last = (off + len) / 4096 * 4096;
  EXPECT_GE(sharedBytes(mnt / "dst", first, last - first), last - first)
      << "the range's whole blocks were copied, not shared";
}

// A full volume is recognisable by identity, whichever call ran into it, and
// keeps the system's words in the text.
TEST_F(PlatformTest, FullVolumeIsNoSpace) {
  // The kernel's always-full device: every write fails with ENOSPC.
  auto full = platform::File::open("/dev/full", platform::OpenMode::Create);
  ASSERT_TRUE(full) << full.error().text();
  for (Status st : {full->write(asBytes("x")), full->writeAt(asBytes("x"), 0)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), platform::ErrNoSpace)) << st.error().text();
    EXPECT_EQ(st.error().text(), "write /dev/full: no space left on device");
  }
  auto other = platform::readFile(dir / "nope");
  ASSERT_FALSE(other);
  EXPECT_FALSE(is(other.error(), platform::ErrNoSpace)) << other.error().text();

  // A small volume of its own that fills up on the way.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
  const fs::path mnt = dir / "small";
  fs::create_directories(mnt);
  if (!shell("mount -t tmpfs -o size=64k tmpfs '" + mnt.string() + "'")) {
    GTEST_SKIP() << "no tmpfs mount here";
  }
  struct unmount {
    fs::path at;
    ~unmount() { shell("umount '" + at.string() + "'"); }
  } um{mnt};
  const Bytes big = patterned(1 << 20, 3);
  auto st = platform::writeFileAtomic(mnt / "state.json", big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), platform::ErrNoSpace)) << st.error().text();
  EXPECT_FALSE(fs::exists(mnt / "state.json.tmp"));  // the half-written file is not left behind

  ASSERT_TRUE(platform::writeFileAtomic(dir / "src", big));
  auto src = platform::File::open(dir / "src", platform::OpenMode::Read);
  auto dst = platform::File::open(mnt / "dst", platform::OpenMode::Create);
  ASSERT_TRUE(src && dst);
  auto copied = platform::copyRange(*src, 0, *dst, 0, static_cast<int64_t>(big.size()));
  ASSERT_FALSE(copied);
  EXPECT_TRUE(is(copied.error(), platform::ErrNoSpace)) << copied.error().text();
}
#endif

// What a scan's sink saw, in memory given beforehand. `cut` (when set)
// shortens the file to `cutTo` during the first call.
struct scanned {
  uint8_t* out = nullptr;
  size_t have = 0;
  const platform::File* cut = nullptr;
  int64_t cutTo = 0;
  static void sink(void* ctx, std::span<const uint8_t> b) {
    auto& s = *static_cast<scanned*>(ctx);
    if (s.cut) {
      (void)s.cut->truncate(s.cutTo);
      s.cut = nullptr;
    }
    std::memcpy(s.out + s.have, b.data(), b.size());
    s.have += b.size();
  }
};

// A scan hands over exactly the range, in order, through a buffer of any
// size, from odd offsets and up to the file's last, partial page.
TEST_F(PlatformTest, ScanHandsOverExactlyTheRange) {
  constexpr int64_t kSize = (int64_t{3} << 20) + 4099;
  const Bytes src = patterned(static_cast<size_t>(kSize), 5);
  ASSERT_TRUE(platform::writeFileAtomic(dir / "src", src));
  auto in = platform::File::open(dir / "src", platform::OpenMode::Read);
  ASSERT_TRUE(in);
  struct Case {
    int64_t off, len;
  };
  const Case cases[] = {
      {0, kSize},                      // the whole file
      {4095, (int64_t{1} << 20) + 2},  // off a page, longer than a buffer
      {kSize - 300001, 300000},        // up to the last byte but one
      {kSize - 70001, 70001},          // up to the end
      {12345, 1},                      // one byte
      {777, 0},                        // nothing
  };
  Bytes out(static_cast<size_t>(kSize));
  for (size_t bufSize : {size_t{1}, size_t{4097}, size_t{256} << 10}) {
    Bytes buf(bufSize);
    for (const Case& c : cases) {
      if (bufSize == 1 && c.len > 70001) continue;  // byte by byte takes too long
      SCOPED_TRACE(testing::Message()
                   << "buffer " << bufSize << " at " << c.off << " len " << c.len);
      scanned s{out.data()};
      auto st = in->scan(c.off, c.len, buf, &scanned::sink, &s);
      ASSERT_TRUE(st) << st.error().text();
      ASSERT_EQ(s.have, static_cast<size_t>(c.len));
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.len, src.begin() + c.off))
          << "the bytes differ";
    }
  }
}

// A file that is shorter than the range, or is cut short while it is being
// scanned, fails the scan, and the same handle then scans what is left.
TEST_F(PlatformTest, ScanOfAFileCutShortFails) {
  struct Case {
    int64_t size, off, len;
    int64_t cutTo;  // during the scan; -1: the file is short from the start
  };
  const Case cases[] = {
      {int64_t{1} << 20, 0, int64_t{1} << 20, 1000},           // cut after the first block
      {int64_t{1} << 20, 4097, (int64_t{1} << 20) - 4097, 0},  // emptied
      {300000, 0, 300001, -1},                                 // one byte short
      {300000, 10, 300000, -1},                                // short by the offset
  };
  Bytes out(size_t{1} << 20);
  Bytes buf(size_t{1} << 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " from " << c.off << " len " << c.len
                                    << " cut to " << c.cutTo);
    ASSERT_TRUE(platform::writeFileAtomic(dir / "f", patterned(static_cast<size_t>(c.size), 6)));
    auto in = platform::File::open(dir / "f", platform::OpenMode::Read);
    auto w = platform::File::open(dir / "f", platform::OpenMode::ReadWrite);
    ASSERT_TRUE(in && w);
    scanned s{out.data()};
    if (c.cutTo >= 0) {
      s.cut = &*w;
      s.cutTo = c.cutTo;
    }
    EXPECT_FALSE(in->scan(c.off, c.len, buf, &scanned::sink, &s));
    EXPECT_LT(s.have, static_cast<size_t>(c.len));

    const int64_t left = c.cutTo >= 0 ? c.cutTo : c.size;
    scanned again{out.data()};
    auto st = in->scan(0, left, buf, &scanned::sink, &again);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(again.have, static_cast<size_t>(left));
  }
}

// The install engine writes disjoint ranges of one staged file from several
// threads through one handle; no write may land at another's offset.
TEST_F(PlatformTest, PositionalWritesFromManyThreadsOnOneHandle) {
  auto f = platform::File::open(dir / "staged", platform::OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  constexpr int kThreads = 4, kBlocks = 64, kBlock = 4096;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        Bytes block(kBlock, static_cast<uint8_t>('a' + t));
        // Interleaved: thread t owns blocks t, t + kThreads, ...
        for (int b = t; b < kBlocks; b += kThreads) {
          if (!f->writeAt(block, int64_t{b} * kBlock)) failures++;
          Bytes back(kBlock);
          auto n = f->readAt(back, int64_t{b} * kBlock);
          if (!n || *n != kBlock || back != block) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  auto all = platform::readFile(dir / "staged");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), size_t{kBlocks} * kBlock);
  for (int b = 0; b < kBlocks; b++) {
    auto want = static_cast<uint8_t>('a' + b % kThreads);
    auto first = all->begin() + b * kBlock;
    EXPECT_TRUE(std::all_of(first, first + kBlock, [&](uint8_t c) { return c == want; }))
        << "block " << b;
  }
}

TEST_F(PlatformTest, AppendAddsAtTheEndFromEveryHandle) {
  auto p = dir / "launcher.log";
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("old\n")));
  auto a = platform::File::open(p, platform::OpenMode::Append);
  auto b = platform::File::open(p, platform::OpenMode::Append);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->write(asBytes("a1\n")));
  ASSERT_TRUE(b->write(asBytes("b1\n")));
  ASSERT_TRUE(a->write(asBytes("a2\n")));
  ASSERT_TRUE(a->sync());
  EXPECT_EQ(*a->size(), 13);
  EXPECT_EQ(asText(*platform::readFile(p)), "old\na1\nb1\na2\n");
}

// Handles share deletion, so a file that some handle holds open can still be
// renamed over another, and the handle keeps reading the same file.
TEST_F(PlatformTest, ReplaceMovesAFileThatIsOpen) {
  auto from = dir / "new.tmp", to = dir / "state.json";
  ASSERT_TRUE(platform::writeFileAtomic(from, asBytes("new")));
  ASSERT_TRUE(platform::writeFileAtomic(to, asBytes("old")));
  auto held = platform::File::open(from, platform::OpenMode::Read);
  ASSERT_TRUE(held);
  auto st = platform::replaceFile(from, to);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(asText(*platform::readFile(to)), "new");
  EXPECT_FALSE(fs::exists(from));
  Bytes buf(3);
  ASSERT_EQ(*held->readAt(buf, 0), 3u);
  EXPECT_EQ(asText(buf), "new");
  // A missing source names both paths and changes nothing.
  auto gone = platform::replaceFile(dir / "missing", to);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("missing"), std::string::npos);
  EXPECT_EQ(asText(*platform::readFile(to)), "new");
}

TEST_F(PlatformTest, RemoveAllTakesAWholeTree) {
  fs::create_directories(dir / "tree" / "a" / "b");
  ASSERT_TRUE(platform::writeFileAtomic(dir / "tree" / "a" / "b" / "f", asBytes("x")));
  ASSERT_TRUE(platform::writeFileAtomic(dir / "tree" / "ro", asBytes("x")));
  fs::permissions(dir / "tree" / "ro", fs::perms::owner_read);
  ASSERT_TRUE(platform::writeFileAtomic(dir / "keep", asBytes("x")));
  auto st = platform::removeAll(dir / "tree");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "keep"));
  EXPECT_TRUE(platform::removeAll(dir / "tree")) << "a missing path is no error";
  EXPECT_TRUE(platform::removeAll(dir / "keep"));
  EXPECT_FALSE(fs::exists(dir / "keep"));
}

TEST_F(PlatformTest, CreateNewRefusesAnExistingPath) {
  auto p = dir / "key";
  {
    auto f = platform::File::open(p, platform::OpenMode::CreateNew, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->writeAt(asBytes("secret"), 0));
  }
  auto again = platform::File::open(p, platform::OpenMode::CreateNew, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), platform::ErrExist));
  EXPECT_EQ(asText(*platform::readFile(p)), "secret");
#ifndef _WIN32
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_TRUE(platform::syncDir(dir));
  EXPECT_FALSE(platform::syncDir(dir / "missing"));
}

#ifndef _WIN32
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A private folder is never open to others, not even for a moment, whatever
// the umask; one left open is closed; anything else in its place is refused.
TEST_F(PlatformTest, PrivateFolderIsOwnerOnly) {
  for (mode_t mask : {022, 000}) {
    mode_t old = ::umask(mask);
    fs::path p = dir / std::to_string(mask) / "a" / "own";
    auto st = platform::mkdirPrivate(p);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(modeOf(p), 0700u) << mask;
    EXPECT_TRUE(platform::mkdirPrivate(p)) << "an existing private folder is fine";
  }
  fs::path open = dir / "open";
  ASSERT_TRUE(platform::mkdirAll(open));
  ASSERT_TRUE(platform::chmod(open, 02775));
  ASSERT_TRUE(platform::mkdirPrivate(open));
  EXPECT_EQ(modeOf(open), 02700u) << "group and other bits go, nothing else changes";

  std::ofstream(dir / "file") << "x";
  auto file = platform::mkdirPrivate(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text().find((dir / "file").string()), std::string::npos);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::path theirs = dir / "theirs";
  ASSERT_TRUE(platform::mkdirAll(theirs));
  ASSERT_TRUE(platform::chmod(theirs, 0777));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto other = platform::mkdirPrivate(theirs);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("belongs to another user"), std::string::npos);
  EXPECT_EQ(modeOf(theirs), 0777u) << "another user's folder was changed";
}

TEST_F(PlatformTest, CheckOwnOnlyRefusesWhatOthersCanChange) {
  // `group`: -1 keeps the folder's group; else its gid (a shared group).
  // root's own group is a private one (named as the user, no members), as
  // with the user-private groups that give players a umask of 002.
  struct Case {
    std::string name;
    unsigned mode;
    bool foreign;
    int group;
    bool ok;
  } cases[] = {
      {"own 0755 folder", 0755, false, -1, true},
      {"own 0700 folder", 0700, false, -1, true},
      {"group-writable, own private group", 0775, false, -1, true},
      {"group-writable, shared group", 0775, false, 65534, false},
      {"writable by everyone", 0777, false, -1, false},
      {"sticky and writable by everyone", 01777, false, -1, false},
      {"another user's 0755 folder", 0755, true, -1, false},
  };
  for (const auto& c : cases) {
    if (::geteuid() != 0) continue;  // no second user or group without root
    fs::path p = dir / c.name;
    ASSERT_TRUE(platform::mkdirAll(p));
    ASSERT_TRUE(platform::chmod(p, c.mode));
    if (c.foreign || c.group >= 0) {
      ASSERT_EQ(::chown(p.c_str(), c.foreign ? 65534 : ::geteuid(),
                        c.group >= 0 ? gid_t(c.group) : ::getegid()),
                0);
    }
    auto st = platform::checkOwnOnly(p);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_NE(st.error().text().find(p.string()), std::string::npos);
    }
  }
  EXPECT_FALSE(platform::checkOwnOnly(dir / "missing"));
}
#endif

TEST_F(PlatformTest, LockExcludesASecondHandleInThisProcess) {
  auto p = dir / "lock";
  auto a = platform::File::open(p, platform::OpenMode::ReadWrite);
  auto b = platform::File::open(p, platform::OpenMode::ReadWrite);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->tryLock());
  EXPECT_FALSE(b->tryLock());
  // Closing a third handle of the same file must not drop a's lock.
  { auto c = platform::File::open(p, platform::OpenMode::Read); }
  EXPECT_FALSE(b->tryLock());
  ASSERT_TRUE(a->close());
  EXPECT_TRUE(b->tryLock());
}

TEST_F(PlatformTest, StatReportsModificationTimeInNanoseconds) {
  auto p = dir / "f";
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("abc")));
  // An odd nanosecond count shows that nothing is rounded to seconds or
  // microseconds (Windows keeps 100 ns units).
  setMtime(p, 1'700'000'000'123'456'789LL);
  auto fi = platform::stat(p);
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->size, 3);
#ifdef _WIN32
  EXPECT_EQ(fi->mtimeNs, 1'700'000'000'123'456'700LL);
#else
  EXPECT_EQ(fi->mtimeNs, 1'700'000'000'123'456'789LL);
#endif
  auto li = platform::lstat(p);
  ASSERT_TRUE(li);
  EXPECT_TRUE(li->isRegular && !li->isDir && !li->isSymlink);
  EXPECT_EQ(li->mtimeNs, fi->mtimeNs);
  auto di = platform::stat(dir);
  ASSERT_TRUE(di);
  EXPECT_TRUE(di->isDir && !di->isRegular);
}

// The install engine skips hashing files whose size and time are unchanged,
// so a rewrite of the same size must move the time, both by replacement and
// by writing in place.
TEST_F(PlatformTest, StampChangesWhenAFileIsRewritten) {
  auto p = dir / "game.dat";
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("version 1")));
  const int64_t old = 1'000'000'000'000'000'000LL;  // 2001
  setMtime(p, old);
  ASSERT_EQ(platform::stat(p)->mtimeNs, old);

  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("version 2")));
  auto replaced = platform::stat(p);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size, 9);
  EXPECT_GT(replaced->mtimeNs, old);

  setMtime(p, old);
  {
    auto f = platform::File::open(p, platform::OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->writeAt(asBytes("3"), 8));
  }
  auto inPlace = platform::stat(p);
  ASSERT_TRUE(inPlace);
  EXPECT_EQ(inPlace->size, 9);
  EXPECT_GT(inPlace->mtimeNs, old);
  EXPECT_EQ(asText(*platform::readFile(p)), "version 3");
}

TEST_F(PlatformTest, FreeSpaceOfAFolder) {
  auto n = platform::freeSpace(dir);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0);
  auto missing = platform::freeSpace(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), platform::ErrNotExist));
}

#ifndef _WIN32
// An interrupt under a watch calls back instead of ending the process; once
// the watch is gone a new one can take over.
TEST(Interrupts, CallBackOncePerInterruptWhileWatched) {
  for (int round = 0; round < 2; round++) {
    std::atomic<int> calls{0};
    auto w = platform::watchInterrupts([&] { calls++; });
    ASSERT_TRUE(w) << w.error().text();
    std::raise(SIGINT);
    for (int i = 0; i < 500 && calls < 1; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::raise(SIGTERM);
    for (int i = 0; i < 500 && calls < 2; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls, 2) << "round " << round;
  }
}
#endif

TEST_F(PlatformTest, StartedProcessGetsItsArgumentsExactly) {
  // The program itself lies below a folder with a blank, so that an
  // unquoted path would be split.
  fs::path helper = echoArgsProgram();
  ASSERT_TRUE(fs::exists(helper)) << helper.string();
  fs::create_directories(dir / "bin dir" / "work dir");
  fs::path program = dir / "bin dir" / helper.filename();
  fs::copy_file(helper, program);

  const std::vector<std::string> args = {
      "plain",
      "two words",
      "\"quoted\"",
      "q\"uo'te",
      "back\\slash\\",
      "tail\\\\\"",
      "",
      "tab\there",
      "--flag=x y",
      "-vorn-ticket=abc==",
      "\\\\server\\share\\",
      "tr\u00e8s \u65e5\u672c \U0001F3AE",
      "%PATH%",
      "a\\\\\\\"b",
  };
  platform::StartOptions o;
  o.program = program;
  o.args = args;
  o.workDir = dir / "bin dir" / "work dir";
  o.hidden = true;
  ScopedEnv out("VORN_ECHO_OUT", (dir / "echo.json").string());
  ScopedEnv code("VORN_ECHO_EXIT", "7");
  auto p = platform::startProcess(o);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_GT(p->id(), 0);
  auto exit = p->wait();
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(*exit, 7);
  EXPECT_FALSE(p->wait()) << "a process is waited for once";

  auto text = platform::readFile(dir / "echo.json");
  ASSERT_TRUE(text) << text.error().text();
  auto rec = nlohmann::json::parse(asText(*text));
  EXPECT_EQ(rec["args"].get<std::vector<std::string>>(), args);
  // The platform's reading of its own command line agrees.
  EXPECT_EQ(rec["platformArgs"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(fs::canonical(platform::pathFromUtf8(rec["cwd"].get<std::string>())),
            fs::canonical(o.workDir));

  // No arguments at all, the launcher's folder, another exit code.
  ScopedEnv zero("VORN_ECHO_EXIT", "0");
  auto bare = platform::startProcess({program, {}, {}, false, false});
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(*bare->wait(), 0);
  rec = nlohmann::json::parse(asText(*platform::readFile(dir / "echo.json")));
  EXPECT_TRUE(rec["args"].empty());
  EXPECT_EQ(fs::canonical(platform::pathFromUtf8(rec["cwd"].get<std::string>())),
            fs::canonical(fs::current_path()));

  o.program = dir / "missing program";
  auto missing = platform::startProcess(o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), platform::ErrNotExist)) << missing.error().text();
  EXPECT_NE(missing.error().text().find("missing program"), std::string::npos);
}

// The launcher finds a running game by its executable's file name, without
// regard to letter case.
TEST_F(PlatformTest, RunningChildIsFoundByItsNameInAnyCase) {
  fs::path helper = echoArgsProgram();
  ASSERT_TRUE(fs::exists(helper)) << helper.string();
  fs::path program = dir / "Game Test.exe";
  fs::copy_file(helper, program);
  auto listed = [](std::string_view name) {
    auto names = platform::processNames();
    EXPECT_TRUE(names) << names.error().text();
    if (!names) return false;
    return std::any_of(names->begin(), names->end(),
                       [&](const std::string& n) { return equalFold(n, name); });
  };
  ASSERT_FALSE(listed("GAME TEST.exe"));

  ScopedEnv out("VORN_ECHO_OUT", (dir / "echo.json").string());
  ScopedEnv wait("VORN_ECHO_WAIT_FOR", (dir / "release").string());
  ScopedEnv code("VORN_ECHO_EXIT", "3");
  auto p = platform::startProcess({program, {"-vorn-build=1"}, dir, true, true});
  ASSERT_TRUE(p) << p.error().text();
  // It writes its record before it waits: from then on it is surely running.
  for (int i = 0; i < 3000 && !fs::exists(dir / "echo.json"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(listed("GAME TEST.exe"));
  EXPECT_TRUE(listed("game test.EXE"));
  EXPECT_FALSE(listed("Game Test"));

  ASSERT_TRUE(platform::writeFileAtomic(dir / "release", asBytes("")));
  auto exit = p->wait();
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(*exit, 3);
  EXPECT_FALSE(listed("game test.exe"));
}

TEST(WebAddress, OnlyHttpAndHttpsAreOpened) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/", true},
      {"http://example.com", true},
      {"HTTPS://Example.com/a?b=c#d", true},
      {"https://example.com/account/register/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"https:example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--flag", false},
      {" https://example.com/", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto st = platform::checkWebAddress(c.url);
    EXPECT_EQ(bool(st), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), "refusing to open " + quote(c.url) + ": not a web address");
      // Opening refuses the same way, before anything is started.
      EXPECT_FALSE(platform::openURL(c.url)) << c.url;
    }
  }
}

TEST_F(PlatformTest, OpenFolderRefusesAMissingFolder) {
  auto st = platform::openFolder(dir / "missing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), platform::ErrNotExist)) << st.error().text();
  ASSERT_TRUE(platform::writeFileAtomic(dir / "file", asBytes("x")));
  EXPECT_FALSE(platform::openFolder(dir / "file"));
}

TEST_F(PlatformTest, RevealRefusesAMissingFile) {
  auto st = platform::revealFile(dir / "missing" / "launcher.log");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), platform::ErrNotExist)) << st.error().text();
}

TEST(Program, KnownByNameOrExecuteBit) {
  struct Case {
    std::string name;
    bool executable, want;
  };
#ifdef _WIN32
  const bool bitCounts = false;  // names decide here
#else
  const bool bitCounts = true;
#endif
  for (const auto& c : std::vector<Case>{
           {"bin/Game.exe", false, true},
           {"GAME.EXE", false, true},
           {"tools/crash.Exe", true, true},
           {"bin/game", true, bitCounts},
           {"bin/game", false, false},
           {"data/exe", false, false},
           {"game.exe.bak", false, false},
       })
    EXPECT_EQ(platform::isProgram(c.name, c.executable), c.want) << c.name << " " << c.executable;
}

#ifndef _WIN32
// Services this system does not offer say so, and nothing pretends to work:
// without a place for the key (no secret service answers in tests) nothing
// is sealed.
TEST(Unsupported, ProtectionWithoutKeyPlaceFailsAndPolishHasNothingToDo) {
  platform::KeyPlace nowhere{{}, false, {}};
  auto sealed = platform::protectData(asBytes("secret"), "entropy", nowhere);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(is(sealed.error(), platform::ErrNotSupported)) << sealed.error().text();
  auto plain =
      platform::unprotectData(asBytes("VSK1 sealed block of some length"), "entropy", nowhere);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(is(plain.error(), platform::ErrNotSupported)) << plain.error().text();
  EXPECT_TRUE(platform::polishWindow("any title", 0x161310));
}

TEST(CommandLine, ArgumentsAfterTheProgram) {
  char prog[] = "launcher", a[] = "-profile", b[] = "tr\xc3\xa8s dir";
  char* argv[] = {prog, a, b, nullptr};
  EXPECT_EQ(platform::commandLineArgs(3, argv),
            (std::vector<std::string>{"-profile", "tr\xc3\xa8s dir"}));
  EXPECT_TRUE(platform::commandLineArgs(1, argv).empty());
}
#endif

TEST_F(PlatformTest, ProtectRoundTripsOnlyWithTheSameEntropy) {
  const std::string entropy = "vorn-session-v1-entro";  // 21 bytes
  const std::string plain = R"({"refresh":"r3fr35h-t0k3n","account":{"name":"Ada"}})";
  // Where the system keeps no keys itself, the key file is the place (no
  // secret service answers in tests).
  std::vector<std::string> used;
  platform::KeyPlace place{dir / "cfg" / "key", false,
                           [&](std::string_view w) { used.emplace_back(w); }};
  auto sealed = platform::protectData(asBytes(plain), entropy, place);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(asText(*sealed).find("r3fr35h"), std::string_view::npos) << "stored in the clear";

  auto back = platform::unprotectData(*sealed, entropy, place);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(asText(*back), plain);

  EXPECT_FALSE(platform::unprotectData(*sealed, "vorn-session-v1-other", place));
  EXPECT_FALSE(platform::unprotectData(*sealed, "", place));
  Bytes broken = *sealed;
  broken[broken.size() / 2] ^= 0x40;
  EXPECT_FALSE(platform::unprotectData(broken, entropy, place));
  Bytes cut(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(sealed->size() / 2));
  EXPECT_FALSE(platform::unprotectData(cut, entropy, place));

  auto empty = platform::protectData({}, entropy, place);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text().rfind("protect data: ", 0), 0u) << empty.error().text();
  EXPECT_FALSE(platform::unprotectData({}, entropy, place));
#ifndef _WIN32
  // The key file is the owner's alone, and another key (another user's file)
  // opens nothing.
  auto info = fs::status(dir / "cfg" / "key");
  EXPECT_EQ(info.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(used.front(), "key file " + (dir / "cfg" / "key").string());
  platform::KeyPlace other{dir / "other" / "key", false, {}};
  auto foreign = platform::protectData(asBytes(plain), entropy, other);
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_FALSE(platform::unprotectData(*foreign, entropy, place));
  auto again = platform::unprotectData(*sealed, entropy, place);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(asText(*again), plain);
#endif
}

TEST(Executable, PathIsThisTestProgram) {
  auto p = platform::executablePath();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*p));
  EXPECT_TRUE(p->stem() == "platform_test") << p->string();
}

#ifndef _WIN32
#include <signal.h>

TEST_F(PlatformTest, RunningProcessIsListedByItsFileName) {
  fs::copy_file("/bin/sleep", dir / "Game Test");
  fs::permissions(dir / "Game Test", fs::perms::owner_all);
  auto p = platform::startProcess({dir / "Game Test", {"30"}, dir});
  ASSERT_TRUE(p) << p.error().text();
  auto names = platform::processNames();
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_NE(std::find(names->begin(), names->end(), "Game Test"), names->end());
  ::kill(static_cast<pid_t>(p->id()), SIGKILL);
  EXPECT_EQ(*p->wait(), 128 + SIGKILL);
  names = platform::processNames();
  EXPECT_EQ(std::find(names->begin(), names->end(), "Game Test"), names->end());
}
#endif

#ifdef _WIN32
TEST_F(PlatformTest, FreeSpaceOfAMissingDriveFails) {
  DWORD drives = ::GetLogicalDrives();
  char letter = 0;
  for (char c = 'Z'; c >= 'D'; c--) {
    if (!(drives & (1u << (c - 'A')))) {
      letter = c;
      break;
    }
  }
  if (!letter) GTEST_SKIP() << "every drive letter is in use";
  fs::path root = std::string(1, letter) + ":\\";
  auto n = platform::freeSpace(root);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), platform::ErrNotExist)) << n.error().text();
  EXPECT_FALSE(platform::stat(root / "Games"));
}

// The command line must split back into exactly the arguments, read the way
// programs read it (CommandLineToArgvW; the C runtime is checked by the
// process test above).
TEST(CommandLine, SplitsBackIntoTheSameArguments) {
  const std::vector<std::wstring> cases = {
      L"",
      L"a",
      L"a b",
      L"\t",
      L"\"",
      L"\\",
      L"\\\"",
      L"a\\b",
      L"a\\\\b c",
      L"end\\",
      L"end\\\\",
      L"\"\"",
      L"a\"b\"c",
      L" ",
      L"x\\\\\"y z",
      L"\u00e9t\u00e9",
      L"--k=\"v w\"",
      L"\\\\srv\\s\\",
      L"trailing ",
      L"\\\\\\\"",
  };
  const std::wstring program = L"C:\\Program Files\\My Game\\game.exe";
  std::wstring line;
  ASSERT_TRUE(platform::win::commandLine(program, cases, line));
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::wstring> got(argv, argv + argc);
  ::LocalFree(argv);
  ASSERT_EQ(got.size(), cases.size() + 1) << platform::win::utf8(line);
  EXPECT_EQ(got[0], program);
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(got[i + 1], cases[i]) << "argument " << i << " in " << platform::win::utf8(line);
  }
  EXPECT_FALSE(platform::win::commandLine(L"C:\\a\"b.exe", {}, line));
}

TEST(UserDirs, FromTheApplicationDataVariables) {
  auto env = [](std::map<std::string, std::string> m) -> platform::Getenv {
    return [m](std::string_view k) -> std::optional<std::string> {
      auto it = m.find(std::string(k));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  auto d = platform::userDirs(env({{"APPDATA", "C:\\Users\\J\u00fcrgen\\AppData\\Roaming"},
                                   {"LOCALAPPDATA", "C:\\Users\\J\u00fcrgen\\AppData\\Local"}}));
  EXPECT_EQ(d.roaming.wstring(), L"C:\\Users\\J\u00fcrgen\\AppData\\Roaming");
  EXPECT_EQ(d.local.wstring(), L"C:\\Users\\J\u00fcrgen\\AppData\\Local");
  // Unset, empty or relative: none, and the caller falls back to the
  // temporary folder.
  d = platform::userDirs(env({{"APPDATA", ""}, {"LOCALAPPDATA", "relative\\dir"}}));
  EXPECT_TRUE(d.roaming.empty());
  EXPECT_TRUE(d.local.empty());

  EXPECT_EQ(platform::tempDir(env({{"TMP", "D:\\tmp"}, {"TEMP", "E:\\temp"}})),
            fs::path("D:\\tmp"));
  EXPECT_EQ(platform::tempDir(env({{"TEMP", "E:\\temp"}, {"USERPROFILE", "C:\\Users\\a"}})),
            fs::path("E:\\temp"));
  EXPECT_EQ(platform::tempDir(env({{"USERPROFILE", "C:\\Users\\a"}})), fs::path("C:\\Users\\a"));
  EXPECT_FALSE(platform::tempDir(env({})).empty());

  // The real environment, through the UTF-16 interface.
  ScopedEnv v("VORN_PLATFORM_TEST", "w\u00e4rt");
  EXPECT_EQ(platform::getenv("VORN_PLATFORM_TEST"), "w\u00e4rt");
  ScopedEnv e("VORN_PLATFORM_EMPTY", "");
  EXPECT_EQ(platform::getenv("VORN_PLATFORM_EMPTY"), "");
  EXPECT_EQ(platform::getenv("VORN_PLATFORM_UNSET"), std::nullopt);
}

// Game folders nest deeply; paths past the old 260-character limit work.
TEST_F(PlatformTest, LongPathsWork) {
  fs::path deep = dir;
  while (deep.native().size() < 300) deep /= "a-rather-long-folder-name-for-depth";
  ASSERT_TRUE(platform::mkdirAll(deep));
  fs::path f = deep / "data.pak";
  ASSERT_TRUE(platform::writeFileAtomic(f, asBytes("payload")));
  EXPECT_EQ(asText(*platform::readFile(f)), "payload");
  auto fi = platform::stat(f);
  ASSERT_TRUE(fi) << fi.error().text();
  EXPECT_EQ(fi->size, 7);
  ASSERT_TRUE(platform::replaceFile(f, deep / "moved.pak"));
  EXPECT_TRUE(platform::stat(deep / "moved.pak"));
  EXPECT_TRUE(platform::freeSpace(deep));
}

// Non-ASCII names reach the system intact when the path is made from UTF-8.
TEST_F(PlatformTest, Utf8NamesReachTheSystem) {
  fs::path p = dir / platform::pathFromUtf8("J\u00fcrgen \u65e5\u672c.txt");
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("x")));
  EXPECT_TRUE(fs::exists(dir / L"J\u00fcrgen \u65e5\u672c.txt"));
  EXPECT_EQ(p.filename().string(), "J\u00fcrgen \u65e5\u672c.txt");
  auto missing = platform::readFile(dir / platform::pathFromUtf8("\u00fc-missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("\u00fc-missing"), std::string::npos);
}

TEST(Window, PolishFindsAWindowByItsExactTitle) {
  const std::wstring title = L"vorn platform test \u00e9 window";
  HWND w = ::CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                             nullptr, nullptr, nullptr, nullptr);
  if (!w) GTEST_SKIP() << "no window can be made here";
  EXPECT_TRUE(platform::polishWindow(platform::win::utf8(title), 0x161310));
  EXPECT_FALSE(platform::polishWindow("vorn platform test", 0x161310));
  ::DestroyWindow(w);
  EXPECT_FALSE(platform::polishWindow(platform::win::utf8(title), 0x161310));
}

// The system's message box with Yes, No and Cancel, answered by a click on
// each: the answer is the button's, and the box shows the text it was given.
TEST_F(PlatformTest, MessageBoxAnswersWithTheButtonClicked) {
  // Without a desktop (Wine without a display) the box returns at once
  // with no window to click.
  if (HWND probe = ::CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                     nullptr, nullptr, nullptr, nullptr)) {
    ::DestroyWindow(probe);
  } else {
    GTEST_SKIP() << "no window can be made here";
  }
  const std::wstring title = L"vorn question \u00e9 test";
  const std::string text = "Remove the game as well?\nIt lies in C:\\Games\\Fr\u00f8st.";
  for (int button : {IDYES, IDNO, IDCANCEL}) {
    auto f = std::async(std::launch::async, [&] {
      return platform::messageBox(platform::win::utf8(title), text,
                                  platform::kMessageYesNoCancel | platform::kMessageQuestion);
    });
    bool pressed = false;
    std::wstring shown;
    while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      HWND w = pressed ? nullptr : ::FindWindowW(nullptr, title.c_str());
      if (!w) continue;
      wchar_t buf[256] = {};
      // The box's text control has the identifier 0xFFFF.
      ::GetDlgItemTextW(w, 0xFFFF, buf, 256);
      shown = buf;
      pressed = ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    }
    auto r = f.get();
    if (!pressed && !r) GTEST_SKIP() << "no message box can be shown here: " << r.error().text();
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, button);
    EXPECT_EQ(platform::win::utf8(shown), text);
  }
  // The launcher reads the answers by these names.
  EXPECT_EQ(IDYES, platform::kAnswerYes);
  EXPECT_EQ(IDNO, platform::kAnswerNo);
  EXPECT_EQ(IDCANCEL, platform::kAnswerCancel);
}

// The system's folder dialog, answered the way a player's click would be.
TEST_F(PlatformTest, FolderDialogOfTheSystem) {
  const std::wstring title = L"vorn folder dialog \u00e9 test";
  fs::path games = dir / L"My Games \u00e9";
  fs::create_directories(games);
  // Opens the dialog and, once it is there, types `typed` into its name box
  // (when given) and presses `button`.
  auto pick = [&](int button, const std::wstring& typed) {
    auto f = std::async(std::launch::async,
                        [&] { return platform::chooseFolder(games, platform::win::utf8(title)); });
    bool pressed = false;
    while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      HWND w = pressed ? nullptr : ::FindWindowW(nullptr, title.c_str());
      if (!w) continue;
      if (!typed.empty()) {
        HWND box = nullptr;
        ::EnumChildWindows(
            w,
            [](HWND c, LPARAM out) -> BOOL {
              wchar_t cls[16];
              if (::GetClassNameW(c, cls, 16) && std::wstring(cls) == L"Edit") {
                *reinterpret_cast<HWND*>(out) = c;
                return FALSE;
              }
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&box));
        if (!box) continue;
        ::SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
      }
      pressed = ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    }
    return std::pair{pressed, f.get()};
  };
  auto [cancelled, r] = pick(IDCANCEL, L"");
  if (!cancelled && !r) GTEST_SKIP() << "no dialog can be shown here: " << r.error().text();
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "");

  // A folder typed in, with a name outside the ANSI code page, comes back.
  fs::path target = games / L"Frost \u65e5";
  fs::create_directories(target);
  auto [pressed, ok] = pick(IDOK, target.wstring());
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(fs::equivalent(platform::pathFromUtf8(*ok), target)) << *ok;
}

TEST(Interrupts, ConsoleInterruptCallsBackWhileWatched) {
  // An interrupt goes to every program of a console. In a console window of
  // a person's that would include the shell; without one (a pipe, a test
  // runner) the test moves to a console of its own, which it keeps: leaving
  // it again loses the standard output under Wine.
  if (::GetConsoleWindow()) GTEST_SKIP() << "would interrupt the other programs of this console";
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE),
         err = ::GetStdHandle(STD_ERROR_HANDLE);
  ::FreeConsole();
  bool made = ::AllocConsole();
  ::SetStdHandle(STD_INPUT_HANDLE, in);
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, err);
  if (!made) GTEST_SKIP() << "no console could be made";

  std::atomic<int> calls{0};
  auto w = platform::watchInterrupts([&] { calls++; });
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_FALSE(platform::watchInterrupts([] {})) << "one watch at a time";
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  for (int i = 0; i < 500 && calls < 1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(calls, 1);
}
#endif

#ifndef _WIN32
// The folder dialog is a desktop's own program: what it is given and what its
// answers mean, with stand-ins that write down their arguments.
TEST_F(PlatformTest, FolderDialogOfTheDesktop) {
  fs::path bin = dir / "bin", log = dir / "args.txt", games = dir / "My Games";
  fs::create_directories(bin);
  fs::create_directories(games);
  auto tool = [&](const std::string& name, const std::string& body) {
    fs::remove(bin / "zenity");
    fs::remove(bin / "kdialog");
    std::ofstream(bin / name) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                              << log.string() << "'\n"
                              << body << "\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  std::map<std::string, std::string> vars = {{"PATH", bin.string()}, {"DISPLAY", ":7"}};
  platform::Getenv env = [&](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  const std::string title = "Where should \"Frost\" be installed?";
  auto args = [&] {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };

  struct Case {
    std::string name, tool, body;
    std::string want;   // the folder; empty with `error` empty: cancelled
    std::string error;  // a part of the error text
  };
  for (const Case& c : std::vector<Case>{
           {"chosen", "zenity", "echo '/srv/My Games/Frost'", "/srv/My Games/Frost", ""},
           {"cancelled", "zenity", "exit 1", "", ""},
           {"broken", "zenity", "exit 5", "", "exit code 5"},
           {"not a folder", "zenity", "echo relative/path", "", "gave no folder"},
           {"kdialog", "kdialog", "echo /srv/Games", "/srv/Games", ""},
       }) {
    SCOPED_TRACE(c.name);
    tool(c.tool, c.body);
    auto r = platform::chooseFolder(games, title, env);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
    if (c.tool == "zenity") {
      EXPECT_EQ(args(),
                (std::vector<std::string>{"--file-selection", "--directory", "--title=" + title,
                                          "--filename=" + games.string() + "/"}));
    } else {
      EXPECT_EQ(args(), (std::vector<std::string>{"--title", title, "--getexistingdirectory",
                                                  games.string()}));
    }
  }

  // A start folder that is gone is not offered to the dialog.
  tool("zenity", "echo /srv");
  ASSERT_TRUE(platform::chooseFolder(dir / "gone", title, env));
  EXPECT_EQ(args().size(), 3u);

  // Neither program, or no desktop: a text for the player, no dialog.
  fs::remove(bin / "zenity");
  auto none = platform::chooseFolder(games, title, env);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("zenity or kdialog"), std::string::npos);
  tool("zenity", "echo /srv");
  fs::remove(log);
  vars.erase("DISPLAY");
  auto headless = platform::chooseFolder(games, title, env);
  ASSERT_FALSE(headless);
  EXPECT_NE(headless.error().text().find("needs a desktop"), std::string::npos);
  EXPECT_FALSE(fs::exists(log));
}
#endif

// The app-mode browser is looked up where each system installs it; a name
// that is there but not a program, or another browser, does not count.
TEST_F(PlatformTest, AppBrowserIsFoundWhereTheSystemInstallsIt) {
  auto env = [](std::map<std::string, std::string> m) -> platform::Getenv {
    return [m](std::string_view k) -> std::optional<std::string> {
      auto it = m.find(std::string(k));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  auto program = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
#ifdef _WIN32
  fs::path x86 = dir / "pf86", x64 = dir / "pf";
  fs::path edge = x64 / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  program(edge);
  fs::create_directories(x86 / "Microsoft" / "Edge" / "Application" / "msedge.exe");  // a folder
  auto found = platform::findAppBrowser(
      env({{"ProgramFiles(x86)", x86.string()}, {"ProgramFiles", x64.string()}}));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, edge);
  // A folder of that name is no browser; the registered one, where a real
  // Edge is installed, is found instead.
  auto other = platform::findAppBrowser(env({{"ProgramFiles(x86)", x86.string()}}));
  if (other)
    EXPECT_NE(*other, x86 / "Microsoft" / "Edge" / "Application" / "msedge.exe");
  else
    EXPECT_TRUE(is(other.error(), platform::ErrNotExist)) << other.error().text();
#else
  fs::path a = dir / "a", b = dir / "b";
  std::ofstream((fs::create_directories(a), a / "chromium")) << "not a program";
  fs::permissions(a / "chromium", fs::perms::owner_read | fs::perms::owner_write);
  program(b / "google-chrome");
  program(a / "chromium-browser");
  // Chromium comes before Chrome, whatever folder comes first.
  std::string path = b.string() + ":" + a.string();
  auto found = platform::findAppBrowser(env({{"PATH", path}}));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, a / "chromium-browser");
  fs::remove(a / "chromium-browser");
  found = platform::findAppBrowser(env({{"PATH", path}}));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, b / "google-chrome");
  auto none = platform::findAppBrowser(env({{"PATH", a.string()}}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), platform::ErrNotExist)) << none.error().text();
  auto opened =
      platform::openAppWindow({"http://127.0.0.1:1/", dir / "profile", 10, 10},
                              env({{"PATH", (dir / "missing").string()}, {"DISPLAY", ":9"}}));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), platform::ErrNotExist)) << opened.error().text();
  EXPECT_NE(opened.error().text().find("browser"), std::string::npos) << opened.error().text();
  // Without a display no browser is started: it would only end at once.
  opened = platform::openAppWindow({"http://127.0.0.1:1/", dir / "profile", 10, 10},
                                   env({{"PATH", path}}));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), platform::ErrNotExist)) << opened.error().text();
  EXPECT_NE(opened.error().text().find("no display"), std::string::npos) << opened.error().text();
#endif

  // The address and the profile reach the browser as arguments of their own,
  // blanks and all; no size means the browser's own.
  platform::AppWindow w{"http://127.0.0.1:5/?key=a b", dir / "my profile", 1240, 740};
  EXPECT_EQ(
      platform::appWindowArgs(w),
      (std::vector<std::string>{
          "--app=http://127.0.0.1:5/?key=a b", "--user-data-dir=" + (dir / "my profile").string(),
          "--no-first-run", "--no-default-browser-check", "--window-size=1240,740"}));
  w.width = 0;
  EXPECT_EQ(platform::appWindowArgs(w).size(), 4u);
}

#ifdef __linux__
// The kernel's tables of TCP sockets as /proc prints them: each 32-bit word
// of an address as the number it is in the machine's memory, the port as a
// number; IPv4 sockets of both families, an IPv6 one's addresses mapped.
TEST(TcpTable, FindsASocketByBothItsEnds) {
  using platform::posix::TcpEnd;
  const uint8_t lo[4] = {127, 0, 0, 1}, lo2[4] = {127, 0, 0, 2};
  TcpEnd peer = platform::posix::tcpEndV4(lo, 40000), ours = platform::posix::tcpEndV4(lo, 8080);
  TcpEnd v6one;
  v6one.addr[15] = 1;
  v6one.port = 40001;
  TcpEnd v6ours = v6one;
  v6ours.port = 8080;
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string tcpLittle =
      head +
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 2222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        "
      "0 3333 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0200007F:9C40 0100007F:1F90 06 00000000:00000000 03:00001234 00000000     0        "
      "0 0 3 0000000000000000\n";
  const std::string tcpBig =
      head +
      "   1: 7F000001:9C40 7F000001:1F90 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 2222 1 0000000000000000 20 4 30 10 -1\n";
  const std::string tcp6Little =
      head +
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1001        0 4444 1 0000000000000000 20 4 0 10 "
      "-1\n"
      "   1: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1002        0 5555 1 0000000000000000 20 4 0 10 "
      "-1\n";
  struct {
    const char* what;
    const std::string& table;
    TcpEnd local, remote;
    std::endian order;
    std::optional<platform::posix::TcpOwner> want;
  } cases[] = {
      {"the peer's socket", tcpLittle, peer, ours, std::endian::little,
       platform::posix::TcpOwner{1000, 2222, 1}},
      {"our own end of it", tcpLittle, ours, peer, std::endian::little,
       platform::posix::TcpOwner{0, 3333, 1}},
      {"a closed one (TIME_WAIT): no inode", tcpLittle, platform::posix::tcpEndV4(lo2, 40000), ours,
       std::endian::little, platform::posix::TcpOwner{0, 0, 6}},
      {"no such connection", tcpLittle, platform::posix::tcpEndV4(lo, 40002), ours,
       std::endian::little, std::nullopt},
      {"the right ends the wrong way round in the listener's line", tcpLittle, ours,
       platform::posix::tcpEndV4(lo, 0), std::endian::big, std::nullopt},
      {"a big-endian machine's table", tcpBig, peer, ours, std::endian::big,
       platform::posix::TcpOwner{1000, 2222, 1}},
      {"a big-endian table read as little-endian", tcpBig, peer, ours, std::endian::little,
       std::nullopt},
      {"an IPv4 peer on a socket of both families", tcp6Little, peer, ours, std::endian::little,
       platform::posix::TcpOwner{1001, 4444, 1}},
      {"an IPv6 peer", tcp6Little,
       [&] {
         TcpEnd e = v6one;
         e.port = 40001;
         return e;
       }(),
       v6ours, std::endian::little, platform::posix::TcpOwner{1002, 5555, 1}},
      {"the titles alone", head, peer, ours, std::endian::little, std::nullopt},
      {"no text", std::string(), peer, ours, std::endian::little, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = platform::posix::findTcpSocket(c.table, c.local, c.remote, c.order);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->uid, c.want->uid) << c.what;
      EXPECT_EQ(got->inode, c.want->inode) << c.what;
      EXPECT_EQ(got->state, c.want->state) << c.what;
      // Only an owned connection that is open from its side counts.
      EXPECT_EQ(platform::posix::liveConnection(*got), c.want->inode != 0) << c.what;
    }
  }
  // Lines cut short or with bad numbers are no sockets.
  std::string bad = head + "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000\n" +
                    "   2: 0100007G:9C40 0100007F:1F90 01 0:0 00:0 0 1000 0 2222\n" +
                    "   3: 0100007F:9C40 0100007F:1F90 01 0:0 00:0 0 x1000 0 2222\n";
  EXPECT_FALSE(platform::posix::findTcpSocket(bad, peer, ours));
}
#endif

#ifndef _WIN32
namespace {

// A listening socket on 127.0.0.1 and the connections it accepts.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A connection from this process to 127.0.0.1:port, from a socket of one
// family or of both (IPv6, to the IPv4 address mapped).
int connectTo(int port, bool bothFamilies) {
  if (!bothFamilies) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  }
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

// This process's own connections are this user's, seen from either end and
// from a socket of either family; another user's program is not, nor is a
// connection the peer has already closed.
TEST(LoopbackPeer, IsThisUserOnlyForThisUsersPrograms) {
  Listener l;
  ASSERT_GE(l.fd, 0);
  for (bool both : {false, true}) {
    int c = connectTo(l.port, both);
    if (c < 0 && both) continue;  // no IPv6 here
    ASSERT_GE(c, 0) << both;
    int s = l.accept();
    ASSERT_GE(s, 0);
    auto ends = platform::socketEnds(s);
    ASSERT_TRUE(ends) << ends.error().text();
    EXPECT_EQ(ends->localAddr, "127.0.0.1");
    EXPECT_EQ(ends->localPort, l.port);
    EXPECT_EQ(ends->peerAddr, "127.0.0.1");
    auto same = platform::loopbackPeerIsThisUser(s);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_TRUE(*same) << "both families: " << both;
    same = platform::loopbackPeerIsThisUser(c);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_TRUE(*same) << "seen from the connecting end; both families: " << both;
    // The peer closes: its socket is no live one any more.
    ::close(c);
    same = platform::loopbackPeerIsThisUser(s);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_FALSE(*same) << "a closed peer; both families: " << both;
    ::close(s);
  }

  // Another user's program (curl, run as nobody).
  std::string why;
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "setpriv or curl is not installed";
  }
  auto other = std::async(std::launch::async, [&] {
    std::string cmd =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/curl -q -s "
        "--max-time 20 -o /dev/null http://127.0.0.1:" +
        std::to_string(l.port) + "/";
    return std::system(cmd.c_str());
  });
  int s = l.accept();
  ASSERT_GE(s, 0);
  auto same = platform::loopbackPeerIsThisUser(s);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(*same) << "nobody's curl counted as this user";
  ::close(s);
  other.get();
}
#endif
