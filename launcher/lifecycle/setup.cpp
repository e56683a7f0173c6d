#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "launcher/version.h"
#include "launcher/lifecycle/lifecycle.h"

namespace vorn::launcher {

using platform::System;

Result<fs::path> launcherHome(const Brand& brand, const Places& places) {
  return VORN_TRY(dataDirRoot(places)) / "Programs" /
         platform::pathFromUtf8(brand.Folder + " Launcher");
}

Result<fs::path> launcherHome(const Brand& brand) {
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
      (void)dst->close();  // the half copy goes next; the first failure is the one to tell
      std::error_code ec;
      fs::remove(to, ec);
      return st;
    }
    if (*n == 0) break;
    off += static_cast<int64_t>(*n);
  }
  return dst->close();
}

std::string powerShellLiteral(std::string_view s) {
  // PowerShell ends a single-quoted string at any of five quote characters:
  // ' and U+2018 to U+201B (E2 80 98 to E2 80 9B in UTF-8). Each stands for
  // itself when written twice.
  std::string out = "'";
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\'') {
      out += "''";
    } else if (s.substr(i, 2) == "\xe2\x80" && i + 2 < s.size() &&
               static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(s[i + 2]) <= 0x9b) {
      std::string_view q = s.substr(i, 3);
      out += q;
      out += q;
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out + "'";
}

std::string uninstallKey(const Brand& brand) {
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VornLauncher-" + brand.Product;
}

namespace {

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
      kShortcutFolders, powerShellLiteral(std::string(name) + ".lnk"), powerShellLiteral(t),
      powerShellLiteral(home.string()), powerShellLiteral(t + ",0"));
}

std::string removeShortcutsScript(std::string_view name) {
  return fmt::format(
      "{}"
      "  Remove-Item -LiteralPath (Join-Path $d {}) -Force -ErrorAction SilentlyContinue\n"
      "}}\n",
      kShortcutFolders, powerShellLiteral(std::string(name) + ".lnk"));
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
    // Shortcuts are a convenience: the launcher works without them.
    if (auto p = platform::startProcess(o)) (void)p->wait();
  };
  in.start = [](const fs::path& program, const fs::path& dir) {
    return platform::launchDetached(program, {}, dir);
  };
  in.removeLater = [](const fs::path& dir) { return platform::removeFolderLater(dir); };
  return in;
}

namespace {

// Whether two files hold the same bytes.
bool sameContent(const fs::path& a, const fs::path& b) {
  auto fa = platform::File::open(a, platform::OpenMode::Read);
  auto fb = platform::File::open(b, platform::OpenMode::Read);
  if (!fa || !fb) return false;
  auto sa = fa->size(), sb = fb->size();
  if (!sa || !sb || *sa != *sb) return false;
  std::vector<uint8_t> ba(1 << 20), bb(1 << 20);
  for (int64_t off = 0;;) {
    auto na = fa->readAt(ba, off);
    if (!na) return false;
    if (*na == 0) return off == *sa;
    auto nb = fb->readAt(std::span(bb.data(), *na), off);
    if (!nb || *nb != *na || !std::equal(ba.begin(), ba.begin() + *na, bb.begin())) return false;
    off += static_cast<int64_t>(*na);
  }
}

// Whether `target` may be started as the launcher's own installed copy of
// `exe`: a plain file of this user's that no other user can change, holding
// exactly the running program's bytes. Its folders are checked before it is
// written.
bool ownCopy(const fs::path& target, const fs::path& exe) {
  auto info = platform::lstat(target);
  if (!info || !info->isRegular || !platform::checkOwnOnly(target)) return false;
  return sameContent(target, exe);
}

bool samePath(const fs::path& a, const fs::path& b) {
  return platform::pathKey(a.lexically_normal()) == platform::pathKey(b.lexically_normal());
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
  // Without the entry the launcher still runs and can uninstall itself.
  (void)platform::writeUserKey(uninstallKey(brand), v);
}

// The menu entry, and the desktop's where the player has a desktop folder.
void writeDesktopEntries(const Brand& brand, const fs::path& target, const fs::path& home,
                         const Installer& in) {
  std::string text = desktopEntry(brand, target, home);
  std::string name = desktopEntryName(brand);
  if (!in.applications.empty() && platform::mkdirAll(in.applications)) {
    (void)platform::writeFileAtomic(in.applications / name, asBytes(text), 0644);  // a convenience
  }
  std::error_code ec;
  if (!in.desktop.empty() && fs::is_directory(in.desktop, ec)) {
    // Desktops start only entries marked as trusted by their execute bit.
    (void)platform::writeFileAtomic(in.desktop / name, asBytes(text), 0755);  // a convenience
  }
}

}  // namespace

bool setupFrom(const Brand& brand, const fs::path& exe, const Installer& in) {
  auto root = dataDirRoot(in.places);
  auto homeDir = launcherHome(brand, in.places);
  if (!root || !homeDir) return false;
  const fs::path& home = *homeDir;
  fs::path target = home / platform::pathFromUtf8(launcherExeName(brand, in.system));
  if (samePath(exe, target)) return false;
  if (!platform::mkdirAll(home)) return false;
  // A folder another user planted or can change is never written into:
  // that user could swap the program before it starts.
  for (const fs::path& dir : {home, home.parent_path(), *root}) {
    if (!platform::checkOwnOnly(dir)) return false;
  }
  // Nor is a program there written through that is not this user's plain
  // file: a link would carry the copy elsewhere.
  if (auto info = platform::lstat(target);
      info && (!info->isRegular || !platform::checkOwnOnly(target))) {
    return false;
  }
  if (copyFile(exe, target) && in.system != System::Windows) {
    // A copy left without its execute bit fails to start below, and this run
    // goes on from where it is.
    (void)platform::chmod(target, 0755);
  }
  // A failed copy may mean the installed copy runs, which locks its file: it
  // is used as it is when it is this very program. Either way only a file
  // that is provably the player's own copy is started.
  if (!ownCopy(target, exe)) return false;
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
