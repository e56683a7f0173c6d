// The per-user folders of the launcher: configuration, data and the default
// game folder, or the profile folder's stand-ins for all three.
#pragma once

#include <filesystem>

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
  fs::path temp;
};
// The profile above and the system's folders as they are now.
Places currentPlaces();

// Each call computes its answer anew; nothing is created.
fs::path configDir(const Brand& b, const Places& p);
fs::path dataDir(const Brand& b, const Places& p);
fs::path defaultGameDir(const Brand& b, const Places& p);
fs::path dataDirRoot(const Places& p);  // ignores the profile

fs::path configDir(const Brand& b);
fs::path dataDir(const Brand& b);
fs::path defaultGameDir(const Brand& b);
fs::path dataDirRoot();

}  // namespace vorn::launcher
