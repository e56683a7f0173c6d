// The launcher's process entry: command line, brand, the way to take, and the
// shell run with the application object.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>

#include "launcher/brand.h"
#include "launcher/embedded.h"
#include "launcher/shell/shell.h"

namespace vorn::launcher {

// Window settings for the brand's window.
shell::WindowSettings windowSettings(const Brand& brand);

// Deletes the executable a self-update moved aside (the running one's path
// followed by ".old"). Every failure is ignored: the next start tries again.
void cleanupOldExe();
// The same for the program at `exe`.
void cleanupOldExe(const std::filesystem::path& exe);

// Runs the start sequence with `args` (without the program path) and the page
// tree `files`, showing the window through `sh`. Returns the exit status;
// `out` and `err` stand for the standard streams.
int runLauncher(std::span<const std::string> args, const FileTree& files, shell::Shell& sh,
                std::ostream& out, std::ostream& err);

}  // namespace vorn::launcher
