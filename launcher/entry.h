// The launcher's process entry: command line, brand, the way to take, and the
// shell run with the application object.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "launcher/brand.h"
#include "launcher/embedded.h"
#include "launcher/options.h"
#include "launcher/shell/shell.h"

namespace vorn::launcher {

// Window settings for the brand's window. A run with a brand folder says so
// in the title, so that a publisher never mistakes it for the built-in brand.
shell::WindowSettings windowSettings(const Brand& brand, std::string_view brandDir = {});

// Deletes the executable a self-update moved aside (the running one's path
// followed by ".old"). Every failure is ignored: the next start tries again.
void cleanupOldExe();
// The same for the program at `exe`.
void cleanupOldExe(const std::filesystem::path& exe);

// Makes the shell the command line asks for ("shell", "no-open"); `out`
// stands for the standard output. An error ends the start with status 1.
using ShellFactory =
    std::function<Result<std::unique_ptr<shell::Shell>>(const Options& options, std::ostream& out)>;

// Quits whichever shell runs, from any thread (an interrupt): at once when
// its window exists, else as soon as the window's start-up hook has run.
class ShellQuitter {
 public:
  // `sh` with its start-up hook watched; it must not outlive this quitter.
  std::unique_ptr<shell::Shell> watch(std::unique_ptr<shell::Shell> sh);
  void quit();

 private:
  class Watched;
  void opened(const std::shared_ptr<shell::Window>& w);

  std::mutex mu_;
  std::shared_ptr<shell::Window> win_;
  bool pending_ = false;
};

// Runs the start sequence with `args` (without the program path) and the page
// tree `files`, showing the window through the shell `makeShell` gives once
// the command line is read. Returns the exit status; `out` and `err` stand
// for the standard streams.
int runLauncher(std::span<const std::string> args, const FileTree& files,
                const ShellFactory& makeShell, std::ostream& out, std::ostream& err);

}  // namespace vorn::launcher
