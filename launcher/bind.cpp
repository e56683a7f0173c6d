// The operations the page may call, by name, with positional JSON arguments.
#include "launcher/app.h"

namespace vorn::launcher {

using nlohmann::json;
using Out = nlohmann::ordered_json;

namespace {

// The value of an operation that has nothing to report: JSON null, which still counts as success.
Out none() {
  return Out(nullptr);
}

// Carries a Status over to the page's result type: its error passes through unchanged, and success
// becomes JSON null.
Result<Out> result(Status st) {
  if (!st) return fail(st.error());
  return none();
}

// The n-th argument, or null when the page passed fewer.
const json& arg(const json& args, size_t n) {
  // Static because the function returns a reference, which must stay valid after the call when the
  // argument is missing.
  static const json null;
  return n < args.size() ? args[n] : null;
}

// A null or missing argument becomes an empty string; a value of another type, such as a number,
// makes get throw.
std::string text(const json& v) {
  return v.is_null() ? std::string() : v.get<std::string>();
}

}  // namespace

// Each handler holds app by reference, so app must outlive the returned table.
shell::Dispatch bindApp(App& app) {
  shell::Dispatch d;
  d.add("View", [&app](const json&) -> Result<Out> { return toJson(app.View()); });
  d.add("Refresh", [&app](const json&) -> Result<Out> {
    app.Refresh();
    return none();
  });
  d.add("Update", [&app](const json&) -> Result<Out> {
    app.Update();
    return none();
  });
  d.add("Repair", [&app](const json&) -> Result<Out> {
    app.Repair();
    return none();
  });
  d.add("Pause", [&app](const json&) -> Result<Out> {
    app.Pause();
    return none();
  });
  d.add("SaveSettings", [&app](const json& a) -> Result<Out> {
    const json& s = arg(a, 0);
    // A missing argument arrives as null and is refused here too, before settingsFromJson sees it.
    if (!s.is_object()) return fail("SaveSettings: settings must be an object");
    return result(app.SaveSettings(settingsFromJson(s)));
  });
  d.add("ChooseInstallDir", [&app](const json&) -> Result<Out> {
    auto dir = app.ChooseInstallDir();
    if (!dir) return fail(dir.error());
    return Out(*dir);
  });
  d.add("SetInstallDir", [&app](const json& a) -> Result<Out> {
    const json& move = arg(a, 1);
    // The second argument is optional: with only a path passed, arg yields null and the flag is
    // false. The null test must come first, since get<bool> throws on null.
    return result(app.SetInstallDir(text(arg(a, 0)), !move.is_null() && move.get<bool>()));
  });
  d.add("UninstallGame",
        [&app](const json&) -> Result<Out> { return result(app.UninstallGame()); });
  d.add("OpenInstallDir", [&app](const json&) -> Result<Out> {
    app.OpenInstallDir();
    return none();
  });
  d.add("OpenLogs", [&app](const json&) -> Result<Out> {
    app.OpenLogs();
    return none();
  });
  d.add("OpenURL", [&app](const json& a) -> Result<Out> {
    app.OpenURL(text(arg(a, 0)));
    return none();
  });
  d.add("Play", [&app](const json&) -> Result<Out> { return result(app.Play()); });
  d.add("News", [&app](const json&) -> Result<Out> {
    auto items = app.News();
    if (!items) return fail(items.error());
    // Starts as an array so that an empty feed yields [] and not null, which a default-constructed
    // value would be.
    Out list = Out::array();
    for (const auto& it : *items) list.push_back(news::toJson(it));
    return list;
  });
  d.add("SignIn", [&app](const json& a) -> Result<Out> {
    return result(app.SignIn(text(arg(a, 0)), text(arg(a, 1))));
  });
  d.add("SignOut", [&app](const json&) -> Result<Out> {
    app.SignOut();
    return none();
  });
  d.add("OpenAccountPage", [&app](const json& a) -> Result<Out> {
    app.OpenAccountPage(text(arg(a, 0)));
    return none();
  });
  d.add("ResendVerification",
        [&app](const json&) -> Result<Out> { return result(app.ResendVerification()); });
  d.add("RestartLauncher", [&app](const json&) -> Result<Out> {
    app.RestartLauncher();
    return none();
  });
  return d;
}

}  // namespace vorn::launcher
