// Starting the installed game and recognising it among running processes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "platform/platform.h"

namespace vorn::launcher {

// The player's launch options as a shell reads a line: white space parts
// arguments; single or double quotes group a part holding blanks into one
// (and "" is an empty argument); a backslash keeps the quote or blank after
// it as it is. Any other backslash is kept, so that a Windows path such as
// C:\Games\Mods needs no doubling. A quote left open closes at the end.
std::vector<std::string> splitLaunchOptions(std::string_view text);

// The game's command line: the manifest's launch program inside the game
// folder, started there with null standard streams, and its arguments in this
// order: the manifest's own, the player's launch options as
// splitLaunchOptions reads them, "-vorn-channel=", "-vorn-build=", and
// "-vorn-ticket=" only when a ticket was obtained.
platform::StartOptions gameCommand(const std::filesystem::path& gameDir,
                                   const manifest::Manifest& m, std::string_view launchArgs,
                                   std::string_view channel, std::string_view build,
                                   std::string_view ticket);

// The file names of the build's programs ("game.exe"), in manifest order and
// letter case: every file whose path ends in ".exe" in any letter case, and
// on systems without that convention every file marked executable.
std::vector<std::string> gameExeNames(const manifest::Manifest& m);

// True when a running process's executable has one of `names`, compared
// without regard to letter case. False for an empty list or when the running
// processes cannot be listed.
bool processRunning(const std::vector<std::string>& names);

}  // namespace vorn::launcher
