// The per-user folders of the launcher: configuration, data and the default
// game folder, or the profile folder's stand-ins for all three.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "launcher/brand.h"
#include "platform/platform.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

// The process-wide profile folder (empty: none). Set once by the entry,
// before anything reads a folder.
void setProfile(fs::path profile);
const fs::path& profile();

// What the folder functions derive their answers from.
struct Places {
  fs::path profile;
  platform::UserDirs system;  // an empty member means "not defined"
};
// The profile above and the system's folders as they are now.
Places currentPlaces();

// Each call computes its answer anew; nothing is created. A system folder
// that is not defined is an error: the launcher never puts its files in a
// shared folder such as the temporary one, where another user could have
// planted them first.
Result<fs::path> configDir(const Brand& b, const Places& p);
Result<fs::path> dataDir(const Brand& b, const Places& p);
Result<fs::path> defaultGameDir(const Brand& b, const Places& p);
Result<fs::path> dataDirRoot(const Places& p);  // ignores the profile

Result<fs::path> configDir(const Brand& b);
Result<fs::path> dataDir(const Brand& b);
Result<fs::path> defaultGameDir(const Brand& b);
Result<fs::path> dataDirRoot();

// Makes the launcher's own folders (configuration and data) owner-only,
// creating them when missing and tightening ones an older version left open
// to other users. Never touches the game folder or a folder the player chose.
Status securePrivateDirs(const Brand& b, const Places& p);

}  // namespace vorn::launcher
