#include "launcher/brand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>

#include "launcher/embedded.h"
#include "launcher/test_util.h"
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

// What a WebP file's header declares: its size in pixels and whether it
// carries an alpha channel.
struct WebpInfo {
  uint32_t width = 0, height = 0;
  bool alpha = false;
  bool operator==(const WebpInfo&) const = default;
};

uint32_t le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Reads the RIFF container and the first chunk: a lossy frame ("VP8 "), a
// lossless one ("VP8L") or the extended header ("VP8X"). Anything else, or a
// file whose RIFF length disagrees with its size, is not a WebP the page can show.
std::optional<WebpInfo> readWebpHeader(std::string_view b) {
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return {};
  if (le(b, 4, 4) + 8 != b.size()) return {};
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // A key frame: bit 0 of the frame tag clear, then the start code.
    if ((b[20] & 1) != 0 || b.substr(23, 3) != "\x9d\x01\x2a") return {};
    return WebpInfo{le(b, 26, 2) & 0x3fff, le(b, 28, 2) & 0x3fff, false};
  }
  if (chunk == "VP8L") {
    if (static_cast<uint8_t>(b[20]) != 0x2f) return {};
    uint32_t bits = le(b, 21, 4);
    return WebpInfo{(bits & 0x3fff) + 1, (bits >> 14 & 0x3fff) + 1, (bits >> 28 & 1) != 0};
  }
  if (chunk == "VP8X") return WebpInfo{le(b, 24, 3) + 1, le(b, 27, 3) + 1, (b[20] & 0x10) != 0};
  return {};
}

std::string riff(std::string chunk) {
  std::string size(4, '\0');
  uint32_t n = static_cast<uint32_t>(chunk.size() + 4);
  for (int i = 0; i < 4; ++i) size[i] = static_cast<char>(n >> (8 * i));
  return "RIFF" + size + "WEBP" + chunk;
}

TEST(WebpHeader, ReadsEachKindOfFirstChunk) {
  using namespace std::string_literals;
  // Hand-made headers with sizes whose bytes differ, so a swapped or
  // mis-shifted field shows; padding stands in for the image data.
  const std::string pad(16, '\0');
  struct Case {
    const char* name;
    std::string file;
    std::optional<WebpInfo> want;
  } cases[] = {
      // 1920 x 837 lossy: 0x0780, 0x0345; the top two bits of each field are scaling.
      {"lossy", riff("VP8 \x20\x00\x00\x00\x10\x02\x00\x9d\x01\x2a\x80\x47\x45\x83"s + pad),
       WebpInfo{1920, 837, false}},
      // 384 x 300 lossless with alpha: 383 | 299 << 14 | 1 << 28.
      {"lossless", riff("VP8L\x20\x00\x00\x00\x2f\x7f\xc1\x4a\x10"s + pad),
       WebpInfo{384, 300, true}},
      {"lossless without alpha", riff("VP8L\x20\x00\x00\x00\x2f\x7f\xc1\x4a\x00"s + pad),
       WebpInfo{384, 300, false}},
      // Extended header, alpha flag set, canvas 1920 x 893 stored minus one.
      {"extended", riff("VP8X\x0a\x00\x00\x00\x10\x00\x00\x00\x7f\x07\x00\x7c\x03\x00"s + pad),
       WebpInfo{1920, 893, true}},
      {"not a key frame",
       riff("VP8 \x20\x00\x00\x00\x11\x02\x00\x9d\x01\x2a\x80\x07\x45\x03"s + pad),
       {}},
      {"lossless without signature", riff("VP8L\x20\x00\x00\x00\x2e\x7f\xc1\x4a\x10"s + pad), {}},
      {"unknown chunk", riff("VP9 \x20\x00\x00\x00"s + pad + pad), {}},
      {"PNG", "\x89PNG\r\n\x1a\n"s + pad + pad, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readWebpHeader(c.file), c.want) << c.name;

  // A truncated or padded file no longer matches its RIFF length.
  std::string whole = cases[0].file;
  EXPECT_FALSE(readWebpHeader(whole.substr(0, whole.size() - 1)));
  EXPECT_FALSE(readWebpHeader(whole + "x"));
}

TEST(BrandAssets, PageFindsEveryImageAndFontAtItsDesignedSize) {
  const FileTree& tree = testing::defaultBrandFiles();
  auto b = loadBrand(tree);
  ASSERT_TRUE(b) << b.error().text();

  // Page-relative path, size in pixels, alpha needed.
  struct Image {
    std::string path;
    WebpInfo want;
  };
  const std::vector<Image> images = {
      {"brand/img/logo.webp", {384, 384, true}},
      {"brand/img/bg-aurora.webp", {1920, 837, false}},
      {"brand/img/bg-vista.webp", {1920, 836, false}},
      {"brand/img/bg-fjord.webp", {1920, 836, false}},
      {"brand/img/bg-snow.webp", {1920, 893, false}},
      {"brand/img/bg-barrow.webp", {1920, 837, false}},
  };
  // Every background the brand lists is one the page was designed for.
  for (const auto& bg : b->Backgrounds) {
    EXPECT_TRUE(std::ranges::any_of(images, [&](const Image& i) { return i.path == bg; }))
        << bg << " is listed in the brand but has no designed size";
  }
  for (const auto& img : images) {
    auto data = tree.readFile("frontend/" + img.path);
    ASSERT_TRUE(data) << data.error().text();
    auto info = readWebpHeader(*data);
    ASSERT_TRUE(info) << img.path << " is not a WebP";
    EXPECT_EQ(info->width, img.want.width) << img.path;
    EXPECT_EQ(info->height, img.want.height) << img.path;
    // Backgrounds may carry alpha or not; the logo must.
    if (img.want.alpha) {
      EXPECT_TRUE(info->alpha) << img.path << " has no transparency";
    }
  }

  const char* fonts[] = {"alegreya-latin-wght-normal.woff2", "alegreya-latin-wght-italic.woff2",
                         "cinzel-latin-wght-normal.woff2",
                         "cinzel-decorative-latin-900-normal.woff2"};
  for (const char* f : fonts) {
    auto data = tree.readFile(std::string("frontend/brand/fonts/") + f);
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_TRUE(data->starts_with("wOF2")) << f << " is not a WOFF2 font";
  }
  // The fonts ship with their full licence, not a pointer to it.
  for (const char* l : {"OFL-alegreya.txt", "OFL-cinzel.txt", "OFL-cinzel-decorative.txt"}) {
    auto data = tree.readFile(std::string("frontend/brand/fonts/") + l);
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_NE(data->find("SIL OPEN FONT LICENSE Version 1.1"), std::string_view::npos) << l;
    EXPECT_NE(data->find("PERMISSION & CONDITIONS"), std::string_view::npos) << l;
  }
}

TEST(Brand, PlatformKeyOfTheRunningSystem) {
  using platform::System;
  struct Case {
    const char* json;
    System system;
    std::string want;
  } cases[] = {
      // Windows takes the key as written, even an empty one.
      {R"({"platform": "win64"})", System::Windows, "win64"},
      {R"({"platform": "win64", "linuxPlatform": "steamdeck"})", System::Windows, "win64"},
      {R"({})", System::Windows, ""},
      // Linux asks for its own builds: the brand's Linux key, else linux64.
      {R"({"platform": "win64"})", System::Linux, "linux64"},
      {R"({"platform": "win64", "linuxPlatform": ""})", System::Linux, "linux64"},
      {R"({"platform": "win64", "LinuxPlatform": "steamdeck"})", System::Linux, "steamdeck"},
  };
  for (const auto& c : cases) {
    auto b = decodeBrand(c.json);
    ASSERT_TRUE(b) << c.json << ": " << b.error().text();
    EXPECT_EQ(gamePlatform(*b, c.system), c.want) << c.json;
  }
  // The built-in brand on the system these tests run on.
  auto b = loadBrand(testing::defaultBrandFiles());
  ASSERT_TRUE(b);
  EXPECT_EQ(gamePlatform(*b), platform::runningSystem() == System::Windows ? "win64" : "linux64");
}

// A publisher's brand folder over a page tree with a brand of its own.
class BrandFolder : public ::testing::Test {
 protected:
  void put(const std::string& rel, const std::string& data) {
    auto p = dir() / platform::pathFromUtf8(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  std::filesystem::path dir() const { return tmp.path() / "brand"; }

  TempDir tmp;
  FileTree page = FileTree::fromMap({
      {"frontend/index.html", "<html>"},
      {"frontend/brand/brand.json", R"({"product": "vorn", "name": "VORN"})"},
      {"frontend/brand/img/bg-aurora.webp", "embedded aurora"},
      {"frontend/brand/fonts/title.woff2", "embedded font"},
  });
};

TEST_F(BrandFolder, ReplacesTheBrandsFilesAndKeepsTheRest) {
  put("brand.json", R"({"product": "frost", "name": "Frost"})");
  put("img/bg-aurora.webp", "publisher's aurora");
  put("img/extra.webp", "publisher's extra");
  auto t = withBrandFolder(page, dir());
  ASSERT_TRUE(t) << t.error().text();
  auto b = loadBrand(*t);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Product, "frost");
  EXPECT_EQ(b->Name, "Frost");
  EXPECT_EQ(t->paths(), (std::vector<std::string>{
                            "frontend/brand/brand.json", "frontend/brand/fonts/title.woff2",
                            "frontend/brand/img/bg-aurora.webp", "frontend/brand/img/extra.webp",
                            "frontend/index.html"}));
  EXPECT_EQ(*t->readFile("frontend/brand/img/bg-aurora.webp"), "publisher's aurora");
  EXPECT_EQ(*t->readFile("frontend/brand/img/extra.webp"), "publisher's extra");
  EXPECT_EQ(*t->readFile("frontend/brand/fonts/title.woff2"), "embedded font");
  // The page's own view below "frontend" sees the same files.
  auto assets = t->sub("frontend");
  ASSERT_TRUE(assets);
  EXPECT_EQ(*assets->readFile("brand/img/extra.webp"), "publisher's extra");
  // The tree it came from is not changed.
  EXPECT_EQ(*page.readFile("frontend/brand/img/bg-aurora.webp"), "embedded aurora");
  EXPECT_FALSE(page.readFile("frontend/brand/img/extra.webp"));
}

TEST_F(BrandFolder, ErrorsNameTheFolder) {
  const std::string name = dir().string();
  struct Case {
    std::map<std::string, std::string> files;  // empty: no folder at all
    std::string want;                          // the error begins with it
  } cases[] = {
      {{}, "brand folder " + name + ": no such folder"},
      {{{"img/bg.webp", "x"}}, "brand folder " + name + ": no brand.json"},
      // brand.json in a subfolder is not the brand file.
      {{{"img/brand.json", "{}"}}, "brand folder " + name + ": no brand.json"},
      {{{"brand.json", "{\"name\": "}}, "brand folder " + name + ": brand: json: "},
      {{{"brand.json", R"({"channels": "stable"})"}},
       "brand folder " + name + ": brand: field channels"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    for (const auto& [rel, data] : c.files) put(rel, data);
    auto t = withBrandFolder(page, dir());
    ASSERT_FALSE(t) << c.want;
    EXPECT_TRUE(t.error().text().starts_with(c.want)) << t.error().text();
  }
}

TEST_F(BrandFolder, RefusesWhatItCannotHold) {
  // A file instead of a folder.
  put("brand.json", "{}");
  auto file = withBrandFolder(page, dir() / "brand.json");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(),
            "brand folder " + (dir() / "brand.json").string() + ": not a folder");

  // One file over the cap: refused before it is read.
  put("img/huge.webp", "");
  std::filesystem::resize_file(dir() / "img" / "huge.webp", kBrandFileMax + 1);
  auto huge = withBrandFolder(page, dir());
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text().find("img/huge.webp: larger than"), std::string::npos)
      << huge.error().text();
  // At the cap it is read.
  std::filesystem::resize_file(dir() / "img" / "huge.webp", kBrandFileMax);
  auto atCap = withBrandFolder(page, dir());
  ASSERT_TRUE(atCap) << atCap.error().text();
  EXPECT_EQ(atCap->readFile("frontend/brand/img/huge.webp")->size(), size_t(kBrandFileMax));
}

#ifndef _WIN32
// The folder's files are served to the page: an entry whose links lead out
// of the folder is refused by name, whatever it points at.
TEST_F(BrandFolder, LinksOutOfTheFolderAreRefusedByName) {
  namespace fs = std::filesystem;
  const fs::path outside = tmp.path() / "outside";
  put("../outside/secret", "another file's secret");
  fs::create_directories(outside / "folder");
  struct Case {
    std::string entry;  // made as a link below the brand folder
    fs::path to;
  } cases[] = {
      {"img/x.webp", outside / "secret"},   {"img/env.webp", "/proc/self/environ"},
      {"fonts", outside / "folder"},        {"img/up.webp", "../../outside/secret"},
      {"img/chain.webp", "hop.webp"},  // through a link inside to one outside
      {"img/nowhere.webp", "missing.webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(dir());
    put("brand.json", R"({"product": "frost", "name": "Frost"})");
    put("img/bg.webp", "image");
    fs::path link = dir() / c.entry;
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.to, link);
    if (c.entry == "img/chain.webp") fs::create_symlink(outside / "secret", dir() / "img/hop.webp");
    auto t = withBrandFolder(page, dir());
    ASSERT_FALSE(t) << "served " << (t ? t->paths().size() : 0) << " files";
    const std::string& text = t.error().text();
    EXPECT_TRUE(text.starts_with("brand folder " + dir().string() + ": ")) << text;
    EXPECT_TRUE(text.find(" " + c.entry + ": ") != std::string::npos ||
                text.find(" img/hop.webp: ") != std::string::npos)
        << text;
    EXPECT_EQ(text.find("another file's secret"), std::string::npos);
  }

  // A link that stays inside the folder is followed.
  fs::remove_all(dir());
  put("brand.json", R"({"product": "frost", "name": "Frost"})");
  put("img/bg.webp", "image");
  fs::create_symlink("bg.webp", dir() / "img" / "same.webp");
  auto t = withBrandFolder(page, dir());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t->readFile("frontend/brand/img/same.webp"), "image");
}
#endif

TEST(FileTree, OverlayKeepsEveryLayerAlive) {
  // Views of the first layer's bytes must survive the trees they came from.
  FileTree top;
  {
    auto base = FileTree::fromMap({{"a/x", "base x"}, {"a/y", "base y"}});
    auto mid = base.overlay("a", {{"y", "mid y"}});
    top = mid.overlay("", {{"a/z", "top z"}, {"b", "top b"}});
  }
  EXPECT_EQ(top.paths(), (std::vector<std::string>{"a/x", "a/y", "a/z", "b"}));
  EXPECT_EQ(*top.readFile("a/x"), "base x");
  EXPECT_EQ(*top.readFile("a/y"), "mid y");
  EXPECT_EQ(*top.readFile("a/z"), "top z");
  auto sub = top.sub("a");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub->readFile("y"), "mid y");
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
