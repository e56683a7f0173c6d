// The launcher's one application object: its state, the view the page shows,
// the status decision, and every operation the page may call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/time.h"
#include "install/install.h"
#include "install/state.h"
#include "launcher/accounts/account.h"
#include "launcher/accounts/account_session.h"
#include "launcher/accounts/session.h"
#include "launcher/brand.h"
#include "launcher/known_installs.h"
#include "launcher/news/news.h"
#include "launcher/settings.h"
#include "launcher/shell/shell.h"
#include "launcher/version.h"
#include "launcher/view.h"
#include "manifest/channel.h"

namespace vorn::launcher {

struct SelfUpdateInputs;

// The one translation of errors into sentences for the player, decided by
// what failed (identity, HTTP status), never by an error's words.
std::string friendly(const Error& err);

// Whether the access token may go with the requests of the store at
// `location`: to the brand's own store or account origin however they are
// reached, to any other origin over https only, and over plain http to a
// server on this machine alone. Decided on the address, before any request.
bool storeMayCarryToken(std::string_view location, const Brand& brand);

// The re-check loop's clock: a tick every period, and the time now.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Blocks until the next tick; false when `ctx` ends first.
  virtual bool wait(const Context& ctx) = 0;
};
std::unique_ptr<Ticker> realTicker(std::chrono::steady_clock::duration period);

// What tests replace; the defaults are the launcher's own.
struct AppHooks {
  std::function<std::unique_ptr<Ticker>()> ticker;  // every 60 s
  std::chrono::milliseconds quitDelay{1500};        // closeOnPlay
  std::chrono::milliseconds watchInterval{3000};    // running-game watch
  std::chrono::milliseconds checkBudget{25000};     // one channel check, store and resolve
  // How long what the account service told of an unconfirmed account holds
  // before a check asks again.
  std::chrono::milliseconds accountFresh{30000};
  std::function<bool(const std::vector<std::string>&)> processRunning;
  std::function<void(install::Options&)> adjustOptions;  // before each run
  // Ends early when the context ends (the application object goes).
  std::function<void(const Context& ctx, const std::string& title)> polishWindow;
  // Reads the install folder's state and manifest (install::LoadState).
  std::function<Result<install::Loaded>(const std::filesystem::path& dir)> loadState;
  bool selfUpdate = true;  // start the self-update task
  // The self-update's wait after start-up.
  std::chrono::milliseconds selfUpdateDelay{3000};
  // The running executable (platform::executablePath), which a self-update
  // replaces and a restart starts; asked once, when the object is made.
  std::function<Result<std::filesystem::path>()> executablePath;
  // The launcher's version text; empty: the build's.
  std::string version;
  // Copies the new executable beside the running one (copyFile).
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> copyFile;
  // The wall clock that access-token expiry is measured against.
  std::function<Time()> now;
  // The computer's network name, for the device name of a sign-in.
  std::function<std::string()> hostName;
  // Adjusts where and how the session is kept (its secret service).
  std::function<void(SessionPlace&)> sessionPlace;
};

// The account web page: the website without one trailing "/", "/account/",
// then `page` and "/" when `page` is non-empty.
std::string accountPageAddress(std::string_view website, std::string_view page);

class App {
 public:
  // NewApp: settings loaded, keys parsed, the first view prepared.
  App(const Brand& brand, std::string srcFlag, AppHooks hooks = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Operations bound to the page.
  launcher::View View();
  void Refresh();
  void Update();
  void Repair();
  void Pause();
  Status SaveSettings(launcher::Settings s);
  Result<std::string> ChooseInstallDir();
  Status SetInstallDir(std::string folder, bool move);
  Status UninstallGame();
  void OpenInstallDir();
  void OpenLogs();
  void OpenURL(std::string address);
  Status Play();
  Result<std::vector<news::NewsItem>> News();
  Status SignIn(std::string login, std::string password);
  void SignOut();
  void OpenAccountPage(std::string page);
  Status ResendVerification();
  void RestartLauncher();

  // Shell hooks.
  void startup(std::shared_ptr<shell::Window> ctx);
  bool beforeClose(std::shared_ptr<shell::Window> ctx);
  void secondInstance();

  // Internal operations, public for the entry and for tests.
  // Reads the installed build, asks the store for the channel's build and
  // decides the status.
  void checkChannel();
  bool watchRunningGame();
  void set(const std::function<void(launcher::View&)>& change);
  const Brand& brand() const { return brand_; }
  const AppHooks& hooks() const { return hooks_; }
  const std::vector<manifest::PublicKey>& keys() const { return keys_; }
  // The object's own lifetime, which ends when it goes.
  const Context& life() const { return life_; }
  // The store location: the command line's, the settings' or the brand's.
  std::string storeLocation();
  // The path the launcher was started from, read once at start: a running
  // program's own path follows its file when a self-update renames it.
  Result<std::filesystem::path> executable() const { return exe_; }
  // The launcher's version text (the build's unless a test sets another).
  std::string version() const;
  // The program that RestartLauncher asked to start once the shell has
  // ended; empty when none.
  std::filesystem::path restartProgram() const;
  // The news pictures: the shell's handler of requests no page file answers.
  news::Cache& news() { return news_; }

 private:
  void emit();                                    // mu_ held
  std::vector<ChannelView> channelViews() const;  // mu_ held
  void fixChannel();                              // mu_ held
  Result<std::shared_ptr<store::Source>> source(const Context& ctx);
  std::string gameTicket();
  bool hasSession() const { return session_->signedIn(); }  // mu_ held
  void restoreSession();
  // The session's one callback: what the page shows of it, pushed where a
  // sign-in or sign-out changed it.
  void sessionChanged(SessionChange c);

  void startUpdate(bool repair);
  void updateTask(Context ctx, install::Options o, std::string moveFrom, bool repair);
  void finishUpdate(std::optional<Error> err, bool paused, const std::string& moveFrom);
  void gameEnded(const Result<int>& code);
  void watchTask(std::vector<std::string> names);
  void recheckLoop();
  bool running(const std::vector<std::string>& names);

  // The self-update's inputs, taken from this object.
  SelfUpdateInputs selfUpdateInputs();

  Context shellContext() const;
  std::shared_ptr<shell::Window> window() const { return ctx_.load(); }
  void go(std::function<void()> fn);

  // Written once by startup; empty before.
  std::atomic<std::shared_ptr<shell::Window>> ctx_;
  const Brand brand_;
  std::vector<manifest::PublicKey> keys_;
  const std::string srcFlag_;
  AppHooks hooks_;

  mutable std::mutex mu_;
  launcher::View view_;
  launcher::Settings settings_;
  CancelFunc cancel_;
  std::optional<int64_t> game_;
  std::string moveFrom_;
  std::filesystem::path restart_;
  // The game folders whose state this launcher wrote; its own lock.
  KnownInstalls installs_;
  Result<std::filesystem::path> exe_ = fail("executable path not read");

  // The signed-in player; its own lock, taken under mu_ only for short
  // reads (a leaf). Closed first when the object goes.
  std::unique_ptr<AccountSession> session_;

  news::Cache news_;  // its own lock; never takes mu_

  // What outlives the object: a thread that waits for the game asks through
  // this whether the object is still there.
  struct Alive {
    std::mutex mu;
    App* app = nullptr;  // null once the object is being destroyed
  };
  std::shared_ptr<Alive> alive_;

  // The object's own lifetime: loops and waits end with it.
  Context life_;
  CancelFunc endLife_;
  TaskGroup tasks_;
};

// The table through which the page calls the application object.
shell::Dispatch bindApp(App& app);

}  // namespace vorn::launcher
