// The launcher's own installation: first-run setup, self-update and
// uninstall, for the current user and without administrator rights.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "launcher/brand.h"
#include "launcher/dirs.h"
#include "manifest/channel.h"
#include "platform/platform.h"
#include "store/store.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

// The launcher's program folder: the local data root's "Programs" folder,
// then the brand's folder name followed by " Launcher".
Result<fs::path> launcherHome(const Brand& brand, const Places& places);
Result<fs::path> launcherHome(const Brand& brand);

// The executable's path inside a launcher build: the brand's "exe" with "/"
// turned into the separator. Linux programs carry no ".exe": a trailing one
// is dropped there.
fs::path launcherBuildExe(const Brand& brand, platform::System system = platform::runningSystem());
// The installed executable's file name: the last element of the above, or
// the brand's name followed by " Launcher" (".exe" on Windows) without one.
std::string launcherExeName(const Brand& brand,
                            platform::System system = platform::runningSystem());

// Copies a file, replacing the destination's content. A copy that fails
// halfway deletes the destination; a failure to close it fails the copy.
Status copyFile(const fs::path& from, const fs::path& to);

// The registry key of the uninstall entry, below the current user's hive.
std::string uninstallKey(const Brand& brand);

// A single-quoted PowerShell literal that stands for exactly `s`, whatever
// quote characters it holds.
std::string powerShellLiteral(std::string_view s);

// The PowerShell script that makes the Start-menu and desktop shortcuts
// named `name` + ".lnk"; every value is a single-quoted literal.
std::string shortcutScript(std::string_view name, const fs::path& target, const fs::path& home);
// The script that deletes those two shortcuts, ignoring every error.
std::string removeShortcutsScript(std::string_view name);

// The desktop entry (menu and desktop) that starts `target` in `home`, with a
// second action that uninstalls.
std::string desktopEntry(const Brand& brand, const fs::path& target, const fs::path& home);
// Its file name in the applications and desktop folders.
std::string desktopEntryName(const Brand& brand);

// The answer to the uninstall question.
enum class Answer { Yes, No, Cancel };

// Where setup and uninstall act, and the steps that leave this process;
// systemInstaller() gives the system's own, tests redirect them.
struct Installer {
  platform::System system = platform::runningSystem();
  Places places;
  fs::path applications;  // the menu's desktop entries (Linux)
  fs::path desktop;       // the player's desktop folder (Linux), used when it exists
  std::string version;    // shown in the uninstall entry
  // Runs a PowerShell script hidden and waits for it; failures are ignored.
  std::function<void(const std::string& script)> powershell;
  // Starts the installed copy without waiting.
  std::function<Status(const fs::path& program, const fs::path& workDir)> start;
  // Removes the launcher's home folder once this process has ended.
  std::function<Status(const fs::path& dir)> removeLater;
  // Asks the uninstall question.
  std::function<Answer(const std::string& title, const std::string& text)> ask;
};
Installer systemInstaller();

// Installs the program at `exe` for the current user as described by
// `in`, then starts the installed copy. True when that copy was started and
// this process should end.
bool setupFrom(const Brand& brand, const fs::path& exe, const Installer& in);
// Installs the launcher for the current user and starts the installed copy;
// true when the process should end.
bool setupIfNeeded(const Brand& brand);

// The uninstall question's title and text for the game folder `gameDir`.
std::string uninstallTitle(const Brand& brand);
std::string uninstallText(const Brand& brand, const fs::path& gameDir);

// Asks on a terminal: y (or yes) for Yes, n (or no) for No, anything else,
// an empty line and the end of input for Cancel.
Answer askOnTerminal(std::istream& in, std::ostream& out, const std::string& title,
                     const std::string& text);

// A question dialog the launcher program brings where the system has no
// message box (GTK on Linux); nullopt when it cannot show one.
using QuestionDialog =
    std::function<std::optional<Answer>(const std::string& title, const std::string& text)>;
void setQuestionDialog(QuestionDialog dialog);

// Removes the launcher as `in` places it, after asking.
void uninstallWith(const Brand& brand, const Installer& in);
// The uninstall dialogue with the system's places.
void runUninstall(const Brand& brand);

// Whether `candidate` is a newer version than `current`: dot-separated
// decimal parts compared in turn, a leading "v" ignored, a missing or
// non-numeric part counting as 0.
bool newerVersion(std::string_view candidate, std::string_view current);

// The platform key of the launcher's own builds on `system`.
std::string launcherPlatform(platform::System system);

using CopyFn = std::function<Status(const fs::path& from, const fs::path& to)>;
// Puts the program `fresh` in place of the executable `exe`, which may be
// running: copied by `copy` to a file beside it and flushed, the old one
// renamed to its name + ".old", the new one renamed into place. On any
// failure the executable keeps (or gets back) its old content.
Status replaceExecutable(const fs::path& fresh, const fs::path& exe, const CopyFn& copy);

// What a self-update takes from the launcher around it.
struct SelfUpdateInputs {
  Brand brand;          // its launcher record: product, channel, executable
  std::string version;  // the running launcher's; "dev" never updates
  std::vector<manifest::PublicKey> keys;
  // Asked once, after the wait: the store location in force then.
  std::function<std::string()> storeLocation;
  // Opens the store without an access token; store::Open when empty.
  std::function<Result<std::shared_ptr<store::Source>>(const std::string& location)> openStore;
  // The running executable, as read at start: its path follows the file
  // once renamed, so it cannot be asked again afterwards.
  Result<fs::path> executable = fail("executable path not read");
  fs::path updateDir;  // keeps the last launcher build; no update without one
  std::chrono::milliseconds delay{3000};
  CopyFn copy;  // copyFile when empty
  // Called once a new build is in place, with its version.
  std::function<void(const std::string& version)> waiting;
  Context life;  // the whole run ends with it
};

// Looks for a newer launcher build and puts it in place of the running
// executable; `waiting` then learns the version that waits for a restart.
// Every failure ends the attempt without a word.
void selfUpdate(const SelfUpdateInputs& in);

}  // namespace vorn::launcher
