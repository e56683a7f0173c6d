#include <array>
#include <vector>

#include <fmt/format.h>

#include "launcher/app.h"
#include "launcher/lifecycle/lifecycle.h"

namespace vorn::launcher {

using platform::System;

fs::path launcherHome(const Brand& brand, const Places& places) {
  return dataDirRoot(places) / "Programs" / platform::pathFromUtf8(brand.Folder + " Launcher");
}

fs::path launcherHome(const Brand& brand) {
  return launcherHome(brand, currentPlaces());
}

fs::path launcherBuildExe(const Brand& brand, System system) {
  std::string exe = brand.Launcher.Exe;
  if (system != System::Windows && asciiLower(exe).ends_with(".exe")) exe.resize(exe.size() - 4);
  return platform::pathFromUtf8(exe).make_preferred();
}

std::string launcherExeName(const Brand& brand, System system) {
  fs::path exe = launcherBuildExe(brand, system);
  // "a/b/" names a folder, not a file: its last element counts.
  while (!exe.empty() && !exe.has_filename()) exe = exe.parent_path();
  if (!exe.empty()) return exe.filename().string();
  return brand.Name + (system == System::Windows ? " Launcher.exe" : " Launcher");
}

Status copyFile(const fs::path& from, const fs::path& to) {
  auto src = platform::File::open(from, platform::OpenMode::Read);
  if (!src) return fail(src.error());
  auto dst = platform::File::open(to, platform::OpenMode::Create, 0755);
  if (!dst) return fail(dst.error());
  std::vector<uint8_t> buf(1 << 20);
  int64_t off = 0;
  for (;;) {
    auto n = src->readAt(buf, off);
    Status st;
    if (!n) {
      st = fail(n.error());
    } else if (*n > 0) {
      st = dst->write(std::span<const uint8_t>(buf.data(), *n));
    }
    if (!st) {
      (void)dst->close();
      std::error_code ec;
      fs::remove(to, ec);
      return st;
    }
    if (*n == 0) break;
    off += static_cast<int64_t>(*n);
  }
  return dst->close();
}

std::string uninstallKey(const Brand& brand) {
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VornLauncher-" + brand.Product;
}

namespace {

// A PowerShell literal that stands for exactly `s`.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

constexpr std::string_view kShortcutFolders =
    "foreach ($d in @([Environment]::GetFolderPath('Programs'), "
    "[Environment]::GetFolderPath('Desktop'))) {\n";

// A value of a desktop entry: the escapes of its string type.
std::string entryString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  if (out.starts_with(' ')) out = "\\s" + out.substr(1);
  return out;
}

// One argument of an Exec line, before the string escapes: quoted when it
// holds a reserved character, "%" doubled so that it is no field code.
std::string execArg(std::string_view a) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  bool quoted = a.empty() || a.find_first_of(reserved) != std::string_view::npos;
  if (quoted) out += '"';
  for (char c : a) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::string shortcutScript(std::string_view name, const fs::path& target, const fs::path& home) {
  std::string t = target.string();
  return fmt::format(
      "$s = New-Object -ComObject WScript.Shell\n{}"
      "  $l = $s.CreateShortcut((Join-Path $d {}))\n"
      "  $l.TargetPath = {}\n"
      "  $l.WorkingDirectory = {}\n"
      "  $l.IconLocation = {}\n"
      "  $l.Save()\n"
      "}}\n",
      kShortcutFolders, psQuote(std::string(name) + ".lnk"), psQuote(t), psQuote(home.string()),
      psQuote(t + ",0"));
}

std::string removeShortcutsScript(std::string_view name) {
  return fmt::format(
      "{}"
      "  Remove-Item -LiteralPath (Join-Path $d {}) -Force -ErrorAction SilentlyContinue\n"
      "}}\n",
      kShortcutFolders, psQuote(std::string(name) + ".lnk"));
}

std::string desktopEntryName(const Brand& brand) {
  return "vorn-launcher-" + brand.Product + ".desktop";
}

std::string desktopEntry(const Brand& brand, const fs::path& target, const fs::path& home) {
  std::string exec = entryString(execArg(target.string()));
  std::string uninstall = entryString(execArg(target.string()) + " --uninstall");
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.5\n"
      "Name={0}\n"
      "Comment={1}\n"
      "Exec={2}\n"
      "Path={3}\n"
      "Terminal=false\n"
      "Categories=Game;\n"
      "StartupNotify=true\n"
      "Actions=uninstall;\n"
      "\n"
      "[Desktop Action uninstall]\n"
      "Name={4}\n"
      "Exec={5}\n",
      entryString(brand.Name), entryString(brand.Tagline), exec, entryString(home.string()),
      entryString("Uninstall " + brand.Name + " Launcher"), uninstall);
}

Installer systemInstaller() {
  Installer in;
  in.places = currentPlaces();
  in.applications =
      in.places.system.local.empty() ? fs::path() : in.places.system.local / "applications";
  in.desktop = platform::desktopDir();
  in.version = std::string(launcherVersion());
  in.powershell = [](const std::string& script) {
    auto ps = platform::findPowerShell();
    if (!ps) return;
    platform::StartOptions o;
    o.program = *ps;
    o.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
    o.hidden = true;
    if (auto p = platform::startProcess(o)) (void)p->wait();
  };
  in.start = [](const fs::path& program, const fs::path& dir) {
    return platform::launchDetached(program, {}, dir);
  };
  in.removeLater = [](const fs::path& dir) { return platform::removeFolderLater(dir); };
  return in;
}

namespace {

bool samePath(const fs::path& a, const fs::path& b) {
  return equalFold(a.lexically_normal().string(), b.lexically_normal().string());
}

void writeUninstallEntry(const Brand& brand, const fs::path& target, const fs::path& home,
                         const Installer& in) {
  using platform::RegistryValue;
  std::string t = target.string();
  std::vector<RegistryValue> v = {
      {"DisplayName", brand.Name, {}},
      {"DisplayIcon", t + ",0", {}},
      {"DisplayVersion", in.version, {}},
      {"Publisher", brand.Publisher, {}},
      {"InstallLocation", home.string(), {}},
      {"UninstallString", "\"" + t + "\" --uninstall", {}},
      {"URLInfoAbout", brand.Website, {}},
      {"NoModify", {}, 1},
      {"NoRepair", {}, 1},
  };
  if (auto fi = platform::stat(target)) {
    v.push_back({"EstimatedSize", {}, static_cast<uint32_t>(fi->size / 1024)});
  }
  (void)platform::writeUserKey(uninstallKey(brand), v);
}

// The menu entry, and the desktop's where the player has a desktop folder.
void writeDesktopEntries(const Brand& brand, const fs::path& target, const fs::path& home,
                         const Installer& in) {
  std::string text = desktopEntry(brand, target, home);
  std::string name = desktopEntryName(brand);
  if (!in.applications.empty() && platform::mkdirAll(in.applications)) {
    (void)platform::writeFileAtomic(in.applications / name, asBytes(text), 0644);
  }
  std::error_code ec;
  if (!in.desktop.empty() && fs::is_directory(in.desktop, ec)) {
    // Desktops start only entries marked as trusted by their execute bit.
    (void)platform::writeFileAtomic(in.desktop / name, asBytes(text), 0755);
  }
}

}  // namespace

bool setupFrom(const Brand& brand, const fs::path& exe, const Installer& in) {
  fs::path home = launcherHome(brand, in.places);
  fs::path target = home / platform::pathFromUtf8(launcherExeName(brand, in.system));
  if (samePath(exe, target)) return false;
  if (!platform::mkdirAll(home)) return false;
  if (!copyFile(exe, target)) {
    // The installed copy may be running, which locks its file: it is used
    // as it is.
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) return false;
  } else if (in.system != System::Windows) {
    (void)platform::chmod(target, 0755);
  }
  if (in.system == System::Windows) {
    if (in.powershell) in.powershell(shortcutScript(brand.Name, target, home));
    writeUninstallEntry(brand, target, home, in);
  } else {
    writeDesktopEntries(brand, target, home, in);
  }
  return in.start && in.start(target, home).has_value();
}

bool setupIfNeeded(const Brand& brand) {
  auto exe = platform::executablePath();
  if (!exe) return false;
  return setupFrom(brand, *exe, systemInstaller());
}

}  // namespace vorn::launcher
