#include "launcher/dirs.h"

namespace vorn::launcher {

namespace {

fs::path gProfile;

const fs::path& orTemp(const fs::path& dir, const Places& p) {
  return dir.empty() ? p.temp : dir;
}

}  // namespace

void setProfile(fs::path profile) {
  gProfile = std::move(profile);
}
const fs::path& profile() {
  return gProfile;
}

Places currentPlaces() {
  return Places{gProfile, platform::userDirs(), platform::tempDir()};
}

fs::path configDir(const Brand& b, const Places& p) {
  if (!p.profile.empty()) return p.profile / "config";
  return orTemp(p.system.roaming, p) / platform::pathFromUtf8(b.Folder + " Launcher");
}

fs::path dataDir(const Brand& b, const Places& p) {
  if (!p.profile.empty()) return p.profile / "data";
  return orTemp(p.system.local, p) / platform::pathFromUtf8(b.Folder + " Launcher");
}

fs::path defaultGameDir(const Brand& b, const Places& p) {
  if (!p.profile.empty()) return p.profile / "Game";
  return orTemp(p.system.local, p) / "Programs" / platform::pathFromUtf8(b.Folder);
}

fs::path dataDirRoot(const Places& p) {
  return orTemp(p.system.local, p);
}

fs::path configDir(const Brand& b) {
  return configDir(b, currentPlaces());
}
fs::path dataDir(const Brand& b) {
  return dataDir(b, currentPlaces());
}
fs::path defaultGameDir(const Brand& b) {
  return defaultGameDir(b, currentPlaces());
}
fs::path dataDirRoot() {
  return dataDirRoot(currentPlaces());
}

}  // namespace vorn::launcher
