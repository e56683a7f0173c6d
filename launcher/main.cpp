// The launcher program. It runs the shell the command line names, or the best
// one that runs here: the native window where a display is and the toolkit
// starts on it, else the browser shell; the headless shell checks, updates
// and watches like a windowed one, without a page.
// Ctrl-C or a request to terminate quits whichever shell runs.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/entry.h"
#include "launcher/log.h"
#include "launcher/shell/browser.h"
#include "launcher/shell/headless.h"
#include "launcher/shell/native.h"
#include "platform/platform.h"

// The page tree this program carries; a source file of its own, so that test
// programs can carry another brand through the same entry.
const vorn::launcher::FileTree& programFiles();

namespace {

using namespace vorn;
using namespace vorn::launcher;

// The browser shell: it opens an app-mode browser window, or with -no-open
// prints the page's address on `out` for a browser of the player's choice.
constexpr bool kHaveBrowser = true;
Result<std::unique_ptr<shell::Shell>> makeBrowser(const Options& o, std::ostream& out) {
  shell::BrowserOptions bo;
  bo.open = !o.noOpen;
  bo.out = &out;
  return std::unique_ptr<shell::Shell>(std::make_unique<shell::Browser>(std::move(bo)));
}

Result<std::unique_ptr<shell::Shell>> makeShell(const Options& o, std::ostream& out) {
  std::string name = o.shell;
  if (name.empty() && !o.noOpen) {
    if (auto st = shell::nativeAvailable()) {
      name = "native";
    } else {
      logf("no native window ({}): the browser shell shows the page", st.error().text());
    }
  }
  if (name.empty()) name = kHaveBrowser ? "browser" : "headless";
  if (name == "native") {
    if (auto st = shell::nativeAvailable(); !st) return fail(st.error());
    return std::unique_ptr<shell::Shell>(std::make_unique<shell::Native>());
  }
  if (name == "browser") return makeBrowser(o, out);
  return std::unique_ptr<shell::Shell>(std::make_unique<shell::Headless>());
}

int run(std::vector<std::string> args) {
  ShellQuitter quitter;
  auto watch = platform::watchInterrupts([&quitter] { quitter.quit(); });
  ShellFactory factory = [&quitter](const Options& o,
                                    std::ostream& out) -> Result<std::unique_ptr<shell::Shell>> {
    auto sh = VORN_TRY(makeShell(o, out));
    return quitter.watch(std::move(sh));
  };
  return runLauncher(args, programFiles(), factory, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  return run(vorn::platform::commandLineArgs(argc, argv));
}
