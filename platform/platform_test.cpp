#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/platform.h"

using namespace vorn;
namespace fs = std::filesystem;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vorn-platform-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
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
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(platform::syncDir(dir));
  EXPECT_FALSE(platform::syncDir(dir / "missing"));
}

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
  // microseconds.
  std::chrono::sys_time<std::chrono::nanoseconds> when{
      std::chrono::nanoseconds(1'700'000'000'123'456'789LL)};
  fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
  auto fi = platform::stat(p);
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->size, 3);
  EXPECT_EQ(fi->mtimeNs, 1'700'000'000'123'456'789LL);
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

#ifndef _WIN32
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

TEST_F(PlatformTest, StartedProcessGetsItsArgumentsFolderAndExitCode) {
  fs::create_directories(dir / "work");
  platform::StartOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "printf '%s\\n' \"$@\" > args; pwd > cwd; echo noise; exit 7", "sh",
            "two words", "q\"uo'te", "", "--flag=x y"};
  o.workDir = dir / "work";
  auto p = platform::startProcess(o);
  ASSERT_TRUE(p) << p.error().text();
  auto code = p->wait();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 7);
  std::ifstream args(dir / "work/args");
  std::stringstream ss;
  ss << args.rdbuf();
  EXPECT_EQ(ss.str(), "two words\nq\"uo'te\n\n--flag=x y\n");
  std::ifstream cwd(dir / "work/cwd");
  std::string line;
  std::getline(cwd, line);
  EXPECT_EQ(fs::canonical(line), fs::canonical(dir / "work"));

  o.program = dir / "missing";
  EXPECT_FALSE(platform::startProcess(o));
}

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
