#include "launcher/dirs.h"

#include <gtest/gtest.h>

#include <map>

namespace vorn::launcher {
namespace {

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
  Places p{{}, {"/roam", "/local"}, "/tmp"};
  EXPECT_EQ(configDir(b, p), fs::path("/roam/VORN Launcher"));
  EXPECT_EQ(dataDir(b, p), fs::path("/local/VORN Launcher"));
  EXPECT_EQ(defaultGameDir(b, p), fs::path("/local/Programs/VORN"));
  EXPECT_EQ(dataDirRoot(p), fs::path("/local"));
}

TEST(Dirs, ProfileReplacesEveryFolderButTheRoot) {
  Brand b = brandWithFolder("VORN");
  Places p{"/prof", {"/roam", "/local"}, "/tmp"};
  EXPECT_EQ(configDir(b, p), fs::path("/prof/config"));
  EXPECT_EQ(dataDir(b, p), fs::path("/prof/data"));
  EXPECT_EQ(defaultGameDir(b, p), fs::path("/prof/Game"));
  EXPECT_EQ(dataDirRoot(p), fs::path("/local"));
}

TEST(Dirs, UndefinedSystemFoldersFallBackToTemp) {
  Brand b = brandWithFolder("VORN");
  Places p{{}, {}, "/scratch"};
  EXPECT_EQ(configDir(b, p), fs::path("/scratch/VORN Launcher"));
  EXPECT_EQ(dataDir(b, p), fs::path("/scratch/VORN Launcher"));
  EXPECT_EQ(defaultGameDir(b, p), fs::path("/scratch/Programs/VORN"));
  EXPECT_EQ(dataDirRoot(p), fs::path("/scratch"));
}

TEST(Dirs, EmptyFolderNameIsNotGuarded) {
  Places p{{}, {"/roam", "/local"}, "/tmp"};
  EXPECT_EQ(configDir(brandWithFolder(""), p), fs::path("/roam/ Launcher"));
}

TEST(Dirs, ProcessProfileIsRead) {
  Brand b = brandWithFolder("VORN");
  setProfile("/some/profile");
  EXPECT_EQ(configDir(b), fs::path("/some/profile/config"));
  EXPECT_EQ(dataDir(b), fs::path("/some/profile/data"));
  EXPECT_EQ(defaultGameDir(b), fs::path("/some/profile/Game"));
  EXPECT_EQ(dataDirRoot(),
            platform::userDirs().local.empty() ? platform::tempDir() : platform::userDirs().local);
  setProfile({});
  EXPECT_NE(configDir(b), fs::path("/some/profile/config"));
}

#ifndef _WIN32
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
  EXPECT_EQ(p->filename(), "launcher_test");
}
#else
TEST(Dirs, WindowsUserDirsFromAppData) {
  Brand b;
  b.Folder = "Frost";
  auto d = platform::userDirs(fakeEnv({{"APPDATA", "C:\\Users\\p\\AppData\\Roaming"},
                                       {"LOCALAPPDATA", "C:\\Users\\p\\AppData\\Local"}}));
  Places p{{}, d, "C:\\Temp"};
  EXPECT_EQ(configDir(b, p), fs::path("C:\\Users\\p\\AppData\\Roaming\\Frost Launcher"));
  EXPECT_EQ(dataDir(b, p), fs::path("C:\\Users\\p\\AppData\\Local\\Frost Launcher"));
  EXPECT_EQ(defaultGameDir(b, p), fs::path("C:\\Users\\p\\AppData\\Local\\Programs\\Frost"));
  // Unset variables leave the temporary folder in their place.
  Places none{{}, platform::userDirs(fakeEnv({})), "C:\\Temp"};
  EXPECT_EQ(configDir(b, none), fs::path("C:\\Temp\\Frost Launcher"));
  EXPECT_EQ(defaultGameDir(b, none), fs::path("C:\\Temp\\Programs\\Frost"));
}

TEST(Dirs, ExecutablePathIsThisProgram) {
  auto p = platform::executablePath();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->filename(), "launcher_test.exe");
}
#endif

}  // namespace
}  // namespace vorn::launcher
