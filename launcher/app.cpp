#include "launcher/app.h"

#include <cmath>
#include <limits>

#include "install/progress.h"
#include "install/state.h"
#include "launcher/dirs.h"
#include "launcher/game.h"
#include "launcher/lifecycle/lifecycle.h"
#include "launcher/log.h"
#include "launcher/status.h"
#include "launcher/window.h"
#include "net/http.h"
#include "store/store.h"

#ifndef VORN_LAUNCHER_VERSION
#define VORN_LAUNCHER_VERSION "dev"
#endif

namespace vorn::launcher {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class RealTicker : public Ticker {
 public:
  explicit RealTicker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait(const Context& ctx) override {
    auto d = next_ - std::chrono::steady_clock::now();
    if (d > 0s && !ctx.sleep(d)) return false;
    if (ctx.done()) return false;
    // A tick missed while the machine slept is not made up for.
    next_ = std::max(next_ + period_, std::chrono::steady_clock::now());
    return true;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

std::unique_ptr<Ticker> realTicker(std::chrono::steady_clock::duration period) {
  return std::make_unique<RealTicker>(period);
}

// ---- the object ------------------------------------------------------------

namespace {

news::Options newsOptions(const Brand& brand) {
  news::Options o;
  // Without a data folder the cache keeps nothing on disk (the entry stops
  // before that happens).
  if (auto d = dataDir(brand)) o.dir = *d / "news";
  o.userAgent = launcherUserAgent();
  return o;
}

}  // namespace

App::App(const Brand& brand, std::string srcFlag, AppHooks hooks)
    : brand_(brand),
      srcFlag_(std::move(srcFlag)),
      hooks_(std::move(hooks)),
      installs_(knownInstallsFile(brand)),
      news_(newsOptions(brand)) {
  settings_ = loadSettings(brand_);
  if (auto k = manifest::ParsePublicKeys(brand_.Keys)) keys_ = std::move(*k);
  auto [life, end] = withCancel(Context::background());
  life_ = life;
  endLife_ = end;
  if (!hooks_.ticker) hooks_.ticker = [] { return realTicker(60s); };
  if (!hooks_.processRunning) {
    hooks_.processRunning = [](const std::vector<std::string>& n) {
      return launcher::processRunning(n);
    };
  }
  if (!hooks_.polishWindow) {
    hooks_.polishWindow = [](const Context& ctx, const std::string& t) { polishWindow(ctx, t); };
  }
  if (!hooks_.loadState)
    hooks_.loadState = [](const fs::path& dir) { return install::LoadState(dir); };
  if (!hooks_.now) hooks_.now = [] { return Time::now(); };
  if (!hooks_.hostName) hooks_.hostName = [] { return platform::hostName(); };
  if (!hooks_.executablePath) hooks_.executablePath = [] { return platform::executablePath(); };
  exe_ = hooks_.executablePath();
  SessionOptions so;
  so.api = brand_.API;
  so.place = sessionPlace(brand_);
  if (hooks_.sessionPlace) hooks_.sessionPlace(so.place);
  // Each new answer once: the first key's place, a service that stopped
  // answering, the place used from then on.
  struct Told {
    std::mutex mu;
    std::string last;
  };
  so.place.keyUsed = [told = std::make_shared<Told>()](std::string_view where) {
    std::lock_guard lk(told->mu);
    if (told->last == where) return;
    told->last = std::string(where);
    logf("session key: {}", where);
  };
  so.now = hooks_.now;
  so.hostName = hooks_.hostName;
  so.accountFresh = hooks_.accountFresh;
  so.life = life_;
  so.changed = [this](SessionChange c) { sessionChanged(c); };
  session_ = std::make_unique<AccountSession>(std::move(so));
  alive_ = std::make_shared<Alive>();
  alive_->app = this;

  view_.Status = ViewStatus::Checking;
  view_.Name = brand_.Name;
  view_.Tagline = brand_.Tagline;
  view_.Website = brand_.Website;
  view_.Links = brand_.Links;
  view_.Backgrounds = brand_.Backgrounds;
  view_.LauncherVersion = version();
  view_.AccountRequired = brand_.AccountRequired && !brand_.API.empty();
  std::lock_guard lk(mu_);
  fixChannel();
}

App::~App() {
  {
    // From here on a game that ends finds no object to tell; the game itself
    // keeps running.
    std::lock_guard lk(alive_->mu);
    alive_->app = nullptr;
  }
  endLife_();
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_();
  }
  tasks_.joinAll();
  // A renewal still in flight tells this object of its end: it ends while
  // every field its callback uses, the session itself included, is here.
  session_->close();
}

void App::go(std::function<void()> fn) {
  tasks_.go(std::move(fn));
}

Context App::shellContext() const {
  auto w = window();
  return w ? w->context() : life_;
}

void App::startup(std::shared_ptr<shell::Window> ctx) {
  ctx_.store(ctx);
  std::string dir, channel;
  {
    std::lock_guard lk(mu_);
    dir = settings_.InstallDir;
    channel = settings_.Channel;
  }
  logf("launcher {} started, install dir {}, channel {}", version(), dir, channel);
  go([this] { hooks_.polishWindow(life_, brand_.Name); });
  go([this] {
    if (!brand_.API.empty()) restoreSession();
    {
      std::lock_guard lk(mu_);
      fixChannel();
    }
    if (!watchRunningGame()) checkChannel();
  });
  if (hooks_.selfUpdate) go([this] { selfUpdate(selfUpdateInputs()); });
  go([this] { recheckLoop(); });
}

bool App::beforeClose(std::shared_ptr<shell::Window>) {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
  return false;
}

void App::RestartLauncher() {
  {
    std::lock_guard lk(mu_);
    if (view_.Status == ViewStatus::Updating) return;
  }
  auto exe = executable();
  if (!exe) return;
  {
    std::lock_guard lk(mu_);
    restart_ = *exe;
  }
  // The new process is started by the entry once this one's window and its
  // single-instance lock are gone, so that it comes up as the running
  // launcher instead of handing over to this closing one.
  if (auto win = window()) win->quit();
}

std::filesystem::path App::restartProgram() const {
  std::lock_guard lk(mu_);
  return restart_;
}

void App::secondInstance() {
  auto w = window();
  if (!w) return;
  w->restore();
  w->show();
}

void App::recheckLoop() {
  auto ticker = hooks_.ticker();
  auto last = ticker->now();
  while (ticker->wait(life_)) {
    ViewStatus status;
    {
      std::lock_guard lk(mu_);
      status = view_.Status;
    }
    bool due = status == ViewStatus::Offline ||
               ((status == ViewStatus::Ready || status == ViewStatus::Update ||
                 status == ViewStatus::Soon) &&
                ticker->now() - last > 900s);
    if (!due) continue;
    auto started = ticker->now();
    checkChannel();
    last = started;
  }
}

void App::emit() {
  view_.Settings = settings_;
  view_.Channels = channelViews();
  auto account = session_->view();
  view_.AccountOffline = account.offline;
  view_.SignInMessage = account.signInMessage;
  if (auto w = window()) w->emit("view", toJson(view_));
}

void App::set(const std::function<void(launcher::View&)>& change) {
  std::lock_guard lk(mu_);
  change(view_);
  emit();
}

launcher::View App::View() {
  std::lock_guard lk(mu_);
  view_.Settings = settings_;
  view_.Channels = channelViews();
  return view_;
}

Result<std::vector<news::NewsItem>> App::News() {
  if (brand_.NewsFeed.empty()) return std::vector<news::NewsItem>{};
  auto [ctx, cancel] = withTimeout(shellContext(), 25s);
  auto items = news_.get(ctx, brand_.NewsFeed, 6);
  cancel();
  return items;
}

void App::Refresh() {
  go([this] { checkChannel(); });
}

std::vector<ChannelView> App::channelViews() const {
  std::vector<ChannelView> out;
  auto account = session_->account();
  for (const auto& c : brand_.Channels) {
    bool locked = !brand_.API.empty() && !accountHas(account ? &*account : nullptr, c.Ent);
    out.push_back(ChannelView{c, locked});
  }
  return out;
}

void App::fixChannel() {
  auto views = channelViews();
  for (const auto& v : views) {
    if (v.Info.ID == settings_.Channel && !v.Locked) return;
  }
  if (!hasSession() && view_.AccountRequired) return;
  for (const auto& v : views) {
    if (!v.Locked) {
      settings_.Channel = v.Info.ID;
      // Unsaved, the choice holds for this run; the next start makes it again.
      (void)settings_.save(brand_);
      return;
    }
  }
}

std::string App::storeLocation() {
  std::lock_guard lk(mu_);
  return !srcFlag_.empty()           ? srcFlag_
         : !settings_.Source.empty() ? settings_.Source
                                     : brand_.Source;
}

std::string App::version() const {
  return hooks_.version.empty() ? std::string(launcherVersion()) : hooks_.version;
}

bool storeMayCarryToken(std::string_view location, const Brand& brand) {
  auto to = net::OriginOf(location);
  if (!to || (to->Scheme != "http" && to->Scheme != "https")) return false;
  for (const std::string& own : {brand.Source, brand.API}) {
    if (own.empty()) continue;
    if (auto o = net::OriginOf(own); o && *o == *to) return true;
  }
  // Anyone on the path of plain http could read it; on this machine nobody is.
  return to->Scheme == "https" || net::IsLoopbackHost(to->Host);
}

Result<std::shared_ptr<store::Source>> App::source(const Context& ctx) {
  // Without a token the store decides: an open store serves anyway.
  std::string token = session_->accessToken(ctx).value_or("");
  std::string location = storeLocation();
  bool web = location.starts_with("http://") || location.starts_with("https://");
  if (!web) return store::Open(location, "");
  if (!storeMayCarryToken(location, brand_)) {
    if (!token.empty()) {
      logf("not sending the access token to {}: not the brand's store and not https", location);
    }
    return store::Open(location, "");
  }
  // Every request asks for the token anew: an install may outlast the one
  // held now, and a store that refuses it gets a renewed one.
  return store::Open(location, [s = session_.get()](const Context& c, std::string_view refused) {
    return s->storeToken(c, refused);
  });
}

void App::checkChannel() {
  std::string channel;
  fs::path dir;
  {
    std::lock_guard lk(mu_);
    if (isBusyStatus(view_.Status)) return;
    channel = settings_.Channel;
    dir = platform::pathFromUtf8(settings_.InstallDir);
  }
  // Reading and decoding the manifest takes long for a big game: not under
  // the lock, or every call from the page would wait for it.
  FolderState folder;
  if (auto loaded = hooks_.loadState(dir)) {
    folder.state = std::move(loaded->state);
    folder.manifest = std::move(loaded->manifest);
  }
  if (holdsProduct(folder, brand_.Product)) {
    folder.written = installs_.check(dir) == StateTrust::Written;
    if (!folder.written) logf("{}", unverifiedStateLine(dir));
  }
  CheckInput in{.product = brand_.Product, .channel = channel, .folder = &folder};
  {
    std::lock_guard lk(mu_);
    in.accountRequired = view_.AccountRequired;
    in.signedIn = hasSession();
    // An update or the game may have started meanwhile; it owns the status.
    if (!beginCheck(view_, decideStatus(in))) return;
    emit();
    if (view_.Status == ViewStatus::SignIn) return;
  }

  int64_t free = install::FreeSpaceNear(dir);
  auto [ctx, cancel] = withTimeout(shellContext(), hooks_.checkBudget);
  // A banner asking to confirm the address goes as soon as the check finds
  // it confirmed.
  session_->recheckUnconfirmed(ctx);
  auto target = [&]() -> Result<install::Target> {
    auto src = VORN_TRY(source(ctx));
    return install::Resolve(ctx, *src, brand_.Product, channel, 0, gamePlatform(brand_), keys_,
                            install::Retry{[](const std::string& l) { logf("{}", l); }});
  }();
  cancel();
  ChannelAnswer answer;
  if (target) {
    answer = ChannelBuild{target->Entry, target->Manifest};
  } else {
    logf("channel {}: {}", channel, target.error().text());
    answer = channelFailure(target.error(), friendly(target.error()));
  }
  in.answer = &answer;
  CheckDecision d = decideStatus(in);

  std::lock_guard lk(mu_);
  endCheck(view_, d, free);
  emit();
}

}  // namespace vorn::launcher
