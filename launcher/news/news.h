// The publisher's news: the RSS feed read into at most a few items, each
// with a plain-text summary and a picture found on its post page, kept for
// half an hour, snapshotted to disk for offline starts, and the pictures
// served to the page from the news folder under "/newsimg/".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/shell/asset.h"
#include "net/http.h"

namespace vorn::launcher::news {

namespace fs = std::filesystem;

// What the page receives for one post.
struct NewsItem {
  std::string Title;
  std::string URL;
  std::string Date;
  std::string Summary;
  std::string Image;  // "/newsimg/" and the stored name, or empty
  bool operator==(const NewsItem&) const = default;
};
json::Ordered toJson(const NewsItem& it);

// Byte limits of one fetch: what lies beyond is dropped.
inline constexpr size_t kFeedLimit = 4 << 20;
inline constexpr size_t kPageLimit = 2 << 20;
inline constexpr size_t kPictureLimit = 8 << 20;
// Summaries longer than this many code points are cut and get an ellipsis.
inline constexpr size_t kSummaryMax = 220;
// How long a list read from the feed is answered from memory.
inline constexpr std::chrono::minutes kLifetime{30};
// The page's address space for pictures.
inline constexpr std::string_view kImagePrefix = "/newsimg/";

// One <item> of the feed: the direct text of its children.
struct FeedItem {
  std::string title, link, pubDate, description;
};

// Reads an RSS document: the root element's "channel" child's "item"
// children, in order. Fails when the bytes are not XML.
Result<std::vector<FeedItem>> readFeed(std::string_view xml);

// Decodes HTML character references (named, decimal, hexadecimal) the way a
// browser does in text; unknown names stay as written.
std::string decodeEntities(std::string_view s);

// The description as plain text of at most kSummaryMax code points (then
// followed by "…").
std::string summarize(std::string_view description);

// "Fri, 16 Oct 2026 09:30:00 +0200" becomes "16 Oct 2026"; any other form
// is returned unchanged.
std::string formatDate(std::string_view pubDate);

// The og:image address of a post page (entities decoded), or "".
std::string findPicture(std::string_view page);

// The file name a picture address is stored and served under: 24 hex digits
// of its SHA-256 and the extension of its last path segment in lower case.
std::string storedName(std::string_view address);

// Replaces every byte that is not part of valid UTF-8 with U+FFFD: what the
// feed sends ends up in JSON, which holds only valid text.
std::string validUtf8(std::string_view s);

// A feed item as the page shows it, before its picture is looked up.
NewsItem makeItem(const FeedItem& f);

// The extension of the picture type `data` begins with (".webp", ".png",
// ".jpg", ".gif", ".avif"): the types a page shows without running anything.
// "" for anything else.
std::string_view pictureExtension(std::string_view data);

struct Options {
  fs::path dir;           // the news folder
  std::string userAgent;  // sent with every request
  net::Transport transport = defaultTransport();
  // The clock of the half-hour lifetime.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whether the feed was read from a host on the machine itself or a private
  // network (a development setup), given the address it came from ("" through
  // a proxy). Only then may post pages and pictures be there too.
  std::function<bool(const std::string& peer)> feedIsPrivate;

  // One client for feed, post pages and pictures: 12 s per request,
  // everything included.
  static net::Transport defaultTransport();
};

class Cache {
 public:
  explicit Cache(Options o);

  // The cached list while it is younger than kLifetime, else a fresh read of
  // `feed` (at most `max` items), after which the news folder keeps only the
  // pictures of the new list. A failed read keeps the list (or loads the
  // snapshot when there is none) and returns the error.
  Result<std::vector<NewsItem>> get(const Context& ctx, const std::string& feed, size_t max);

  // One GET of `address` (http or https only) whose body is cut at `limit`.
  // With Reach::Public, every hop must connect to a public address.
  Result<Bytes> fetch(const Context& ctx, const std::string& address, size_t limit,
                      net::Reach peers = net::Reach::Any, std::string* peer = nullptr);

  // Pictures for the page: 404 outside kImagePrefix or for a name never
  // assigned, the file from the news folder (cacheable), else fetched (502
  // with the error when that fails). A picture is kept and sent only when its
  // bytes are one of the pictureExtension types, in a file named after that
  // type, and sent as that type.
  shell::AssetResponse ServeHTTP(const shell::AssetRequest& req);

  const fs::path& dir() const { return opt_.dir; }

 private:
  void loadOffline();  // mu_ held
  std::vector<NewsItem> parse(const Context& ctx, const std::vector<FeedItem>& feed,
                              size_t max);  // mu_ held
  bool writeSnapshot();                     // mu_ held
  void prune();                             // mu_ held
  Status store(const std::string& name, std::span<const uint8_t> data);
  Status makeDir();
  // Where post pages and pictures may be: anywhere only when the feed is
  // on a private host.
  net::Reach reach() const { return feedPrivate_ ? net::Reach::Any : net::Reach::Public; }

  Options opt_;
  net::Client client_;
  std::mutex mu_;
  std::optional<std::vector<NewsItem>> items_;
  std::optional<std::chrono::steady_clock::time_point> at_;  // none: from the snapshot
  std::optional<std::map<std::string, std::string>> images_;
  // Set by each read of the feed; until one, only public addresses.
  std::atomic<bool> feedPrivate_{false};
  // Picture files of one name may be written by two requests at once; the
  // temporary file of an atomic write is one per name.
  std::mutex storeMu_;
};

// The answer of a file's bytes to `req`: its content type from `name`'s
// extension or sniffed, and a single byte range when one is asked for.
shell::AssetResponse serveBytes(const shell::AssetRequest& req, std::string_view name,
                                std::string body);

// The content type of a file by its extension, or "" when unknown.
std::string_view typeByExtension(std::string_view name);
// The content type of data from its first bytes.
std::string_view sniffType(std::string_view data);

}  // namespace vorn::launcher::news
