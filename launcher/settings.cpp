#include "launcher/settings.h"

#include <cmath>

#include "base/json.h"
#include "platform/platform.h"

namespace vorn::launcher {

namespace {

constexpr std::string_view kSettingsFile = "settings.json";

// Each member on its own: one of the wrong type must not cost the others.
template <class T>
void readMember(const json::Json& j, std::string_view key, T& out) {
  T v = out;
  if (json::field(j, key, v)) out = std::move(v);
}

}  // namespace

json::Ordered settingsJson(const Settings& s) {
  json::Ordered o;
  o["installDir"] = s.InstallDir;
  o["channel"] = s.Channel;
  // Whole numbers as integers ("0", not "0.0"), like most JSON writers do.
  if (std::isfinite(s.LimitMBs) && s.LimitMBs == std::trunc(s.LimitMBs) &&
      std::fabs(s.LimitMBs) < 1e15) {
    o["limitMBs"] = static_cast<int64_t>(s.LimitMBs);
  } else if (std::isfinite(s.LimitMBs)) {
    o["limitMBs"] = s.LimitMBs;
  } else {
    o["limitMBs"] = 0;  // JSON has no infinities; no limit is the closest meaning
  }
  o["launchArgs"] = s.LaunchArgs;
  o["closeOnPlay"] = s.CloseOnPlay;
  if (!s.Source.empty()) o["source"] = s.Source;
  return o;
}

std::string encodeSettings(const Settings& s) {
  return json::indented(settingsJson(s));
}

Settings settingsFromJson(const json::Json& j, Settings s) {
  if (!j.is_object()) return s;
  readMember(j, "installDir", s.InstallDir);
  readMember(j, "channel", s.Channel);
  readMember(j, "limitMBs", s.LimitMBs);
  readMember(j, "launchArgs", s.LaunchArgs);
  readMember(j, "closeOnPlay", s.CloseOnPlay);
  readMember(j, "source", s.Source);
  return s;
}

Settings loadSettings(const Brand& b, const Places& p) {
  Settings s;
  s.Channel = b.DefaultChannel;
  if (auto dir = configDir(b, p)) {
    if (auto bytes = platform::readFile(*dir / kSettingsFile)) {
      // Text that is not JSON (or not an object) leaves every default.
      if (auto j = json::parse(asText(*bytes)); j) s = settingsFromJson(*j, std::move(s));
    }
  }
  if (s.InstallDir.empty()) {
    if (auto game = defaultGameDir(b, p)) s.InstallDir = game->string();
  }
  if (!hasChannel(b, s.Channel)) s.Channel = b.DefaultChannel;
  return s;
}

Settings loadSettings(const Brand& b) {
  return loadSettings(b, currentPlaces());
}

Status Settings::save(const Brand& b, const Places& p) const {
  fs::path dir = VORN_TRY(configDir(b, p));
  // The player's choices are theirs alone: an owner-only folder and file.
  VORN_TRY(platform::mkdirPrivate(dir));
  std::string text = encodeSettings(*this);
  VORN_TRY(platform::writeFileAtomic(dir / kSettingsFile, asBytes(text), 0600));
  // A temporary file left by a crash keeps its old bits through the rename.
  return platform::chmod(dir / kSettingsFile, 0600);
}

Status Settings::save(const Brand& b) const {
  return save(b, currentPlaces());
}

}  // namespace vorn::launcher
