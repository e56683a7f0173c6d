/*
 * Checks the command line, the splitting of launch options, the program names taken from a
 * manifest and the search among running processes. The first three work on values in memory. The
 * last is built only off Windows and starts a real process from a temporary folder, so it depends
 * on the file system and the process list.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include "launcher/game.h"

using namespace vorn;
namespace fs = std::filesystem;

TEST(Game, CommandLineInItsOrder) {
  manifest::Manifest m;
  m.Launch.Exe = "bin/game.exe";
  // "two words" must come out as one argument: the manifest's arguments are passed on whole, and
  // only the player's text is split.
  m.Launch.Args = {"-windowed", "two words"};
  struct Case {
    std::string launchArgs, ticket;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"-windowed", "two words", "-vorn-channel=beta", "-vorn-build=1042"}},
      {"  -fps 60\t-x \"quoted arg\" ",
       "T1",
       {"-windowed", "two words", "-fps", "60", "-x", "quoted arg", "-vorn-channel=beta",
        "-vorn-build=1042", "-vorn-ticket=T1"}},
  };
  for (const auto& c : cases) {
    auto o = launcher::gameCommand("/games/vorn", m, c.launchArgs, "beta", "1042", c.ticket);
    EXPECT_EQ(o.args, c.want) << c.launchArgs;
    // The program lies in bin, but the game runs in its own folder.
    EXPECT_EQ(o.program, fs::path("/games/vorn") / fs::path("bin/game.exe").make_preferred());
    EXPECT_EQ(o.workDir, fs::path("/games/vorn"));
    EXPECT_TRUE(o.nullStdio);
  }
}

// Launch options read as a shell reads a line, except that a backslash
// before anything but a quote or a blank stays: Windows paths pass as typed.
TEST(Game, LaunchOptionsSplitAsAShellWould) {
  using V = std::vector<std::string>;
  // In 'it\'s' the backslash is kept and the quote after it closes the group. The s then joins on,
  // and the last quote opens an empty group that the end of the text closes, which gives it\s.
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"  -windowed \t  -ResX=1920   ", {"-windowed", "-ResX=1920"}},
      {R"(-windowed "quoted arg")", {"-windowed", "quoted arg"}},
      {R"(-mods="C:\My Games\Mods" -x)", {R"(-mods=C:\My Games\Mods)", "-x"}},
      {R"(-path C:\Games\Frost)", {"-path", R"(C:\Games\Frost)"}},
      {R"(\\server\share)", {R"(\\server\share)"}},
      {R"('single "inside"' "double 'inside'")", {"single \"inside\"", "double 'inside'"}},
      {R"(-name "" -x '')", {"-name", "", "-x", ""}},
      {R"(a\ b \"c\" \'d)", {"a b", "\"c\"", "'d"}},
      {R"("say \"hi\"" 'it\'s')", {R"(say "hi")", R"(it\s)"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"(-open "never closed)", {"-open", "never closed"}},
      {"trailing\\", {"trailing\\"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::splitLaunchOptions(c.text), c.want) << c.text;
  }
}

TEST(Game, ExeNamesInManifestOrderAndCase) {
  manifest::Manifest m;
  // "tools/exe" has no dot before its ending and "x.exe.bak" goes on after it, so neither counts
  // as a program.
  for (auto p : {"Game.EXE", "bin/Server.exe", "data/readme.txt", "tools/exe", "bin/x.exe.bak"}) {
    m.Files.push_back(manifest::File{p, 0, false, {}});
  }
  EXPECT_EQ(launcher::gameExeNames(m), (std::vector<std::string>{"Game.EXE", "Server.exe"}));
  EXPECT_TRUE(launcher::gameExeNames(manifest::Manifest{}).empty());
}

#ifndef _WIN32
TEST(Game, RunningProcessFoundWithoutRegardToCase) {
  auto dir = fs::temp_directory_path() / "vorn-game-test";
  // The folder's name is fixed, so leftovers of an aborted run go first; copy_file would throw on
  // a file that already exists.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file("/bin/sleep", dir / "Vorn-Game-Test.exe");
  fs::permissions(dir / "Vorn-Game-Test.exe", fs::perms::owner_all);
  // Checked before the start, so that a match further down can only come from the process started
  // here.
  EXPECT_FALSE(launcher::processRunning({"vorn-game-test.EXE"}));
  auto p = platform::startProcess({dir / "Vorn-Game-Test.exe", {"30"}, dir});
  ASSERT_TRUE(p) << p.error().text();
  // The first name matches nothing here, so the search has to go on to the second.
  EXPECT_TRUE(launcher::processRunning({"other.exe", "vorn-game-test.EXE"}));
  EXPECT_FALSE(launcher::processRunning({}));
  ::kill(static_cast<pid_t>(p->id()), SIGKILL);
  (void)p->wait();
  // This comes after wait because a killed process can stay in the process list until its parent
  // has collected it.
  EXPECT_FALSE(launcher::processRunning({"vorn-game-test.EXE"}));
  fs::remove_all(dir);
}
#endif
