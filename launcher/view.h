// The records the page is given: the view of the launcher's state, its
// builds and channels, and the progress of an update; and their JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "install/install.h"
#include "launcher/accounts/account.h"
#include "launcher/brand.h"
#include "launcher/settings.h"

namespace vorn::launcher {

struct BuildInfo {
  std::string Build;
  std::string Version;
  std::string Notes;     // omitted from JSON when empty
  int64_t Size = 0;      // omitted when 0
  int64_t Download = 0;  // omitted when 0
  bool operator==(const BuildInfo&) const = default;
};

struct ChannelView {
  ChannelInfo Info;
  bool Locked = false;
  bool operator==(const ChannelView&) const = default;
};

// What the page shows as the launcher's state; text only in the page's JSON.
enum class ViewStatus {
  Checking,
  SignIn,
  Install,
  Update,
  Ready,
  Soon,
  Offline,
  Updating,
  Paused,
  Error,
  Starting,
  Running,
};
// The page's name of a status ("checking", "signin", ...).
std::string_view statusText(ViewStatus s);

struct View {
  ViewStatus Status = ViewStatus::Checking;
  std::string Message;
  std::optional<BuildInfo> Installed;
  std::optional<BuildInfo> Available;
  launcher::Settings Settings;
  std::vector<ChannelView> Channels;
  std::string Name;
  std::string Tagline;
  std::string Website;
  std::vector<Link> Links;
  std::vector<std::string> Backgrounds;
  std::string LauncherVersion;
  std::string LauncherUpdate;
  int64_t FreeSpace = 0;
  bool Repairing = false;
  bool Moving = false;
  std::optional<AccountInfo> Account;
  bool AccountRequired = false;
  bool AccountOffline = false;
  std::string SignInMessage;
};

json::Ordered toJson(const BuildInfo& b);
json::Ordered toJson(const ChannelView& c);
json::Ordered toJson(const View& v);

// The data of a "progress" event: the engine's report with a smoothed
// download speed and the time left.
struct ProgressEvent {
  install::Progress Progress;
  double Speed = 0;  // bytes per second
  double ETA = -1;   // seconds; -1 when there is no estimate
};
json::Ordered toJson(const ProgressEvent& e);

// "updating", "running" and "starting": while one of them is shown, checks
// change nothing and no update or game may start.
inline bool isBusyStatus(ViewStatus s) {
  return s == ViewStatus::Updating || s == ViewStatus::Running || s == ViewStatus::Starting;
}

}  // namespace vorn::launcher
