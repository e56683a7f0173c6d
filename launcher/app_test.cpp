/*
 * Runs the launcher application in a headless shell against stores in temporary folders or on
 * local servers, and checks what the page would get: views, events, errors and the files left on
 * disk. Most application tests prepare builds, brand and hooks first, call start(), wait for a
 * view with a given status, then call operations by name. A cursor named from carries the place in
 * the event list from one wait to the next, so an old view cannot satisfy a new wait. Gated stores
 * hold chosen requests, which lets a test act in the middle of a run. The tests near the end need
 * no shell and check error sentences, entitlements, view JSON, the install record and the token
 * rule directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "launcher/app_test_env.h"
#include "tools/devserver/feed.h"

namespace vorn::launcher::test {
namespace {

// The seed fixes the bytes: the standard defines this generator's output, so equal arguments give
// equal data in each run and on each system. Builds that use the same seed therefore share
// content, while another seed gives data with nothing to share.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Each byte takes one 64-bit draw and keeps its low eight bits.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Changes ASCII letters only and leaves other bytes alone, so a path with UTF-8 names stays valid
// and the locale has no say. For 'f' the sum is 102 - 97 + 65 = 70, which is 'F'.
std::string toUpper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Tells a channel request by its folder, as in frost/channels/stable.json. The gated tests use it
// to count and hold channel requests apart from manifests and packs.
bool isChannel(const std::string& path) {
  return path.find("/channels/") != std::string::npos;
}

// Versions differ in a known way: data/common.bin has a fixed seed and is the same in each,
// data/level.bin takes its seed from the version (101 for 1, 102 for 2), and the readme names the
// version. An update from 1 to 2 thus has something to reuse and something to fetch, which the
// download size test needs.
Files buildFiles(int version) {
  Files f;
  f["data/common.bin"] = std::string(200000, 'c') + randomBytes(60000, 7);
  f["data/level.bin"] = randomBytes(90000, 100 + version);
  f["readme.txt"] = fmt::format("version {}\n", version);
  return f;
}

// ---- the status decision --------------------------------------------------------

struct DecisionCase {
  // One row of the first-check table. The setup runs on the fixture before the application starts,
  // and the two flags say whether the view's installed and available members are filled or null.
  std::string name;
  std::function<void(AppEnv&)> setup;
  std::string status;
  std::string message;
  bool installed;
  bool available;
};

// Joins the application fixture with the table. Googletest builds a new fixture for each row, so a
// brand, hook or store changed by one setup does not reach the next.
class Decision : public AppEnv, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decision, FirstCheck) {
  const auto& c = GetParam();
  c.setup(*this);
  start();
  json v = waitView(c.status);
  EXPECT_EQ(v["message"], c.message);
  // Null stands for no build, so the flag is compared with the negated null test. The whole view
  // goes into the failure text, since the flag alone would not tell what was decided.
  EXPECT_EQ(!v["installed"].is_null(), c.installed) << v.dump();
  EXPECT_EQ(!v["available"].is_null(), c.available) << v.dump();
  // Nothing after the first check changes the status on its own.
  EXPECT_EQ(statusText(app->View().Status), c.status);
}

// The last argument names each test after its row. Googletest wants such names unique and made of
// letters, digits and underscores, so a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(
    App, Decision,
    ::testing::Values(
        DecisionCase{"NothingInstalled", [](AppEnv& e) { e.publishBuild(buildFiles(1), "1"); },
                     "install", "", false, true},
        DecisionCase{"SameBuild",
                     [](AppEnv& e) {
                       // The build has to be published before it can be installed from the
                       // channel.
                       e.publishBuild(buildFiles(1), "1");
                       e.installDirect(e.gameDir());
                     },
                     "ready", "", true, true},
        DecisionCase{"ChannelMovedOn",
                     [](AppEnv& e) {
                       // The order makes the case: the install happens between the two
                       // publications, so the folder holds build 1 while the channel names build
                       // 2. With both published first, the folder would be up to date.
                       e.publishBuild(buildFiles(1), "1");
                       e.installDirect(e.gameDir());
                       e.publishBuild(buildFiles(2), "2");
                     },
                     "update", "", true, true},
        DecisionCase{"AnotherProductsState",
                     [](AppEnv& e) {
                       // Both products publish the same files, and the folder gets the state of
                       // ice. The view still has no installed build, so the product in the state
                       // decides and not the files that lie there.
                       e.publishBuild(buildFiles(1), "1");
                       e.publishBuild(buildFiles(1), "9", "stable", {}, "ice");
                       e.installDirect(e.gameDir(), "stable", "ice");
                     },
                     "install", "", false, true},
        DecisionCase{"ChannelMissing",
                     [](AppEnv& e) {
                       // The store answers and has a build, but not on the chosen channel. The
                       // result is soon and not offline, because nothing is wrong with the
                       // connection.
                       e.publishBuild(buildFiles(1), "1");
                       Settings s = loadSettings(e.brand);
                       s.Channel = "gone";
                       e.writeSettings(s);
                     },
                     "soon", "This channel is not available yet.", false, false},
        DecisionCase{
            "NoBuildForPlatform",
            [](AppEnv& e) { e.publishBuild(buildFiles(1), "1", "stable", {}, "frost", "win64"); },
            "soon", "channel stable has no build for linux64", false, false},
        DecisionCase{"NoTrustedKeys",
                     [](AppEnv& e) {
                       e.publishBuild(buildFiles(1), "1");
                       e.brand.Keys = "";
                     },
                     "offline",
                     "The update server sent data that is not signed by us. Nothing was installed.",
                     false, false},
        DecisionCase{"Unreachable", [](AppEnv& e) { e.brand.Source = "http://127.0.0.1:1"; },
                     "offline", "The update server cannot be reached. Check your connection.",
                     false, false},
        DecisionCase{"StoreNeverAnswers",
                     [](AppEnv& e) {
                       // Takes the connection and the request, then says nothing:
                       // only the check's budget ends the wait.
                       auto silent = std::make_shared<vorn::testing::RawServer>(
                           [](vorn::testing::RawConn& c) {
                             c.readHead();
                             c.wait(60s);
                           });
                       e.brand.Source = silent->url();
                       // Two seconds here against the server's sixty: the budget runs out long
                       // before the server's own wait does.
                       e.hooks.checkBudget = 2s;
                       // The local pointer ends with this lambda, so the fixture has to hold the
                       // server. Otherwise the check could meet a refused connection, which shows
                       // the same sentence, and the budget would go untested.
                       e.keepAlive.push_back(silent);
                     },
                     "offline", "The update server cannot be reached. Check your connection.",
                     false, false},
        DecisionCase{"SignedWithAnotherKey",
                     [](AppEnv& e) {
                       e.publishBuild(buildFiles(1), "1");
                       // A fresh key pair of which only the public half is used: the key text is
                       // well formed, but no build was signed with its other half. The refusal
                       // therefore comes from the signature and not from an unreadable key.
                       e.brand.Keys =
                           manifest::PublicKeyText(manifest::PublicOf(*manifest::GenerateKey()));
                     },
                     "offline",
                     "The update server sent data that is not signed by us. Nothing was installed.",
                     false, false},
        DecisionCase{"SignInFirst",
                     [](AppEnv& e) {
                       // What is installed is shown before signing in, while the channel's build
                       // is not: the installed flag is true and the available one false.
                       e.publishBuild(buildFiles(1), "1");
                       e.installDirect(e.gameDir());
                       e.brand.API = "https://accounts.example.org";
                       e.brand.AccountRequired = true;
                     },
                     "signin", "", true, false}),
    [](const auto& info) { return info.param.name; });

// Covers both meanings of the download figure: for an empty folder it is the whole stored size of
// the build, for an installed one only the chunks the folder lacks.
TEST_F(AppEnv, AvailableBuildAndDownloadSizes) {
  auto s1 = publishBuild(buildFiles(1), "1");
  start();
  json v = waitView("install");
  EXPECT_EQ(v["available"]["build"], "1");
  EXPECT_EQ(v["available"]["version"], "v1");
  EXPECT_EQ(v["available"]["notes"], "notes of 1");
  EXPECT_EQ(v["available"]["size"], s1.Bytes);
  EXPECT_EQ(v["available"]["download"], s1.Stored);
  EXPECT_GT(v["freeSpace"].get<int64_t>(), 0);

  // After an update is published, the download is what the new build adds.
  sh.close();
  // The shell closes before the object its calls and callbacks lead to is destroyed. The object is
  // gone before the folder changes, so the second one starts from what is on disk.
  app.reset();
  installDirect(gameDir());
  auto s2 = publishBuild(buildFiles(2), "2");
  int64_t want = 0;
  {
    // Works out the expected figure from the two manifests, apart from the application's own sum.
    // If build 1 has chunks A and B and build 2 has A and C, A is already there and the download
    // is the CSize of C.
    auto m1 = manifestOf(s1), m2 = manifestOf(s2);
    std::set<manifest::Hash> have;
    for (auto& c : m1.Chunks) have.insert(c.Hash);
    for (auto& c : m2.Chunks) {
      if (!have.contains(c.Hash)) want += c.CSize;
    }
  }
  // Two builds without a difference would give 0 here, and the comparison below would no longer
  // show that new chunks are counted.
  ASSERT_GT(want, 0);
  shell::Headless sh2;
  auto app2 = std::make_unique<App>(brand, "", hooks);
  auto d = bindApp(*app2);
  shell::RunOptions ro;
  // The dispatch and the startup callback both refer to app2, so it has to outlive the open shell.
  // That is why the end of the test closes the shell first and resets the object after it.
  ro.bound = &d;
  ro.startup = [&](std::shared_ptr<shell::Window> w) { app2->startup(std::move(w)); };
  sh2.open(ro);
  // The wait gives the index of the matching event, so the checks below read that very view,
  // whatever has been added to the list since.
  auto i = sh2.waitEvent(
      [](const shell::Event& e) { return e.name == "view" && (*e.data)["status"] == "update"; });
  ASSERT_TRUE(i);
  json u = *sh2.events()[*i].data;
  EXPECT_EQ(u["installed"], json({{"build", "1"}, {"version", "v1"}}));
  EXPECT_EQ(u["available"]["build"], "2");
  EXPECT_EQ(u["available"]["download"], want);
  sh2.close();
  app2.reset();
}

// Both channels carry the same files under the same build name. Changing the channel still gives
// the status update, but with nothing to fetch.
TEST_F(AppEnv, SameBuildOnTwoChannelsNeedsNoDownload) {
  publishBuild(buildFiles(1), "1", "stable");
  publishBuild(buildFiles(1), "1", "beta");
  installDirect(gameDir(), "stable");
  start();
  waitView("ready");
  // Taken before the call, so the view the call causes lies behind the cursor even if it arrives
  // before the wait begins.
  size_t from = eventCount();
  Settings s = app->View().Settings;
  s.Channel = "beta";
  // An operation takes its arguments as a list, so the one settings object is wrapped in an array.
  // The trip through text turns it into the plain json type, with the keys the page would send.
  call("SaveSettings", json::array({json::parse(settingsJson(s).dump())}));
  json v = waitView("update", &from);
  // A zero figure is left out of the build's JSON, so a missing member is how the page learns that
  // no download is needed.
  EXPECT_FALSE(v["available"].contains("download")) << v["available"].dump();
  EXPECT_EQ(v["settings"]["channel"], "beta");
}

TEST_F(AppEnv, LateCheckKeepsTheUpdatingStatus) {
  publishBuild(buildFiles(1), "1");
  // The first check's channel request waits at gate 1, the update's packs at
  // gate 2.
  // The counter lives as long as the server, which outlives the test body.
  auto channelGets = std::make_shared<std::atomic<int>>(0);
  // The function returns the number of the gate a request waits at, and 0 lets it pass. The first
  // channel request sees count 0 and waits at gate 1; the update's own sees 1 and passes, and its
  // range requests wait at gate 2. The counter moves only for channel paths, and being atomic it
  // gives 0 to one request alone.
  GatedStore& http = gate([channelGets](const std::string& path, bool range) {
    if (isChannel(path) && (*channelGets)++ == 0) return 1;
    return range ? 2 : 0;
  });
  brand.Source = http.url();
  start();
  // Update must be called while the first check is still held, or there would be no late check to
  // test.
  ASSERT_TRUE(http.waitHeld(1));
  call("Update");
  // The update has to be under way before gate 1 opens. Released earlier, the check could finish
  // before the run and rightly set a status.
  ASSERT_TRUE(http.waitHeld(2));
  size_t from = eventCount();
  // The first check finishes while the update runs: it sets what is
  // available and the free space, never the status.
  http.release(1);
  json v = waitView("updating", &from);
  EXPECT_EQ(v["available"]["build"], "1");
  EXPECT_GT(v["freeSpace"].get<int64_t>(), 0);
  http.release(2);
  waitView("ready", &from);
  // The waits above pass over views that do not match, so a short wrong status would go unseen.
  // This reads the whole list: from the first updating to the ready after it, no other status may
  // appear.
  std::vector<std::string> st = sh.statuses();
  auto updating = std::find(st.begin(), st.end(), "updating");
  ASSERT_NE(updating, st.end());
  auto ready = std::find(updating, st.end(), "ready");
  for (auto it = updating; it != ready; ++it) EXPECT_EQ(*it, "updating");
}

// ---- update runs ------------------------------------------------------------------

TEST_F(AppEnv, InstallRunEventSequence) {
  publishBuild(buildFiles(1), "1");
  start();
  size_t from = 0;
  // Moves the cursor past the install view, so that the sequence gathered below begins with what
  // the click causes.
  waitView("install", &from);
  call("Update");
  auto updated = sh.waitEvent([](const shell::Event& e) { return e.name == "updated"; }, from);
  ASSERT_TRUE(updated);
  // A copy taken once the closing event is there. The loop stops at that event's index, so later
  // events cannot lengthen the sequence.
  auto events = sh.events();
  std::vector<std::string> seq;  // statuses and event names after the click
  std::vector<json> progress;
  for (size_t i = from; i <= *updated; i++) {
    const auto& e = events[i];
    if (e.name == "view") {
      seq.push_back((*e.data)["status"]);
    } else if (e.name == "progress") {
      // How many progress events arrive depends on timing, so neighbours count as one entry. Views
      // are not merged: a status shown twice in a row appears twice and fails the comparison.
      if (seq.empty() || seq.back() != "progress") seq.push_back("progress");
      progress.push_back(*e.data);
    } else {
      seq.push_back(e.name);
    }
  }
  // The first ready ends the run. A new check follows with checking and ready, and updated comes
  // only after it, so whoever hears that event already has the fresh view.
  EXPECT_EQ(seq, (std::vector<std::string>{"updating", "progress", "ready", "checking", "ready",
                                           "updated"}));
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) {
    for (auto k : {"phase", "done", "total", "net", "netTotal", "speed", "eta"})
      EXPECT_TRUE(p.contains(k)) << k;
    // A remaining time is given only for a download that moves faster than 1024. At a speed of
    // 500, or in another phase, eta must be -1; at 2048 this test accepts what it finds.
    if (p["phase"] != "download" || p["speed"].get<double>() <= 1024) {
      EXPECT_EQ(p["eta"], -1) << p.dump();
    }
  }
  EXPECT_EQ(progress.back()["phase"], "done");
  EXPECT_EQ(progress.back()["net"], progress.back()["netTotal"]);
  // By the sequence above, the event just before updated is the view of the second ready, which
  // must show the new build and both flags cleared.
  json last = *events[*updated - 1].data;
  EXPECT_EQ(last["installed"]["build"], "1");
  EXPECT_EQ(last["repairing"], false);
  EXPECT_EQ(last["moving"], false);
  EXPECT_EQ(slurp(gameDir() / "readme.txt"), "version 1\n");
}

TEST_F(AppEnv, RepairShowsRepairingAndRestoresAFile) {
  publishBuild(buildFiles(1), "1");
  installDirect(gameDir());
  // Same size and time, other bytes: only a repair notices.
  auto p = gameDir() / "readme.txt";
  // Read before the file is rewritten, because writing gives it a new time.
  auto t = fs::last_write_time(p);
  // Both texts are ten bytes long and differ in one digit, so the size stays the same. A text of
  // another length could be noticed without reading the content.
  vorn::testing::writeFile(p, "version 9\n");
  fs::last_write_time(p, t);
  start();
  size_t from = 0;
  // The changed file does not disturb the first check: the status is ready and not update, which
  // leaves the restoring to the repair.
  waitView("ready", &from);
  call("Repair");
  json v = waitView("updating", &from);
  EXPECT_EQ(v["repairing"], true);
  waitView("ready", &from);
  EXPECT_EQ(slurp(p), "version 1\n");
}

TEST_F(AppEnv, PauseThenResume) {
  publishBuild(buildFiles(1), "1");
  // Range requests wait at gate 1 and the rest pass, so the run gets through the channel and
  // manifest and stands still at its first pack.
  GatedStore& http = gate([](const std::string&, bool range) { return range ? 1 : 0; });
  brand.Source = http.url();
  start();
  size_t from = 0;
  waitView("install", &from);
  call("Update");
  // Without this wait the pause could come before the download begins, and the test would no
  // longer show a download being interrupted.
  ASSERT_TRUE(http.waitHeld());
  call("Pause");
  json v = waitView("paused", &from);
  EXPECT_EQ(v["message"], "Paused - continue any time, nothing is lost.");
  // With the packs still held, nothing of the build may have reached its place in the game folder.
  EXPECT_FALSE(fs::exists(gameDir() / "readme.txt"));
  // The gate opens before the second Update, otherwise the resumed run would stop at the same
  // place. Resuming has no operation of its own: Update serves for both.
  http.release();
  call("Update");
  waitView("updating", &from);
  waitView("ready", &from);
  EXPECT_EQ(slurp(gameDir() / "readme.txt"), "version 1\n");
}

TEST_F(AppEnv, ClosingTheWindowPausesTheUpdate) {
  publishBuild(buildFiles(1), "1");
  GatedStore& http = gate([](const std::string&, bool range) { return range ? 1 : 0; });
  brand.Source = http.url();
  start();
  size_t from = 0;
  waitView("install", &from);
  call("Update");
  ASSERT_TRUE(http.waitHeld());
  // Called directly with the shell's window. The gate is not opened in this test, so the paused
  // view has to come although the request never got its answer.
  EXPECT_FALSE(app->beforeClose(sh.window()));
  waitView("paused", &from);
}

TEST_F(AppEnv, AnotherRunHoldsTheFolder) {
  publishBuild(buildFiles(1), "1");
  // The folder lock excludes every other handle, in this process or another.
  auto lock = install::Lock(gameDir());
  ASSERT_TRUE(lock);
  start();
  size_t from = 0;
  waitView("install", &from);
  call("Update");
  json v = waitView("error", &from);
  EXPECT_EQ(v["message"], "Another update of this install is running.");
}

TEST_F(AppEnv, FailedRunShowsTheFriendlySentence) {
  publishBuild(buildFiles(1), "1");
  start();
  size_t from = 0;
  waitView("install", &from);
  // The packs vanish: the run fails after its retries.
  fs::remove_all(store / "frost" / "packs");
  // The packs go only after the first check has shown install. The channel and the manifest
  // remain, so the run starts as usual and fails when it asks for data.
  call("Update");
  json v = waitView("error", &from);
  // The exact sentence is left open here, and the Friendly test below covers the wording. What
  // counts is that the page gets some text and that the repairing flag is down.
  EXPECT_NE(v["message"], "");
  EXPECT_EQ(v["repairing"], false);
}

TEST_F(AppEnv, MoveDownloadsNothingAndRemovesTheOldInstall) {
  publishBuild(buildFiles(1), "1");
  installDirect(gameDir());
  vorn::testing::writeFile(gameDir() / "saves" / "slot1.sav", "mine");
  // Lets each request through at once. The store is wrapped only for its count of range requests,
  // which shows whether pack data was fetched.
  GatedStore& http = gate([](const std::string&, bool) { return 0; });
  brand.Source = http.url();
  start();
  size_t from = 0;
  waitView("ready", &from);
  fs::path to = tmp / "elsewhere" / "Frost";
  // The second argument asks for the game to be moved along with the setting. With false, only the
  // folder in the settings changes.
  call("SetInstallDir", json::array({to.string(), true}));
  json v = waitView("updating", &from);
  EXPECT_EQ(v["moving"], true);
  waitView("ready", &from);
  // The channel may be asked again, but no pack was read: the files came from the old folder.
  EXPECT_EQ(http.ranges.load(), 0);
  EXPECT_EQ(slurp(to / "readme.txt"), "version 1\n");
  EXPECT_FALSE(fs::exists(gameDir() / "readme.txt"));
  // The state goes as well as the files. If it stayed, the old folder would still look like an
  // install.
  EXPECT_FALSE(fs::exists(install::stateDir(gameDir())));
  // What the build does not list stays where it was.
  EXPECT_EQ(slurp(gameDir() / "saves" / "slot1.sav"), "mine");
  EXPECT_EQ(loadSettings(brand).InstallDir, to.string());
}

// The settings file is where the next start looks for the game: a move it
// cannot record does not happen, and the game stays where it is.
TEST_F(AppEnv, AMoveTheSettingsCannotRecordIsRefused) {
  publishBuild(buildFiles(1), "1");
  installDirect(gameDir());
  start();
  size_t from = 0;
  waitView("ready", &from);
  auto cfg = configDir(brand);
  ASSERT_TRUE(cfg);
  // A folder where the file should be: every save fails, even for root.
  fs::remove(*cfg / "settings.json");
  // The file has to be gone first, since no folder can be made beneath a path that is a file. The
  // inner folder keeps the outer one from being empty, so a simple remove would fail on it too.
  fs::create_directories(*cfg / "settings.json" / "in-the-way");
  fs::path to = tmp / "elsewhere" / "Frost";
  std::string err = callError("SetInstallDir", json::array({to.string(), true}));
  // Only the beginning is compared, because the rest is the system's own wording and differs
  // between platforms.
  EXPECT_TRUE(err.starts_with("the game was not moved: the settings cannot be saved: ")) << err;
  // The refusal has to leave no half step: the view keeps the old folder, the game is still in it,
  // the target was not created and no run was started.
  EXPECT_EQ(call("View")["settings"]["installDir"], gameDir().string());
  EXPECT_EQ(slurp(gameDir() / "readme.txt"), "version 1\n");
  EXPECT_FALSE(fs::exists(to));
  EXPECT_EQ(countStatus("updating"), 0);
}

TEST_F(AppEnv, PausedMoveStaysPending) {
  publishBuild(buildFiles(1), "1");
  installDirect(gameDir());
  auto channelGets = std::make_shared<std::atomic<int>>(0);
  // The first check passes; the move's run waits at its channel request.
  GatedStore& http = gate([channelGets](const std::string& path, bool) {
    // Holds the second channel request only. The first check sees count 0 and passes, the move
    // sees 1 and waits, and the resumed run sees 2 or more and passes. The conditional binds last,
    // so the whole test before it picks the gate.
    return isChannel(path) && (*channelGets)++ == 1 ? 1 : 0;
  });
  brand.Source = http.url();
  start();
  size_t from = 0;
  waitView("ready", &from);
  fs::path to = tmp / "moved";
  call("SetInstallDir", json::array({to.string(), true}));
  ASSERT_TRUE(http.waitHeld());
  call("Pause");
  waitView("paused", &from);
  http.release();
  // The old install is complete while the move is paused, so the game has a whole folder at this
  // point.
  EXPECT_EQ(slurp(gameDir() / "readme.txt"), "version 1\n");
  // No folder is given again. The view says moving once more, so the pending move was kept across
  // the pause and is taken up by an ordinary Update.
  call("Update");
  json v = waitView("updating", &from);
  EXPECT_EQ(v["moving"], true);
  waitView("ready", &from);
  EXPECT_EQ(slurp(to / "readme.txt"), "version 1\n");
  EXPECT_FALSE(fs::exists(gameDir() / "readme.txt"));
  // The move is done: the next run moves nothing.
  call("Update");
  v = waitView("updating", &from);
  EXPECT_EQ(v["moving"], false);
  waitView("ready", &from);
}

TEST_F(AppEnv, SetInstallDirWithoutMoveOrInstall) {
  publishBuild(buildFiles(1), "1");
  start();
  size_t from = 0;
  waitView("install", &from);
  fs::path to = tmp / "other";
  // A move of nothing is just a change of folder and a check.
  call("SetInstallDir", json::array({to.string(), true}));
  // The cursor already stands behind the first install view, so this one comes from the new check.
  // Without an install there is nothing to move and no updating view may appear.
  json v = waitView("install", &from);
  EXPECT_EQ(v["settings"]["installDir"], to.string());
  EXPECT_EQ(countStatus("updating"), 0);
}

TEST_F(AppEnv, SetInstallDirComparesCleanedFoldersByTheSystemsLetterCaseRule) {
  // A store folder that does not exist ends the first check as offline. Tests that need no build
  // use this to reach a settled status without a server.
  brand.Source = (tmp / "no-store").string();
  Settings s = loadSettings(brand);
  s.InstallDir = (tmp / "Games" / "Frost").string();
  writeSettings(s);
  start();
  size_t from = 0;
  waitView("offline", &from);
  // The last member says whether the call should cause an event at all: choosing the same folder
  // in another spelling must pass without an error and without a new view.
  struct Case {
    fs::path folder;
    std::string error;
    bool changes;
  };
  // Letter case counts where the system's file names tell it apart: there
  // the upper-case spelling is another folder, and once it is chosen the
  // lower-case one is no folder inside it.
  const bool blind = platform::kNamesIgnoreCase;
  // The whole path is turned to capitals, the temporary folder included. Where case counts, this
  // names a place that has nothing in common with the current install.
  std::string upper = toUpper((tmp / "Games" / "Frost").string());
  // The rows share one application and build on each other, so their order matters. Where case
  // counts, row four changes the folder to the capitals and row five is then free to choose;
  // elsewhere row four changes nothing and row five lies inside the install. The parent folder in
  // the last row is accepted in both cases.
  for (const Case& c : std::vector<Case>{
           {(tmp / "Games" / "Frost").string() + "/", "", false},
           {tmp / "Games" / "x" / ".." / "Frost" / ".", "", false},
           {tmp / "Games" / "Frost" / "new", "The new folder cannot be inside the current install.",
            false},
           {upper, "", !blind},
           {tmp / "Games" / "frost" / "new",
            blind ? "The new folder cannot be inside the current install." : "", !blind},
           {tmp / "Games", "", true},
       }) {
    size_t before = eventCount();
    auto r = sh.call("SetInstallDir", json::array({c.folder.string(), false}));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.folder;
    } else {
      ASSERT_FALSE(r) << c.folder;
      EXPECT_EQ(r.error().text(), c.error);
    }
    // Events are counted around each call, so a refusal must be silent as well as a choice that
    // changes nothing.
    EXPECT_EQ(eventCount() > before, c.changes) << c.folder;
  }
  EXPECT_EQ(app->View().Settings.InstallDir, (tmp / "Games").string());
}

TEST_F(AppEnv, SaveSettings) {
  publishBuild(buildFiles(1), "1");
  start();
  size_t from = 0;
  waitView("install", &from);
  size_t before = eventCount();
  Settings s = app->View().Settings;
  s.LimitMBs = 2.5;
  s.LaunchArgs = "-windowed";
  // Sent along to show that this operation does not take a folder from the page. The saved
  // settings below still hold the old one, and changing it is left to SetInstallDir.
  s.InstallDir = "/ignored";
  call("SaveSettings", json::array({json::parse(settingsJson(s).dump())}));
  // Same channel and store: saved and shown once, no new check.
  auto events = sh.events();
  // The count is exact: a new check would add views of its own and give more than one event.
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ((*events.back().data)["settings"]["limitMBs"], 2.5);
  Settings saved = loadSettings(brand);
  EXPECT_EQ(saved.LimitMBs, 2.5);
  EXPECT_EQ(saved.LaunchArgs, "-windowed");
  EXPECT_EQ(saved.InstallDir, gameDir().string());
  // Another store: a new check on the same call.
  s.Source = (tmp / "no-store").string();
  call("SaveSettings", json::array({json::parse(settingsJson(s).dump())}));
  // Read right after the call, without a wait: the check for a changed store is over when
  // SaveSettings returns.
  EXPECT_EQ(statusText(app->View().Status), "offline");
}

TEST_F(AppEnv, Refusals) {
  publishBuild(buildFiles(1), "1");
  brand.API = "https://accounts.example.org";  // Beta needs an entitlement nobody has
  start();
  waitView("install");
  Settings s = app->View().Settings;
  s.Channel = "beta";
  json beta = json::array({json::parse(settingsJson(s).dump())});
  EXPECT_EQ(callError("SaveSettings", beta), "Your account has no access to Beta.");
  EXPECT_EQ(callError("Play"), "the game is not installed");

  struct Case {
    ViewStatus status;
    std::string op;
    json args;
    std::string error;
  };
  // The settings sent while busy are the current ones, so the refusal comes from the status and
  // not from a changed value. The channel in them is still the old one, as the beta request was
  // refused.
  json dir = json::array({(tmp / "x").string(), false});
  json same = json::array({json::parse(settingsJson(app->View().Settings).dump())});
  for (const Case& c : std::vector<Case>{
           {ViewStatus::Updating, "SaveSettings", same,
            "wait until the update is finished or paused"},
           {ViewStatus::Updating, "SetInstallDir", dir,
            "wait until the game and the update are finished"},
           {ViewStatus::Running, "SetInstallDir", dir,
            "wait until the game and the update are finished"},
           {ViewStatus::Starting, "UninstallGame", json::array(),
            "wait until the game and the update are finished"},
           {ViewStatus::Updating, "Play", json::array(), "busy"},
           {ViewStatus::Running, "Play", json::array(), "busy"},
       }) {
    // Puts the status in place directly, without a real run or game. The guards are thus tested on
    // the status alone, and each row sets its own, so the rows do not depend on each other.
    app->set([&](View& v) { v.Status = c.status; });
    EXPECT_EQ(callError(c.op, c.args), c.error) << c.op << " while " << statusText(c.status);
  }
  // Update while busy or on the sign-in screen: nothing happens.
  for (ViewStatus st : {ViewStatus::Running, ViewStatus::Starting, ViewStatus::SignIn}) {
    app->set([&](View& v) { v.Status = st; });
    // Counted after the status was set, because setting it causes an event as well. From here on
    // Update must add none: unlike the operations above it returns no error, it just does nothing.
    size_t before = eventCount();
    call("Update");
    EXPECT_EQ(eventCount(), before) << statusText(st);
    EXPECT_EQ(statusText(app->View().Status), statusText(st));
  }
}

TEST_F(AppEnv, UninstallGame) {
  publishBuild(buildFiles(1), "1");
  installDirect(gameDir());
  start();
  size_t from = 0;
  waitView("ready", &from);
  call("UninstallGame");
  // The operation is finished when the call returns, so the status and the folder are read without
  // a wait. The chosen folder stays in the settings, and a later install goes to the same place.
  EXPECT_EQ(statusText(app->View().Status), "install");
  EXPECT_FALSE(fs::exists(gameDir()));
  EXPECT_EQ(app->View().Settings.InstallDir, gameDir().string());
}

TEST_F(AppEnv, ChooseInstallDir) {
  brand.Source = (tmp / "no-store").string();
  start();
  waitView("offline");
  fs::path games = tmp / "Games";
  fs::path held = tmp / "Held";
  // A state folder alone makes this place count as an install, although it holds no game files.
  fs::create_directories(install::stateDir(held));
  struct Case {
    std::string picked, want;
  };
  // A general folder gets the product's name added: Games becomes Games/Frost. One that already
  // ends in the name is kept, whatever its letter case, and so is a folder that holds an install,
  // which would otherwise be nested one level deeper.
  for (const Case& c : std::vector<Case>{
           {games.string(), (games / "Frost").string()},
           {(games / "FROST").string(), (games / "FROST").string()},
           {held.string(), held.string()},
           {"", ""},
       }) {
    sh.answerPicker(c.picked);
    EXPECT_EQ(call("ChooseInstallDir"), c.want) << c.picked;
  }
  auto pickers = sh.calls().pickers;
  ASSERT_FALSE(pickers.empty());
  // The dialog opened in the profile folder, and its question carries the product's name.
  EXPECT_EQ(pickers[0].first, profile.string());
  EXPECT_EQ(pickers[0].second, "Where should Frost be installed?");
  // A dialog that fails is passed on as an error with its own text, so the page can tell it from
  // an answer.
  sh.answerPicker(fail("no dialog"));
  EXPECT_EQ(callError("ChooseInstallDir"), "no dialog");
}

TEST_F(AppEnv, OpenURLOnlyForWebAddresses) {
  brand.Source = (tmp / "no-store").string();
  start();
  waitView("offline");  // the window is known from here on
  for (std::string a :
       {"https://frost.example.org/news", "http://frost.example.org/", "ftp://frost.example.org/",
        "javascript:alert(1)", "HTTPS://x.example/", "file:///etc/passwd"})
    call("OpenURL", json::array({a}));
  // Two of the six addresses reach the shell, in the order of the calls. The scheme is compared as
  // written, so even HTTPS in capitals is not passed on.
  EXPECT_EQ(sh.calls().urls, (std::vector<std::string>{"https://frost.example.org/news",
                                                       "http://frost.example.org/"}));
}

TEST_F(AppEnv, SecondLaunchBringsTheWindowBack) {
  brand.Source = (tmp / "no-store").string();
  // This object is never given a window. A second launch can come that early, and the call must
  // simply return.
  App early(brand, "", hooks);
  early.secondInstance();  // no window yet: nothing to do
  start();
  waitView("offline");
  // The second launch brings arguments of its own, and they are not carried out: the shell records
  // just the restore and the show, in that order.
  sh.secondLaunch({"--uninstall"}, "/");
  auto c = sh.calls();
  EXPECT_EQ(c.order, (std::vector<std::string>{"restore", "show"}));
}

TEST_F(AppEnv, DispatchRefusesUnknownNamesAndBadArguments) {
  brand.Source = (tmp / "no-store").string();
  start();
  waitView("offline");
  EXPECT_EQ(callError("Nope"), "no operation Nope");
  EXPECT_EQ(callError("View", json::object()), "View: arguments must be a list");
  // A number stands where the folder's text belongs. Only the start of the message is compared,
  // since the rest describes the failed conversion in words this test does not fix.
  std::string err = callError("SetInstallDir", json::array({42, true}));
  EXPECT_TRUE(err.starts_with("SetInstallDir: bad arguments: ")) << err;
  EXPECT_EQ(callError("SaveSettings", json::array({"x"})),
            "SaveSettings: settings must be an object");
  // Nothing changed on the way.
  EXPECT_EQ(app->View().Settings.InstallDir, gameDir().string());
  json v = call("View");
  EXPECT_EQ(v["status"], "offline");
  EXPECT_EQ(v["name"], "Frost");
  EXPECT_EQ(v["channels"].size(), 3u);
}

TEST_F(AppEnv, ExceptionOfAnOperationBecomesItsError) {
  shell::Dispatch d;
  // A dispatch of its own, without an application, so that operations can be added that fail on
  // purpose.
  d.add("Fails", [](const json&) -> Result<nlohmann::ordered_json> {
    throw std::runtime_error("disk on fire");
  });
  // An int is no std::exception and carries no text, so a handler for standard exceptions alone
  // would miss it. The caller gets a general sentence in its place.
  d.add("Odd", [](const json&) -> Result<nlohmann::ordered_json> { throw 7; });
  d.add("View", [](const json&) -> Result<nlohmann::ordered_json> { return "fine"; });
  auto r = d.call("Fails", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Fails: disk on fire");
  r = d.call("Odd", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Odd: internal error");
  // The launcher goes on answering.
  r = d.call("View", json::array());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "fine");
  // The log names the operation in both cases, which is what is left to search for when the caller
  // was told no more than internal error.
  std::string log = logText();
  EXPECT_NE(log.find("Fails failed: disk on fire"), std::string::npos) << log;
  EXPECT_NE(log.find("Odd failed: "), std::string::npos) << log;
}

// ---- news ---------------------------------------------------------------------

// What the news cache keeps: a picture by its first bytes.
const std::string kPicture = "\x89PNG\r\n\x1A\npicture bytes";

// The development service's feed on a port of its own, every request counted.
struct NewsSite {
  // Routes and files are in place before the server starts, so no request can meet a half prepared
  // site.
  explicit NewsSite(const fs::path& dir) {
    // One request per connection: the server stops at once at the end.
    http.server().set_keep_alive_max_count(1);
    // Httplib calls this before it looks for a route, so requests for unknown paths are counted
    // too. Unhandled tells it to go on with its routes as if nothing had been here.
    http.server().set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      requests++;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    devserver::addFeedRoutes(http.server(), dir);
    vorn::testing::writeFile(
        dir / "posts.json",
        R"({"posts": [{"slug": "a", "title": "Snow &amp; ice", "date": "2026-10-16T09:30:00+02:00",
            "summary": "<p>Hi</p>", "image": "a.png"}]})");
    vorn::testing::writeFile(dir / "img" / "a.png", kPicture);
    http.start();
  }
  // Atomic, because the server answers on threads of its own. It stands before http on purpose of
  // lifetime: members are destroyed in reverse order, so the server ends before the counter its
  // handler uses.
  std::atomic<int> requests{0};
  vorn::testing::HttpServer http;
};

TEST_F(AppEnv, NewsWithoutAFeedAsksNothing) {
  NewsSite site(tmp / "feed");
  brand.Source = (tmp / "no-store").string();
  brand.NewsFeed = "";
  start();
  waitView("offline");
  EXPECT_EQ(call("News"), json::array());
  // The site is up and would count a request that came, so zero shows that the empty list was
  // given without asking.
  EXPECT_EQ(site.requests, 0);
}

TEST_F(AppEnv, NewsForThePageAndItsPictures) {
  NewsSite site(tmp / "feed");
  brand.Source = (tmp / "no-store").string();
  brand.NewsFeed = site.http.url() + "/feed.xml";
  start();
  waitView("offline");
  // Called on the bound dispatch itself, whose result keeps its keys in order. The comparison of
  // the dumped text below therefore checks the order of the members as well as their values.
  auto list = bound.call("News", json::array());
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const auto& item = (*list)[0];
  // The picture's address is made by the launcher and not known in advance, so it is taken from
  // the item and used both in the expected value and in the request below.
  std::string image = item["image"];
  EXPECT_EQ(item.dump(), nlohmann::ordered_json({{"title", "Snow & ice"},
                                                 {"url", site.http.url() + "/posts/a.html"},
                                                 {"date", "16 Oct 2026"},
                                                 {"summary", "Hi"},
                                                 {"image", image}})
                             .dump());
  EXPECT_EQ(site.requests, 2);  // the feed and the post page
  // A second call within the half hour asks nothing.
  EXPECT_EQ(call("News").size(), 1u);
  EXPECT_EQ(site.requests, 2);

  // The picture, through the handler the shell falls back to, lands in the
  // data folder's "news".
  shell::AssetRequest req;
  req.method = "GET";
  req.path = image;
  auto res = app->news().ServeHTTP(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kPicture);
  // Cutting the first nine characters removes the leading part of the address and leaves the name
  // under which the cache keeps the file.
  EXPECT_EQ(slurp(dataDir(brand).value() / "news" / image.substr(9)), kPicture);
  EXPECT_TRUE(fs::exists(dataDir(brand).value() / "news" / "news.json"));
}

// Each status runs through a whole first check, so this covers the way from the HTTP answer to the
// sentence in the offline view, while Friendly below checks the sentences alone.
TEST_F(AppEnv, RefusedRequestsAskToSignInOrTellOfNoAccess) {
  struct Case {
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {401, "Please sign in again."},
           {403, "Your account has no access to this channel."},
           {500, "GET frost/channels/stable.json from {store}: 500 Internal Server Error"},
       }) {
    // Declared first and therefore destroyed last: the shell and the application are gone before
    // the server they talk to.
    vorn::testing::HttpServer http;
    // The status is copied into the handler, which runs later on a server thread.
    http.server().Get(".*", [status = c.status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
    });
    http.start();
    brand.Source = http.url();
    // A shell and an object of this case's own, which end before its server.
    shell::Headless h;
    auto a = std::make_unique<App>(brand, "", hooks);
    auto d = bindApp(*a);
    shell::RunOptions ro;
    ro.bound = &d;
    ro.startup = [&](std::shared_ptr<shell::Window> w) { a->startup(std::move(w)); };
    h.open(ro);
    auto i = h.waitEvent(
        [](const shell::Event& e) { return e.name == "view" && (*e.data)["status"] == "offline"; });
    EXPECT_TRUE(i) << c.status;
    if (i) {
      std::string want = c.message;
      // The server's port is known only at run time, so the row holds a placeholder. Seven is the
      // length of {store} with its braces.
      if (auto at = want.find("{store}"); at != std::string::npos) want.replace(at, 7, http.url());
      EXPECT_EQ((*h.events()[*i].data)["message"], want) << c.status;
    }
    h.close();
    a.reset();
  }
}

// ---- pieces ----------------------------------------------------------------------------

TEST(Friendly, DecidedByWhatFailedThenByTheSentencesWords) {
  struct Case {
    Error err;
    std::string want;
  };
  const std::string net = "The update server cannot be reached. Check your connection.";
  const std::string unsigned_ =
      "The update server sent data that is not signed by us. Nothing was installed.";
  // The number goes into the error as a payload beside the text. This is what friendly() decides
  // on; the same words without the payload are returned unchanged in a row further down.
  auto http = [](int code, std::string text) {
    return Error::withPayload(std::move(text), net::HTTPStatus{code});
  };
  // Ties a text to a kind of failure without changing the words, so a row can give a kind and a
  // text that do not hint at each other.
  auto kind = [](std::string text, const Error& k) { return Error::wrapped(std::move(text), k); };
  auto noChannel = [](std::string text) { return Error::wrapped(text, store::ErrNoChannel); };
  // A chunk hash that holds "401" and "403", as about one in 33 does.
  const std::string corrupt =
      "chunk 9c0e4012f6a403b1d95e7c4a28f0b6d3e1a7c5b9d2f4e6a8c0b1d3f5e7a9c401: hash mismatch";
  // The rows go from errors with a kind or payload to bare texts. A prefix added by wrap() hides
  // neither: a wrapped 401 still asks to sign in. Bare texts match by phrase and not by single
  // words: "i/o timeout" gives the connection sentence, "Timeout" alone stays as it is. What fits
  // no row comes back complete, prefix included.
  for (const auto& c : std::vector<Case>{
           {kind("GET \"https://x\": dial tcp 1.2.3.4:443: connect: connection refused",
                 net::ErrUnreachable),
            net},
           {kind("GET \"https://x\": proxyconnect tcp: dial tcp: lookup p: no such host",
                 net::ErrUnreachable),
            net},
           {kind("GET \"https://x\": timeout awaiting response headers", TimedOut), net},
           {wrap(kind("GET \"https://x\": response body stalled", TimedOut), "pack p: "), net},
           // A store that took the request and never answered, cut off by the
           // check's budget: the words say nothing of a network.
           {wrap(DeadlineExceeded, "GET \"https://x/frost/channels/stable.json\": "), net},
           // Closing the launcher is nobody's connection problem.
           {wrap(Canceled, "GET \"https://x\": "), "GET \"https://x\": context canceled"},
           {kind("channel: signature not valid for any trusted key", manifest::ErrBadSignature),
            unsigned_},
           {http(401, "GET x: 401 Unauthorized"), "Please sign in again."},
           {wrap(http(401, "GET x: 401 Unauthorized"), "manifest m: "), "Please sign in again."},
           {http(403, "GET x: 403 Forbidden"), "Your account has no access to this channel."},
           {noChannel("channel frost/beta does not exist on x"),
            "This channel is not available yet."},
           // The first row that fits wins.
           {Error::withPayload("GET x: 403 Forbidden", net::HTTPStatus{403}, TimedOut), net},
           // Kinds without a sentence of their own read as they are.
           {kind("GET x: tls: certificate verify failed", net::ErrTLS),
            "GET x: tls: certificate verify failed"},
           {kind("write game/a.bin: no space left on device", platform::ErrNoSpace),
            "write game/a.bin: no space left on device"},
           {http(500, "GET x: 500 Internal Server Error"), "GET x: 500 Internal Server Error"},
           {Error::wrapped("channel stable has no build for linux64", install::ErrNoBuild),
            "channel stable has no build for linux64"},
           // A text without its kind still finds the sentence by its words,
           // case and all; digits never decide a status.
           {Error("lookup x: no such host"), net},
           {Error("read: i/o timeout"), net},
           {Error("connectex: refused"), net},
           {Error("GET x: dial tcp 1.2.3.4:443: connect: connection refused"), net},
           {Error("channel: signature does not verify"), unsigned_},
           {Error("Timeout"), "Timeout"},
           {Error(corrupt), corrupt},
           {wrap(Error(corrupt), "update: "), "update: " + corrupt},
           {Error("GET x: 401 Unauthorized"), "GET x: 401 Unauthorized"},
           {Error("open game/a.bin: file does not exist"), "open game/a.bin: file does not exist"},
       })
    EXPECT_EQ(friendly(c.err), c.want) << c.err.text();
}

TEST(AccountInfo, HasEntitlements) {
  struct Case {
    std::vector<std::string> held;
    std::string ent;
    bool want;
  };
  // Holding admin grants alpha although it is not in the list. Other names must match: beta does
  // not open alpha.
  for (const auto& c : std::vector<Case>{
           {{}, "", true},  // nothing asked: granted without any right
           {{"beta"}, "", true},
           {{}, "beta", false},
           {{"beta"}, "beta", true},
           {{"beta"}, "alpha", false},
           {{"admin"}, "alpha", true},
       }) {
    AccountInfo a;
    a.Entitlements = c.held;
    EXPECT_EQ(a.Has(c.ent), c.want) << fmt::format("{} holds {}", c.ent, fmt::join(c.held, ","));
  }
}

TEST(ViewJson, KeysInOrderAndOmittedMembers) {
  View v;
  v.Status = ViewStatus::Update;
  // Empty text and zero numbers are left out of a build's JSON. This one keeps only build and
  // version, while the second also keeps its size of 10.
  v.Installed = BuildInfo{"1", "v1", "", 0, 0};
  v.Available = BuildInfo{"2", "v2", "", 10, 0};
  v.Channels = {ChannelView{{"stable", "Stable", "d", ""}, false}};
  auto j = toJson(v);
  std::vector<std::string> keys;
  // The keys are gathered in the order of the JSON itself, so moving a member in toJson fails the
  // comparison just as a missing or renamed one does.
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "status",         "message",         "installed",      "available",
                      "settings",       "channels",        "name",           "tagline",
                      "website",        "links",           "backgrounds",    "launcherVersion",
                      "launcherUpdate", "freeSpace",       "repairing",      "moving",
                      "account",        "accountRequired", "accountOffline", "signInMessage"}));
  EXPECT_EQ(j["installed"].dump(), R"({"build":"1","version":"v1"})");
  EXPECT_EQ(j["available"].dump(), R"({"build":"2","version":"v2","size":10})");
  EXPECT_EQ(j["channels"].dump(),
            R"([{"id":"stable","name":"Stable","desc":"d","ent":"","locked":false}])");
  // An absent account is written as null and not left out, unlike the empty members of a build.
  // The page can rely on the key being there.
  EXPECT_TRUE(j["account"].is_null());

  // The page knows the statuses by these names.
  std::vector<std::string> names;
  for (auto st :
       {ViewStatus::Checking, ViewStatus::SignIn, ViewStatus::Install, ViewStatus::Update,
        ViewStatus::Ready, ViewStatus::Soon, ViewStatus::Offline, ViewStatus::Updating,
        ViewStatus::Paused, ViewStatus::Error, ViewStatus::Starting, ViewStatus::Running}) {
    // The same view is used again with nothing but the status changed. A new status needs its name
    // in both lists here, in the same order.
    v.Status = st;
    names.push_back(toJson(v)["status"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"checking", "signin", "install", "update", "ready",
                                             "soon", "offline", "updating", "paused", "error",
                                             "starting", "running"}));
}

// ---- the record of the launcher's own installs -------------------------------

TEST(KnownInstalls, VouchesOnlyForTheStateItRecordedInThatFolder) {
  vorn::testing::TempDir tmp;
  fs::path game = tmp / "games" / "Frost";
  KnownInstalls known(tmp / "cfg" / "installs.json");
  // States differ in the build alone; the product and the file stamp stay fixed. The ASSERT inside
  // leaves only this lambda, so a failed save is reported while the test itself goes on.
  auto writeState = [](const fs::path& dir, const std::string& build) {
    install::State st;
    st.Product = "frost";
    st.Build = build;
    st.Files["bin/game.exe"] = install::Stamp{10, 20};
    ASSERT_TRUE(install::saveState(dir, st, std::nullopt));
  };
  // Three answers are told apart: None without a state in the folder, Foreign for a state that is
  // not on record, and Written for one that is.
  EXPECT_EQ(known.check(game), StateTrust::None);

  writeState(game, "1");
  EXPECT_EQ(known.check(game), StateTrust::Foreign);
  // The state must be on disk before it is remembered, as the record is tied to what the folder
  // holds at that moment.
  ASSERT_TRUE(known.remember(game));
  EXPECT_EQ(known.check(game), StateTrust::Written);
  // The same folder however it is spelled.
  EXPECT_EQ(known.check(tmp / "games" / "." / "Frost" / ""), StateTrust::Written);
  EXPECT_EQ(known.check(tmp / "games" / "Frost" / ".." / "Frost"), StateTrust::Written);
#ifndef _WIN32
  // Reading and writing for the owner and nothing for others, 0600 in octal. Windows has no such
  // permission bits to compare, so the check is left out there.
  EXPECT_EQ(fs::status(known.file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  // The same state in another folder vouches for nothing there.
  fs::path copy = tmp / "copy";
  fs::create_directories(install::stateDir(copy));
  fs::copy_file(install::stateDir(game) / install::kStateFile,
                install::stateDir(copy) / install::kStateFile);
  // The bytes are equal to the recorded ones, so it is the folder that makes the difference: a
  // record holds for state and place together.
  EXPECT_EQ(known.check(copy), StateTrust::Foreign);

  // A state changed since (stamps made to fit other files) is not the one
  // recorded.
  writeState(game, "2");
  EXPECT_EQ(known.check(game), StateTrust::Foreign);
  ASSERT_TRUE(known.remember(game));
  EXPECT_EQ(known.check(game), StateTrust::Written);

  // A second folder's record leaves the first one's alone.
  writeState(copy, "3");
  ASSERT_TRUE(known.remember(copy));
  EXPECT_EQ(known.check(game), StateTrust::Written);
  ASSERT_TRUE(known.forget(game));
  // Forgetting removes the record and not the state. The folder therefore falls back to Foreign
  // and not to None, and the record of the other folder still holds.
  EXPECT_EQ(known.check(game), StateTrust::Foreign);
  EXPECT_EQ(known.check(copy), StateTrust::Written);

  // A damaged record vouches for nothing and is replaced by the next one.
  vorn::testing::writeFile(known.file(), "{not json");
  // The state in the folder is untouched here. An unreadable record counts like a missing one,
  // which leads to Foreign and not to an error.
  EXPECT_EQ(known.check(copy), StateTrust::Foreign);
  ASSERT_TRUE(known.remember(copy));
  EXPECT_EQ(known.check(copy), StateTrust::Written);
}

// ---- where the access token may go --------------------------------------------

TEST(StoreToken, OnlyToTheBrandsOwnOriginsHttpsOrThisMachine) {
  // Both addresses use plain http, so the rows they allow pass because of their origin and not
  // because of https.
  Brand b;
  b.Source = "http://store.example.net/vorn";
  b.API = "http://accounts.example.net";
  struct Case {
    std::string location;
    bool sent;
  };
  for (const auto& c : std::vector<Case>{
           {"http://store.example.net/vorn", true},
           {"http://store.example.net/mirror/", true},
           {"HTTP://STORE.example.net:80/vorn", true},
           {"http://accounts.example.net/store", true},
           {"https://mirror.example.org/store", true},
           {"https://store.example.net:8443/vorn", true},
           {"http://127.0.0.1:8080/store", true},
           {"http://127.9.9.9/store", true},
           {"http://localhost:1/store", true},
           {"http://[::1]:8/store", true},
           {"http://mirror.example.org/store", false},
           {"http://store.example.net:8080/vorn", false},
           {"http://accounts.example.net:81/", false},
           {"http://10.0.0.1/store", false},
           {"http://127.0.0.1.example.org/store", false},
           {"http://127.0.0.1@mirror.example.org/store", false},
           {"http://mirror.example.org#@127.0.0.1/", false},
           {"ftp://store.example.net/vorn", false},
           {"/srv/store", false},
           {"", false},
       }) {
    EXPECT_EQ(storeMayCarryToken(c.location, b), c.sent) << c.location;
  }
  // A brand whose store is a folder has no web origin of its own.
  Brand local;
  // Plain http to a web store is then refused, as there is no origin to match, while https passes
  // without one.
  local.Source = "/srv/store";
  EXPECT_FALSE(storeMayCarryToken("http://store.example.net/vorn", local));
  EXPECT_TRUE(storeMayCarryToken("https://store.example.net/vorn", local));
}

}  // namespace
}  // namespace vorn::launcher::test
