// First-run setup and uninstall, in a temporary root that stands in for the
// per-user folders, with the question answered by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "install/install.h"
#include "launcher/lifecycle/lifecycle.h"
#include "launcher/settings.h"
#include "launcher/test_util.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "publish/publish.h"
#include "store/store.h"
#include "tests/support/publish_build.h"

namespace vorn::launcher {
namespace testing {
// Declared in a named namespace, outside the unnamed one that follows, because a function declared
// inside an unnamed namespace would have internal linkage and could not be defined by another
// source.
const FileTree& defaultBrandFiles();
}  // namespace testing

namespace {

using namespace std::chrono_literals;
using platform::System;

}  // namespace
}  // namespace vorn::launcher

namespace vorn::platform {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of RegistryValue. A value that has a number prints the number, as in NoModify=1; any other
// prints its quoted text.
void PrintTo(const RegistryValue& v, std::ostream* os) {
  *os << v.name << "=" << (v.number ? std::to_string(*v.number) : quote(v.text));
}
}  // namespace vorn::platform

namespace vorn::launcher {
namespace {

using namespace std::chrono_literals;
using platform::System;

// The fixture installs for the system it really runs on, since the registry, the execute bits and
// the file locks under test are the real ones.
const System kSystem = platform::runningSystem();

// An unreadable or missing file reads as an empty string, so a test that must tell missing from
// empty also asks fs::exists.
std::string slurp(const fs::path& p) {
  auto b = platform::readFile(p);
  return b ? std::string(asText(*b)) : std::string();
}

// A failed ASSERT_TRUE returns from this function only. A caller that cannot go on without the
// file has to check HasFatalFailure itself.
void put(const fs::path& p, std::string_view data) {
  ASSERT_TRUE(platform::mkdirAll(p.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes(data)));
}

// Changes the environment of the test process itself, for programs it starts afterwards. A value
// stays until the next call replaces it. An empty value removes the variable on Windows but leaves
// it set and empty elsewhere.
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// The stand-in program that tests start: it records how it was started.
fs::path echoProgram() {
  auto self = platform::executablePath();
  // The helper is looked for beside the test executable, so both must be built into the same
  // folder.
  return self->parent_path() /
         (kSystem == System::Windows ? "platform_echo_args.exe" : "platform_echo_args");
}

// Polls `f` every 20 ms. The condition is tested before the clock, so `f` runs at least once even
// with a limit of zero, and false means that the limit had passed after a failed try.
template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One call of the fixture's start hook: the program and the working folder that setupFrom handed
// over.
struct Started {
  fs::path program, dir;
};

// Runs setup against real files below a temporary root, and on Windows against the real user
// registry, while the Installer's hooks only record what they were asked to do. Tests read
// `scripts`, `started` and `removed` to see which steps were reached.
class Lifecycle : public ::testing::Test {
 public:
  void SetUp() override {
    // A fresh root for each arrangement, also when a test sets up again.
    root = tmp.path() / fmt::format("r{}", serial++);
    // Some tests call SetUp once per case, so the records of the case before must not count for
    // the next one.
    scripts.clear();
    started.clear();
    removed.clear();
    in.system = kSystem;
    in.places.system.roaming = root / "roaming";
    in.places.system.local = root / "local";
    in.applications = root / "local" / "applications";
    in.desktop = root / "Desktop";
    in.version = "0.3.1";
    in.powershell = [this](const std::string& s) { scripts.push_back(s); };
    // Returning success matters: setupFrom reports true only when the start hook does.
    in.start = [this](const fs::path& p, const fs::path& d) -> Status {
      started.push_back({p, d});
      return {};
    };
    // The folder is recorded and stays on disk, which lets tests check that the home was still
    // there after the call.
    in.removeLater = [this](const fs::path& d) -> Status {
      removed.push_back(d);
      return {};
    };
    // The registry key and the desktop entry's name are built from Product. A value taken from the
    // clock keeps the real user's key, and those of other runs, out of reach.
    brand.Product = fmt::format("lifecycle-test-{}",
                                std::chrono::steady_clock::now().time_since_epoch().count());
    brand.Name = "Frost";
    brand.Publisher = "Frost Works";
    brand.Website = "https://frost.example/";
    brand.Folder = "Frost";
    // Outside Windows launcherBuildExe cuts the last four characters of this name, so target()
    // ends in "Frost Launcher" there and in "Frost Launcher.exe" on Windows.
    brand.Launcher = {"frost-launcher", "stable", "Frost Launcher.exe"};
    brand.DefaultChannel = "stable";
    brand.Channels = {{"stable", "Stable", "", ""}};
    downloaded = root / "Downloads" / (kSystem == System::Windows ? "setup.exe" : "setup");
    // Plain text is enough for the recording start hook. Tests that really run a program first
    // copy echoProgram() over this file.
    put(downloaded, "the launcher's program bytes");
  }
  // The registry key lies outside the temporary root and has to be removed by name. The result is
  // ignored because a test may never have written the key.
  void TearDown() override { (void)platform::deleteUserKey(uninstallKey(brand)); }

  // This and the paths below are worked out on each call, so they follow the new root after
  // another SetUp. They need a data root in `in.places`, because without one there is no path to
  // return.
  fs::path home() const { return launcherHome(brand, in.places).value(); }
  fs::path target() const { return home() / launcherExeName(brand, kSystem); }
  fs::path menuEntry() const { return in.applications / desktopEntryName(brand); }
  fs::path desktopEntryFile() const { return in.desktop / desktopEntryName(brand); }

  // Whether the uninstall entry or the desktop entries exist.
  bool registered() const {
    // Elsewhere the menu entry alone decides: the entry on the desktop depends on whether the
    // player has a desktop folder.
    if (kSystem == System::Windows) return platform::readUserKey(uninstallKey(brand)).has_value();
    return fs::exists(menuEntry());
  }

  TempDir tmp;
  // Not reset by SetUp, so repeated arrangements in one test get r0, r1 and so on and never see
  // each other's files.
  int serial = 0;
  fs::path root, downloaded;
  Installer in;
  Brand brand;
  std::vector<std::string> scripts;
  std::vector<Started> started;
  std::vector<fs::path> removed;
};

// ---- names and places ----

TEST(LifecycleNames, ShippedBrandInstallsUnderItsOwnNames) {
  auto b = loadBrand(testing::defaultBrandFiles());
  ASSERT_TRUE(b) << b.error().text();
  Places p;
  p.system.local = fs::path("/home/player/.local/share");
  // The last folder is the brand's Folder with " Launcher" appended, below "Programs" in the local
  // data folder.
  EXPECT_EQ(launcherHome(*b, p).value(), p.system.local / "Programs" / "VORN Launcher");
  EXPECT_EQ(launcherExeName(*b, System::Windows), "VORN Launcher.exe");
  EXPECT_EQ(launcherExeName(*b, System::Linux), "VORN Launcher");
  // The profile moves data and settings, never the launcher's own home.
  p.profile = fs::path("/elsewhere");
  EXPECT_EQ(launcherHome(*b, p).value(),
            fs::path("/home/player/.local/share") / "Programs" / "VORN Launcher");
}

// A brand's Exe may hold folders, and only its last element names the installed file. "bin/" has
// no file name, so launcherExeName steps up to "bin". On Linux "Run.EXE" loses its ending whatever
// its case and keeps the case of the rest. An empty Exe falls back to the brand's name plus "
// Launcher".
TEST(LifecycleNames, ExecutableNameFromTheBrand) {
  struct Case {
    std::string exe, name;
    System system;
    std::string want;
  } cases[] = {
      {"VORN Launcher.exe", "VORN", System::Windows, "VORN Launcher.exe"},
      {"", "Frost", System::Windows, "Frost Launcher.exe"},
      {"", "Frost", System::Linux, "Frost Launcher"},
      {"bin/tools/Run.exe", "Frost", System::Windows, "Run.exe"},
      {"bin/tools/Run.EXE", "Frost", System::Linux, "Run"},
      {"bin/run-frost", "Frost", System::Linux, "run-frost"},
      {"bin/", "Frost", System::Windows, "bin"},
  };
  for (const auto& c : cases) {
    Brand b;
    b.Name = c.name;
    b.Launcher.Exe = c.exe;
    EXPECT_EQ(launcherExeName(b, c.system), c.want) << c.exe;
  }
}

// ---- setup ----

TEST_F(Lifecycle, SetupCopiesRegistersAndStartsTheInstalledCopy) {
  // writeDesktopEntries uses a desktop folder but never makes one, so the folder must exist for
  // the second entry to be written.
  ASSERT_TRUE(platform::mkdirAll(in.desktop));
  ASSERT_TRUE(setupFrom(brand, downloaded, in));

  EXPECT_EQ(home(), root / "local" / "Programs" / "Frost Launcher");
  EXPECT_EQ(slurp(target()), "the launcher's program bytes");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, target());
  EXPECT_EQ(started[0].dir, home());

  if (kSystem == System::Windows) {
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], shortcutScript("Frost", target(), home()));
    auto values = platform::readUserKey(uninstallKey(brand));
    ASSERT_TRUE(values) << values.error().text();
    std::string t = target().string();
    // EstimatedSize is the file size divided by 1024 in whole numbers: the 28 bytes of the test
    // program give 0.
    std::vector<platform::RegistryValue> want = {
        {"DisplayName", "Frost", {}},
        {"DisplayIcon", t + ",0", {}},
        {"DisplayVersion", "0.3.1", {}},
        {"Publisher", "Frost Works", {}},
        {"InstallLocation", home().string(), {}},
        {"UninstallString", "\"" + t + "\" --uninstall", {}},
        {"URLInfoAbout", "https://frost.example/", {}},
        {"NoModify", {}, 1},
        {"NoRepair", {}, 1},
        {"EstimatedSize", {}, 0},
    };
    // The registry lists a key's values in an order of its own.
    auto byName = [](const platform::RegistryValue& a, const platform::RegistryValue& b) {
      return a.name < b.name;
    };
    std::sort(values->begin(), values->end(), byName);
    std::sort(want.begin(), want.end(), byName);
    EXPECT_EQ(*values, want);
  } else {
    auto fi = platform::stat(target());
    ASSERT_TRUE(fi);
    // setupFrom sets mode 0755 after the copy, so the installed file can be run whatever the mode
    // of the download was.
    EXPECT_TRUE(fi->executable);
    EXPECT_EQ(slurp(menuEntry()), desktopEntry(brand, target(), home()));
    EXPECT_EQ(slurp(desktopEntryFile()), desktopEntry(brand, target(), home()));
    // Desktops run only entries marked executable.
    auto de = platform::stat(desktopEntryFile());
    ASSERT_TRUE(de);
    EXPECT_TRUE(de->executable);
  }
}

TEST_F(Lifecycle, SetupWithoutDesktopFolderWritesOnlyTheMenuEntry) {
  if (kSystem == System::Windows) GTEST_SKIP() << "shortcuts come from the script there";
  ASSERT_TRUE(setupFrom(brand, downloaded, in));
  EXPECT_TRUE(fs::exists(menuEntry()));
  // SetUp only sets the path of the desktop folder, so if the folder exists here, setupFrom made
  // it.
  EXPECT_FALSE(fs::exists(in.desktop)) << "setup made a desktop folder the player has not got";
}

TEST_F(Lifecycle, SetupStartsTheRealInstalledProgramInItsHome) {
  // The downloaded program is the stand-in, so the started copy tells where
  // and how it ran.
  ASSERT_TRUE(copyFile(echoProgram(), downloaded));
  // Only the start hook becomes the real one. The PowerShell hook still records, so no shortcut is
  // made on the machine that runs the tests.
  Installer real = in;
  real.start = systemInstaller().start;
  fs::path record = root / "record.json";
  // Must be set before setupFrom, because the copy is started inside that call.
  setEnv("VORN_ECHO_OUT", record.string());
  ASSERT_TRUE(setupFrom(brand, downloaded, real));
  // A detached start leaves no process to wait for, so the record file is the only sign that the
  // copy ran.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); })) << "the installed copy never ran";
  std::string r = slurp(record);
  // With exceptions turned off a broken record comes back as a discarded value, and the next check
  // can show its text.
  auto j = nlohmann::json::parse(r, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r;
  EXPECT_EQ(platform::pathFromUtf8(j.value("cwd", "")).lexically_normal(),
            home().lexically_normal())
      << r;
  // The installed copy gets no arguments from the start hook.
  EXPECT_EQ(j["args"].size(), 0u) << r;
}

TEST_F(Lifecycle, StartFromTheTargetUnderAnotherSpellingDoesNothing) {
  ASSERT_TRUE(setupFrom(brand, downloaded, in));
  // Everything the first setup left is cleared, so whatever is found at the end must come from the
  // runs below.
  started.clear();
  scripts.clear();
  (void)platform::deleteUserKey(uninstallKey(brand));
  fs::remove(menuEntry());
  // samePath normalises both paths first, so "home/./name" equals "home/name" and setupFrom
  // returns before it touches anything. Without that stop the installed copy would try to install
  // over itself.
  std::vector<std::string> same = {target().string(),
                                   (home() / "." / launcherExeName(brand, kSystem)).string()};
  // Another letter case names the same program only where file names ignore
  // it; elsewhere it is another file.
  if (platform::kNamesIgnoreCase) same.push_back(asciiLower(target().string()));
  for (const std::string& s : same) {
    EXPECT_FALSE(setupFrom(brand, platform::pathFromUtf8(s), in)) << s;
  }
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(scripts.empty());
  EXPECT_FALSE(registered());
}

// Where letter case tells names apart, a program beside the home's copy whose
// name differs only in case is another program, which setup installs.
TEST_F(Lifecycle, AnotherLetterCaseIsAnotherProgramWhereNamesTellItApart) {
  if (platform::kNamesIgnoreCase) GTEST_SKIP() << "file names ignore letter case here";
  // For example "frost launcher" beside "Frost Launcher": samePath sees two different files here,
  // so setup goes on and copies one to the other.
  fs::path other = home() / platform::pathFromUtf8(asciiLower(launcherExeName(brand, kSystem)));
  put(other, "the launcher's program bytes");
  EXPECT_TRUE(setupFrom(brand, other, in));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, target());
  EXPECT_EQ(slurp(target()), "the launcher's program bytes");
}

TEST_F(Lifecycle, SecondRunWithTheCopyRunningReusesItAndRefreshesTheRest) {
  // The installed copy is a running program, whose file cannot be written;
  // the download run again is the same program.
  ASSERT_TRUE(copyFile(echoProgram(), downloaded));
  ASSERT_TRUE(platform::mkdirAll(home()));
  ASSERT_TRUE(copyFile(echoProgram(), target()));
  (void)platform::chmod(target(), 0755);
  // The helper writes the first file once it is up and is meant to keep running until the second
  // one appears, which holds the installed program's file in use during setupFrom.
  fs::path record = root / "running.json", stop = root / "stop";
  setEnv("VORN_ECHO_OUT", record.string());
  setEnv("VORN_ECHO_WAIT_FOR", stop.string());
  platform::StartOptions o;
  o.program = target();
  auto running = platform::startProcess(o);
  // Cleared right after the start, so that helpers started by later tests do not wait for a file.
  setEnv("VORN_ECHO_WAIT_FOR", "");
  ASSERT_TRUE(running) << running.error().text();
  // Setup may begin only when the program is known to be running, or its file might not be locked
  // yet.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  const std::string before = slurp(target());

  // copyFile cannot open the running program for writing, but ownCopy finds the same bytes in both
  // files, so setup carries on with the copy that is there.
  bool ok = setupFrom(brand, downloaded, in);
  // The helper is released before any result is checked, so a failed check cannot leave it
  // running.
  put(stop, "");
  auto code = running->wait();
  ASSERT_TRUE(code);

  EXPECT_TRUE(ok);
  EXPECT_EQ(slurp(target()), before) << "the running copy was changed";
  // The entries are written again although no byte was copied, because registration follows
  // ownCopy and not the result of copyFile.
  EXPECT_TRUE(registered());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, target());
  if (kSystem == System::Windows) {
    EXPECT_EQ(scripts.size(), 1u);
  }
}

// A locked installed copy that is another program than the one running is
// not this program's copy: setup hands over to nothing and runs from where
// it is.
TEST_F(Lifecycle, RunningCopyOfOtherBytesIsNotStarted) {
  ASSERT_TRUE(platform::mkdirAll(home()));
  ASSERT_TRUE(copyFile(echoProgram(), target()));
  (void)platform::chmod(target(), 0755);
  fs::path record = root / "running.json", stop = root / "stop";
  setEnv("VORN_ECHO_OUT", record.string());
  setEnv("VORN_ECHO_WAIT_FOR", stop.string());
  platform::StartOptions o;
  o.program = target();
  auto running = platform::startProcess(o);
  setEnv("VORN_ECHO_WAIT_FOR", "");
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));

  // The download holds the fixture's text and the target holds the helper's bytes. The copy fails
  // on the locked file, sameContent then says no, and setupFrom returns before it registers or
  // starts anything.
  bool ok = setupFrom(brand, downloaded, in);
  put(stop, "");
  ASSERT_TRUE(running->wait());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(registered());
}

#ifndef _WIN32
// Where another user planted the program, or can change it or a folder
// above it, setup never starts it nor writes into it.
TEST_F(Lifecycle, SetupNeverStartsAProgramAnotherUserCouldHavePlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::string planted = "#!/bin/sh\necho planted\n";
  // Each case breaks one condition that setupFrom tests before it copies. `arrange` gets the
  // fixture after a fresh SetUp, so its paths lie in that case's own root.
  struct Case {
    std::string name;
    std::function<void(Lifecycle&)> arrange;
  } cases[] = {
      {"home folder of another user",
       [&](Lifecycle& t) {
         put(t.target(), planted);
         // The folder itself now belongs to somebody else, so the check of the folders refuses
         // before the program in it is looked at.
         ASSERT_EQ(::chown(t.home().c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(t.target().c_str(), 65534, 65534), 0);
       }},
      {"program of another user in the player's folder",
       [&](Lifecycle& t) {
         put(t.target(), planted);
         // The folders pass here. What stops setup is the check of the existing target, a plain
         // file with the wrong owner.
         ASSERT_EQ(::chown(t.target().c_str(), 65534, 65534), 0);
       }},
      {"link to a program elsewhere",
       [&](Lifecycle& t) {
         put(t.root / "elsewhere" / "program", planted);
         ASSERT_TRUE(platform::mkdirAll(t.home()));
         // lstat describes the link and not the file behind it, so the target is no regular file.
         // slurp does follow the link, so the comparison at the end of the loop also proves that
         // the file elsewhere is unchanged.
         fs::create_symlink(t.root / "elsewhere" / "program", t.target());
       }},
      {"program folder writable by everyone",
       [&](Lifecycle& t) {
         ASSERT_TRUE(platform::mkdirAll(t.home()));
         // This is the "Programs" folder above the home. The sticky bit does not help: write
         // permission for everyone is enough for a refusal.
         ASSERT_TRUE(platform::chmod(t.home().parent_path(), 01777));
       }},
      {"data root of another user",
       [&](Lifecycle& t) {
         ASSERT_TRUE(platform::mkdirAll(t.in.places.system.local));
         ASSERT_EQ(::chown(t.in.places.system.local.c_str(), 65534, 65534), 0);
       }},
      {"data root writable by a shared group",
       [&](Lifecycle& t) {
         ASSERT_TRUE(platform::mkdirAll(t.in.places.system.local));
         ASSERT_TRUE(platform::chmod(t.in.places.system.local, 0775));
         // The owner stays the current user and only the group changes, so the group's write
         // permission is the one reason left to refuse.
         ASSERT_EQ(::chown(t.in.places.system.local.c_str(), ::geteuid(), 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    // An ASSERT inside `arrange` leaves only that lambda. Without this check the test would go on
    // with a half-made arrangement.
    if (HasFatalFailure()) return;
    // Empty where the case planted no program, so a copy written there by setup would show up as a
    // difference too.
    std::string before = slurp(target());
    EXPECT_FALSE(setupFrom(brand, downloaded, in));
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(registered());
    EXPECT_EQ(slurp(target()), before) << "setup wrote into a program it does not own";
  }
}
#endif

// Without a data root there is no home of the player's own: setup does
// nothing (the entry has already said why) and never uses a shared folder.
TEST_F(Lifecycle, SetupWithoutADataRootDoesNothing) {
  in.places.system.local.clear();
  EXPECT_FALSE(setupFrom(brand, downloaded, in));
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(registered());
  // Checks places where a copy could land if setup fell back to some other folder instead of
  // giving up.
  EXPECT_FALSE(fs::exists(root / "Programs"));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "Programs" / "Frost Launcher"));
}

TEST_F(Lifecycle, SetupThatCannotInstallRunsFromWhereItIs) {
  // Covers a failure before the copy and one during it. In the first, mkdirAll stops on the file
  // in its way. In the second, copyFile finds no source and ownCopy finds no target. Both must
  // return false, which tells the caller to go on from the download.
  struct Case {
    std::string name;
    std::function<void(Lifecycle&)> arrange;
  } cases[] = {
      // A file where the data root's folder should be: no home folder.
      {"home cannot be made", [](Lifecycle& t) { put(t.root / "local", "in the way"); }},
      {"nothing to copy", [](Lifecycle& t) { fs::remove(t.downloaded); }},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    EXPECT_FALSE(setupFrom(brand, downloaded, in)) << c.name;
    EXPECT_TRUE(started.empty()) << c.name;
    EXPECT_FALSE(fs::exists(target())) << c.name;
    EXPECT_FALSE(registered()) << c.name;
  }
}

TEST(LifecycleCopy, FailedCopyLeavesNoHalfFile) {
  TempDir tmp;
  fs::path src = tmp.path() / "src", dst = tmp.path() / "dst";
  // Three times the 1 MiB buffer of copyFile: the loop reads at offsets 0, 1048576 and 2097152,
  // and ends when the read at 3145728 gives no bytes.
  put(src, std::string(3 << 20, 'x'));
  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(slurp(dst), std::string(3 << 20, 'x'));
  // A source that cannot be read as a file (a folder) after the
  // destination was made: the destination goes.
  fs::path folder = tmp.path() / "folder";
  ASSERT_TRUE(platform::mkdirAll(folder));
  // How a folder fails depends on the system. If it cannot be opened, the old destination stays
  // whole; if only reading it fails, the destination has already been opened for creation and
  // copyFile removes it. The check accepts both and rejects a file with other content.
  auto st = copyFile(folder, dst);
  if (!st) {
    EXPECT_FALSE(fs::exists(dst) && slurp(dst) != std::string(3 << 20, 'x'))
        << "a failed copy left a different file";
  }
  // The source is opened first, so a missing one fails before the destination is created.
  EXPECT_FALSE(copyFile(tmp.path() / "missing", tmp.path() / "out"));
  EXPECT_FALSE(fs::exists(tmp.path() / "out"));
}

// ---- generated texts ----

// The length of the PowerShell single quote at s[i] (' or U+2018 to U+201B),
// 0 for any other character.
size_t psQuoteAt(std::string_view s, size_t i) {
  // Lengths are in bytes: the ASCII quote takes one, each of the curly ones three in UTF-8. `i`
  // must lie inside `s`, because s[i] is read without a check.
  if (s[i] == '\'') return 1;
  if (s.substr(i, 2) == "\xe2\x80" && i + 2 < s.size() &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x9b) {
    return 3;
  }
  return 0;
}

// The single-quoted literals of a PowerShell script, decoded the way its
// tokenizer reads them: any of the five quote characters opens and closes a
// literal, and a quote followed by another stands for the second one.
std::vector<std::string> psLiterals(std::string_view s) {
  // Reading 'a''b' opens at the first quote, takes "a", sees two quotes in a row and keeps the
  // second, takes "b", and closes at the last quote: the literal is a'b. The two quotes of a pair
  // may be of different kinds.
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); i++) {
    size_t open = psQuoteAt(s, i);
    if (open == 0) continue;
    i += open;
    std::string lit;
    while (i < s.size()) {
      size_t q = psQuoteAt(s, i);
      if (q == 0) {
        lit += s[i++];
        continue;
      }
      size_t next = i + q < s.size() ? psQuoteAt(s, i + q) : 0;
      if (next == 0) {
        i += q - 1;  // the closing quote; the outer loop steps past it
        break;
      }
      lit += s.substr(i + q, next);
      i += q + next;
    }
    // A literal that is never closed is kept as well, with all the text up to the end, so a lost
    // closing quote shows up as a wrong value.
    out.push_back(lit);
  }
  return out;
}

TEST(LifecycleScripts, LiteralsCannotEndEarlyWhateverQuotesTheyHold) {
  const std::string l = "\u2018", r = "\u2019", low = "\u201a", rev = "\u201b";
  // The values put quotes at the start, in the middle, at the end and next to each other, mix the
  // kinds, and include text that would run as a command if the literal ended early.
  for (std::string v :
       {std::string("Frost"), std::string("'"), l, r, low, rev,
        "C:\\Users\\O" + r + "Brien\\AppData", "mixed '" + l + r + low + rev + "'' end",
        std::string("'; Start-Process calc; '"), r + "; Start-Process calc; " + l,
        low + "); Start-Process calc; (" + rev, std::string(""), "ends in a quote" + r}) {
    std::string lit = powerShellLiteral(v);
    SCOPED_TRACE(lit);
    // One literal, spanning the whole text, that stands for exactly `v`.
    ASSERT_EQ(psQuoteAt(lit, 0), 1u);
    EXPECT_EQ(psLiterals(lit), std::vector<std::string>{v});
    // Text after the literal shows that its last quote really closes it. If a quote at the end of
    // `v` were not doubled, it would pair with the closing one and the literal would swallow what
    // follows.
    EXPECT_EQ(psLiterals(lit + " + 'x'"), (std::vector<std::string>{v, "x"}))
        << "the literal ran past its end";
  }
}

TEST(LifecycleScripts, EveryValueIsOneLiteralWhateverItHolds) {
  for (std::string name : {"Frost", "O'Hara", "'''", "Tom's \"best\" $(game) `n",
                           "O\u2019Hara\u2018; Start-Process calc; \u201a\u201b"}) {
    fs::path home = platform::pathFromUtf8("C:/Users/O\u2019Brien/AppData/Local/Programs/" + name);
    fs::path target = home / "run.exe";
    auto lits = psLiterals(shortcutScript(name, target, home));
    // In the order of the script: two folder names from the shared loop header, the shortcut's
    // file name, the target, the working folder and the icon, which is the target with ",0"
    // appended.
    std::vector<std::string> want = {"Programs",      "Desktop",     name + ".lnk",
                                     target.string(), home.string(), target.string() + ",0"};
    EXPECT_EQ(lits, want) << name;
    auto del = psLiterals(removeShortcutsScript(name));
    // The removal script has to name the same two folders and the same file as the script that
    // made the shortcuts, or shortcuts would stay behind.
    EXPECT_EQ(del, (std::vector<std::string>{"Programs", "Desktop", name + ".lnk"})) << name;
  }
}

// Reads a desktop entry's Exec value as GLib's launcher does: the string
// escapes first, then the field codes ("%%" is a percent sign), then the
// quoting of arguments.
std::vector<std::string> execArgs(std::string_view value) {
  // Undoes the two layers of desktopEntry from the outside in. One backslash in a path is doubled
  // by execArg and doubled again by entryString, so four stand in the file; this step leaves two,
  // and the quoting step further down leaves one.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      unescaped += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
    } else {
      unescaped += value[i];
    }
  }
  std::string s;
  for (size_t i = 0; i < unescaped.size(); i++) {
    if (unescaped[i] == '%') {
      // Any other field code would be replaced by something: none is expected.
      EXPECT_TRUE(i + 1 < unescaped.size() && unescaped[i + 1] == '%') << unescaped;
      // Skips the first percent sign of a pair; the line below then adds the second.
      i++;
    }
    s += unescaped[i];
  }
  std::vector<std::string> args;
  std::string cur;
  // `any` remembers that an argument has begun, so an empty quoted argument still counts while
  // several spaces in a row add nothing.
  bool quoted = false, any = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (quoted) {
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // end the argument.
      if (c == '\\' && i + 1 < s.size()) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      // The same set that makes execArg add quotes: a character from it found here means that an
      // argument was written without the quotes it needs.
      EXPECT_EQ(std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c), std::string_view::npos)
          << "a reserved character outside quotes: " << s;
      cur += c;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  return args;
}

// Collects the keys of one group only, because both groups of the entry have a Name and an Exec
// that would overwrite each other in one map.
std::map<std::string, std::string> entryGroup(const std::string& text, std::string_view group) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      inside = line == "[" + std::string(group) + "]";
      continue;
    }
    // Splits at the first equals sign, so a value may hold more of them.
    size_t eq = line.find('=');
    if (inside && eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

TEST(LifecycleDesktopEntry, ExecStartsTheTargetWhateverItsPathHolds) {
  // These paths hold spaces, both kinds of quotes, a dollar sign, a percent sign, backslashes,
  // backticks, a real tab, a semicolon and an ampersand. Each must come back from the Exec line as
  // one unchanged argument.
  for (std::string dir :
       {"/home/p/.local/share/Programs/Frost Launcher", "/home/o'neil/My \"Games\"/$HOME/100% fun",
        "/home/p/back\\slash/`tick`/tab\there", "/home/p/semi;colon&amp"}) {
    Brand b;
    b.Name = "Frost \\ \"Deluxe\"\nEdition";
    b.Product = "frost";
    fs::path home = dir;
    fs::path target = home / "Frost Launcher";
    std::string text = desktopEntry(b, target, home);
    auto main = entryGroup(text, "Desktop Entry");
    EXPECT_EQ(execArgs(main["Exec"]), std::vector<std::string>{target.string()}) << text;
    EXPECT_EQ(main["Type"], "Application");
    // entryString doubles the backslash and turns the line break into a backslash and "n", but
    // leaves double quotes alone: they have no escape in this string type.
    EXPECT_EQ(main["Name"], "Frost \\\\ \"Deluxe\"\\nEdition") << "one line, escaped";
    EXPECT_EQ(main["Actions"], "uninstall;");
    auto act = entryGroup(text, "Desktop Action uninstall");
    // The switch is added after execArg has quoted the path, so it stays an argument of its own.
    EXPECT_EQ(execArgs(act["Exec"]), (std::vector<std::string>{target.string(), "--uninstall"}))
        << text;
    // One key per line: nothing in a value breaks a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15) << text;
  }
}

// ---- the question ----

TEST(LifecycleQuestion, TerminalAnswers) {
  // Spaces around the answer and its letter case do not matter, but the whole word must match.
  // Anything else, also an empty line or the end of the input, counts as Cancel, so nothing is
  // removed without a clear answer.
  struct Case {
    std::string input;
    Answer want;
  } cases[] = {
      {"y\n", Answer::Yes},        {"Y\n", Answer::Yes},
      {" yes \n", Answer::Yes},    {"n\n", Answer::No},
      {"No\n", Answer::No},        {"\n", Answer::Cancel},
      {"maybe\n", Answer::Cancel}, {"", Answer::Cancel},
      {"nn\n", Answer::Cancel},    {"yes please\n", Answer::Cancel},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(askOnTerminal(in, out, "T", "Remove?"), c.want) << quote(c.input);
    EXPECT_NE(out.str().find("Remove?"), std::string::npos) << "the question was not shown";
  }
}

TEST(LifecycleQuestion, TextNamesTheGameFolder) {
  Brand b;
  b.Name = "VORN";
  EXPECT_EQ(uninstallTitle(b), "VORN Launcher");
  // The full text is compared because it alone tells the player that "No" still removes the
  // launcher.
  EXPECT_EQ(uninstallText(b, fs::path("/games/vorn")),
            "Remove the VORN launcher?\n\nAlso delete the game files in\n/games/vorn ?\n\n"
            "Yes: launcher and game\nNo: only the launcher\n\nSaved games are kept either way.");
}

// ---- uninstall ----

class Uninstall : public Lifecycle {
 public:
  void SetUp() override {
    Lifecycle::SetUp();
    ASSERT_TRUE(platform::mkdirAll(in.desktop));
    // Uninstall starts from what setupFrom really leaves behind, so the two have to agree on names
    // and places.
    ASSERT_TRUE(setupFrom(brand, downloaded, in));
    // Drops the script that made the shortcuts, so that scripts[0] is the removal script later.
    scripts.clear();
    game = defaultGameDir(brand, in.places).value();
    installGame();
    // These files fill the settings and data folders with things the launcher keeps there, some in
    // subfolders. The folders can vanish, as the tests expect, only if all of it is removed.
    put(configDir(brand, in.places).value() / "settings.json", "{}");
    put(configDir(brand, in.places).value() / "session.bin", "sealed");
    put(dataDir(brand, in.places).value() / "launcher.log", "a line\n");
    put(dataDir(brand, in.places).value() / "launcher.log.1", "older\n");
    put(dataDir(brand, in.places).value() / "news" / "index.json", "[]");
    put(dataDir(brand, in.places).value() / "webview" / "Local Storage" / "x", "x");
    put(dataDir(brand, in.places).value() / "launcher-update" / "Frost Launcher.exe", "new");
  }

  // A game installed by the engine, with a saves folder it does not list.
  void installGame() {
    vorn::testing::installSmallGame(root, game);
    if (::testing::Test::HasFatalFailure()) return;
    put(game / "saves" / "slot1.sav", "progress");
  }

  // Read when the question is asked, so a test sets it before it calls uninstall().
  Answer answer = Answer::Cancel;
  std::string asked;
  fs::path game;

  void uninstall() {
    // Keeps the text of the question, so a test can check what the player was told before
    // answering.
    in.ask = [this](const std::string&, const std::string& text) {
      asked = text;
      return answer;
    };
    uninstallWith(brand, in);
  }
};

TEST_F(Uninstall, AnswersDecideWhatGoes) {
  struct Case {
    Answer answer;
    bool launcherGoes, gameGoes;
  } cases[] = {
      {Answer::Cancel, false, false},
      {Answer::No, true, false},
      {Answer::Yes, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    // Must come before SetUp, which gives the brand a new Product: after that the registry key of
    // the case before could no longer be found by name.
    TearDown();
    SetUp();
    answer = c.answer;
    uninstall();
    EXPECT_NE(asked.find(game.string()), std::string::npos) << "the question names the game";

    EXPECT_EQ(registered(), !c.launcherGoes);
    if (kSystem != System::Windows) {
      EXPECT_EQ(fs::exists(desktopEntryFile()), !c.launcherGoes);
    } else if (c.launcherGoes) {
      ASSERT_EQ(scripts.size(), 1u);
      EXPECT_EQ(scripts[0], removeShortcutsScript("Frost"));
    }
    EXPECT_EQ(fs::exists(dataDir(brand, in.places).value()), !c.launcherGoes);
    EXPECT_EQ(fs::exists(configDir(brand, in.places).value()), !c.launcherGoes);
    // Only the home is handed to the delayed removal, and only when the launcher goes. The data
    // and settings folders are already gone when the call returns.
    EXPECT_EQ(removed, c.launcherGoes ? std::vector<fs::path>{home()} : std::vector<fs::path>{});
    EXPECT_TRUE(fs::exists(target())) << "the home folder goes only after this process";

    EXPECT_EQ(fs::exists(game / "bin" / "game"), !c.gameGoes);
    EXPECT_EQ(fs::exists(game / "data"), !c.gameGoes);
    // The save was put there after the game was installed and is not among the game's listed
    // files, so it stays even when the player chose to delete the game.
    EXPECT_EQ(slurp(game / "saves" / "slot1.sav"), "progress") << "saves are never touched";
  }
}

TEST_F(Uninstall, FoldersThatAreNotTheLaunchersOwnKeepTheirOtherFiles) {
  // A profile pointed at the player's own folder: data and settings lie in
  // folders that hold other things too.
  fs::path mine = root / "player";
  // Set after setup has run. The profile moves settings and data to its "config" and "data"
  // folders but leaves the home where it was, so the installed program is still found.
  in.places.profile = mine;
  put(mine / "notes.txt", "mine");
  put(mine / "config" / "settings.json", "{}");
  put(mine / "config" / "session.key", "k");
  // Files like this one, with names the launcher does not use, must survive, and with them the
  // folders they lie in.
  put(mine / "config" / "my.ini", "mine");
  put(mine / "data" / "launcher.log", "line");
  put(mine / "data" / "news" / "a.jpg", "img");
  put(mine / "data" / "photos" / "cat.jpg", "mine");
  answer = Answer::No;
  uninstall();
  EXPECT_EQ(slurp(mine / "notes.txt"), "mine");
  EXPECT_EQ(slurp(mine / "config" / "my.ini"), "mine");
  EXPECT_EQ(slurp(mine / "data" / "photos" / "cat.jpg"), "mine");
  EXPECT_FALSE(fs::exists(mine / "config" / "settings.json"));
  EXPECT_FALSE(fs::exists(mine / "config" / "session.key"));
  EXPECT_FALSE(fs::exists(mine / "data" / "launcher.log"));
  EXPECT_FALSE(fs::exists(mine / "data" / "news"));
}

TEST_F(Uninstall, HomeWithoutTheLaunchersProgramIsLeftAlone) {
  // With the program gone, nothing shows that the folder is the launcher's, so it must not be
  // handed over for removal.
  fs::remove(target());
  put(home() / "something else", "x");
  answer = Answer::No;
  uninstall();
  EXPECT_TRUE(removed.empty());
}

TEST(LifecycleRemoveLater, RemovesExactlyThatFolderWhateverItsName) {
  TempDir tmp;
  // Names with characters that a command shell would split, expand or run: an ampersand, percent
  // signs, carets, a dollar sign, backticks and quotes.
  for (std::string name :
       {"plain", "Frost & Co", "100% %PATH% %TEMP", "a^b^^c", "$(touch x) `y`", "o'neil \"q\""}) {
    // Windows does not allow a double quote in a file name.
    if (kSystem == System::Windows && name.find('"') != std::string::npos) continue;
    SCOPED_TRACE(name);
    fs::path dir = tmp.path() / platform::pathFromUtf8(name);
    put(dir / "Frost Launcher" / "run", "x");
    // Neighbours whose names the command would reach if it split the path.
    fs::path sibling = tmp.path() / "Frost";
    // "Frost" is what "Frost & Co" would become if cut at the space, and "plain2" begins with the
    // name "plain", so a pattern in place of the exact name would reach it.
    put(sibling / "keep", "x");
    put(tmp.path() / "plain2" / "keep", "x");
    ASSERT_TRUE(platform::removeFolderLater(dir, 0));
    // The removal goes on after the call has returned, so the test has to wait for the folder to
    // disappear.
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir); })) << "not removed";
    EXPECT_TRUE(fs::exists(sibling / "keep"));
    EXPECT_TRUE(fs::exists(tmp.path() / "plain2" / "keep"));
  }
  // Nothing else in the temporary folder went.
  EXPECT_TRUE(fs::exists(tmp.path()));
}

}  // namespace
}  // namespace vorn::launcher
