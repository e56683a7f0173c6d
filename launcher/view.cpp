/*
 * Turns the launcher's records into the JSON that the page reads. The JSON of a View is put
 * together from that of its builds, channels, settings and account, with statusText giving the
 * word for its status. Keys come out in the order they are assigned, and the sample view test
 * compares the text, so moving a line here changes the result.
 */
#include "launcher/view.h"

#include "install/progress.h"

namespace vorn::launcher {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new status. A value outside the enum falls through to "error".
std::string_view statusText(ViewStatus s) {
  switch (s) {
    case ViewStatus::Checking:
      return "checking";
    case ViewStatus::SignIn:
      return "signin";
    case ViewStatus::Install:
      return "install";
    case ViewStatus::Update:
      return "update";
    case ViewStatus::Ready:
      return "ready";
    case ViewStatus::Soon:
      return "soon";
    case ViewStatus::Offline:
      return "offline";
    case ViewStatus::Updating:
      return "updating";
    case ViewStatus::Paused:
      return "paused";
    case ViewStatus::Error:
      return "error";
    case ViewStatus::Starting:
      return "starting";
    case ViewStatus::Running:
      return "running";
  }
  return "error";
}

json::Ordered toJson(const BuildInfo& b) {
  json::Ordered o;
  o["build"] = b.Build;
  o["version"] = b.Version;
  if (!b.Notes.empty()) o["notes"] = b.Notes;
  if (b.Size != 0) o["size"] = b.Size;
  if (b.Download != 0) o["download"] = b.Download;
  return o;
}

json::Ordered toJson(const ChannelView& c) {
  json::Ordered o;
  o["id"] = c.Info.ID;
  o["name"] = c.Info.Name;
  o["desc"] = c.Info.Desc;
  o["ent"] = c.Info.Ent;
  o["locked"] = c.Locked;
  return o;
}

json::Ordered toJson(const View& v) {
  json::Ordered o;
  o["status"] = statusText(v.Status);
  o["message"] = v.Message;
  // An absent build is written as null and keeps its key, unlike the empty members that BuildInfo
  // leaves out.
  o["installed"] = v.Installed ? toJson(*v.Installed) : json::Ordered(nullptr);
  o["available"] = v.Available ? toJson(*v.Available) : json::Ordered(nullptr);
  o["settings"] = settingsJson(v.Settings);
  // Made an array before the loop, so that no channels give [] and not null.
  o["channels"] = json::Ordered::array();
  for (const auto& c : v.Channels) o["channels"].push_back(toJson(c));
  o["name"] = v.Name;
  o["tagline"] = v.Tagline;
  o["website"] = v.Website;
  o["links"] = json::Ordered::array();
  for (const auto& l : v.Links)
    o["links"].push_back(json::Ordered{{"name", l.Name}, {"url", l.URL}});
  o["backgrounds"] = v.Backgrounds;
  o["launcherVersion"] = v.LauncherVersion;
  o["launcherUpdate"] = v.LauncherUpdate;
  o["freeSpace"] = v.FreeSpace;
  o["repairing"] = v.Repairing;
  o["moving"] = v.Moving;
  o["account"] = v.Account ? toJson(*v.Account) : json::Ordered(nullptr);
  o["accountRequired"] = v.AccountRequired;
  o["accountOffline"] = v.AccountOffline;
  o["signInMessage"] = v.SignInMessage;
  return o;
}

// The engine's own keys come first; speed and eta are added to the same object, not nested.
json::Ordered toJson(const ProgressEvent& e) {
  json::Ordered o = install::toJson(e.Progress);
  o["speed"] = e.Speed;
  o["eta"] = e.ETA;
  return o;
}

}  // namespace vorn::launcher
