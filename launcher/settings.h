// The player's settings, kept as "settings.json" in the configuration folder.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "launcher/brand.h"
#include "launcher/dirs.h"

namespace vorn::launcher {

struct Settings {
  std::string InstallDir;    // "installDir": the game folder
  std::string Channel;       // "channel": id of the selected channel
  double LimitMBs = 0;       // "limitMBs": MiB per second; 0 or less means no limit
  std::string LaunchArgs;    // "launchArgs": extra game arguments, read as splitLaunchOptions does
  bool CloseOnPlay = false;  // "closeOnPlay"
  std::string Source;        // "source": store chosen in the advanced settings; omitted when empty

  // Writes the settings file, creating the configuration folder first. The
  // file is replaced atomically, so a failed save leaves the previous one.
  Status save(const Brand& b) const;
  Status save(const Brand& b, const Places& p) const;

  bool operator==(const Settings&) const = default;
};

// The settings as JSON, members in field order ("source" only when set).
json::Ordered settingsJson(const Settings& s);
// Reads settings from JSON leniently, over `base`: a member that is missing,
// null or of the wrong type keeps base's value.
Settings settingsFromJson(const json::Json& j, Settings base = {});

// The settings file's text: indented with tabs, members in field order.
std::string encodeSettings(const Settings& s);

// Reads the settings; never fails. A missing or unreadable file, or one that
// is not JSON, gives the defaults; a member of the wrong type keeps its
// default. An empty game folder becomes the default one, and a channel the
// brand does not list becomes the brand's default channel.
Settings loadSettings(const Brand& b);
Settings loadSettings(const Brand& b, const Places& p);

}  // namespace vorn::launcher
