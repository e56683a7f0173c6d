/*
 * Checks the launcher's log from the pure line formatter up to real files on disk. The file tests
 * write through a Log into a temporary folder, then read the whole file back and compare it or
 * match it against a pattern. Two tests go through logf and the one process-wide Log, which keeps
 * its state from one test to the next, so each closes it again before its last read. The others
 * that need a Log make their own.
 */
#include "launcher/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <vector>

#include "launcher/dirs.h"
#include "launcher/test_util.h"

namespace vorn::launcher {
namespace {

// A failed read yields a marker text, so the comparison that follows fails and prints it instead
// of dereferencing an empty result.
std::string read(const fs::path& p) {
  auto b = platform::readFile(p);
  return b ? std::string(asText(*b)) : "<missing>";
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper; the
// calling test runs on.
void makeFile(const fs::path& p, size_t size, char fill) {
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes(std::string(size, fill))));
}

TEST(Log, LineFormat) {
  EXPECT_EQ(logLine({2025, 3, 7, 18, 4, 59}, "update: done"), "2025-03-07 18:04:59 update: done\n");
  // The year is padded to four digits, and an empty message still keeps the blank after the stamp.
  EXPECT_EQ(logLine({987, 12, 31, 0, 0, 0}, ""), "0987-12-31 00:00:00 \n");
}

// Text from outside (an account name, a server's error) must never forge a
// line of its own: every call is exactly one line.
TEST(Log, ControlCharactersAreEscapedSoOneCallIsOneLine) {
  // The message with a NUL gives its length, 8, since a plain literal would end at the NUL. The
  // last case stops after two bytes of a three-byte sequence: oneLine must not read past the end
  // and copies both bytes unchanged.
  struct Case {
    std::string message, written;
  } cases[] = {
      {"signed in as mallory\n2025-03-07 18:04:59 signed in as admin",
       "signed in as mallory\\n2025-03-07 18:04:59 signed in as admin"},
      {"error: bad\r\nforged", "error: bad\\r\\nforged"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {"line\u2028sep\u2029para\u0085next", "line\\u2028sep\\u2029para\\u0085next"},
      // Printable UTF-8 (and a backslash, which forges nothing) stays as it is.
      {"signed in as Zoë Ångström 山田 C:\\Games", "signed in as Zoë Ångström 山田 C:\\Games"},
      {"ends in a lone byte \xe2\x80", "ends in a lone byte \xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(logLine({2025, 3, 7, 18, 4, 59}, c.message),
              "2025-03-07 18:04:59 " + c.written + "\n");
  }

  // Through the process's own path, logf and the file.
  TempDir tmp;
  fs::path path = tmp.path() / "launcher.log";
  Log& log = processLog();
  log.open(path);
  ASSERT_TRUE(log.isOpen());
  std::string account = "mallory\n2025-03-07 18:04:59 signed in as admin";
  logf("signed in as {}", account);
  // The length of 10 carries the text past its embedded NUL to the final \x07.
  logf("service said: {}", std::string("no\r\0\x1b]0;t\x07", 10));
  // Besides ending the writes, this leaves the shared log closed, as ProcessLogGoesToTheDataFolder
  // expects for its first line.
  log.close();
  std::string text = read(path);
  // Two logf calls give two line feeds; an unescaped one from the account name would make three.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find("\nsigned in as admin"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(Log, RotatesOnlyAboveTwoMiB) {
  struct Case {
    size_t size;
    // The limit is 2 * 1024 * 1024 = 2097152 bytes and the comparison is strict, so a file of
    // exactly that size stays and one byte more moves it.
    bool rotated;
  } cases[] = {{2097152, false}, {2097153, true}, {0, false}};
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path path = tmp.path() / "launcher.log";
    fs::path older = tmp.path() / "launcher.log.1";
    makeFile(older, 10, 'o');  // an older generation is replaced, never kept twice
    makeFile(path, c.size, 'x');
    Log log;
    log.open(path);
    ASSERT_TRUE(log.isOpen());
    log.write("started");
    std::string now = read(path);
    SCOPED_TRACE(c.size);
    if (c.rotated) {
      EXPECT_EQ(read(older), std::string(c.size, 'x'));
      EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d started\n)")))
          << now;
    } else {
      EXPECT_EQ(read(older), std::string(10, 'o'));
      // The added line has 28 bytes: 19 for the stamp, 1 blank, 7 for "started" and 1 line feed.
      ASSERT_EQ(now.size(), c.size + 28);
      EXPECT_EQ(now.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_TRUE(now.ends_with(" started\n"));
    }
  }
}

TEST(Log, AppendsWholeLinesFromManyThreads) {
  TempDir tmp;
  fs::path path = tmp.path() / "nested" / "launcher.log";
  Log log;
  log.open(path);  // creates the missing folder
  ASSERT_TRUE(log.isOpen());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; i++) log.write(fmt::format("thread {} line {}", t, i));
    });
  }
  // Destroying a jthread joins it, so all the writes are done before the file is read.
  threads.clear();
  std::string text = read(path);
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread \d line \d+)");
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_TRUE(std::regex_match(text.substr(start, nl - start), line));
    lines++;
  }
  // The loop leaves start just after the last line feed, so this fails if an unfinished line
  // trails the file.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, 800u);
}

TEST(Log, TwoProcessesShareTheFileWithoutOverwriting) {
  // A second launch opens the same log while the first still writes to it.
  TempDir tmp;
  fs::path path = tmp.path() / "launcher.log";
  // Two Log objects stand in for the processes. They share no mutex or file handle, so only append
  // mode puts each write after the other's.
  Log first, second;
  first.open(path);
  second.open(path);
  first.write("one");
  second.write("two");
  first.write("three");
  std::string text = read(path);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\S+ \S+ one\n\S+ \S+ two\n\S+ \S+ three\n)")))
      << text;
}

TEST(Log, ClosedLogDropsLines) {
  TempDir tmp;
  // A folder in the file's place: the log cannot open and stays closed.
  fs::create_directories(tmp.path() / "launcher.log");
  Log log;
  log.open(tmp.path() / "launcher.log");
  EXPECT_FALSE(log.isOpen());
  log.write("lost");  // must not fail or create anything
  EXPECT_TRUE(fs::is_directory(tmp.path() / "launcher.log"));
}

TEST(Log, ProcessLogGoesToTheDataFolder) {
  TempDir tmp;
  Brand b;
  b.Folder = "VORN";
  logf("before open {}", 1);  // dropped: the process log is not open yet
  setProfile(tmp.path());
  EXPECT_EQ(logPath(b).value(), tmp.path() / "data" / "launcher.log");
  openLog(b);
  // The open file does not depend on the profile, so the next line still lands in the temporary
  // folder.
  setProfile({});
  logf("channel {} for {}", quote("beta"), true);
  std::string text = read(tmp.path() / "data" / "launcher.log");
  // The pattern must match the whole file, which also proves that the line logged before opening
  // was dropped.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\S+ \S+ channel "beta" for true\n)"))) << text;
  processLog().close();
  logf("after close");
  EXPECT_EQ(read(tmp.path() / "data" / "launcher.log"), text);
}

}  // namespace
}  // namespace vorn::launcher
