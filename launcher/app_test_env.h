// Fixture of the application tests: a store published with the project's own
// publisher, a brand that trusts its key, a profile folder for settings and
// the game, and the application object driven through the headless shell.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "install/install.h"
#include "install/state.h"
#include "launcher/app.h"
#include "launcher/dirs.h"
#include "launcher/log.h"
#include "launcher/shell/headless.h"
#include "manifest/channel.h"
#include "platform/platform.h"
#include "publish/publish.h"
#include "store/store.h"
#include "tests/support/publish_build.h"
#include "tests/support/support.h"

namespace vorn::launcher::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vorn::testing::Files;

inline constexpr std::string_view kPlatform = "linux64";

inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

inline std::string slurp(const fs::path& p) {
  auto b = platform::readFile(p);
  return b ? std::string(asText(*b)) : std::string();
}

// The build's program folder: named by the test runner, or beside the
// tests' own folder.
inline fs::path binDir() {
  if (const char* bin = std::getenv("VORN_BIN_DIR")) return bin;
  auto self = platform::executablePath();
  return self ? self->parent_path().parent_path() / "bin" : fs::path();
}

inline Files buildFilesForLoop() {
  return {{"data/a.bin", std::string(3000, 'a')}};
}

// A store served over HTTP whose requests a test can hold until released.
class GatedStore {
 public:
  // `hold` picks the gate a request waits at (0: none) from its path and
  // whether it asks for a range; it is not asked once every gate is open.
  GatedStore(fs::path root, std::function<int(const std::string&, bool)> hold)
      : root_(std::move(root)), hold_(std::move(hold)) {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      bool range = req.has_header("Range");
      if (range) ranges++;
      {
        std::unique_lock lk(mu_);
        int gate = all_ || !hold_ ? 0 : hold_(req.path, range);
        if (gate != 0 && !open_.contains(gate)) {
          held_[gate]++;
          cv_.notify_all();
          cv_.wait_for(lk, 30s, [&] { return all_ || open_.contains(gate); });
        }
      }
      auto data = platform::readFile(root_ / fs::path(req.path.substr(1)));
      if (!data) {
        res.status = 404;
        return;
      }
      res.set_content(std::string(asText(*data)), "application/octet-stream");
    });
    http_.start();
  }
  // The server goes first (it is the last member), so no request thread
  // outlives the folder, the gates or the counters it uses.
  ~GatedStore() { release(); }
  std::string url() const { return http_.url(); }
  // Waits until a request waits at `gate`.
  bool waitHeld(int gate = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return held_[gate] > 0; });
  }
  void release(int gate) {
    std::lock_guard lk(mu_);
    open_.insert(gate);
    cv_.notify_all();
  }
  void release() {
    std::lock_guard lk(mu_);
    all_ = true;
    cv_.notify_all();
  }
  std::atomic<int> ranges{0};

 private:
  fs::path root_;
  std::function<int(const std::string&, bool)> hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  std::map<int, int> held_;
  bool all_ = false;
  vorn::testing::HttpServer http_;
};

// The re-check loop's clock, moved by the test one tick at a time.
class FakeTicker {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    waits_++;
    cv_.notify_all();
    while (pending_ == 0) {
      if (ctx.done()) return false;
      cv_.wait_for(lk, 10ms);
    }
    pending_--;
    return true;
  }
  // Advances the clock, fires one tick and returns once the loop has handled
  // it and waits for the next.
  void tick(std::chrono::seconds advance) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return waits_ > 0; });
    now_ += advance;
    int seen = waits_;
    pending_++;
    cv_.notify_all();
    cv_.wait_for(lk, 30s, [&] { return waits_ > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_{};
  int pending_ = 0;
  int waits_ = 0;
};

class TickerProxy : public Ticker {
 public:
  explicit TickerProxy(std::shared_ptr<FakeTicker> t) : t_(std::move(t)) {}
  std::chrono::steady_clock::time_point now() override { return t_->now(); }
  bool wait(const Context& ctx) override { return t_->wait(ctx); }

 private:
  std::shared_ptr<FakeTicker> t_;
};

class AppEnv : public ::testing::Test {
 public:
  void SetUp() override {
    profile = tmp / "profile";
    setProfile(profile);
    store = tmp / "store";
    key = *manifest::GenerateKey();
    brand.Product = "frost";
    brand.Name = "Frost";
    brand.Platform = std::string(kPlatform);
    brand.Keys = manifest::PublicKeyText(manifest::PublicOf(key));
    brand.Channels = {{"stable", "Stable", "For everyone.", ""},
                      {"beta", "Beta", "Early builds.", "beta"},
                      {"gone", "Gone", "Never published.", ""}};
    brand.DefaultChannel = "stable";
    brand.Source = store.string();
    brand.Folder = "Frost";
    brand.Name = "Frost";
    ticker = std::make_shared<FakeTicker>();
    hooks.ticker = [t = ticker] { return std::make_unique<TickerProxy>(t); };
    hooks.selfUpdate = false;
    hooks.polishWindow = [](const Context&, const std::string&) {};
    // The machine's own processes are no business of these tests: another
    // test program's stand-in game may be running at the same time.
    hooks.processRunning = [](const std::vector<std::string>&) { return false; };
    hooks.adjustOptions = [](install::Options& o) { o.RetryBase = 1ms; };
    openLog(brand);
  }

  std::string logText() const { return slurp(logPath(brand).value()); }

  // Servers and other helpers a case sets up, kept until the fixture ends
  // (after the application object and its shell are gone).
  std::vector<std::shared_ptr<void>> keepAlive;

  void TearDown() override {
    sh.close();
    app.reset();
    processLog().close();
    setProfile({});
  }

  fs::path gameDir() const { return profile / "Game"; }

  // Publishes `files` as `build` of `channel`; the launch program is the
  // stand-in game, "bin/game.exe", unless `files` names another.
  publish::Summary publishBuild(Files files, std::string build, std::string channel = "stable",
                                std::vector<std::string> args = {}, std::string product = "frost",
                                std::string platform = std::string(kPlatform)) {
    fs::path src = tmp / fmt::format("src-{}", serial++);
    std::set<std::string> exec;
    if (!files.contains("bin/game.exe")) {
      files["bin/game.exe"] = slurp(binDir() / gameProgram());
      exec.insert("bin/game.exe");
    }
    publish::Options o;
    o.Store = store;
    o.Key = key;
    o.Product = product;
    o.Channel = channel;
    o.Platform = platform;
    o.Build = build;
    o.Version = "v" + build;
    o.Notes = "notes of " + build;
    o.Exe = "bin/game.exe";
    o.Args = args;
    o.Params = chunker::Params{1024, 4096, 16384};
    return vorn::testing::publishBuild(o, src, files, exec);
  }

  static std::string gameProgram() {
#ifdef _WIN32
    return "fake_game.exe";
#else
    return "fake_game";
#endif
  }

  manifest::Manifest manifestOf(const publish::Summary& s, const std::string& product = "frost") {
    return vorn::testing::manifestOf(store, product, s);
  }

  // Installs the channel's build straight through the engine, recorded as
  // this launcher's own install unless `own` is false.
  void installDirect(const fs::path& dir, std::string channel = "stable",
                     std::string product = "frost", bool own = true) {
    install::Options o;
    o.Dir = dir;
    o.Source = std::make_shared<store::Dir>(store.string());
    o.Product = product;
    o.Channel = channel;
    o.Platform = std::string(kPlatform);
    o.Keys = {manifest::PublicOf(key)};
    auto r = install::Update(Context::background(), o);
    ASSERT_TRUE(r) << r.error().text();
    if (own) {
      auto st = KnownInstalls(knownInstallsFile(brand)).remember(dir);
      ASSERT_TRUE(st) << st.error().text();
    }
  }

  // Writes the settings file the application object will read.
  void writeSettings(const Settings& s) {
    ASSERT_TRUE(s.save(brand));
  }

  // Makes the application object and opens the window, which starts it.
  void start() {
    app = std::make_unique<App>(brand, srcFlag, hooks);
    bound = bindApp(*app);
    shell::RunOptions ro;
    ro.bound = &bound;
    ro.startup = [this](std::shared_ptr<shell::Window> w) { app->startup(std::move(w)); };
    ro.beforeClose = [this](std::shared_ptr<shell::Window> w) {
      return app->beforeClose(std::move(w));
    };
    ro.secondInstance = [this](std::vector<std::string>, std::string) { app->secondInstance(); };
    sh.open(ro);
  }

  // Waits for a "view" event from index `from` on whose status is `status`;
  // returns the view.
  json waitView(const std::string& status, size_t* from = nullptr,
                std::chrono::milliseconds timeout = 20s) {
    size_t start = from ? *from : 0;
    auto i = sh.waitEvent(
        [&](const shell::Event& e) {
          return e.name == "view" && e.data && (*e.data)["status"] == status;
        },
        start, timeout);
    if (!i) {
      ADD_FAILURE() << "no view with status " << status
                    << "; statuses: " << fmt::format("{}", fmt::join(sh.statuses(), ", "));
      return json();
    }
    if (from) *from = *i + 1;
    return *sh.events()[*i].data;
  }

  json call(std::string_view name, json args = json::array()) {
    auto r = sh.call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    return r ? *r : json();
  }

  std::string callError(std::string_view name, json args = json::array()) {
    auto r = sh.call(name, std::move(args));
    return r ? std::string("<no error>") : r.error().text();
  }

  size_t eventCount() const {
    return sh.events().size();
  }

  int countStatus(const std::string& status) const {
    int n = 0;
    for (const auto& s : sh.statuses()) n += s == status;
    return n;
  }

  vorn::testing::TempDir tmp;
  fs::path profile;
  fs::path store;
  manifest::PrivateKey key;
  Brand brand;
  std::string srcFlag;
  AppHooks hooks;
  std::shared_ptr<FakeTicker> ticker;
  int serial = 0;

  // Serves the store over HTTP, holding the requests `hold` picks.
  GatedStore& gate(std::function<int(const std::string&, bool)> hold) {
    gated = std::make_unique<GatedStore>(store, std::move(hold));
    return *gated;
  }
  std::unique_ptr<GatedStore> gated;

  // Declared before the application object, so that the object (and every
  // task it started) is gone before the shell.
  shell::Headless sh;
  shell::Dispatch bound;
  std::unique_ptr<App> app;
};

}  // namespace vorn::launcher::test
