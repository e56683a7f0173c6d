#include "launcher/entry.h"

#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "launcher/app.h"
#include "launcher/dirs.h"
#include "launcher/lifecycle/lifecycle.h"
#include "launcher/log.h"
#include "launcher/options.h"
#include "launcher/window.h"

namespace vorn::launcher {

shell::WindowSettings windowSettings(const Brand& brand, std::string_view brandDir) {
  shell::WindowSettings w;
  w.title = brand.Name;
  if (!brandDir.empty()) w.title += fmt::format(" (brand folder {})", brandDir);
  w.width = 1240;
  w.height = 740;
  w.minWidth = 1040;
  w.minHeight = 640;
  w.frameless = true;
  w.background = shell::Colour{12, 13, 16, 255};
  w.dark = true;
  w.showIcon = true;
  w.transparent = false;
  if (auto d = dataDir(brand)) w.userDataDir = (*d / "webview").string();
  return w;
}

void cleanupOldExe(const std::filesystem::path& exe) {
  // Built as UTF-8 text and back through the platform: a path made from
  // plain text on Windows would read it in the code page, and a folder with
  // a name outside it would never be found.
  std::error_code ec;
  std::filesystem::remove(platform::pathFromUtf8(exe.string() + ".old"), ec);
}

void cleanupOldExe() {
  if (auto exe = platform::executablePath()) cleanupOldExe(*exe);
}

class ShellQuitter::Watched : public shell::Shell {
 public:
  Watched(ShellQuitter& q, std::unique_ptr<shell::Shell> sh) : q_(q), sh_(std::move(sh)) {}
  Status run(const shell::RunOptions& o) override {
    shell::RunOptions watched = o;
    watched.startup = [this, startup = o.startup](std::shared_ptr<shell::Window> w) {
      q_.opened(w);
      if (startup) startup(w);
      // A quit asked for before the window existed ends it now that the
      // launcher has started, as a quit from the page would.
      std::unique_lock lk(q_.mu_);
      if (q_.pending_) {
        q_.pending_ = false;
        lk.unlock();
        w->quit();
      }
    };
    return sh_->run(watched);
  }

 private:
  ShellQuitter& q_;
  std::unique_ptr<shell::Shell> sh_;
};

std::unique_ptr<shell::Shell> ShellQuitter::watch(std::unique_ptr<shell::Shell> sh) {
  return std::make_unique<Watched>(*this, std::move(sh));
}

void ShellQuitter::opened(const std::shared_ptr<shell::Window>& w) {
  std::lock_guard lk(mu_);
  win_ = w;
}

void ShellQuitter::quit() {
  std::shared_ptr<shell::Window> w;
  {
    std::lock_guard lk(mu_);
    w = win_;
    if (!w) pending_ = true;
  }
  if (w) w->quit();
}

int runLauncher(std::span<const std::string> args, const FileTree& files,
                const ShellFactory& makeShell, std::ostream& out, std::ostream& err) {
  Start start = readCommandLine(args);
  if (!start.run) {
    out << start.out;
    err << start.err;
    return start.status;
  }
  const Options& opt = *start.run;
  setProfile(platform::pathFromUtf8(opt.profile));
  auto fatal = [&](const Error& e) {
    err << failureLine(e, platform::localNow());
    err.flush();
    return kExitFailure;
  };

  // A brand folder replaces the built-in brand's files for the whole run:
  // the page shows its images too.
  const FileTree* tree = &files;
  std::optional<FileTree> branded;
  std::string brandNote;
  if (!opt.brandDir.empty()) {
    auto t = withBrandFolder(files, platform::pathFromUtf8(opt.brandDir));
    if (!t) return fatal(t.error());
    branded = std::move(*t);
    tree = &*branded;
    brandNote = "using the brand folder " + opt.brandDir;
  }
  auto brand = loadBrand(*tree);
  if (!brand) return fatal(brand.error());
  if (!brandNote.empty()) {
    err << logLine(platform::localNow(), brandNote);
    err.flush();
  }
  // Every way below keeps the player's files in the per-user folders; without
  // them the launcher stops here rather than use a folder others can write.
  const bool setup = !opt.portable && launcherVersion() != "dev";
  {
    Places places = currentPlaces();
    for (auto dir :
         {configDir(*brand, places), dataDir(*brand, places), defaultGameDir(*brand, places)}) {
      if (!dir) return fatal(dir.error());
    }
    // The launcher's own installation lies below the data root whatever the
    // profile.
    if (opt.uninstall || setup) {
      if (auto root = dataDirRoot(places); !root) return fatal(root.error());
    }
  }
  if (opt.uninstall) {
    runUninstall(*brand);
    return kExitOK;
  }
  if (setup && setupIfNeeded(*brand)) return kExitOK;
  cleanupOldExe();
  // The launcher's folders are owner-only before anything writes into them;
  // ones an older version left open are closed now.
  if (auto st = securePrivateDirs(*brand, currentPlaces()); !st) return fatal(st.error());
  openLog(*brand);
  if (!brandNote.empty()) logf("{}", brandNote);
  auto assets = tree->sub("frontend");
  if (!assets) return fatal(assets.error());
  if (!opt.api.empty()) brand->API = opt.api;
  auto sh = makeShell(opt, out);
  if (!sh) return fatal(sh.error());

  shell::RunOptions ro;
  ro.window = windowSettings(*brand, opt.brandDir);
  AppHooks hooks;
  // The window is found by the title it has, which a brand folder changes.
  hooks.polishWindow = [title = ro.window.title](const Context& ctx, const std::string&) {
    polishWindow(ctx, title);
  };
  App app(*brand, opt.source, std::move(hooks));
  shell::Dispatch bound = bindApp(app);
  ro.assets = std::move(*assets);
  ro.fallback = [&app](const shell::AssetRequest& r) { return app.news().ServeHTTP(r); };
  ro.bound = &bound;
  ro.startup = [&app](std::shared_ptr<shell::Window> w) { app.startup(std::move(w)); };
  ro.beforeClose = [&app](std::shared_ptr<shell::Window> w) {
    return app.beforeClose(std::move(w));
  };
  ro.greeting = [&app] {
    return std::pair<std::string, nlohmann::ordered_json>{"view", toJson(app.View())};
  };
  ro.singleInstanceId = "vorn-launcher-" + brand->Product;
  ro.secondInstance = [&app](std::vector<std::string>, std::string) { app.secondInstance(); };
  if (auto st = (*sh)->run(ro); !st) return fatal(st.error());
  // A restart asked for by the page: the new process comes up now that this
  // one's window and lock are gone, while the rest of this one winds down.
  // It gets this run's options, so that a portable run stays one.
  if (auto next = app.restartProgram(); !next.empty()) {
    // Nobody is left to tell: the file is in place, and the next start runs it.
    (void)platform::launchDetached(next, std::vector<std::string>(args.begin(), args.end()));
  }
  return kExitOK;
}

}  // namespace vorn::launcher
