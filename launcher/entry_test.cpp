// The launcher program itself: its command line, exit statuses and start.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sstream>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include "launcher/app_test_env.h"
#include "launcher/entry.h"
#include "launcher/shell/headless.h"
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
           {"--shell=window", "window"},
           {"--brand", "brand"},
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

// What the launcher hands its shell, kept after the run.
struct Handed {
  int made = 0;
  Options options;
  std::string title;
  std::vector<std::string> assets;
  std::string extraImage;
  nlohmann::json view;
};

// A shell that records what it is given and closes at once.
class RecordingShell : public shell::Shell {
 public:
  explicit RecordingShell(Handed& h) : h_(h) {}
  Status run(const shell::RunOptions& o) override {
    h_.title = o.window.title;
    h_.assets = o.assets.paths();
    if (auto img = o.assets.readFile("brand/img/extra.webp")) h_.extraImage = *img;
    if (auto v = o.bound->call("View", nlohmann::json::array())) h_.view = *v;
    return {};
  }

 private:
  Handed& h_;
};

// The start sequence in this process, with a recording shell.
class EntryRun : public ::testing::Test {
 protected:
  void TearDown() override {
    processLog().close();
    setProfile({});
  }

  int run(std::vector<std::string> args) {
    std::vector<std::string> all = {"-profile", profile().string()};
    all.insert(all.end(), args.begin(), args.end());
    ShellFactory factory = [this](const Options& o,
                                  std::ostream&) -> Result<std::unique_ptr<shell::Shell>> {
      handed.made++;
      handed.options = o;
      if (!shellError.empty()) return fail(shellError);
      return std::make_unique<RecordingShell>(handed);
    };
    std::ostringstream out, err;
    int code = runLauncher(all, page, factory, out, err);
    this->out = out.str();
    this->err = err.str();
    return code;
  }

  fs::path profile() const { return tmp / "p"; }
  fs::path brandDir() const { return tmp / "pub brand"; }
  std::string log() const { return slurp(profile() / "data" / "launcher.log"); }
  void putBrand(const std::string& rel, const std::string& data) {
    vorn::testing::writeFile(brandDir() / rel, data);
  }

  vorn::testing::TempDir tmp;
  FileTree page = FileTree::fromMap({
      {"frontend/index.html", "<html>"},
      {"frontend/brand/brand.json", R"({"product": "vorn", "name": "VORN", "folder": "VORN"})"},
      {"frontend/brand/img/bg.webp", "embedded background"},
  });
  std::string shellError;
  Handed handed;
  std::string out, err;
};

static const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");

TEST_F(EntryRun, BrandFolderReplacesTheBrandAndSaysSo) {
  putBrand("brand.json", R"({"product": "frost", "name": "Frost", "folder": "Frost"})");
  putBrand("img/extra.webp", "publisher's image");
  const std::string dir = brandDir().string();
  ASSERT_EQ(run({"--brand", dir}), 0) << err;
  EXPECT_EQ(handed.title, "Frost (brand folder " + dir + ")");
  EXPECT_EQ(handed.view.value("name", ""), "Frost");
  EXPECT_EQ(handed.extraImage, "publisher's image");
  EXPECT_EQ(handed.assets, (std::vector<std::string>{"brand/brand.json", "brand/img/bg.webp",
                                                     "brand/img/extra.webp", "index.html"}));
  const std::string line = "using the brand folder " + dir + "\n";
  ASSERT_EQ(err.size(), 20 + line.size()) << err;
  EXPECT_TRUE(std::regex_match(err.substr(0, 20), kStamp)) << err;
  EXPECT_EQ(err.substr(20), line);
  // The log's first line, before the application object writes anything.
  std::string text = log();
  auto first = text.substr(0, text.find('\n') + 1);
  EXPECT_TRUE(first.ends_with(" " + line)) << text;
  EXPECT_EQ(first.size(), 20 + line.size()) << text;
  EXPECT_TRUE(std::regex_match(first.substr(0, 20), kStamp)) << text;
}

TEST_F(EntryRun, BuiltInBrandRunsUnmarked) {
  ASSERT_EQ(run({}), 0) << err;
  EXPECT_EQ(handed.title, "VORN");
  EXPECT_EQ(handed.view.value("name", ""), "VORN");
  EXPECT_EQ(err, "");
  EXPECT_EQ(log().find("brand folder"), std::string::npos) << log();
}

TEST_F(EntryRun, BadBrandFolderEndsWithStatusOne) {
  const std::string dir = brandDir().string();
  struct Case {
    std::map<std::string, std::string> files;
    std::string want;  // the error line after its time stamp
  } cases[] = {
      {{}, "brand folder " + dir + ": no such folder"},
      {{{"img/extra.webp", "x"}}, "brand folder " + dir + ": no brand.json"},
      {{{"brand.json", "{\"name\": \"Frost\""}}, "brand folder " + dir + ": brand: json: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(brandDir());
    for (const auto& [rel, data] : c.files) putBrand(rel, data);
    handed = {};
    EXPECT_EQ(run({"--brand=" + dir}), 1) << c.want;
    ASSERT_GT(err.size(), 20u) << c.want;
    EXPECT_TRUE(std::regex_match(err.substr(0, 20), kStamp)) << err;
    EXPECT_TRUE(err.substr(20).starts_with(c.want)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(handed.made, 0) << "a shell was made for a run that cannot start";
  }
}

// Without the system's per-user folders the launcher has no folder of the
// player's own: it stops with status 1 and one line saying what is missing,
// and never falls back to the shared temporary folder.
TEST_F(EntryRun, NoPerUserFolderEndsWithStatusOne) {
  const bool win = platform::runningSystem() == platform::System::Windows;
  std::vector<const char*> vars =
      win ? std::vector<const char*>{"APPDATA", "LOCALAPPDATA"}
          : std::vector<const char*>{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* v : vars) saved[v] = platform::getenv(v);
  for (const char* v : {"TMPDIR", "TMP", "TEMP"}) saved[v] = platform::getenv(v);
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  for (const char* v : vars) setEnv(v, nullptr);
  for (const char* v : {"TMPDIR", "TMP", "TEMP"}) setEnv(v, shared.string().c_str());

  ShellFactory factory = [this](const Options&,
                                std::ostream&) -> Result<std::unique_ptr<shell::Shell>> {
    handed.made++;
    return std::make_unique<RecordingShell>(handed);
  };
  std::ostringstream out, err;
  int code = runLauncher(std::vector<std::string>{"-portable"}, page, factory, out, err);
  for (const auto& [name, value] : saved) setEnv(name.c_str(), value ? value->c_str() : nullptr);

  EXPECT_EQ(code, 1);
  std::string e = err.str();
  ASSERT_GT(e.size(), 20u) << e;
  EXPECT_TRUE(std::regex_match(e.substr(0, 20), kStamp)) << e;
  EXPECT_TRUE(e.substr(20).starts_with("no configuration folder: ")) << e;
  EXPECT_NE(e.find(win ? "APPDATA" : "HOME"), std::string::npos) << e;
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
  EXPECT_EQ(handed.made, 0);
  EXPECT_TRUE(fs::is_empty(shared)) << "the launcher wrote into the shared folder";
}

TEST_F(EntryRun, TheCommandLineChoosesTheShell) {
  ASSERT_EQ(run({"--shell=headless", "--no-open"}), 0) << err;
  EXPECT_EQ(handed.made, 1);
  EXPECT_EQ(handed.options.shell, "headless");
  EXPECT_TRUE(handed.options.noOpen);
  // A profile switches portable on before the shell is chosen.
  EXPECT_TRUE(handed.options.portable);

  // A shell that cannot be made ends the start like one that cannot start.
  shellError = "the browser shell is not part of this build";
  handed = {};
  EXPECT_EQ(run({"-shell", "browser"}), 1);
  EXPECT_EQ(handed.options.shell, "browser");
  ASSERT_GT(err.size(), 20u);
  EXPECT_EQ(err.substr(20), shellError + "\n");
  EXPECT_EQ(handed.title, "") << "the failed shell ran";

  // A usage error makes no shell.
  handed = {};
  EXPECT_EQ(run({"-shell", "window"}), 2);
  EXPECT_EQ(handed.made, 0);
}

// The interrupt watch quits whichever shell runs, also when the interrupt
// comes before the window exists.
TEST(Entry, QuitterEndsTheShellBeforeAndAfterTheWindowOpens) {
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "quit before the window" : "quit with the window open");
    ShellQuitter quitter;
    auto headless = std::make_unique<shell::Headless>();
    shell::Headless* h = headless.get();
    auto sh = quitter.watch(std::move(headless));
    std::atomic<int> started{0}, closing{0};
    shell::RunOptions ro;
    ro.startup = [&](std::shared_ptr<shell::Window>) { started++; };
    ro.beforeClose = [&](std::shared_ptr<shell::Window>) {
      closing++;
      return false;
    };
    if (early) quitter.quit();
    auto ran = std::async(std::launch::async, [&] { return sh->run(ro); });
    if (!early) {
      for (int i = 0; i < 2000 && !h->window(); i++) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(h->window());
      quitter.quit();
    }
    bool ended = ran.wait_for(20s) == std::future_status::ready;
    if (!ended) h->close();  // the test fails; do not hang it
    EXPECT_TRUE(ended);
    EXPECT_TRUE(ran.get());
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(closing.load(), 1);
    EXPECT_EQ(h->calls().quit, 1);
  }
}

// The program with the browser shell and no window: it prints the page's
// address with the run's key, serves the page and answers bound calls only
// to a caller with that key, and ends when the page asks it to quit.
TEST(Entry, BrowserShellServesThePageBehindItsKey) {
  vorn::testing::TempDir tmp;
  fs::path profile = tmp / "p";
  Ran ran;
  std::thread program_([&] {
    ran = runProgram(program("vorn-launcher"),
                     {"--profile=" + profile.string(), "--shell=browser", "--no-open",
                      "--source=" + (tmp / "nostore").string()});
  });
  // The instance file tells a second launch where the first one listens.
  fs::path instance = profile / "data" / "webview" / "vorn-launcher-vorn.instance";
  nlohmann::json where;
  for (int i = 0; i < 3000 && where.is_null(); i++) {
    std::this_thread::sleep_for(10ms);
    where = nlohmann::json::parse(slurp(instance), nullptr, false);
    if (where.is_discarded() || !where.contains("key")) where = nullptr;
  }
  ASSERT_FALSE(where.is_null()) << "no instance file at " << instance;
  int port = where["port"];
  std::string key = where["key"];
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20, 0);
  httplib::Headers withKey{{"X-Vorn-Key", key}};

  auto page = cli.Get("/", withKey);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"stTitle\""), std::string::npos);
  auto view = cli.Post("/api/call/View", withKey, "[]", "application/json");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200);
  auto got = nlohmann::json::parse(view->body, nullptr, false);
  ASSERT_TRUE(got.is_object()) << view->body;
  EXPECT_EQ(got["result"]["name"], "VORN") << view->body;
  EXPECT_TRUE(got["result"].contains("status")) << view->body;

  struct Refused {
    const char* what;
    httplib::Headers headers;
  };
  for (const auto& c : std::vector<Refused>{
           {"no key", {}},
           {"another key", {{"X-Vorn-Key", key + "x"}}},
           {"another origin", {{"X-Vorn-Key", key}, {"Origin", "http://127.0.0.1:1"}}},
       }) {
    auto r = cli.Post("/api/call/View", c.headers, "[]", "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 403) << c.what;
    EXPECT_EQ(r->body.find("\"result\""), std::string::npos) << c.what;
  }
  auto outside = cli.Get("/../brand/brand.json", withKey);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);

  auto quit = cli.Post("/api/quit", withKey, "", "text/plain");
  ASSERT_TRUE(quit);
  program_.join();
  EXPECT_EQ(ran.code, 0) << ran.err;
  auto lines = vorn::testing::splitLines(ran.out);
  ASSERT_FALSE(lines.empty()) << ran.err;
  // The key in the fragment, which a browser keeps to itself.
  EXPECT_EQ(lines[0], fmt::format("http://127.0.0.1:{}/#key={}", port, key));
  EXPECT_FALSE(fs::exists(instance)) << "the instance file outlived its launcher";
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
  vorn::testing::writeFile(tmp / "brand" / "brand.json",
                           R"({"product": "frost", "name": "Frost", "folder": "Frost"})");
  // The headless shell by default, by name, and with a brand folder.
  for (const std::vector<std::string>& more : std::vector<std::vector<std::string>>{
           {},
           {"--shell=headless"},
           {"--shell", "headless", "--brand", (tmp / "brand").string()}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(more, " ")));
    fs::path exe = program("vorn-launcher");
    fs::path old = exe.string() + ".old";
    vorn::testing::writeFile(old, "previous launcher");
    fs::path profile = tmp / fmt::format("p{}", more.size());
    platform::StartOptions o;
    o.program = exe;
    o.args = {"-profile", profile.string(), "--source=" + (tmp / "nostore").string()};
    o.args.insert(o.args.end(), more.begin(), more.end());
    auto proc = platform::startProcess(o);
    ASSERT_TRUE(proc) << proc.error().text();
    fs::path log = profile / "data" / "launcher.log";
    std::string text;
    for (int i = 0; i < 2000 && text.find(" started, ") == std::string::npos; i++) {
      std::this_thread::sleep_for(10ms);
      text = slurp(log);
    }
    EXPECT_NE(text.find(fmt::format("launcher {} started, install dir {}, channel ",
                                    launcherVersion(), (profile / "Game").string())),
              std::string::npos)
        << text;
    bool branded = more.size() > 2;
    EXPECT_EQ(
        text.find("using the brand folder " + (tmp / "brand").string() + "\n") != std::string::npos,
        branded)
        << text;
    EXPECT_FALSE(fs::exists(old));
    ::kill(static_cast<pid_t>(proc->id()), SIGTERM);
    auto code = proc->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  }
}
#endif

}  // namespace
}  // namespace vorn::launcher::test
