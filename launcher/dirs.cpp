/*
 * Works out where the launcher keeps its files for one user. A non-empty profile wins and gives
 * fixed names below it; otherwise the folder lies below a system folder and is named after the
 * brand. The overloads without Places take a snapshot through currentPlaces and pass it on. Paths
 * are only computed here, except in securePrivateDirs, which also makes folders.
 */
#include "launcher/dirs.h"

#include <fmt/format.h>

namespace vorn::launcher {

namespace {

// Has no lock, so setProfile must not run while another thread reads a folder.
fs::path gProfile;

// The variables that name each system folder, for the error that tells the
// player what to set.
std::string_view roamingVars() {
  return platform::runningSystem() == platform::System::Windows
             ? "APPDATA is not set"
             : "neither XDG_CONFIG_HOME nor HOME is set to an absolute path";
}
std::string_view localVars() {
  return platform::runningSystem() == platform::System::Windows
             ? "LOCALAPPDATA is not set"
             : "neither XDG_DATA_HOME nor HOME is set to an absolute path";
}

// An empty path is the sign for "not defined"; `what` and `vars` only word the error.
Result<fs::path> defined(const fs::path& dir, std::string_view what, std::string_view vars) {
  if (!dir.empty()) return dir;
  return fail(fmt::format(
      "no {} folder: {}; the launcher keeps nothing in a folder that other users can write", what,
      vars));
}

}  // namespace

void setProfile(fs::path profile) {
  gProfile = std::move(profile);
}
const fs::path& profile() {
  return gProfile;
}

Places currentPlaces() {
  return Places{gProfile, platform::userDirs()};
}

Result<fs::path> configDir(const Brand& b, const Places& p) {
  if (!p.profile.empty()) return p.profile / "config";
  auto root = VORN_TRY(defined(p.system.roaming, "configuration", roamingVars()));
  // With the roaming folder "/roam" and Folder "VORN" this gives "/roam/VORN Launcher".
  return root / platform::pathFromUtf8(b.Folder + " Launcher");
}

Result<fs::path> dataDir(const Brand& b, const Places& p) {
  if (!p.profile.empty()) return p.profile / "data";
  auto root = VORN_TRY(dataDirRoot(p));
  return root / platform::pathFromUtf8(b.Folder + " Launcher");
}

Result<fs::path> defaultGameDir(const Brand& b, const Places& p) {
  if (!p.profile.empty()) return p.profile / "Game";
  auto root = VORN_TRY(dataDirRoot(p));
  // No " Launcher" suffix here: "/local/Programs/VORN" is the game, "/local/VORN Launcher" the
  // launcher's data.
  return root / "Programs" / platform::pathFromUtf8(b.Folder);
}

Result<fs::path> dataDirRoot(const Places& p) {
  return defined(p.system.local, "data", localVars());
}

Result<fs::path> configDir(const Brand& b) {
  return configDir(b, currentPlaces());
}
Result<fs::path> dataDir(const Brand& b) {
  return dataDir(b, currentPlaces());
}
Result<fs::path> defaultGameDir(const Brand& b) {
  return defaultGameDir(b, currentPlaces());
}
Result<fs::path> dataDirRoot() {
  return dataDirRoot(currentPlaces());
}

Status securePrivateDirs(const Brand& b, const Places& p) {
  // The configuration folder comes first, so it may already be made when the data folder fails.
  for (auto dir : {configDir(b, p), dataDir(b, p)}) {
    if (!dir) return fail(dir.error());
    VORN_TRY(platform::mkdirPrivate(*dir));
  }
  return {};
}

}  // namespace vorn::launcher
