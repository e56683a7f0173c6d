#include "launcher/brand.h"

#include <gtest/gtest.h>

#include "launcher/embedded.h"
#include "manifest/channel.h"
#include "platform/platform.h"

namespace vorn::launcher::testing {
const FileTree& defaultBrandFiles();
const FileTree& testBrandFiles();
const FileTree& badBrandFiles();
}  // namespace vorn::launcher::testing

namespace vorn::launcher {
namespace {

TEST(Brand, DefaultBrandCarriesTheProductValues) {
  auto b = loadBrand(testing::defaultBrandFiles());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Product, "vorn");
  EXPECT_EQ(b->Name, "VORN");
  EXPECT_TRUE(b->AccountRequired);
  EXPECT_EQ(b->Platform, "win64");
  EXPECT_EQ(b->DefaultChannel, "stable");
  EXPECT_EQ(b->Folder, "VORN");
  EXPECT_EQ(b->Channels,
            (std::vector<ChannelInfo>{
                {"stable", "Stable", "The tested build for everyone.", "play"},
                {"beta", "Beta", "Next version, a few days ahead. Expect rough edges.", "beta"},
                {"dev", "Nightly", "Fresh from development. Things will break.", "nightly"},
            }));
  EXPECT_EQ(b->Backgrounds,
            (std::vector<std::string>{"brand/img/bg-aurora.webp", "brand/img/bg-vista.webp",
                                      "brand/img/bg-fjord.webp", "brand/img/bg-snow.webp",
                                      "brand/img/bg-barrow.webp"}));
  EXPECT_EQ(b->Launcher, (LauncherDist{"vorn-launcher", "stable", "VORN Launcher.exe"}));

  // Deployment addresses all live on the publisher's one host.
  const std::string site = b->Website;
  ASSERT_TRUE(site.starts_with("https://") && site.ends_with("/")) << site;
  EXPECT_EQ(b->Source, site + "cdn");
  EXPECT_EQ(b->API, site + "api/v1");
  EXPECT_EQ(b->NewsFeed, site + "posts/index.xml");
  ASSERT_EQ(b->Links.size(), 3u);
  EXPECT_EQ(b->Links[0], (Link{"Website", site}));
  EXPECT_EQ(b->Links[1], (Link{"Devlog", site + "posts/"}));
  EXPECT_EQ(b->Links[2], (Link{"Roadmap", site + "roadmap/"}));
  EXPECT_FALSE(b->Tagline.empty());
  EXPECT_FALSE(b->Publisher.empty());

  // Exactly one trusted key, and one the channel verifier accepts.
  EXPECT_EQ(b->Keys.size(), 43u);
  auto keys = manifest::ParsePublicKeys(b->Keys);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->size(), 1u);
}

TEST(Brand, BuildOptionBrandIsEmbeddedWithoutDefaults) {
  auto b = loadBrand(testing::testBrandFiles());
  ASSERT_TRUE(b) << b.error().text();
  // Keys in other letter case are read.
  EXPECT_EQ(b->Product, "frost");
  EXPECT_EQ(b->Name, "Frost");
  EXPECT_TRUE(b->AccountRequired);
  EXPECT_EQ(b->Channels, (std::vector<ChannelInfo>{{"main", "Main", "Everyone's build.", ""},
                                                   {"edge", "Edge", "", ""}}));
  EXPECT_EQ(b->Links, (std::vector<Link>{{"Home", "https://frost.example.org/"}}));
  EXPECT_EQ(b->Launcher, (LauncherDist{"frost-launcher", "", "bin/Frost.exe"}));
  // Missing or null keys stay empty: no value comes from anywhere else.
  EXPECT_EQ(b->Keys, "");
  EXPECT_EQ(b->API, "");
  EXPECT_EQ(b->Source, "");
  EXPECT_EQ(b->Website, "");
  EXPECT_EQ(b->NewsFeed, "");
  EXPECT_EQ(b->Platform, "");
}

TEST(Brand, TheBuildsBrandLoads) {
  auto b = loadBrand(embeddedFiles());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->Product.empty());
}

TEST(Brand, Errors) {
  auto bad = loadBrand(testing::badBrandFiles());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("brand: json: ")) << bad.error().text();

  auto missing = loadBrand(FileTree::fromMap({{"frontend/index.html", "<html>"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open frontend/brand/brand.json: file does not exist");
  EXPECT_TRUE(is(missing.error(), platform::ErrNotExist));

  struct Case {
    const char* text;
    const char* wantInError;
  } cases[] = {
      {"", "json:"},
      {"[]", "a brand"},
      {R"({"name": 7})", "field name"},
      {R"({"accountRequired": "yes"})", "field accountRequired"},
      {R"({"channels": {"id": "stable"}})", "field channels"},
      {R"({"channels": ["stable"]})", "field channels"},
      {R"({"links": [{"url": 1}]})", "field links"},
      {R"({"launcher": "vorn-launcher"})", "field launcher"},
      {R"({"product": "vorn"} trailing)", "json:"},
  };
  for (const auto& c : cases) {
    auto b = loadBrand(FileTree::fromMap({{"frontend/brand/brand.json", c.text}}));
    ASSERT_FALSE(b) << c.text;
    EXPECT_NE(b.error().text().find(c.wantInError), std::string::npos)
        << c.text << " -> " << b.error().text();
  }
}

TEST(FileTree, SubtreeAndReads) {
  auto t = FileTree::fromMap({{"frontend/index.html", "<html>"},
                              {"frontend/brand/brand.json", "{}"},
                              {"frontendx/other", "x"}});
  auto sub = t.sub("frontend");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->paths(), (std::vector<std::string>{"brand/brand.json", "index.html"}));
  EXPECT_EQ(*sub->readFile("index.html"), "<html>");
  EXPECT_FALSE(sub->readFile("frontendx/other"));
  auto none = t.sub("page");
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), platform::ErrNotExist));
}

TEST(FileTree, EmbeddingKeepsBytesExactly) {
  // The committed brand file, read from disk, against its embedded copy.
  const char* src = std::getenv("VORN_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "VORN_SOURCE_DIR not set";
  auto disk = platform::readFile(std::filesystem::path(src) / "launcher/frontend/brand/brand.json");
  ASSERT_TRUE(disk);
  auto embedded = testing::defaultBrandFiles().readFile(kBrandPath);
  ASSERT_TRUE(embedded);
  EXPECT_EQ(*embedded, asText(*disk));
  // An overlay replaces the brand folder's file and keeps the rest of the tree.
  auto bad = testing::badBrandFiles().readFile(kBrandPath);
  ASSERT_TRUE(bad);
  EXPECT_NE(*bad, *embedded);
}

}  // namespace
}  // namespace vorn::launcher
