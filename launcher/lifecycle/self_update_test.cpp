// The launcher's self-update: the version rule, the exchange of the running
// executable, and the whole run against a local store over HTTP.
#include <gtest/gtest.h>

#include "launcher/app_test_env.h"
#include "launcher/entry.h"
#include "launcher/lifecycle/lifecycle.h"

namespace vorn::launcher::test {
namespace {

// Parts compare as numbers, so "0.3.10" beats "0.3.9" because 10 > 9. A part that is not a plain
// number counts as 0: "0.3.1-beta" ends in 0 against 1 and loses, and "dev" is a single 0, so
// "0.3.2" wins at its second part, 3 against 0. Extra "v" letters are dropped from the candidate's
// parts only, which is why "vv0.3.2" and "0.v3.2" still win.
TEST(NewerVersion, Table) {
  struct Case {
    std::string candidate, current;
    bool want;
  } cases[] = {
      {"0.3.2", "0.3.1", true},   {"v0.3.2", "0.3.1", true},      {"0.3.1", "0.3.1", false},
      {"v0.3.1", "0.3.1", false}, {"0.3.1-beta", "0.3.1", false}, {"0.3.10", "0.3.9", true},
      {"0.3.9", "0.3.10", false}, {"1.2", "1.2.0", false},        {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},     {"1.10", "1.9.9", true},        {"0.4", "0.3.99", true},
      {"vv0.3.2", "0.3.1", true}, {"0.v3.2", "0.3.1", true},      {"0.+4", "0.3", true},
      {"0.-1", "0.0", false},     {"x.y", "0.0", false},          {"", "0", false},
      {"2", "v1.9", true},        {"1.2.3.4", "1.2.3", true},     {"0.3.2", "dev", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerVersion(c.candidate, c.current), c.want) << c.candidate << " vs " << c.current;
  }
}

// The copy step is passed in, so a failing disk can be acted out without filling one. Since the
// copy goes to the ".new" name and comes before both renames, a failure there must leave the
// program's own name untouched.
TEST(ReplaceExecutable, OldProgramSurvivesEveryFailedCopy) {
  struct Case {
    std::string name;
    CopyFn copy;
    bool ok;
  } cases[] = {
      {"copy", CopyFn(copyFile), true},
      {"refused", [](const fs::path&, const fs::path&) -> Status { return fail("disk full"); },
       false},
      // Half the bytes written, then the disk is full.
      {"half written",
       [](const fs::path&, const fs::path& to) -> Status {
         (void)platform::writeFileAtomic(to, asBytes("new la"));
         // The partial file is already on disk at this point, so the error path has to delete it
         // as well as report the failure.
         return fail("disk full");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::TempDir tmp;
    fs::path exe = tmp / "Frost Launcher.exe", fresh = tmp / "update" / "Frost Launcher.exe";
    vorn::testing::writeFile(exe, "old launcher");
    vorn::testing::writeFile(fresh, "new launcher");
    auto st = replaceExecutable(fresh, exe, c.copy);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(slurp(exe), c.ok ? "new launcher" : "old launcher");
    // The ".old" name appears only when the exchange got as far as its first rename, which comes
    // after the copy, the flush and the mode change.
    EXPECT_EQ(fs::exists(tmp / "Frost Launcher.exe.old"), c.ok);
    if (c.ok) {
      EXPECT_EQ(slurp(tmp / "Frost Launcher.exe.old"), "old launcher");
    }
    EXPECT_FALSE(fs::exists(tmp / "Frost Launcher.exe.new")) << "a temporary file stayed";
    // The new program is copied out of its folder, not moved, because the update folder keeps its
    // build for the next update.
    EXPECT_EQ(slurp(fresh), "new launcher");
  }
}

// A store over HTTP that counts the requests for the launcher's product.
class CountingStore {
 public:
  // The handler reads root_ and launcher through `this`. Both are declared before http_, so they
  // are destroyed after it.
  explicit CountingStore(fs::path root) : root_(std::move(root)) {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("frost-launcher") != std::string::npos) launcher++;
      // The leading "/" is cut off first: appending an absolute path to root_ would replace it
      // instead of naming a file below it.
      auto data = platform::readFile(root_ / fs::path(req.path.substr(1)));
      if (!data) {
        res.status = 404;
        return;
      }
      res.set_content(std::string(asText(*data)), "application/octet-stream");
    });
    http_.start();
  }
  std::string url() const { return http_.url(); }
  // Atomic because the handler counts on the server's side while the test's own thread reads and
  // resets it.
  std::atomic<int> launcher{0};

 private:
  fs::path root_;
  vorn::testing::HttpServer http_;
};

// Runs the self-update against a store served over HTTP, with a small text file as the installed
// program. The file's content names its version, so reading it back tells which build is in place.
class SelfUpdate : public AppEnv {
 public:
  void SetUp() override {
    AppEnv::SetUp();
    brand.Launcher = {"frost-launcher", "stable", "bin/Frost Launcher.exe"};
    // Needs brand.Launcher set first, since the file name is the last element of its executable
    // path; on Linux the ".exe" is dropped.
    exe = tmp / "installed" / launcherExeName(brand);
    vorn::testing::writeFile(exe, "launcher 0.3.1");
    hooks.selfUpdate = true;
    hooks.selfUpdateDelay = 0ms;
    hooks.version = "0.3.1";
    // As the system answers: a running program's path follows its file, so
    // after the self-update has moved it aside it is the ".old" one.
    hooks.executablePath = [this]() -> Result<fs::path> { return fs::exists(old()) ? old() : exe; };
    server = std::make_unique<CountingStore>(store);
    srcFlag = server->url();
  }
  // The server goes last, so it still answers while the base class takes down what may be using
  // it.
  void TearDown() override {
    AppEnv::TearDown();
    server.reset();
  }

  // Publishes a build whose version carries a "v" the argument lacks: "0.3.2" is announced as
  // "v0.3.2", the form the log, the view and `waiting` then show. The serial number gives each
  // call its own source folder.
  void publishLauncher(const std::string& version) {
    fs::path src = tmp / fmt::format("launcher-src-{}", serial++);
    publish::Options o;
    o.Store = store;
    o.Key = key;
    o.Product = "frost-launcher";
    o.Channel = "stable";
    o.Platform = launcherPlatform(platform::runningSystem());
    o.Build = version;
    o.Version = "v" + version;
    // The same function tells selfUpdate where to find the program in the downloaded build, so
    // both sides agree on the path on each system.
    std::string rel = launcherBuildExe(brand).generic_string();
    o.Exe = rel;
    o.Params = chunker::Params{1024, 4096, 16384};
    vorn::testing::publishBuild(o, src, {{rel, "launcher " + version}, {"README", "notes"}}, {rel});
  }

  fs::path updateDir() const { return profile / "data" / "launcher-update"; }
  fs::path old() const { return fs::path(exe.string() + ".old"); }

  // Counts occurrences of `what`, not whole lines: the search resumes one character after each
  // hit.
  int lines(std::string_view what) const {
    std::string log = logText();
    int n = 0;
    for (size_t i = log.find(what); i != std::string::npos; i = log.find(what, i + 1)) n++;
    return n;
  }

  // The inputs the application object would give, against the counting store.
  SelfUpdateInputs inputs() {
    // openStore and copy stay empty, so selfUpdate falls back to store::Open and copyFile unless a
    // test sets them.
    SelfUpdateInputs in;
    in.brand = brand;
    in.version = "0.3.1";
    in.keys = {manifest::PublicOf(key)};
    in.storeLocation = [this] { return server->url(); };
    in.executable = exe;
    in.updateDir = updateDir();
    in.delay = 0ms;
    in.waiting = [this](const std::string& v) { waiting.push_back(v); };
    return in;
  }

  fs::path exe;
  std::unique_ptr<CountingStore> server;
  std::vector<std::string> waiting;  // what inputs().waiting was told
};

TEST_F(SelfUpdate, NewerBuildTakesThePlaceOfTheRunningOneAndWaitsForARestart) {
  publishLauncher("0.3.2");
  start();
  auto i = sh.waitEvent(
      [](const shell::Event& e) {
        return e.name == "view" && e.data && (*e.data)["launcherUpdate"] == "v0.3.2";
      },
      0, 60s);
  ASSERT_TRUE(i) << "no view with the waiting update";
  EXPECT_EQ(slurp(exe), "launcher 0.3.2");
  EXPECT_EQ(slurp(old()), "launcher 0.3.1");
  EXPECT_EQ(slurp(updateDir() / "README"), "notes") << "the build is kept for the next update";
  EXPECT_EQ(call("View")["launcherUpdate"], "v0.3.2");
  EXPECT_EQ(lines("launcher v0.3.2 downloaded, waiting for a restart"), 1) << logText();
  // On systems other than Windows the file mode decides whether a program can start; the exchange
  // sets 0755 on the copy before renaming it into place.
  if (platform::runningSystem() != platform::System::Windows) {
    auto fi = platform::stat(exe);
    ASSERT_TRUE(fi);
    EXPECT_TRUE(fi->executable);
  }

  // The page's restart: the window closes and the program at the same path
  // is the one to start next; that start removes what was moved aside.
  call("RestartLauncher");
  EXPECT_TRUE(sh.waitQuit(20s));
  // By now the executablePath hook answers with the ".old" file, so this holds only if the restart
  // uses the path read before the exchange.
  EXPECT_EQ(app->restartProgram(), exe);
  cleanupOldExe(exe);
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_EQ(slurp(exe), "launcher 0.3.2");
}

TEST_F(SelfUpdate, FailedCopyKeepsTheRunningProgram) {
  publishLauncher("0.3.2");
  auto in = inputs();
  bool copied = false;
  in.copy = [&](const fs::path&, const fs::path& to) -> Status {
    (void)platform::writeFileAtomic(to, asBytes("laun"));  // half the program, then a full disk
    copied = true;
    return fail("no space left on device");
  };
  selfUpdate(in);
  // selfUpdate returns silently on every failure, so an early return would also leave the old
  // program in place. This proves that the copy was what failed.
  EXPECT_TRUE(copied) << "the self-update never reached the copy";
  EXPECT_TRUE(waiting.empty()) << waiting.front();
  EXPECT_EQ(slurp(exe), "launcher 0.3.1");
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_EQ(lines("downloaded, waiting for a restart"), 0);
}

// Tells apart the points where a run stops: before the store is contacted, after the version
// comparison, or after the exchange. The store offers 0.3.2 throughout and only the running
// version or product changes; "0.4" refuses it because 3 < 4 in the second part.
TEST_F(SelfUpdate, WhatAsksTheStoreAndWhatDownloads) {
  struct Case {
    std::string name, version, product;
    bool asks, downloads;
  } cases[] = {
      {"development build", "dev", "frost-launcher", false, false},
      {"no launcher product", "0.3.1", "", false, false},
      {"same version", "0.3.2", "frost-launcher", true, false},
      {"older build offered", "0.4", "frost-launcher", true, false},
      {"newer build offered", "0.3.1", "frost-launcher", true, true},
  };
  publishLauncher("0.3.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::removeAll(updateDir());  // each case starts without a kept build
    vorn::testing::writeFile(exe, "launcher 0.3.1");
    std::error_code ec;
    fs::remove(old(), ec);
    // The count adds up over the server's lifetime, so each case has to start from zero.
    server->launcher = 0;
    waiting.clear();
    auto in = inputs();
    in.version = c.version;
    in.brand.Launcher.Product = c.product;
    selfUpdate(in);
    EXPECT_EQ(server->launcher > 0, c.asks) << server->launcher;
    // The folder was removed above, so its presence shows that the download step ran.
    EXPECT_EQ(fs::exists(updateDir()), c.downloads);
    EXPECT_EQ(slurp(exe), c.downloads ? "launcher 0.3.2" : "launcher 0.3.1");
    EXPECT_EQ(waiting,
              c.downloads ? std::vector<std::string>{"v0.3.2"} : std::vector<std::string>{});
  }
}

TEST_F(SelfUpdate, LauncherClosedDuringTheWaitAsksNothing) {
  publishLauncher("0.3.2");
  auto [life, end] = withCancel(Context::background());
  auto in = inputs();
  in.life = life;
  in.delay = 30s;  // were the end ignored, the store would be asked after it
  bool asked = false;
  in.storeLocation = [&] {
    asked = true;
    return server->url();
  };
  // Ending the life before the call makes the initial sleep report false, and selfUpdate returns
  // before it asks for the store location.
  end();
  selfUpdate(in);
  EXPECT_FALSE(asked);
  EXPECT_EQ(server->launcher, 0);
  EXPECT_TRUE(waiting.empty());
  EXPECT_EQ(slurp(exe), "launcher 0.3.1");
}

TEST_F(SelfUpdate, RestartWhileTheGameUpdatesDoesNothing) {
  // With no self-update running, the executable is never moved aside, and the test sees only how a
  // restart request is handled.
  hooks.selfUpdate = false;
  publishBuild(buildFilesForLoop(), "1");
  // The game's download waits at the gate: the status stays "updating".
  auto& g = gate([](const std::string&, bool range) { return range ? 1 : 0; });
  srcFlag = g.url();
  start();
  waitView("install");
  call("Update");
  waitView("updating");
  // Makes sure the download is really held at the gate, so the restart request cannot arrive after
  // the update has finished.
  ASSERT_TRUE(g.waitHeld());
  call("RestartLauncher");
  // An empty path means no program is due to start next; together with the quit count of 0 it
  // shows the request was dropped, not postponed.
  EXPECT_TRUE(app->restartProgram().empty());
  EXPECT_EQ(sh.calls().quit, 0);
  g.release();
  waitView("ready");
  // The same request succeeds once the game is ready, so the refusal above came from the running
  // update. It needs no waiting launcher build either.
  call("RestartLauncher");
  EXPECT_TRUE(sh.waitQuit(20s));
  EXPECT_EQ(app->restartProgram(), exe);
}

}  // namespace
}  // namespace vorn::launcher::test
