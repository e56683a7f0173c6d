// What the self-update takes from the application object: its brand, keys,
// version and running executable, the store location of the moment, and the
// view change that offers the restart.
#include "launcher/app.h"
#include "launcher/dirs.h"
#include "launcher/lifecycle/lifecycle.h"

namespace vorn::launcher {

SelfUpdateInputs App::selfUpdateInputs() {
  SelfUpdateInputs in;
  in.brand = brand_;
  in.version = version();
  in.keys = keys_;
  in.storeLocation = [this] { return storeLocation(); };
  in.executable = exe_;
  // Without a data folder there is nowhere to keep the build: no update.
  if (auto data = dataDir(brand_)) in.updateDir = *data / "launcher-update";
  in.delay = hooks_.selfUpdateDelay;
  in.copy = hooks_.copyFile;
  in.waiting = [this](const std::string& v) {
    set([&](launcher::View& view) { view.LauncherUpdate = v; });
  };
  in.life = life_;
  return in;
}

}  // namespace vorn::launcher
