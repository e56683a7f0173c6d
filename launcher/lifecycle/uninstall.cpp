#include <array>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "launcher/lifecycle/lifecycle.h"
#include "launcher/remove.h"
#include "launcher/settings.h"

namespace vorn::launcher {

using platform::System;

std::string uninstallTitle(const Brand& brand) {
  return brand.Name + " Launcher";
}

std::string uninstallText(const Brand& brand, const fs::path& gameDir) {
  return fmt::format(
      "Remove the {} launcher?\n\nAlso delete the game files in\n{} ?\n\nYes: launcher and "
      "game\nNo: only the launcher\n\nSaved games are kept either way.",
      brand.Name, gameDir.string());
}

Answer askOnTerminal(std::istream& in, std::ostream& out, const std::string& title,
                     const std::string& text) {
  out << title << "\n\n"
      << text << "\n\n[y = launcher and game, n = only the launcher, "
      << "anything else = cancel] " << std::flush;
  std::string line;
  if (!std::getline(in, line)) return Answer::Cancel;
  std::string a = asciiLower(trim(line));
  if (a == "y" || a == "yes") return Answer::Yes;
  if (a == "n" || a == "no") return Answer::No;
  return Answer::Cancel;
}

namespace {

// The program registers its dialog while its static objects are made, which
// may be before this file's are: made on first use, the slot cannot be
// constructed again over a dialog already registered.
struct DialogSlot {
  std::mutex mu;
  QuestionDialog dialog;
};

DialogSlot& dialogSlot() {
  static DialogSlot slot;
  return slot;
}

Answer askSystem(const std::string& title, const std::string& text) {
  auto box =
      platform::messageBox(title, text, platform::kMessageYesNoCancel | platform::kMessageQuestion);
  if (box) {
    if (*box == platform::kAnswerYes) return Answer::Yes;
    if (*box == platform::kAnswerNo) return Answer::No;
    return Answer::Cancel;
  }
  if (platform::haveDisplay()) {
    QuestionDialog dialog;
    {
      DialogSlot& slot = dialogSlot();
      std::lock_guard lk(slot.mu);
      dialog = slot.dialog;
    }
    if (dialog) {
      if (auto a = dialog(title, text)) return *a;
    }
  }
  // No display (a server, a script): the terminal answers.
  return askOnTerminal(std::cin, std::cout, title, text);
}

// What the launcher itself writes into its configuration and data folders.
// Those folders may be the player's own (a profile), so only these go, and
// the folder after them only when nothing else is left in it.
constexpr std::array kConfigEntries = {"settings.json",   "settings.json.tmp", "session.bin",
                                       "session.bin.tmp", "session.key",       "session.key.tmp"};
constexpr std::array kDataEntries = {"launcher.log", "launcher.log.1", "news", "webview",
                                     "launcher-update"};

template <size_t N>
void removeOwn(const fs::path& dir, const std::array<const char*, N>& entries) {
  // What cannot go now stays; the uninstall removes what it can.
  for (const char* e : entries) (void)platform::removeAll(dir / e);
  std::error_code ec;
  fs::remove(dir, ec);  // only when empty
}

}  // namespace

void setQuestionDialog(QuestionDialog dialog) {
  DialogSlot& slot = dialogSlot();
  std::lock_guard lk(slot.mu);
  slot.dialog = std::move(dialog);
}

void uninstallWith(const Brand& brand, const Installer& in) {
  auto data = dataDir(brand, in.places), config = configDir(brand, in.places);
  auto home = launcherHome(brand, in.places);
  if (!data || !config || !home) return;  // the entry names the missing folder
  Settings s = loadSettings(brand, in.places);
  Answer a = in.ask ? in.ask(uninstallTitle(brand),
                             uninstallText(brand, platform::pathFromUtf8(s.InstallDir)))
                    : Answer::Cancel;
  if (a == Answer::Cancel) return;
  if (a == Answer::Yes) removeInstall(platform::pathFromUtf8(s.InstallDir));

  if (in.system == System::Windows) {
    if (in.powershell) in.powershell(removeShortcutsScript(brand.Name));
    (void)platform::deleteUserKey(uninstallKey(brand));  // gone already is fine
  } else {
    std::string name = desktopEntryName(brand);
    std::error_code ec;
    if (!in.applications.empty()) fs::remove(in.applications / name, ec);
    if (!in.desktop.empty()) fs::remove(in.desktop / name, ec);
  }

  removeOwn(*data, kDataEntries);
  removeOwn(*config, kConfigEntries);

  // The home folder goes whole, so only when it is the launcher's: it holds
  // the launcher's executable.
  std::error_code ec;
  if (fs::is_regular_file(*home / platform::pathFromUtf8(launcherExeName(brand, in.system)), ec) &&
      in.removeLater) {
    (void)in.removeLater(*home);  // at worst the program folder stays behind
  }
}

void runUninstall(const Brand& brand) {
  Installer in = systemInstaller();
  in.ask = askSystem;
  uninstallWith(brand, in);
}

}  // namespace vorn::launcher
