/*
 * Serves a small news feed from a folder: an RSS list, an HTML page per post and the pictures they
 * use. The feed and page handlers read posts.json afresh on each request and keep no state between
 * requests, so an unreadable or malformed file gives a 500 with the reason until it is mended.
 * Links are built from the request's Host header, so they lead back to the address the client
 * used. Pictures are read from the img folder by plain file name, without looking at posts.json.
 */
#include "tools/devserver/feed.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/mime.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/platform.h"

namespace vorn::devserver {

namespace fs = std::filesystem;

namespace {

// All fields are text as it stands in posts.json; the date is converted only when the feed is
// written.
struct Post {
  std::string slug, title, date, summary, body, image;
};
// The posts keep the order of the file, and the feed lists them in that order without sorting by
// date.
struct Posts {
  std::string title = "News";
  std::vector<Post> posts;
};

// Read on every request, so that an edit shows at once.
Result<Posts> readPosts(const fs::path& dir) {
  auto bytes = VORN_TRY(platform::readFile(dir / "posts.json"));
  auto doc = VORN_TRY(json::parse(asText(bytes)));
  VORN_TRY(json::expectObject(doc, "posts.json"));
  Posts out;
  VORN_TRY(json::field(doc, "title", out.title));
  const json::Json* list = json::member(doc, "posts");
  // A file without "posts" is an empty feed, while "posts" of another type is an error.
  if (!list) return out;
  if (!list->is_array()) return fail("posts.json: posts: want a list");
  for (const auto& v : *list) {
    // One malformed post fails the whole list rather than being left out, so the mistake shows up
    // in the reply.
    VORN_TRY(json::expectObject(v, "post"));
    Post p;
    VORN_TRY(json::field(v, "slug", p.slug));
    VORN_TRY(json::field(v, "title", p.title));
    VORN_TRY(json::field(v, "date", p.date));
    VORN_TRY(json::field(v, "summary", p.summary));
    VORN_TRY(json::field(v, "body", p.body));
    VORN_TRY(json::field(v, "image", p.image));
    out.posts.push_back(std::move(p));
  }
  return out;
}

// RFC 3339 to "Fri, 16 Oct 2026 09:30:00 +0200", in the zone it was given in.
std::string feedDate(const std::string& date) {
  auto t = Time::parse(date);
  // A date that can't be parsed is passed on as written instead of failing the feed.
  if (!t) return date;
  // Day 0 is 1 January 1970, a Thursday, so the list starts there. 16 October 2026 is day 20742,
  // and 20742 % 7 = 1 gives "Fri".
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t local = t->unixSeconds + int64_t{t->offsetMinutes} * 60;
  // Rounds down before 1970 as well, where plain division would round towards zero. For local = -1
  // it gives day -1 and 86399 seconds, which is 23:59:59 on 31 December 1969.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // The sign is printed on its own, so hours and minutes are taken from the absolute value: -90
  // becomes "-0130".
  int off = t->offsetMinutes < 0 ? -t->offsetMinutes : t->offsetMinutes;
  // The weekday index is brought into 0..6 because % keeps the sign: day -1 gives 6, "Wed".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}",
                     kDays[((days % 7) + 7) % 7], d, kMonths[m - 1], y, secs / 3600, secs / 60 % 60,
                     secs % 60, t->offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

std::string base(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (host.empty()) host = "127.0.0.1";
  return "http://" + host;
}

std::string pictureAddress(const httplib::Request& req, const std::string& image) {
  if (image.find("://") != std::string::npos || startsWith(image, "file:")) return image;
  return base(req) + "/img/" + image;
}

// A file name inside the folder, on every system.
bool safeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given because the set ends in a NUL, which a plain literal would lose. The
  // colon is refused for Windows, where it marks drives and streams.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string contentType(std::string_view name) {
  std::string_view type = mimeType(name);
  return std::string(type.empty() ? "application/octet-stream" : type);
}

void problem(httplib::Response& res, const Error& e) {
  res.status = 500;
  res.set_content(e.text() + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// Each handler holds its own copy of `dir`, as handlers run long after this call has returned and
// a reference could dangle.
void addFeedRoutes(httplib::Server& srv, const std::filesystem::path& dir) {
  srv.Get("/feed.xml", [dir](const httplib::Request& req, httplib::Response& res) {
    auto posts = readPosts(dir);
    if (!posts) return problem(res, posts.error());
    std::string b = base(req);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">\n<channel>\n";
    xml += fmt::format("<title>{}</title>\n<link>{}/</link>\n", htmlEscape(posts->title), b);
    for (const auto& p : posts->posts) {
      xml += fmt::format(
          "<item>\n<title>{}</title>\n<link>{}/posts/{}.html</link>\n<pubDate>{}</pubDate>\n"
          "<description>{}</description>\n</item>\n",
          htmlEscape(p.title), b, htmlEscape(p.slug), htmlEscape(feedDate(p.date)),
          htmlEscape(p.summary));
    }
    xml += "</channel>\n</rss>\n";
    res.set_content(xml, "application/rss+xml; charset=utf-8");
  });

  srv.Get(R"(/posts/([^/]+)\.html)", [dir](const httplib::Request& req, httplib::Response& res) {
    auto posts = readPosts(dir);
    if (!posts) return problem(res, posts.error());
    for (const auto& p : posts->posts) {
      // The first post with the slug wins, so a later duplicate can't be reached.
      if (p.slug != req.matches[1].str()) continue;
      std::string meta;
      if (!p.image.empty()) {
        meta = fmt::format("<meta property=\"og:image\" content=\"{}\">\n",
                           htmlEscape(pictureAddress(req, p.image)));
      }
      res.set_content(
          fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                      "<title>{}</title>\n{}</head>\n<body><h1>{}</h1>\n{}\n</body></html>\n",
                      htmlEscape(p.title), meta, htmlEscape(p.title), p.body),
          "text/html; charset=utf-8");
      // Leaves before the 404 below, which is for a slug that matched no post.
      return;
    }
    res.status = 404;
    res.set_content("no such post\n", "text/plain; charset=utf-8");
  });

  srv.Get(R"(/img/([^/]+))", [dir](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1].str();
    // A refused name becomes an error without touching the disk, so it gets the same 404 as a
    // missing picture.
    auto bytes = safeName(name) ? platform::readFile(dir / "img" / platform::pathFromUtf8(name))
                                : Result<Bytes>(fail("bad name"));
    if (!bytes) {
      res.status = 404;
      res.set_content("no such picture\n", "text/plain; charset=utf-8");
      return;
    }
    // Byte ranges are answered by the server from this body.
    res.set_content(std::string(asText(*bytes)), contentType(name));
  });
}

}  // namespace vorn::devserver
