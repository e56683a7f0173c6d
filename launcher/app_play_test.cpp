#include <gtest/gtest.h>

#include <future>

#include "launcher/app_test_env.h"

namespace vorn::launcher::test {
namespace {

class Play : public AppEnv {
 public:
  void SetUp() override {
    AppEnv::SetUp();
    setEnv("VORN_FAKE_GAME_WAIT", nullptr);
    setEnv("VORN_FAKE_GAME_EXIT", nullptr);
  }
  void TearDown() override {
    // A game still waiting ends now, so no task outlives the test.
    vorn::testing::writeFile(gameDir() / "release", "");
    AppEnv::TearDown();
    setEnv("VORN_FAKE_GAME_WAIT", nullptr);
    setEnv("VORN_FAKE_GAME_EXIT", nullptr);
  }

  // Installs build 2024.10.3 of beta, whose manifest passes "-dx12".
  void installBeta() {
    publishBuild({{"data/a.bin", std::string(5000, 'a')}}, "2024.10.3", "beta", {"-dx12"});
    installDirect(gameDir(), "beta");
    Settings s = loadSettings(brand);
    s.Channel = "beta";
    s.LaunchArgs = "  -windowed \t  -ResX=1920   -mods \"C:\\My Mods\" ";
    writeSettings(s);
  }

  // Waits until `p` exists; false after a generous deadline.
  static bool waitFile(const fs::path& p) {
    for (int i = 0; i < 2000 && !fs::exists(p); i++) std::this_thread::sleep_for(10ms);
    return fs::exists(p);
  }

  json record() {
    fs::path p = gameDir() / "launch-record.json";
    waitFile(p);
    auto j = json::parse(slurp(p), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "no record of the game's start";
    return j;
  }
};

TEST_F(Play, CommandLineWorkingFolderAndWindow) {
  installBeta();
  setEnv("VORN_FAKE_GAME_WAIT", "1");
  start();
  size_t from = 0;
  waitView("ready", &from);
  call("Play");
  waitView("starting", &from);
  waitView("running", &from);
  json r = record();
  // A quoted option with a blank reaches the game as one argument.
  EXPECT_EQ(r["args"], json({"-dx12", "-windowed", "-ResX=1920", "-mods", R"(C:\My Mods)",
                             "-vorn-channel=beta", "-vorn-build=2024.10.3"}));
  EXPECT_TRUE(fs::equivalent(r["cwd"].get<std::string>(), gameDir())) << r["cwd"];
  EXPECT_EQ(sh.calls().order, std::vector<std::string>{"minimise"});
  // While the game runs, nothing else may start.
  EXPECT_EQ(callError("Play"), "busy");

  vorn::testing::writeFile(gameDir() / "release", "");
  json v = waitView("ready", &from);
  EXPECT_EQ(v["message"], "");
  waitView("checking", &from);
  waitView("ready", &from);
  EXPECT_EQ(sh.calls().order, (std::vector<std::string>{"minimise", "restore"}));
  std::string log = logText();
  EXPECT_NE(log.find("game started (pid "), std::string::npos) << log;
  EXPECT_NE(log.find(", build 2024.10.3)"), std::string::npos) << log;
  EXPECT_NE(log.find("game exited: <nil>"), std::string::npos) << log;
}

TEST_F(Play, ExitCodeBecomesTheMessage) {
  installBeta();
  setEnv("VORN_FAKE_GAME_EXIT", "3");
  start();
  size_t from = 0;
  waitView("ready", &from);
  call("Play");
  json v = waitView("ready", &from);
  EXPECT_EQ(v["message"], "The game closed with an error (exit status 3).");
  // The check that follows replaces the sentence.
  waitView("checking", &from);
  v = waitView("ready", &from);
  EXPECT_EQ(v["message"], "");
  EXPECT_NE(logText().find("game exited: exit status 3"), std::string::npos);
}

TEST_F(Play, CloseOnPlayQuitsTheLauncher) {
  installBeta();
  Settings s = loadSettings(brand);
  s.CloseOnPlay = true;
  writeSettings(s);
  setEnv("VORN_FAKE_GAME_WAIT", "1");
  start();
  size_t from = 0;
  waitView("ready", &from);
  call("Play");
  waitView("running", &from);
  // The quit comes 1.5 s later, long after Play has returned to the page.
  EXPECT_EQ(sh.calls().quit, 0);
  EXPECT_TRUE(sh.waitQuit(20s));
  EXPECT_EQ(sh.calls().minimise, 0);
  record();

  // The window is gone and the launcher ends at once: it does not wait for
  // the game, which plays on.
  sh.close();
  auto ended = std::async(std::launch::async, [this] { app.reset(); });
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready)
      << "the launcher waits for the game to end";
  EXPECT_FALSE(fs::exists(gameDir() / "exited"));
  // Told to end only now, the game shows that it outlived the launcher.
  vorn::testing::writeFile(gameDir() / "release", "");
  ended.wait();
  EXPECT_TRUE(waitFile(gameDir() / "exited")) << "the game did not end when told";
}

TEST_F(Play, ViewAnswersWhileTheInstalledBuildIsRead) {
  installBeta();
  // Holds the application's reads of the install folder while `hold` is set.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, entered = false;
  };
  auto g = std::make_shared<Gate>();
  hooks.loadState = [g](const fs::path& dir) {
    std::unique_lock lk(g->mu);
    if (g->hold) {
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait_for(lk, 60s, [&] { return !g->hold; });
    }
    lk.unlock();
    return install::LoadState(dir);
  };
  start();
  size_t from = 0;
  waitView("ready", &from);
  for (std::string op : {"Refresh", "Play"}) {
    {
      std::lock_guard lk(g->mu);
      g->hold = true;
      g->entered = false;
    }
    auto called = std::async(std::launch::async, [&] { return sh.call(op, json::array()); });
    {
      std::unique_lock lk(g->mu);
      ASSERT_TRUE(g->cv.wait_for(lk, 20s, [&] { return g->entered; })) << op;
    }
    // The page asks for the view while the installed build is read.
    auto view = std::async(std::launch::async, [this] { return app->View(); });
    EXPECT_EQ(view.wait_for(20s), std::future_status::ready) << op << " holds the view's lock";
    {
      std::lock_guard lk(g->mu);
      g->hold = false;
    }
    g->cv.notify_all();
    EXPECT_EQ(statusText(view.get().Status), "ready") << op;
    auto r = called.get();
    EXPECT_TRUE(r) << op << ": " << r.error().text();
    if (op == "Play") {
      waitView("running", &from);
      waitView("ready", &from);  // the game has ended
    }
    waitView("checking", &from);
    waitView("ready", &from);
  }
}

TEST_F(Play, StartFailureRestoresTheStatus) {
  installBeta();
  fs::remove(gameDir() / "bin" / "game.exe");
  start();
  size_t from = 0;
  waitView("ready", &from);
  std::string err = callError("Play");
  EXPECT_TRUE(err.starts_with("could not start the game: ")) << err;
  EXPECT_GT(err.size(), std::string("could not start the game: ").size());
  waitView("starting", &from);
  json v = waitView("ready", &from);
  EXPECT_EQ(v["message"], "");
  EXPECT_NE(logText().find("start failed: "), std::string::npos);
}

TEST_F(Play, NotInstalledOrNoProgram) {
  brand.Source = (tmp / "no-store").string();
  start();
  waitView("offline");
  EXPECT_EQ(callError("Play"), "the game is not installed");
  EXPECT_EQ(statusText(app->View().Status), "offline");
}

TEST_F(Play, RefusesAProgramOutsideTheGame) {
  installBeta();
  // The manifest in the install folder is read as it is; a program outside
  // the game never starts, whatever the manifest says.
  auto exe = std::make_shared<std::string>();
  hooks.loadState = [exe](const fs::path& dir) {
    auto l = install::LoadState(dir);
    if (l && l->manifest && !exe->empty()) {
      auto m = std::make_shared<manifest::Manifest>(*l->manifest);
      m->Launch.Exe = *exe;
      l->manifest = m;
    }
    return l;
  };
  start();
  waitView("ready");
  fs::path outside = tmp / "outside.exe";
  vorn::testing::writeFile(outside, "");
  for (std::string e : {outside.generic_string(), "../" + outside.filename().string(),
                        std::string("bin\\..\\..\\outside.exe"), std::string("bin/../../x")}) {
    *exe = e;
    EXPECT_EQ(callError("Play"),
              "the game's program is not inside the game folder; repair the game")
        << e;
    EXPECT_EQ(statusText(app->View().Status), "ready") << e;
  }
  EXPECT_FALSE(fs::exists(gameDir() / "launch-record.json"));
  EXPECT_NE(logText().find("refused launch program"), std::string::npos);
}

// A folder prepared by someone else: a genuine state and manifest, with the
// launch program swapped under its recorded size and time.
TEST_F(Play, AFolderThisLauncherDidNotWriteIsVerifiedBeforeAnythingRuns) {
  publishBuild({{"data/a.bin", std::string(5000, 'a')}}, "7");
  fs::path prepared = tmp / "shared" / "Frost";
  installDirect(prepared, "stable", "frost", false);
  fs::path exe = prepared / "bin" / "game.exe";
  const std::string genuine = slurp(exe);
  auto mtime = fs::last_write_time(exe);
  fs::path ran = tmp / "swapped-program-ran";
  std::string swapped = "#!/bin/sh\ntouch '" + ran.string() + "'\n#";
  ASSERT_LT(swapped.size(), genuine.size());
  swapped.resize(genuine.size(), '#');
  vorn::testing::writeFile(exe, swapped);
  fs::last_write_time(exe, mtime);

  start();
  size_t from = 0;
  waitView("install", &from);
  call("SetInstallDir", json::array({prepared.string(), false}));
  // Its state names the channel's own build, yet it is no "ready" install.
  json v = waitView("update", &from);
  EXPECT_EQ(v["installed"]["build"], "7");
  EXPECT_EQ(callError("Play"), "the game is not installed");
  EXPECT_EQ(statusText(app->View().Status), "update");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_NE(logText().find("was not written by this launcher"), std::string::npos);

  // The update hashes every file and brings the genuine program back.
  call("Update");
  waitView("updating", &from);
  v = waitView("ready", &from);
  EXPECT_TRUE(sh.waitEvent([](const shell::Event& e) { return e.name == "updated"; }, from));
  EXPECT_TRUE(slurp(exe) == genuine) << "the swapped program is still there";
  auto repairing = sh.waitEvent([](const shell::Event& e) {
    return e.name == "view" && e.data && e.data->value("repairing", false);
  });
  EXPECT_TRUE(repairing) << "the update did not run as a repair";
  EXPECT_EQ(statusText(app->View().Status), "ready");

  from = eventCount();
  call("Play");
  waitView("running", &from);
  waitView("ready", &from);
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_TRUE(fs::exists(prepared / "launch-record.json"));
}

// What this launcher wrote itself stays trusted, also in the folder it moved
// the game to: no second verification, and Play starts at once.
TEST_F(Play, OwnInstallAndOwnMoveNeedNoVerification) {
  installBeta();
  start();
  size_t from = 0;
  waitView("ready", &from);
  fs::path to = tmp / "elsewhere" / "Frost";
  call("SetInstallDir", json::array({to.string(), true}));
  json v = waitView("updating", &from);
  EXPECT_EQ(v["moving"], true);
  EXPECT_EQ(v["repairing"], false);
  waitView("ready", &from);
  EXPECT_TRUE(sh.waitEvent([](const shell::Event& e) { return e.name == "updated"; }, from));
  EXPECT_EQ(statusText(app->View().Status), "ready");
  call("Play");
  waitView("running", &from);
  waitView("ready", &from);
  EXPECT_TRUE(fs::exists(to / "launch-record.json"));
  std::string log = logText();
  EXPECT_EQ(log.find("was not written by this launcher"), std::string::npos) << log;
  EXPECT_EQ(log.find("(repair true"), std::string::npos) << log;
}

TEST_F(Play, RunningGameFoundAtStart) {
  publishBuild({{"Game.exe", "g"}, {"tools/CrashReporter.exe", "c"}, {"data/x", "x"}}, "1");
  installDirect(gameDir());
  std::atomic<bool> runs{true};
  std::mutex mu;
  std::vector<std::string> asked;
  hooks.processRunning = [&](const std::vector<std::string>& names) {
    std::lock_guard lk(mu);
    asked = names;
    return runs.load();
  };
  hooks.watchInterval = 10ms;
  start();
  size_t from = 0;
  waitView("running", &from);
  {
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "CrashReporter.exe"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "Game.exe"), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), "x"), asked.end());
  }
  // No check while the game runs: "running" is the first status shown.
  EXPECT_EQ(sh.statuses().front(), "running");
  runs = false;
  waitView("ready", &from);
  waitView("checking", &from);
  waitView("ready", &from);
  EXPECT_TRUE(sh.calls().order.empty());  // the watch leaves the window alone
}

// ---- the re-check loop -----------------------------------------------------------

TEST_F(AppEnv, RecheckEveryMinuteWhileOffline) {
  brand.Source = "http://127.0.0.1:1";
  start();
  waitView("offline");
  EXPECT_EQ(countStatus("checking"), 1);
  for (int i = 2; i <= 4; i++) {
    ticker->tick(60s);
    EXPECT_EQ(countStatus("checking"), i);
  }
}

TEST_F(AppEnv, RecheckAfterFifteenMinutesWhileSoon) {
  Settings s = loadSettings(brand);
  s.Channel = "gone";
  writeSettings(s);
  publishBuild(buildFilesForLoop(), "1");
  start();
  waitView("soon");
  EXPECT_EQ(countStatus("checking"), 1);
  for (int i = 1; i <= 15; i++) {
    ticker->tick(60s);  // 900 s is not more than 15 minutes
    if (i == 10) {
      // A check for another reason does not move the loop's schedule. It
      // must be over before the next tick, which would see "checking".
      size_t from = eventCount();
      call("Refresh");
      waitView("checking", &from);
      waitView("soon", &from);
    }
  }
  EXPECT_EQ(countStatus("checking"), 2);
  ticker->tick(60s);
  EXPECT_EQ(countStatus("checking"), 3);
  for (int i = 0; i < 15; i++) ticker->tick(60s);
  EXPECT_EQ(countStatus("checking"), 3);
  ticker->tick(60s);
  EXPECT_EQ(countStatus("checking"), 4);
}

TEST_F(AppEnv, NoRecheckWhileInstallOrPaused) {
  publishBuild(buildFilesForLoop(), "1");
  start();
  waitView("install");
  for (int i = 0; i < 20; i++) ticker->tick(60s);
  app->set([](View& v) { v.Status = ViewStatus::Paused; });
  for (int i = 0; i < 20; i++) ticker->tick(60s);
  EXPECT_EQ(countStatus("checking"), 1);
}

}  // namespace
}  // namespace vorn::launcher::test
