// The launcher program. Until a windowed shell is part of the build, the
// launcher runs with the headless shell: it checks, updates and watches like
// the windowed one and ends on Ctrl-C or a request to terminate.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/entry.h"
#include "launcher/shell/headless.h"
#include "platform/platform.h"

// The page tree this program carries; a source file of its own, so that test
// programs can carry another brand through the same entry.
const vorn::launcher::FileTree& programFiles();

namespace {

int run(std::vector<std::string> args) {
  using namespace vorn::launcher;
  shell::Headless sh;
  auto watch = vorn::platform::watchInterrupts([&sh] {
    if (auto w = sh.window()) w->quit();
  });
  return runLauncher(args, programFiles(), sh, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  return run(vorn::platform::commandLineArgs(argc, argv));
}
