// The launcher program itself: its command line, exit statuses and start.
#include <gtest/gtest.h>

#include <regex>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include "launcher/app_test_env.h"
#include "launcher/entry.h"
#include "tests/support/child.h"

namespace vorn::launcher::test {
namespace {

using vorn::testing::Ran;
using vorn::testing::runProgram;

fs::path program(const std::string& name) {
#ifdef _WIN32
  return binDir() / (name == "vorn-launcher" ? std::string("VORN Launcher.exe") : name + ".exe");
#else
  return binDir() / name;
#endif
}

TEST(Entry, HelpAndUsageErrors) {
  vorn::testing::TempDir tmp;
  for (std::string h : {"-h", "--help", "-help"}) {
    Ran r = runProgram(program("vorn-launcher"), {h});
    EXPECT_EQ(r.code, 0) << h;
    EXPECT_NE(r.out.find("store URL or directory (testing; overrides the brand and settings)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  struct Case {
    std::string arg, mentions;
  };
  for (const auto& c : std::vector<Case>{
           {"--bogus", "bogus"},
           {"--portable=maybe", "maybe"},
           {"--source", "source"},  // a text option without its value
       }) {
    fs::path profile = tmp / "profile";
    // The program with an unreadable brand: usage errors come before the brand.
    Ran r = runProgram(program("vorn-launcher-badbrand"), {"--profile=" + profile.string(), c.arg});
    EXPECT_EQ(r.code, 2) << c.arg << ": " << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-portable"), std::string::npos) << "no option list: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(profile)) << "something ran before the usage error";
  }
}

// The program moved aside by a self-update is found in a folder whose name
// no code page holds.
TEST(Entry, OldProgramRemovedFromAnyFolderName) {
  vorn::testing::TempDir tmp;
  fs::path dir = tmp.path() / platform::pathFromUtf8("Spiele-Ærø-游戏");
  fs::path exe = dir / "VORN Launcher.exe";
  fs::path old = dir / "VORN Launcher.exe.old";
  vorn::testing::writeFile(exe, "this launcher");
  vorn::testing::writeFile(old, "previous launcher");
  ASSERT_TRUE(fs::exists(old));
  cleanupOldExe(exe);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(exe));
  cleanupOldExe(exe);  // nothing left to remove: no failure either
  EXPECT_TRUE(fs::exists(exe));
}

TEST(Entry, UnreadableBrandEndsWithStatusOne) {
  vorn::testing::TempDir tmp;
  // Parsing stops at the first argument that is not an option, so the bad
  // option after it plays no part.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-portable", "stray", "--bogus"}, {"--", "--bogus"}}) {
    Ran r = runProgram(program("vorn-launcher-badbrand"), args);
    EXPECT_EQ(r.code, 1) << fmt::format("{}", fmt::join(args, " ")) << ": " << r.err;
    static const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d brand: [^\n]+\n)");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  }
}

#ifndef _WIN32
// Ending the headless program from outside is a POSIX signal here.
TEST(Entry, StartsChecksAndEndsCleanly) {
  vorn::testing::TempDir tmp;
  fs::path exe = program("vorn-launcher");
  fs::path old = exe.string() + ".old";
  vorn::testing::writeFile(old, "previous launcher");
  platform::StartOptions o;
  o.program = exe;
  o.args = {"-profile", (tmp / "p").string(), "--source=" + (tmp / "nostore").string()};
  auto proc = platform::startProcess(o);
  ASSERT_TRUE(proc) << proc.error().text();
  fs::path log = tmp / "p" / "data" / "launcher.log";
  std::string text;
  for (int i = 0; i < 2000 && text.find(" started, ") == std::string::npos; i++) {
    std::this_thread::sleep_for(10ms);
    text = slurp(log);
  }
  EXPECT_NE(text.find(fmt::format("launcher {} started, install dir {}, channel ",
                                  launcherVersion(), (tmp / "p" / "Game").string())),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(old));
  ::kill(static_cast<pid_t>(proc->id()), SIGTERM);
  auto code = proc->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}
#endif

}  // namespace
}  // namespace vorn::launcher::test
