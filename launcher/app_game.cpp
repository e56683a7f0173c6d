// Starting the game, waiting for its end, and noticing a game that already
// runs when the launcher starts.
#include <thread>

#include "install/state.h"
#include "launcher/app.h"
#include "launcher/game.h"
#include "launcher/log.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

Status App::Play() {
  fs::path dir;
  {
    std::lock_guard lk(mu_);
    if (isBusyStatus(view_.Status)) return fail("busy");
    dir = platform::pathFromUtf8(settings_.InstallDir);
  }
  // Read without the lock: the manifest may be large.
  auto loaded = hooks_.loadState(dir);
  if (!loaded || !loaded->state || !loaded->manifest || loaded->manifest->Launch.Exe.empty()) {
    return fail("the game is not installed");
  }
  // Nothing runs from a folder whose state this launcher did not write: its
  // program may have been swapped under genuine stamps. The player is sent
  // to the update, which verifies every file first.
  if (installs_.check(dir) != StateTrust::Written) {
    logf("{}", unverifiedStateLine(dir));
    std::lock_guard lk(mu_);
    // The sign-in screen comes first: an update cannot start from it.
    if (!isBusyStatus(view_.Status) && view_.Status != ViewStatus::SignIn) {
      view_.Status = ViewStatus::Update;
      view_.Message.clear();
      emit();
    }
    return fail("the game is not installed");
  }
  // The program comes from the store: only one inside the game folder runs,
  // whatever the manifest on disk now says.
  if (!manifest::CheckPath(loaded->manifest->Launch.Exe)) {
    logf("refused launch program {}", quote(loaded->manifest->Launch.Exe));
    return fail("the game's program is not inside the game folder; repair the game");
  }
  platform::StartOptions cmd;
  ViewStatus before;
  std::string build;
  bool closeOnPlay = false, session = false;
  {
    std::lock_guard lk(mu_);
    if (isBusyStatus(view_.Status)) return fail("busy");
    before = view_.Status;
    view_.Status = ViewStatus::Starting;
    view_.Message.clear();
    emit();
    build = loaded->state->Build;
    cmd = gameCommand(dir, *loaded->manifest, settings_.LaunchArgs, settings_.Channel, build, "");
    closeOnPlay = settings_.CloseOnPlay;
    session = hasSession();
  }
  if (session) {
    std::string ticket = gameTicket();
    if (!ticket.empty()) cmd.args.push_back("-vorn-ticket=" + ticket);
  }
  auto proc = platform::startProcess(cmd);
  if (!proc) {
    set([&](launcher::View& v) { v.Status = before; });
    logf("start failed: {}", proc.error().text());
    return fail(Error::wrapped("could not start the game: " + proc.error().text(), proc.error()));
  }
  logf("game started (pid {}, build {})", proc->id(), build);
  {
    std::lock_guard lk(mu_);
    game_ = proc->id();
    view_.Status = ViewStatus::Running;
    view_.Message.clear();
    emit();
  }
  auto w = window();
  if (closeOnPlay) {
    go([this, w] {
      // The launcher leaves; the game keeps running.
      if (life_.sleep(hooks_.quitDelay) && w) w->quit();
    });
  } else if (w) {
    w->minimise();
  }
  // The wait for the game's end must not keep the launcher alive: it runs on a
  // thread of its own that outlives the object, and hands the end over only
  // while the object still exists.
  std::thread([alive = alive_, proc = std::move(*proc)]() mutable {
    Result<int> code = proc.wait();
    std::lock_guard lk(alive->mu);
    if (App* app = alive->app) app->go([app, code] { app->gameEnded(code); });
  }).detach();
  return {};
}

void App::gameEnded(const Result<int>& code) {
  std::optional<std::string> err;
  if (!code) {
    err = code.error().text();
  } else if (*code != 0) {
    err = "exit status " + std::to_string(*code);
  }
  logf("game exited: {}", err.value_or("<nil>"));
  {
    std::lock_guard lk(mu_);
    game_.reset();
    view_.Status = ViewStatus::Ready;
    if (err) view_.Message = "The game closed with an error (" + *err + ").";
    emit();
  }
  if (auto w = window()) w->restore();
  checkChannel();
}

bool App::running(const std::vector<std::string>& names) {
  return hooks_.processRunning(names);
}

bool App::watchRunningGame() {
  fs::path dir;
  {
    std::lock_guard lk(mu_);
    dir = platform::pathFromUtf8(settings_.InstallDir);
  }
  std::shared_ptr<const manifest::Manifest> m;
  if (auto loaded = hooks_.loadState(dir)) m = loaded->manifest;
  if (!m) return false;
  auto names = gameExeNames(*m);
  if (!running(names)) return false;
  set([](launcher::View& v) { v.Status = ViewStatus::Running; });
  go([this, names = std::move(names)] { watchTask(names); });
  return true;
}

void App::watchTask(std::vector<std::string> names) {
  while (running(names)) {
    if (!life_.sleep(hooks_.watchInterval)) return;
  }
  set([](launcher::View& v) { v.Status = ViewStatus::Ready; });
  checkChannel();
}

}  // namespace vorn::launcher
