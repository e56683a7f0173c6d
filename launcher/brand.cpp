/*
 * Decodes the brand file into a Brand and can lay a publisher's folder over the page tree.
 * Decoding goes through one get overload per nested record and stops at the first field that
 * fails. For a folder, the files are first read whole into a map under size and count limits, then
 * overlaid below "frontend/brand", and the resulting tree must yield a brand before it is
 * returned. A failure at any step returns an error and no tree, so a caller never receives a
 * half-applied folder.
 */
#include "launcher/brand.h"

#include <fmt/format.h>

#include <map>
#include <system_error>

#include "base/json.h"

namespace vorn::launcher {

// Found by json::get's list reader through argument-dependent lookup.
Status get(const json::Json& v, ChannelInfo& c) {
  VORN_TRY(json::expectObject(v, "a channel"));
  VORN_TRY(json::field(v, "id", c.ID));
  VORN_TRY(json::field(v, "name", c.Name));
  VORN_TRY(json::field(v, "desc", c.Desc));
  VORN_TRY(json::field(v, "ent", c.Ent));
  return {};
}

// Reached through the "links" list, one call per element.
Status get(const json::Json& v, Link& l) {
  VORN_TRY(json::expectObject(v, "a link"));
  VORN_TRY(json::field(v, "name", l.Name));
  VORN_TRY(json::field(v, "url", l.URL));
  return {};
}

// Reached through the single "launcher" field; a plain string there fails the object check.
Status get(const json::Json& v, LauncherDist& d) {
  VORN_TRY(json::expectObject(v, "the launcher record"));
  VORN_TRY(json::field(v, "product", d.Product));
  VORN_TRY(json::field(v, "channel", d.Channel));
  VORN_TRY(json::field(v, "exe", d.Exe));
  return {};
}

Result<Brand> decodeBrand(std::string_view text) {
  auto j = VORN_TRY(json::parse(text));
  // Text such as [] is valid JSON and passes the parser, so the top-level type needs its own
  // check.
  VORN_TRY(json::expectObject(j, "a brand"));
  Brand b;
  VORN_TRY(json::field(j, "product", b.Product));
  VORN_TRY(json::field(j, "name", b.Name));
  VORN_TRY(json::field(j, "tagline", b.Tagline));
  VORN_TRY(json::field(j, "publisher", b.Publisher));
  VORN_TRY(json::field(j, "source", b.Source));
  VORN_TRY(json::field(j, "api", b.API));
  VORN_TRY(json::field(j, "accountRequired", b.AccountRequired));
  VORN_TRY(json::field(j, "keys", b.Keys));
  VORN_TRY(json::field(j, "platform", b.Platform));
  VORN_TRY(json::field(j, "linuxPlatform", b.LinuxPlatform));
  VORN_TRY(json::field(j, "channels", b.Channels));
  VORN_TRY(json::field(j, "defaultChannel", b.DefaultChannel));
  VORN_TRY(json::field(j, "newsFeed", b.NewsFeed));
  VORN_TRY(json::field(j, "website", b.Website));
  VORN_TRY(json::field(j, "links", b.Links));
  VORN_TRY(json::field(j, "backgrounds", b.Backgrounds));
  VORN_TRY(json::field(j, "launcher", b.Launcher));
  VORN_TRY(json::field(j, "folder", b.Folder));
  return b;
}

Result<Brand> loadBrand(const FileTree& files) {
  auto text = VORN_TRY(files.readFile(kBrandPath));
  // Kept as a Result, not unwrapped with VORN_TRY, so that a decoding error can get its prefix.
  auto b = decodeBrand(text);
  if (!b) return fail(wrap(b.error(), "brand: "));
  return b;
}

std::string gamePlatform(const Brand& b, platform::System system) {
  // An empty key is returned as it is; only the Linux branch has a fallback.
  if (system == platform::System::Windows) return b.Platform;
  return b.LinuxPlatform.empty() ? std::string("linux64") : b.LinuxPlatform;
}

namespace {

namespace fs = std::filesystem;

// Reads at most `max` bytes of the file; a larger one (even one that grows
// while read) is refused rather than held.
Result<std::string> readCapped(const fs::path& p, int64_t max) {
  auto f = VORN_TRY(platform::File::open(p, platform::OpenMode::Read));
  auto size = VORN_TRY(f.size());
  if (size > max) return fail(fmt::format("larger than {} bytes", max));
  // The spare byte leaves room for the read that detects the end: for 10 bytes the buffer is 11,
  // the first read can fill 10, and the next asks for one more and gets 0.
  std::string out(static_cast<size_t>(size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    auto n = VORN_TRY(
        f.readAt(std::span(reinterpret_cast<uint8_t*>(out.data()) + have, out.size() - have),
                 static_cast<int64_t>(have)));
    if (n == 0) break;
    have += n;
    // Checked again because the size taken above may be outdated if the file is growing.
    if (static_cast<int64_t>(have) > max) return fail(fmt::format("larger than {} bytes", max));
    // A full buffer must grow before the next read: an empty span could only return 0 and would
    // pass for the end of the file.
    if (have == out.size()) out.resize(out.size() + 64 * 1024);
  }
  out.resize(have);
  return out;
}

Result<std::map<std::string, std::string>> readBrandFolder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // A missing folder may set ec as well; that code is let through to get the plainer message
    // below.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return fail(fs::exists(dir, ec) ? "not a folder" : "no such folder");
  }
  // Every entry must stay inside the folder once its links are followed:
  // the files are served to the page, and a link to a private file elsewhere
  // (a key, another user's secret) must never be read on a publisher's say.
  fs::path base = fs::canonical(dir, ec);
  if (ec) return fail(ec.message());
  std::map<std::string, std::string> files;
  int64_t total = 0;
  fs::recursive_directory_iterator it(dir, ec), end;
  // The walk does not descend into linked folders. A failed increment ends the loop, and the check
  // after it reports the error.
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    fs::path real = it->path();
    if (it->is_symlink(ec)) {
      std::error_code lec;
      real = fs::canonical(it->path(), lec);
      if (lec) return fail(fmt::format("{}: a link that leads nowhere", rel));
      fs::path inside = real.lexically_relative(base);
      // With base /b, /b/img/x gives img/x and passes, while /b2/x gives ../b2/x and is refused.
      // The result is empty when no relative path exists, as between two Windows drives.
      if (inside.empty() || *inside.begin() == "..") {
        return fail(fmt::format("{}: links to {}, outside the brand folder", rel, real.string()));
      }
    }
    if (!it->is_regular_file(ec)) continue;
    // Tested before adding, so exactly kBrandFolderFiles files are accepted; folders were skipped
    // above and do not count.
    if (files.size() == kBrandFolderFiles) {
      return fail(fmt::format("more than {} files", kBrandFolderFiles));
    }
    // Reads the resolved path that was just checked, while the map keeps the entry's own name.
    auto data = readCapped(real, kBrandFileMax);
    if (!data) return fail(wrap(data.error(), rel + ": "));
    total += static_cast<int64_t>(data->size());
    // Four files of 16 MiB reach the limit exactly and pass; one byte more is refused.
    if (total > kBrandFolderMax) return fail(fmt::format("more than {} bytes", kBrandFolderMax));
    files.emplace(std::move(rel), std::move(*data));
  }
  if (ec) return fail(ec.message());
  // Keys are relative to the folder, so img/brand.json does not satisfy this.
  if (!files.contains("brand.json")) return fail("no brand.json");
  return files;
}

}  // namespace

Result<FileTree> withBrandFolder(const FileTree& files, const fs::path& dir) {
  auto prefix = [&] { return fmt::format("brand folder {}: ", dir.string()); };
  auto folder = readBrandFolder(dir);
  if (!folder) return fail(wrap(folder.error(), prefix()));
  FileTree tree = files.overlay("frontend/brand", std::move(*folder));
  // Decoded only as a check; the Brand is dropped and callers load it again from the tree.
  if (auto b = loadBrand(tree); !b) return fail(wrap(b.error(), prefix()));
  return tree;
}

// A brand without channels gives false for every id.
bool hasChannel(const Brand& b, std::string_view id) {
  for (const auto& c : b.Channels) {
    if (c.ID == id) return true;
  }
  return false;
}

}  // namespace vorn::launcher
