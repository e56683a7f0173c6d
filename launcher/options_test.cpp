/*
 * Pins down the command line's syntax, its exact error texts, the help list and what the start
 * does with each outcome. Tables of arguments run through parseOptions by way of a small helper,
 * and the results are compared whole. The later tests call optionsHelp, readCommandLine and
 * failureLine directly. A changed message, a new option or another table order in the launcher
 * therefore needs a matching change here.
 */
#include "launcher/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::launcher {
namespace {

// Takes a vector so that tests can pass a braced list; the strings live in the parameter until
// parseOptions has returned.
Result<CommandLine> parse(std::vector<std::string> args) {
  return parseOptions(args);
}

// Each case names just the fields it expects to change. The comparison covers the whole Options
// value, so an option that also touched another field would fail too.
TEST(Options, Syntax) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{}, {}},
      {{"-source", "/store"}, {.source = "/store"}},
      {{"--source", "/store"}, {.source = "/store"}},
      {{"-source=/store"}, {.source = "/store"}},
      {{"--source=https://x.example.com/a=b"}, {.source = "https://x.example.com/a=b"}},
      {{"-source="}, {}},
      // The next argument is the value even when it looks like an option.
      {{"-api", "-portable"}, {.api = "-portable"}},
      {{"-portable"}, {.portable = true}},
      {{"--uninstall", "-portable=true"}, {.uninstall = true, .portable = true}},
      {{"-portable", "-portable=false"}, {}},
      {{"-profile", "/p", "-api", "https://a.example.com"},
       {.profile = "/p", .api = "https://a.example.com"}},
      {{"-api=one", "-api=two"}, {.api = "two"}},
      // Parsing stops at the first non-option and after "--".
      {{"-portable", "game.exe", "-uninstall"}, {.portable = true}},
      {{"-portable", "--", "-uninstall"}, {.portable = true}},
      {{"-", "-uninstall"}, {}},
      // A switch takes no separate value: "false" ends the options.
      {{"-portable", "false", "-uninstall"}, {.portable = true}},
      {{"-source", "/s", "x", "-nonsense"}, {.source = "/s"}},
      // The shell, the window switch and the brand folder.
      {{"-shell", "headless"}, {.shell = "headless"}},
      {{"-shell", "native"}, {.shell = "native"}},
      {{"--shell=browser", "--no-open"}, {.shell = "browser", .noOpen = true}},
      {{"-shell="}, {}},
      {{"-no-open=true", "-no-open=false"}, {}},
      {{"--brand", "pub/brand dir"}, {.brandDir = "pub/brand dir"}},
      {{"-brand=/b", "-portable", "-no-open"},
       {.portable = true, .noOpen = true, .brandDir = "/b"}},
      {{"-brand", "-shell=native"}, {.brandDir = "-shell=native"}},
  };
  // A case that does not parse ends the test, since there is no value to look at; a wrong value is
  // reported and the loop goes on.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().text();
    EXPECT_FALSE(r->help);
    EXPECT_EQ(r->options, c.want) << ::testing::PrintToString(c.args);
  }
}

// The messages are compared in full because users see them. They name an option with one dash even
// if two were typed, as "--api" shows, while a syntax error quotes the argument unchanged. Names
// and shell values are case-sensitive, so "--Portable" and "--shell=Native" fail.
TEST(Options, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-verbose"}, "option provided but not defined: -verbose"},
      {{"--Portable"}, "option provided but not defined: -Portable"},
      {{"-portable", "-x=1"}, "option provided but not defined: -x"},
      {{"-source"}, "option needs an argument: -source"},
      {{"-portable", "--api"}, "option needs an argument: -api"},
      {{"-portable=yes"}, "invalid value \"yes\" for switch -portable: use true or false"},
      {{"-uninstall="}, "invalid value \"\" for switch -uninstall: use true or false"},
      {{"---source=x"}, "bad option syntax: ---source=x"},
      {{"-=x"}, "bad option syntax: -=x"},
      {{"-shell", "gtk"}, "invalid value \"gtk\" for -shell: use native, browser or headless"},
      {{"--shell=Native"}, "invalid value \"Native\" for -shell: use native, browser or headless"},
      {{"--shell=Headless"},
       "invalid value \"Headless\" for -shell: use native, browser or headless"},
      {{"-shell=browser", "-shell=web"},
       "invalid value \"web\" for -shell: use native, browser or headless"},
      {{"-shell"}, "option needs an argument: -shell"},
      {{"-brand"}, "option needs an argument: -brand"},
      {{"-no-open=1"}, "invalid value \"1\" for switch -no-open: use true or false"},
      {{"-noopen"}, "option provided but not defined: -noopen"},
      {{"-no_open"}, "option provided but not defined: -no_open"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // Must stop here on a success: the next line reads the error, which a parsed result does not
    // have.
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// The last list shows that help ends the parsing: "-nonsense" after it would otherwise be an
// error.
TEST(Options, HelpNames) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-portable", "-help", "-nonsense"}}) {
    auto r = parse(args);
    ASSERT_TRUE(r) << ::testing::PrintToString(args);
    EXPECT_TRUE(r->help) << ::testing::PrintToString(args);
  }
  // After the options end, -h is just an ignored argument.
  auto r = parse({"x", "-h"});
  // Without this stop, a failed parse would be dereferenced on the next line.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->help);
}

// Looks for each option's head and then a piece of its help text, so a row whose text went to
// another option is noticed as well.
TEST(Options, HelpListsEveryOptionInOrder) {
  std::string help = optionsHelp();
  const char* texts[] = {
      "-source TEXT",  "store URL or directory (testing; overrides the brand and settings)",
      "-uninstall",    "remove the launcher (and optionally the game)",
      "-portable",     "run from here, do not install the launcher",
      "-profile TEXT", "keep settings, caches and the default game folder here (tests)",
      "-api TEXT",     "account backend URL (testing; overrides the brand)",
      "-shell NAME",   "browser or headless",
      "-no-open",      "open no window, print the page's address",
      "-brand DIR",    "brand folder",
  };
  size_t at = 0;
  for (const char* t : texts) {
    // Searching from the previous hit is what tests the order: a text that stands only further up
    // is not found.
    size_t found = help.find(t, at);
    ASSERT_NE(found, std::string::npos) << t << " (in order) in\n" << help;
    at = found;
  }
}

// Covers the three ways a start can go: a usage error with status 2 and text in `err`, help with
// status 0 and text in `out`, and a run with both streams empty.
TEST(Options, ExitStatusesAndStreams) {
  auto usage = readCommandLine(std::vector<std::string>{"-bogus"});
  EXPECT_FALSE(usage.run);
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  // The message comes first, on its own line, and the complete option list follows.
  EXPECT_EQ(usage.err, "option provided but not defined: -bogus\n" + optionsHelp());

  auto help = readCommandLine(std::vector<std::string>{"--help"});
  // Help leaves `run` empty too, so a caller tells it from an error by the status.
  EXPECT_FALSE(help.run);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, optionsHelp());
  EXPECT_EQ(help.err, "");

  // A profile switches portable on; nothing else does.
  auto prof = readCommandLine(std::vector<std::string>{"-profile", "/tmp/p"});
  ASSERT_TRUE(prof.run);
  EXPECT_TRUE(prof.run->portable);
  // Joining the two strings checks in one step that both are empty.
  EXPECT_EQ(prof.out + prof.err, "");
  // An empty profile counts as none, so portable stays off.
  auto empty = readCommandLine(std::vector<std::string>{"-profile="});
  ASSERT_TRUE(empty.run);
  EXPECT_FALSE(empty.run->portable);
  // A shell this launcher does not know is a usage error, not a failed start.
  auto shell = readCommandLine(std::vector<std::string>{"-shell", "webview"});
  EXPECT_FALSE(shell.run);
  EXPECT_EQ(shell.status, 2);
  EXPECT_TRUE(shell.err.starts_with("invalid value \"webview\" for -shell")) << shell.err;
  // "-brand DIR" is the last row of the option list, so finding it shows that the help follows
  // this error as well.
  EXPECT_NE(shell.err.find("-brand DIR"), std::string::npos) << shell.err;
  // The two switches do not exclude each other; both reach the caller, which has to decide between
  // them.
  auto both = readCommandLine(std::vector<std::string>{"-uninstall", "-portable"});
  ASSERT_TRUE(both.run);
  EXPECT_TRUE(both.run->uninstall);
  EXPECT_TRUE(both.run->portable);
}

// Single-digit parts of the time are padded to two digits, and the line brings its own line break,
// so the writer must not add one.
TEST(Options, FailureLine) {
  EXPECT_EQ(failureLine(Error("brand: json: syntax error"), {2026, 1, 2, 3, 4, 5}),
            "2026-01-02 03:04:05 brand: json: syntax error\n");
}

}  // namespace
}  // namespace vorn::launcher
