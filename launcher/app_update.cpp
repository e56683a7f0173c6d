// Update orchestration and the game folder: install, update, repair and move
// runs, their progress and outcome, and the settings and folder operations.
#include <cmath>

#include "install/progress.h"
#include "install/state.h"
#include "launcher/app.h"
#include "launcher/known_installs.h"
#include "launcher/log.h"
#include "launcher/remove.h"

namespace vorn::launcher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lexically cleaned: redundant separators, "." and ".." resolved, no
// trailing separator.
fs::path cleaned(const std::string& p) {
  fs::path c = platform::pathFromUtf8(p).lexically_normal();
  if (c.has_relative_path() && !c.has_filename()) c = c.parent_path();
  return c;
}

}  // namespace

void App::Update() {
  startUpdate(false);
}

void App::Repair() {
  startUpdate(true);
}

void App::Pause() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

void App::startUpdate(bool repair) {
  std::unique_lock lk(mu_);
  ViewStatus s = view_.Status;
  if (isBusyStatus(s) || s == ViewStatus::SignIn) return;
  auto [ctx, cancel] = withCancel(shellContext());
  cancel_ = cancel;
  view_.Status = ViewStatus::Updating;
  view_.Message.clear();
  view_.Repairing = repair;
  view_.Moving = !moveFrom_.empty();
  emit();

  install::Options o;
  o.Dir = platform::pathFromUtf8(settings_.InstallDir);
  o.Product = brand_.Product;
  o.Channel = settings_.Channel;
  o.Platform = gamePlatform(brand_);
  o.Keys = keys_;
  o.Workers = 8;
  o.RateLimit = install::RateLimitOf(settings_.LimitMBs);
  o.Repair = repair;
  if (!moveFrom_.empty()) o.Seeds.push_back(platform::pathFromUtf8(moveFrom_));
  o.MaxGap = 0;
  o.MaxSpan = 0;
  auto meter = std::make_shared<install::SpeedMeter>(Clock::now());
  o.Progress = [this, meter](const install::Progress& p) {
    auto r = meter->update(p, Clock::now());
    if (auto w = window()) w->emit("progress", toJson(ProgressEvent{p, r.speed, r.eta}));
  };
  o.Log = [](const std::string& line) { logf("{}", line); };
  if (hooks_.adjustOptions) hooks_.adjustOptions(o);
  std::string moveFrom = moveFrom_;
  lk.unlock();
  go([this, ctx, o = std::move(o), moveFrom, repair]() mutable {
    updateTask(std::move(ctx), std::move(o), std::move(moveFrom), repair);
  });
}

void App::updateTask(Context ctx, install::Options o, std::string moveFrom, bool repair) {
  auto src = source(ctx);
  if (!src) {
    finishUpdate(src.error(), false, "");
    return;
  }
  o.Source = *src;
  if (auto st = platform::mkdirAll(o.Dir); !st) {
    finishUpdate(st.error(), false, "");
    return;
  }
  // Stamps in a state this launcher did not write prove nothing: such a run
  // hashes every file, as a repair does.
  if (!o.Repair && installs_.check(o.Dir) == StateTrust::Foreign) {
    logf("{}", unverifiedStateLine(o.Dir));
    o.Repair = repair = true;
    std::lock_guard lk(mu_);
    if (view_.Status == ViewStatus::Updating) {
      view_.Repairing = true;
      emit();
    }
  }
  logf("update of {} to channel {} (repair {}, move from {})", o.Dir.string(), o.Channel, repair,
       quote(moveFrom));
  auto res = install::Update(ctx, o);
  if (res) {
    logf("update done: {} {}, {} files, {} bytes downloaded, {} reused", res->Version, res->Build,
         res->Staged, res->Downloaded, res->Copied);
    // What this run wrote is what the folder may be trusted for from now on.
    if (auto st = installs_.remember(o.Dir); !st) {
      logf("recording the install: {}", st.error().text());
    }
  }
  // Cancelled means paused, whatever the run returned: a run cancelled just as
  // it finished is paused too, and the next Update finds nothing to do.
  bool paused = ctx.done();
  std::optional<Error> err;
  if (!res) err = res.error();
  finishUpdate(err, paused, moveFrom);
}

void App::finishUpdate(std::optional<Error> err, bool paused, const std::string& moveFrom) {
  bool ok = !err && !paused;
  if (ok && !moveFrom.empty()) {
    removeInstall(platform::pathFromUtf8(moveFrom));
    (void)installs_.forget(platform::pathFromUtf8(moveFrom));  // a stale record only costs a repair
    logf("moved the install from {}", moveFrom);
  }
  {
    std::lock_guard lk(mu_);
    cancel_ = nullptr;
    view_.Repairing = false;
    view_.Moving = false;
    if (ok) moveFrom_.clear();
    if (paused) {
      view_.Status = ViewStatus::Paused;
      view_.Message = "Paused - continue any time, nothing is lost.";
    } else if (err && is(*err, install::ErrBusy)) {
      view_.Status = ViewStatus::Error;
      view_.Message = "Another update of this install is running.";
    } else if (err) {
      view_.Status = ViewStatus::Error;
      view_.Message = friendly(*err);
      logf("update failed: {}", err->text());
    } else {
      view_.Status = ViewStatus::Ready;
    }
    emit();
  }
  if (ok) {
    checkChannel();
    if (auto w = window()) w->emit("updated");
  }
}

Status App::SaveSettings(launcher::Settings s) {
  bool recheck = false;
  Status saved;
  {
    std::lock_guard lk(mu_);
    if (view_.Status == ViewStatus::Updating)
      return fail("wait until the update is finished or paused");
    for (const auto& c : channelViews()) {
      if (c.Info.ID == s.Channel && c.Locked) {
        return fail("Your account has no access to " + c.Info.Name + ".");
      }
    }
    recheck = s.Channel != settings_.Channel || s.Source != settings_.Source;
    s.InstallDir = settings_.InstallDir;
    settings_ = std::move(s);
    saved = settings_.save(brand_);
    emit();
  }
  if (recheck) checkChannel();
  return saved;
}

Result<std::string> App::ChooseInstallDir() {
  std::string current;
  {
    std::lock_guard lk(mu_);
    current = settings_.InstallDir;
  }
  auto w = window();
  if (!w) return std::string();
  std::string start = cleaned(current).parent_path().string();
  auto picked = w->pickDirectory(start, "Where should " + brand_.Name + " be installed?");
  if (!picked) return fail(picked.error());
  if (picked->empty()) return std::string();
  fs::path dir = platform::pathFromUtf8(*picked);
  std::error_code ec;
  bool installed = fs::is_directory(install::stateDir(dir), ec);
  fs::path last = cleaned(*picked).filename();
  if (!installed && !equalFold(last.string(), brand_.Name))
    dir = cleaned(*picked) / platform::pathFromUtf8(brand_.Name);
  return dir.string();
}

Status App::SetInstallDir(std::string folder, bool move) {
  std::string old;
  bool isMove = false;
  {
    std::lock_guard lk(mu_);
    if (isBusyStatus(view_.Status)) return fail("wait until the game and the update are finished");
    old = settings_.InstallDir;
    fs::path a = cleaned(old), b = cleaned(folder);
    // Letter case counts where the system's file names tell it apart.
    if (platform::pathKey(a) == platform::pathKey(b)) return {};
    fs::path rel = platform::pathFromUtf8(platform::pathKey(b))
                       .lexically_relative(platform::pathFromUtf8(platform::pathKey(a)));
    if (!rel.empty() && *rel.begin() != "..") {
      return fail("The new folder cannot be inside the current install.");
    }
    settings_.InstallDir = folder;
    isMove = move && view_.Installed.has_value();
    if (auto saved = settings_.save(brand_); !saved) {
      // A move that the settings file does not know of would leave the next
      // start looking for the game in the folder it was moved out of.
      if (isMove) {
        settings_.InstallDir = old;
        return fail(wrap(saved.error(), "the game was not moved: the settings cannot be saved: "));
      }
      logf("saving the settings: {}", saved.error().text());
    }
    if (isMove) moveFrom_ = old;
    emit();
  }
  logf("install dir {} -> {} (move {})", old, folder, isMove);
  if (isMove) {
    startUpdate(false);
  } else {
    checkChannel();
  }
  return {};
}

Status App::UninstallGame() {
  std::string dir;
  {
    std::lock_guard lk(mu_);
    if (isBusyStatus(view_.Status)) return fail("wait until the game and the update are finished");
    dir = settings_.InstallDir;
  }
  removeInstall(platform::pathFromUtf8(dir));
  (void)installs_.forget(platform::pathFromUtf8(dir));  // a stale record only costs a repair
  logf("game uninstalled from {}", dir);
  checkChannel();
  return {};
}

void App::OpenInstallDir() {
  std::string dir;
  {
    std::lock_guard lk(mu_);
    dir = settings_.InstallDir;
  }
  fs::path p = platform::pathFromUtf8(dir);
  // The player asked to look: a folder that cannot be made or shown has
  // nothing to report beyond what the file manager shows.
  (void)platform::mkdirAll(p);
  (void)platform::openFolder(p);
}

void App::OpenLogs() {
  // As with the game folder: nothing to report if the file manager cannot.
  if (auto p = logPath(brand_)) (void)platform::revealFile(*p);
}

void App::OpenURL(std::string address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) return;
  if (auto w = window()) w->openURL(address);
}

}  // namespace vorn::launcher
