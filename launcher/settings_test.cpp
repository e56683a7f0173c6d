/*
 * Exercises the settings through real files: loadSettings and Settings::save work on a config
 * folder inside a temporary directory, with a brand of three channels whose default is stable.
 * put() plants raw text as the settings file and contents() reads it back, so that tests can check
 * the exact text as well as the loaded values. The loading tests cover fallbacks for missing, odd
 * or broken input; the saving tests cover the text format and what a failed write leaves behind.
 */
#include "launcher/settings.h"

#include <gtest/gtest.h>

#include "launcher/test_util.h"
#include "platform/platform.h"

namespace vorn::launcher {
namespace {

Brand threeChannels() {
  Brand b;
  b.Folder = "VORN";
  b.DefaultChannel = "stable";
  b.Channels = {{"stable", "Stable", "", "play"},
                {"beta", "Beta", "", "beta"},
                {"dev", "Nightly", "", "nightly"}};
  return b;
}

class SettingsTest : public ::testing::Test {
 protected:
  // Passing these places keeps the tests away from the player's own configuration folder and puts
  // the default game folder at Game below tmp.
  Places places() const { return Places{tmp.path(), {}}; }
  fs::path file() const { return tmp.path() / "config" / "settings.json"; }
  void put(std::string_view text) {
    ASSERT_TRUE(platform::mkdirAll(file().parent_path()));
    ASSERT_TRUE(platform::writeFileAtomic(file(), asBytes(text)));
  }
  // A read failure comes back as its message in angle brackets, so that a failed comparison shows
  // the reason.
  std::string contents() const {
    auto b = platform::readFile(file());
    return b ? std::string(asText(*b)) : "<" + b.error().text() + ">";
  }

  TempDir tmp;
  Brand brand = threeChannels();
};

TEST_F(SettingsTest, DefaultsWithoutAFile) {
  Settings s = loadSettings(brand, places());
  EXPECT_EQ(s, (Settings{(tmp.path() / "Game").string(), "stable", 0, "", false, ""}));
  // Loading writes nothing back.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, ReadsMembersInAnyLetterCase) {
  put(R"({"InstallDir": "/games/vorn", "CHANNEL": "dev", "limitmbs": 2.5,
          "LaunchArgs": "-windowed -fps 60", "closeOnPlay": true, "Source": "/store",
          "somethingElse": 1})");
  // Keys match whatever their letter case, and the unknown member is passed over.
  EXPECT_EQ(loadSettings(brand, places()),
            (Settings{"/games/vorn", "dev", 2.5, "-windowed -fps 60", true, "/store"}));
}

TEST_F(SettingsTest, FallbacksForChannelAndGameFolder) {
  struct Case {
    const char* text;
    std::string channel;
    bool defaultDir;
  } cases[] = {
      {R"({"channel": "dev", "installDir": "/g"})", "dev", false},
      {R"({"channel": "alpha", "installDir": "/g"})", "stable", false},
      {R"({"channel": "Beta", "installDir": "/g"})", "stable", false},  // ids are case-sensitive
      {R"({"channel": "beta", "installDir": ""})", "beta", true},
      {R"({"channel": "beta"})", "beta", true},
      {R"({"channel": null, "installDir": null})", "stable", true},
  };
  // Each round replaces the same file. For null, readMember keeps what was there: the default
  // channel set before reading, and an empty installDir that loadSettings then fills in.
  for (const auto& c : cases) {
    put(c.text);
    Settings s = loadSettings(brand, places());
    EXPECT_EQ(s.Channel, c.channel) << c.text;
    EXPECT_EQ(s.InstallDir, c.defaultDir ? (tmp.path() / "Game").string() : "/g") << c.text;
    EXPECT_EQ(contents(), c.text) << "loading must not rewrite the file";
  }
}

TEST_F(SettingsTest, BrokenFilesGiveDefaultsOrKeepGoodMembers) {
  const Settings defaults{(tmp.path() / "Game").string(), "stable", 0, "", false, ""};
  // The last text breaks off inside a string, so even its complete installDir is lost: text that
  // does not parse gives no members at all.
  for (const char* text : {"", "not json at all", "[1, 2]", "\"text\"",
                           "{\"installDir\": \"/g\", \"channel\": \"be"}) {
    put(text);
    EXPECT_EQ(loadSettings(brand, places()), defaults) << text;
  }
  // A member of the wrong type costs only itself.
  put(R"({"installDir": "/g", "limitMBs": "fast", "closeOnPlay": 1, "channel": "beta"})");
  // limitMBs keeps 0 because "fast" is no number, and closeOnPlay keeps false because 1 is no
  // boolean.
  EXPECT_EQ(loadSettings(brand, places()), (Settings{"/g", "beta", 0, "", false, ""}));
}

TEST_F(SettingsTest, SaveFormat) {
  Settings s{"/games/vorn", "beta", 0, "-a \"b\"", false, ""};
  ASSERT_TRUE(s.save(brand, places()));
  // An empty Source leaves no member behind, and 0 equals its own truncation, so it takes the
  // integer branch of settingsJson.
  EXPECT_EQ(contents(),
            "{\n\t\"installDir\": \"/games/vorn\",\n\t\"channel\": \"beta\",\n\t\"limitMBs\": 0,\n"
            "\t\"launchArgs\": \"-a \\\"b\\\"\",\n\t\"closeOnPlay\": false\n}");

  // 1.5 differs from its truncation, 1, so it is written as a fraction.
  s.LimitMBs = 1.5;
  s.CloseOnPlay = true;
  s.Source = "https://store.example.com/cdn";
  ASSERT_TRUE(s.save(brand, places()));
  EXPECT_EQ(
      contents(),
      "{\n\t\"installDir\": \"/games/vorn\",\n\t\"channel\": \"beta\",\n\t\"limitMBs\": 1.5,\n"
      "\t\"launchArgs\": \"-a \\\"b\\\"\",\n\t\"closeOnPlay\": true,\n"
      "\t\"source\": \"https://store.example.com/cdn\"\n}");
  EXPECT_EQ(loadSettings(brand, places()), s);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(SettingsTest, FailedSaveKeepsThePreviousFile) {
  Settings old{"/games/old", "dev", 3, "", true, ""};
  ASSERT_TRUE(old.save(brand, places()));
  const std::string before = contents();

  // A directory where the temporary file goes makes the write fail before
  // the old file is touched, as a crash between write and rename would.
  fs::create_directories(file().string() + ".tmp/blocker");
  Settings changed{"/games/new", "beta", 0, "", false, ""};
  auto st = changed.save(brand, places());
  ASSERT_FALSE(st);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(loadSettings(brand, places()), old);

  // A stale temporary file left by a crash does not get in the way.
  fs::remove_all(file().string() + ".tmp");
  ASSERT_TRUE(platform::writeFileAtomic(file().string() + ".tmp", asBytes(std::string("{\"ins"))));
  ASSERT_TRUE(changed.save(brand, places()));
  EXPECT_EQ(loadSettings(brand, places()), changed);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(SettingsTest, UncreatableFolderIsAnError) {
  // A file where the profile's "config" folder should be.
  ASSERT_TRUE(platform::writeFileAtomic(tmp.path() / "config", asBytes(std::string("x"))));
  Settings s{"/g", "stable", 0, "", false, ""};
  EXPECT_FALSE(s.save(brand, places()));
  // Reading below a plain file fails too, but loading treats that like a missing file and gives
  // the default folder, not /g.
  EXPECT_EQ(loadSettings(brand, places()).InstallDir, (tmp.path() / "Game").string());
}

}  // namespace
}  // namespace vorn::launcher
