/*
 * Checks the folder rules with hand-made Places, so that the machine's own environment and profile
 * play no part, and the platform's user folders through a fake environment. The POSIX part goes on
 * to real temporary folders and compares permission bits after the key, settings and log writers
 * and securePrivateDirs have run. One test sets the process-wide profile and has to clear it again
 * for the tests that follow.
 */
#include "launcher/dirs.h"

#include <gtest/gtest.h>

#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "launcher/log.h"
#include "launcher/settings.h"
#include "launcher/test_util.h"

namespace vorn::launcher {
namespace {

// The returned function owns the map, so it stays valid after the call. A name that is not in the
// map gives nullopt, while one mapped to "" gives an empty string, which lets a test tell an unset
// variable from an empty one.
platform::Getenv fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Brand brandWithFolder(std::string folder) {
  Brand b;
  b.Folder = std::move(folder);
  return b;
}

TEST(Dirs, WithoutProfile) {
  Brand b = brandWithFolder("VORN");
  // The first braces are the empty profile, the second the roaming and the local folder.
  Places p{{}, {"/roam", "/local"}};
  EXPECT_EQ(configDir(b, p).value(), fs::path("/roam/VORN Launcher"));
  EXPECT_EQ(dataDir(b, p).value(), fs::path("/local/VORN Launcher"));
  EXPECT_EQ(defaultGameDir(b, p).value(), fs::path("/local/Programs/VORN"));
  EXPECT_EQ(dataDirRoot(p).value(), fs::path("/local"));
}

TEST(Dirs, ProfileReplacesEveryFolderButTheRoot) {
  Brand b = brandWithFolder("VORN");
  Places p{"/prof", {"/roam", "/local"}};
  EXPECT_EQ(configDir(b, p).value(), fs::path("/prof/config"));
  EXPECT_EQ(dataDir(b, p).value(), fs::path("/prof/data"));
  EXPECT_EQ(defaultGameDir(b, p).value(), fs::path("/prof/Game"));
  // The root keeps answering with the system's folder, because it never looks at the profile.
  EXPECT_EQ(dataDirRoot(p).value(), fs::path("/local"));
}

// Without the system's folders there is no folder of the player's own: the
// launcher refuses rather than fall back to a shared one (the temporary
// folder, where another user can plant files first).
TEST(Dirs, UndefinedSystemFoldersAreAnErrorNeverASharedFolder) {
  Brand b = brandWithFolder("VORN");
  const bool win = platform::runningSystem() == platform::System::Windows;
  // Pieces of the error texts in dirs.cpp. "APPDATA" is also part of "LOCALAPPDATA", so on Windows
  // the "no configuration folder: " check below is what tells the two errors apart.
  const std::string roam = win ? "APPDATA" : "XDG_CONFIG_HOME nor HOME";
  const std::string local = win ? "LOCALAPPDATA" : "XDG_DATA_HOME nor HOME";
  struct Case {
    platform::UserDirs system;
    // Whether configDir, and whether the three functions built on the local folder, should give a
    // path.
    bool config, data;
  } cases[] = {
      {{}, false, false},
      {{"/roam", {}}, true, false},
      {{{}, "/local"}, false, true},
  };
  for (const auto& c : cases) {
    Places p{{}, c.system};
    SCOPED_TRACE(c.system.roaming.string() + "|" + c.system.local.string());
    auto config = configDir(b, p);
    EXPECT_EQ(config.has_value(), c.config);
    if (!config) {
      EXPECT_NE(config.error().text().find("no configuration folder: "), std::string::npos);
      EXPECT_NE(config.error().text().find(roam), std::string::npos) << config.error().text();
    }
    // All three start from the local folder, so they succeed or fail together and name the same
    // variables.
    for (auto r : {dataDir(b, p), defaultGameDir(b, p), dataDirRoot(p)}) {
      EXPECT_EQ(r.has_value(), c.data);
      if (!r) {
        EXPECT_NE(r.error().text().find(local), std::string::npos) << r.error().text();
      }
    }
    // A profile stands in for all but the root.
    p.profile = "/prof";
    EXPECT_EQ(configDir(b, p).value(), fs::path("/prof/config"));
    EXPECT_EQ(dataDir(b, p).value(), fs::path("/prof/data"));
    EXPECT_EQ(defaultGameDir(b, p).value(), fs::path("/prof/Game"));
    EXPECT_EQ(dataDirRoot(p).has_value(), c.data);
  }
}

TEST(Dirs, EmptyFolderNameIsNotGuarded) {
  Places p{{}, {"/roam", "/local"}};
  // Folder is used as it stands: "" + " Launcher" leaves a name that begins with a space.
  EXPECT_EQ(configDir(brandWithFolder(""), p).value(), fs::path("/roam/ Launcher"));
}

TEST(Dirs, ProcessProfileIsRead) {
  Brand b = brandWithFolder("VORN");
  setProfile("/some/profile");
  EXPECT_EQ(configDir(b).value(), fs::path("/some/profile/config"));
  EXPECT_EQ(dataDir(b).value(), fs::path("/some/profile/data"));
  EXPECT_EQ(defaultGameDir(b).value(), fs::path("/some/profile/Game"));
  // The root comes from the real environment here, so the expected answer is asked of the platform
  // rather than written down.
  EXPECT_EQ(dataDirRoot().has_value(), !platform::userDirs().local.empty());
  setProfile({});
  auto after = configDir(b);
  // Without a profile the answer depends on the machine: an error or some other folder will do, as
  // long as the old profile is gone.
  EXPECT_TRUE(!after || *after != fs::path("/some/profile/config"));
}

#ifndef _WIN32
// Each row holds an environment and the two folders expected from it, where "" means not defined.
// The row with XDG_DATA_HOME alone shows that the two folders are found independently: one is
// defined while the other stays empty.
TEST(Dirs, PosixUserDirsFollowXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path roaming, local;
  } cases[] = {
      {{{"HOME", "/home/p"}}, "/home/p/.config", "/home/p/.local/share"},
      {{{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/dat"}},
       "/cfg",
       "/dat"},
      // Relative XDG values are invalid and ignored; empty ones too.
      {{{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}},
       "/home/p/.config",
       "/home/p/.local/share"},
      {{{"XDG_DATA_HOME", "/dat"}}, "", "/dat"},
      {{}, "", ""},
      // A relative home would put the files wherever the program starts.
      {{{"HOME", "home/p"}}, "", ""},
      {{{"HOME", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    auto d = platform::userDirs(fakeEnv(c.env));
    EXPECT_EQ(d.roaming, c.roaming);
    EXPECT_EQ(d.local, c.local);
  }
  EXPECT_EQ(platform::tempDir(fakeEnv({{"TMPDIR", "/var/tmp"}})), fs::path("/var/tmp"));
  EXPECT_EQ(platform::tempDir(fakeEnv({})), fs::path("/tmp"));
}

TEST(Dirs, ExecutablePathIsThisProgram) {
  auto p = platform::executablePath();
  ASSERT_TRUE(p) << p.error().text();
  // Only the name is compared, since the folder depends on where the build put the program.
  EXPECT_EQ(p->filename(), "launcher_test");
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. When stat
// fails the test is marked failed and the zeroed struct gives mode 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process's umask for a scope.
struct Umask {
  // umask returns the mask it replaces, which is kept for the destructor. That also runs when an
  // ASSERT leaves the test early, so the mask, which belongs to the whole process, does not leak
  // into later tests.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// The player's settings, log, key and session are theirs alone, however
// permissive the umask; the game folder and the folders around are not the
// launcher's to change.
TEST(Dirs, LauncherFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  // A folder requested with 0777 would end as 0755 under 022 and stay 0777 under 000, so 0700
  // under both shows that the mode does not come from the umask.
  for (mode_t mask : {022, 000}) {
    SCOPED_TRACE(mask);
    Umask um(mask);
    TempDir tmp;
    Brand b = brandWithFolder("VORN");
    Places p{{}, {tmp.path() / "config", tmp.path() / "share"}};
    // These calls only compute paths; neither folder exists yet.
    fs::path config = configDir(b, p).value(), data = dataDir(b, p).value();

    // The key file may be the first to make the configuration folder.
    platform::KeyPlace key{config / "session.key", false, {}};
    // Has to run before securePrivateDirs: with the folder already made owner-only, the check
    // below would say nothing about protectData.
    ASSERT_TRUE(platform::protectData(asBytes(std::string_view("secret")), "e", key));
    EXPECT_EQ(modeOf(config), 0700u);
    EXPECT_EQ(modeOf(config / "session.key"), 0600u);

    // The configuration folder exists by now and must stay 0700.
    ASSERT_TRUE(securePrivateDirs(b, p));
    EXPECT_EQ(modeOf(config), 0700u);
    EXPECT_EQ(modeOf(data), 0700u);

    Settings s;
    s.Channel = "stable";
    ASSERT_TRUE(s.save(b, p));
    EXPECT_EQ(modeOf(config / "settings.json"), 0600u);

    Log log;
    log.open(data / "launcher.log");
    ASSERT_TRUE(log.isOpen());
    log.write("signed in");
    EXPECT_EQ(modeOf(data / "launcher.log"), 0600u);

    // A log folder the log itself has to make.
    Log other;
    // "fresh" lies outside the folders that securePrivateDirs made above, so its mode is the log's
    // own doing.
    other.open(tmp.path() / "fresh" / "launcher.log");
    ASSERT_TRUE(other.isOpen());
    EXPECT_EQ(modeOf(tmp.path() / "fresh"), 0700u);

    // Settings saved into a configuration folder nothing made before.
    Places q{{}, {tmp.path() / "config2", tmp.path() / "share2"}};
    // securePrivateDirs is not called for these places, so save itself has to make the folder
    // owner-only.
    ASSERT_TRUE(s.save(b, q));
    EXPECT_EQ(modeOf(configDir(b, q).value()), 0700u);
    EXPECT_EQ(modeOf(configDir(b, q).value() / "settings.json"), 0600u);
  }
}

TEST(Dirs, FoldersAnOlderVersionLeftOpenAreClosedAtStart) {
  TempDir tmp;
  Brand b = brandWithFolder("VORN");
  fs::path prof = tmp.path() / "chosen by the player";
  // Once with the system's folders and once with a profile. In the first case the game's parent is
  // "share/Programs", in the second it is the profile folder itself, which must keep its mode too.
  for (Places p : {Places{{}, {tmp.path() / "config", tmp.path() / "share"}},
                   Places{prof, {tmp.path() / "config", tmp.path() / "share"}}}) {
    SCOPED_TRACE(p.profile.string());
    fs::path config = configDir(b, p).value(), data = dataDir(b, p).value();
    fs::path game = defaultGameDir(b, p).value();
    for (const fs::path& d : {config, data, game, game.parent_path()}) {
      ASSERT_TRUE(platform::mkdirAll(d));
      // Sets the mode outright, so that the starting point does not depend on mkdirAll or the
      // umask.
      ASSERT_TRUE(platform::chmod(d, 0755));
    }
    ASSERT_TRUE(platform::writeFileAtomic(config / "settings.json", asBytes(std::string("{}"))));
    // Stands for a settings file that others can read; the save below must end with 0600 instead
    // of keeping the mode of the file it replaces.
    ASSERT_TRUE(platform::chmod(config / "settings.json", 0644));
    ASSERT_TRUE(securePrivateDirs(b, p));
    EXPECT_EQ(modeOf(config), 0700u);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(game), 0755u) << "the game folder is not the launcher's to close";
    EXPECT_EQ(modeOf(game.parent_path()), 0755u) << "nor the folders around";
    Settings s;
    ASSERT_TRUE(s.save(b, p));
    EXPECT_EQ(modeOf(config / "settings.json"), 0600u);
  }
}

// Another user's folder where the launcher's own should be is refused with
// an error naming it, never used or changed.
TEST(Dirs, FolderOfAnotherUserIsRefused) {
  // Only root may give a folder away, so for other users the test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir tmp;
  Brand b = brandWithFolder("VORN");
  Places p{{}, {tmp.path() / "config", tmp.path() / "share"}};
  fs::path config = configDir(b, p).value();
  ASSERT_TRUE(platform::mkdirAll(config));
  // Wide open on purpose: if securePrivateDirs tightened the folder before refusing it, the mode
  // check below would see something other than 0777.
  ASSERT_TRUE(platform::chmod(config, 0777));
  ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
  // The configuration folder is the first one handled, so the error must name it.
  auto st = securePrivateDirs(b, p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(config.string()), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("another user"), std::string::npos) << st.error().text();
  EXPECT_EQ(modeOf(config), 0777u);
  Settings s;
  // Root can write here whatever the permission bits say, so save has to refuse because of the
  // owner, and must leave no file behind.
  EXPECT_FALSE(s.save(b, p));
  EXPECT_FALSE(fs::exists(config / "settings.json"));
}
#else
// The Windows counterpart: roaming comes from APPDATA and local from LOCALAPPDATA, with the same
// brand names below them as elsewhere.
TEST(Dirs, WindowsUserDirsFromAppData) {
  Brand b;
  b.Folder = "Frost";
  auto d = platform::userDirs(fakeEnv({{"APPDATA", "C:\\Users\\p\\AppData\\Roaming"},
                                       {"LOCALAPPDATA", "C:\\Users\\p\\AppData\\Local"}}));
  Places p{{}, d};
  EXPECT_EQ(configDir(b, p).value(), fs::path("C:\\Users\\p\\AppData\\Roaming\\Frost Launcher"));
  EXPECT_EQ(dataDir(b, p).value(), fs::path("C:\\Users\\p\\AppData\\Local\\Frost Launcher"));
  EXPECT_EQ(defaultGameDir(b, p).value(),
            fs::path("C:\\Users\\p\\AppData\\Local\\Programs\\Frost"));
  // Unset variables leave no folder, never the temporary one.
  Places none{{}, platform::userDirs(fakeEnv({{"TEMP", "C:\\Temp"}, {"TMP", "C:\\Temp"}}))};
  // configDir fails on the empty roaming folder, the other three on the empty local one.
  EXPECT_FALSE(configDir(b, none));
  EXPECT_FALSE(dataDir(b, none));
  EXPECT_FALSE(defaultGameDir(b, none));
  EXPECT_FALSE(dataDirRoot(none));
}

TEST(Dirs, ExecutablePathIsThisProgram) {
  auto p = platform::executablePath();
  ASSERT_TRUE(p) << p.error().text();
  // On Windows the name includes the ".exe" ending.
  EXPECT_EQ(p->filename(), "launcher_test.exe");
}
#endif

}  // namespace
}  // namespace vorn::launcher
