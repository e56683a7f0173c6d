// The brand: everything product-specific, read from the brand file inside
// the page tree so that one program serves any game of the publisher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/embedded.h"
#include "platform/platform.h"

namespace vorn::launcher {

// Path of the brand file inside the page tree.
inline constexpr std::string_view kBrandPath = "frontend/brand/brand.json";

struct ChannelInfo {
  std::string ID;    // "id": the store's channel name, the settings' channel
  std::string Name;  // "name"
  std::string Desc;  // "desc"
  std::string Ent;   // "ent": entitlement needed; empty means open to everyone

  bool operator==(const ChannelInfo&) const = default;
};

struct Link {
  std::string Name;  // "name"
  std::string URL;   // "url"

  bool operator==(const Link&) const = default;
};

// The launcher's own distribution in the store.
struct LauncherDist {
  std::string Product;  // "product": empty switches self-update off
  std::string Channel;  // "channel"
  std::string Exe;      // "exe": "/"-separated path inside the launcher's build

  bool operator==(const LauncherDist&) const = default;
};

struct Brand {
  std::string Product;                   // "product"
  std::string Name;                      // "name"
  std::string Tagline;                   // "tagline"
  std::string Publisher;                 // "publisher"
  std::string Source;                    // "source": default content store
  std::string API;                       // "api": account service; empty switches accounts off
  bool AccountRequired = false;          // "accountRequired"
  std::string Keys;                      // "keys": trusted public keys, comma-separated
  std::string Platform;                  // "platform": the game's builds for Windows
  std::string LinuxPlatform;             // "linuxPlatform": for Linux; empty: "linux64"
  std::vector<ChannelInfo> Channels;     // "channels", in display order
  std::string DefaultChannel;            // "defaultChannel"
  std::string NewsFeed;                  // "newsFeed"
  std::string Website;                   // "website"
  std::vector<Link> Links;               // "links"
  std::vector<std::string> Backgrounds;  // "backgrounds"
  LauncherDist Launcher;                 // "launcher"
  std::string Folder;                    // "folder": base of the folder names

  bool operator==(const Brand&) const = default;
};

// Decodes a brand file. Keys match without regard to letter case; a key that
// is missing leaves its field empty: there are no defaults.
Result<Brand> decodeBrand(std::string_view text);

// Reads the brand from the page tree. Errors: the tree's read error, or
// "brand: " followed by the decoder's error.
Result<Brand> loadBrand(const FileTree& files);

// The platform key of the builds the running system asks the store for:
// the brand's "platform" on Windows; on Linux its "linuxPlatform", or
// "linux64" when it names none.
std::string gamePlatform(const Brand& b, platform::System system = platform::runningSystem());

// Limits of a brand folder, read whole into memory at start.
inline constexpr int64_t kBrandFileMax = 16 << 20;
inline constexpr int64_t kBrandFolderMax = 64 << 20;
inline constexpr size_t kBrandFolderFiles = 1000;

// The page tree `files` with the brand folder `dir` in place of its brand:
// the folder's files (brand.json is required) replace those below
// "frontend/brand"; the files it lacks stay. The brand file must decode.
// Errors read "brand folder DIR: " and what is wrong.
Result<FileTree> withBrandFolder(const FileTree& files, const std::filesystem::path& dir);

// Whether the brand lists a channel with this id (exact comparison).
bool hasChannel(const Brand& b, std::string_view id);

}  // namespace vorn::launcher
