#include "launcher/entry.h"

#include <ostream>

#include "launcher/app.h"
#include "launcher/dirs.h"
#include "launcher/lifecycle/lifecycle.h"
#include "launcher/log.h"
#include "launcher/options.h"

namespace vorn::launcher {

shell::WindowSettings windowSettings(const Brand& brand) {
  shell::WindowSettings w;
  w.title = brand.Name;
  w.width = 1240;
  w.height = 740;
  w.minWidth = 1040;
  w.minHeight = 640;
  w.frameless = true;
  w.background = shell::Colour{12, 13, 16, 255};
  w.dark = true;
  w.showIcon = true;
  w.transparent = false;
  w.userDataDir = (dataDir(brand) / "webview").string();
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

int runLauncher(std::span<const std::string> args, const FileTree& files, shell::Shell& sh,
                std::ostream& out, std::ostream& err) {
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

  auto brand = loadBrand(files);
  if (!brand) return fatal(brand.error());
  if (opt.uninstall) {
    runUninstall(*brand);
    return kExitOK;
  }
  if (!opt.portable && launcherVersion() != "dev" && setupIfNeeded(*brand)) return kExitOK;
  cleanupOldExe();
  openLog(*brand);
  auto assets = files.sub("frontend");
  if (!assets) return fatal(assets.error());
  if (!opt.api.empty()) brand->API = opt.api;

  App app(*brand, opt.source);
  shell::Dispatch bound = bindApp(app);
  shell::RunOptions ro;
  ro.window = windowSettings(*brand);
  ro.assets = std::move(*assets);
  ro.fallback = [&app](const shell::AssetRequest& r) { return app.news().ServeHTTP(r); };
  ro.bound = &bound;
  ro.startup = [&app](std::shared_ptr<shell::Window> w) { app.startup(std::move(w)); };
  ro.beforeClose = [&app](std::shared_ptr<shell::Window> w) {
    return app.beforeClose(std::move(w));
  };
  ro.singleInstanceId = "vorn-launcher-" + brand->Product;
  ro.secondInstance = [&app](std::vector<std::string>, std::string) { app.secondInstance(); };
  if (auto st = sh.run(ro); !st) return fatal(st.error());
  return kExitOK;
}

}  // namespace vorn::launcher
