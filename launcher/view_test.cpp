#include "launcher/view.h"

#include <gtest/gtest.h>

#include "launcher/embedded.h"

namespace vorn::launcher {
namespace {

// The sample view that the page's preview runs on is the page's contract: the
// launcher must write exactly these keys, in this order, leaving out the same
// members. Built here field by field, it must come out as the file reads.
TEST(ViewJson, MatchesThePagesSampleView) {
  auto file = embeddedFiles().readFile("frontend/js/sample-view.json");
  ASSERT_TRUE(file) << file.error().text();
  auto want = json::Ordered::parse(*file);

  View v;
  v.Status = ViewStatus::Ready;
  v.Installed = BuildInfo{"1402", "1.4.0", "", 0, 0};
  v.Available = BuildInfo{"1517", "1.5.0",
                          "Winter camp\n"
                          "- Campfires now melt the snow around them.\n"
                          "- Wolves keep their distance from torches.\n"
                          "- Fixed a crash when a longship ran aground at night.\n"
                          "\n"
                          "Saga\n"
                          "- The third chapter opens once the barrow is sealed.",
                          4'100'000'000, 0};
  v.Settings.InstallDir = "C:\\Users\\Astrid\\AppData\\Local\\VORN\\Game";
  v.Settings.Channel = "stable";
  v.Channels = {
      {{"stable", "Stable", "The tested build for everyone.", "play"}, false},
      {{"beta", "Beta", "Next version, a few days ahead. Expect rough edges.", "beta"}, false},
      {{"dev", "Nightly", "Fresh from development. Things will break.", "nightly"}, true},
  };
  v.Name = "VORN";
  v.Tagline = "Cross the frozen north before the long night falls.";
  v.Website = "https://vorn.example.com/";
  v.Links = {{"Devlog", "https://vorn.example.com/posts/"}};
  v.Backgrounds = {"brand/img/bg-aurora.webp", "brand/img/bg-vista.webp", "brand/img/bg-fjord.webp",
                   "brand/img/bg-snow.webp", "brand/img/bg-barrow.webp"};
  v.LauncherVersion = "1.2.0";
  v.FreeSpace = 182'000'000'000;
  v.Account = AccountInfo{"u1", "Astrid", "astrid@example.org", true, {"play", "beta"}};
  v.AccountRequired = true;

  // Compared as text, so that key order counts and a difference reads plainly.
  EXPECT_EQ(toJson(v).dump(1, '\t'), want.dump(1, '\t'));
}

}  // namespace
}  // namespace vorn::launcher
