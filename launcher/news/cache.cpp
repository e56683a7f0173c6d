// The news cache: the feed read at most every half hour, the post pages
// searched for pictures in parallel, the snapshot, and the pictures served.
#include <algorithm>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "launcher/news/news.h"
#include "platform/platform.h"

namespace vorn::launcher::news {

using namespace std::chrono_literals;

json::Ordered toJson(const NewsItem& it) {
  json::Ordered o;
  o["title"] = it.Title;
  o["url"] = it.URL;
  o["date"] = it.Date;
  o["summary"] = it.Summary;
  o["image"] = it.Image;
  return o;
}

net::Transport Options::defaultTransport() {
  net::Transport t;
  t.Timeout = 12s;
  return t;
}

Cache::Cache(Options o) : opt_(std::move(o)), client_(opt_.transport) {
  if (!opt_.now) opt_.now = [] { return std::chrono::steady_clock::now(); };
  if (!opt_.feedIsPrivate) {
    opt_.feedIsPrivate = [](const std::string& peer) {
      return !peer.empty() && !net::IsPublicAddress(peer);
    };
  }
}

Result<Bytes> Cache::fetch(const Context& ctx, const std::string& address, size_t limit,
                           net::Reach peers, std::string* peer) {
  // Addresses come from the network: nothing but the web, and the client
  // follows redirects to http and https only.
  if (auto st = platform::checkWebAddress(address); !st) {
    return fail(fmt::format("news: refusing to fetch {}: not a web address", quote(address)));
  }
  net::Request req;
  req.URL = address;
  req.Header.Set("User-Agent", opt_.userAgent);
  req.Peers = peers;
  auto res = client_.Do(ctx, std::move(req));
  if (!res) return fail(res.error());
  if (peer) *peer = res->PeerAddress;
  Stream body = std::move(res->Body);
  if (res->StatusCode != 200) {
    body->close();
    return fail(Error::withPayload(res->Status, net::HTTPStatus{res->StatusCode}));
  }
  Bytes out;
  if (res->ContentLength > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(res->ContentLength), limit));
  }
  uint8_t buf[64 * 1024];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = body->read(std::span(buf, want));
    if (!n) {
      body->close();
      return fail(n.error());
    }
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  // Whatever lies beyond the limit is dropped with the connection.
  body->close();
  return out;
}

Result<std::vector<NewsItem>> Cache::get(const Context& ctx, const std::string& feed, size_t max) {
  std::lock_guard lk(mu_);
  if (items_ && at_ && opt_.now() - *at_ < kLifetime) return *items_;
  auto read = [&]() -> Result<std::vector<FeedItem>> {
    std::string peer;
    auto body = VORN_TRY(fetch(ctx, feed, kFeedLimit, net::Reach::Any, &peer));
    feedPrivate_ = opt_.feedIsPrivate(peer);
    return readFeed(asText(body));
  }();
  if (!read) {
    if (!items_) loadOffline();
    return fail(read.error());
  }
  items_ = parse(ctx, *read, max);
  at_ = opt_.now();
  if (writeSnapshot()) prune();
  return *items_;
}

std::vector<NewsItem> Cache::parse(const Context& ctx, const std::vector<FeedItem>& feed,
                                   size_t max) {
  size_t n = std::min(max, feed.size());
  std::vector<NewsItem> items;
  std::vector<std::string> pictures(n);
  for (size_t i = 0; i < n; i++) items.push_back(makeItem(feed[i]));
  {
    // One lookup per item, all at once; each writes only its own slot.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < n; i++) {
      tasks.emplace_back([this, &ctx, &items, &pictures, i] {
        // Feeds written by hand often wrap the link in line breaks.
        auto page = fetch(ctx, std::string(trim(items[i].URL)), kPageLimit, reach());
        if (page) pictures[i] = findPicture(asText(*page));
      });
    }
  }
  // Only the pictures of this list keep their names: the snapshot, and with
  // it the news folder, holds what the page can still ask for.
  images_.emplace();
  for (size_t i = 0; i < n; i++) {
    // A picture the launcher would not fetch gets no name: the page then
    // shows none instead of a broken one.
    if (pictures[i].empty() || !platform::checkWebAddress(pictures[i])) continue;
    std::string name = storedName(pictures[i]);
    (*images_)[name] = pictures[i];
    items[i].Image = std::string(kImagePrefix) + name;
  }
  return items;
}

bool Cache::writeSnapshot() {
  json::Ordered o;
  o["items"] = json::Ordered::array();
  for (const auto& it : *items_) o["items"].push_back(toJson(it));
  o["images"] = json::Ordered::object();
  if (images_) {
    for (const auto& [name, address] : *images_) o["images"][name] = address;
  }
  std::string text = json::indented(o);
  // A failed snapshot costs only the next offline start its list.
  if (!makeDir()) return false;
  return platform::writeFileAtomic(opt_.dir / "news.json", asBytes(text), 0600).has_value();
}

namespace {

// Stored names are 24 hex digits and an extension; the file of a picture
// carries the same digits and the extension of the type it really is.
std::string_view stemOf(std::string_view name) {
  return name.substr(0, name.find('.'));
}

constexpr std::string_view kPictureExtensions[] = {".webp", ".png", ".jpg", ".gif", ".avif"};

}  // namespace

void Cache::prune() {
  std::set<std::string, std::less<>> stems;
  for (const auto& [name, address] : *images_) stems.insert(std::string(stemOf(name)));
  auto kept = [&](std::string_view file) {
    std::string_view stem = stemOf(file), ext = file.substr(stem.size());
    return stems.contains(stem) &&
           std::find(std::begin(kPictureExtensions), std::end(kPictureExtensions), ext) !=
               std::end(kPictureExtensions);
  };
  std::lock_guard lk(storeMu_);
  // Only the entries of the folder itself, and never through a link.
  auto info = platform::lstat(opt_.dir);
  if (!info || !info->isDir || info->isSymlink) return;
  std::error_code ec;
  for (fs::directory_iterator it(opt_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    auto u8 = p.filename().u8string();
    std::string name(u8.begin(), u8.end());
    if (name == "news.json") continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    if (fs::is_regular_file(st) && kept(name)) {
      (void)platform::chmod(p, 0600);  // a picture is no secret; tightening is a courtesy
      continue;
    }
    fs::remove(p, sec);  // a link goes, not what it points at
  }
}

void Cache::loadOffline() {
  auto bytes = platform::readFile(opt_.dir / "news.json");
  if (!bytes) return;
  auto doc = json::parse(asText(*bytes));
  if (!doc || !doc->is_object()) return;
  std::vector<NewsItem> items;
  std::map<std::string, std::string> images;
  if (const auto* list = json::member(*doc, "items")) {
    if (!list->is_array()) return;
    for (const auto& v : *list) {
      if (!v.is_object()) return;
      NewsItem it;
      if (!json::field(v, "title", it.Title) || !json::field(v, "url", it.URL) ||
          !json::field(v, "date", it.Date) || !json::field(v, "summary", it.Summary) ||
          !json::field(v, "image", it.Image)) {
        return;
      }
      items.push_back(std::move(it));
    }
  }
  if (const auto* map = json::member(*doc, "images")) {
    if (!map->is_object()) return;
    for (const auto& [name, v] : map->items()) {
      if (!v.is_string()) return;
      images[name] = v.get<std::string>();
    }
  }
  items_ = std::move(items);
  images_ = std::move(images);
  at_.reset();
}

Status Cache::makeDir() {
  // The player's own: what they read is nobody else's business.
  VORN_TRY(platform::mkdirAll(opt_.dir));
  return platform::chmod(opt_.dir, 0700);
}

Status Cache::store(const std::string& name, std::span<const uint8_t> data) {
  std::lock_guard lk(storeMu_);
  VORN_TRY(makeDir());
  return platform::writeFileAtomic(opt_.dir / platform::pathFromUtf8(name), data, 0600);
}

namespace {

shell::AssetResponse plain(int status, std::string body) {
  shell::AssetResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.header.Set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

shell::AssetResponse notFound() {
  return plain(404, "404 page not found\n");
}

// A name that stays inside the news folder on every system.
bool safeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

shell::AssetResponse Cache::ServeHTTP(const shell::AssetRequest& req) {
  std::string_view path = req.path;
  path = path.substr(0, path.find_first_of("?#"));
  if (!startsWith(path, kImagePrefix)) return notFound();
  std::string name(path.substr(kImagePrefix.size()));
  if (!safeName(name)) return notFound();
  std::string address;
  {
    std::lock_guard lk(mu_);
    if (images_) {
      if (auto it = images_->find(name); it != images_->end()) address = it->second;
    }
  }
  if (address.empty()) return notFound();

  // The file is served by the type its bytes are, which its name must say:
  // a file that is something else is not sent.
  std::string stem(stemOf(name));
  for (auto ext : kPictureExtensions) {
    std::string file = stem + std::string(ext);
    auto bytes = platform::readFile(opt_.dir / platform::pathFromUtf8(file));
    if (!bytes || pictureExtension(asText(*bytes)) != ext) continue;
    auto r = serveBytes(req, file, std::string(asText(*bytes)));
    r.header.Set("Cache-Control", "max-age=86400");
    return r;
  }
  auto bytes = fetch(req.ctx, address, kPictureLimit, reach());
  if (!bytes) return plain(502, bytes.error().text() + "\n");
  std::string_view ext = pictureExtension(asText(*bytes));
  if (ext.empty()) {
    return plain(502, fmt::format("news: {} is not a WebP, PNG, JPEG, GIF or AVIF picture\n",
                                  quote(address)));
  }
  std::string file = stem + std::string(ext);
  // Not storable: sent anyway, and fetched again next time.
  (void)store(file, *bytes);
  return serveBytes(req, file, std::string(asText(*bytes)));
}

}  // namespace vorn::launcher::news
