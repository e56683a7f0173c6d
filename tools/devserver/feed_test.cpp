/*
 * Runs the feed routes on a live HTTP server and checks the replies through a client. Served
 * writes the given JSON as posts.json into a fresh folder, adds the routes and starts the server,
 * so each test has its own folder, server and client. One test takes three posts through the feed,
 * the post pages and the pictures; the other gives a list of the wrong type and expects the error
 * text.
 */
#include "tools/devserver/feed.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace vorn::devserver {
namespace {

using vorn::testing::HttpServer;
using vorn::testing::TempDir;
using vorn::testing::writeFile;

// Members are destroyed in reverse order: the client first, then the server, and the folder it
// serves last.
struct Served {
  TempDir dir;
  HttpServer http;
  std::unique_ptr<httplib::Client> client;
  explicit Served(std::string_view posts) {
    writeFile(dir / "posts.json", posts);
    addFeedRoutes(http.server(), dir.path());
    http.start();
    client = std::make_unique<httplib::Client>(http.url());
  }
  httplib::Result get(const std::string& path) { return client->Get(path.c_str()); }
};

TEST(DevFeed, FeedPagesAndPictures) {
  Served s(R"({"title": "Devlog & more", "posts": [
      {"slug": "late", "title": "Night <shift>", "date": "2026-10-16T23:30:00-08:00",
       "summary": "<p>A &amp; B</p>", "body": "<p>Body</p>", "image": "a.png"},
      {"slug": "plain", "title": "No picture", "date": "Fri, 6 Oct 2026 09:30:00 GMT"},
      {"slug": "far", "title": "Elsewhere", "image": "http://pictures.example/x.jpg"}]})");
  // Written while the server already runs, so the picture has to be found at request time. Ten
  // different digits let a range reply show by its content which bytes it holds.
  writeFile(s.dir / "img" / "a.png", "0123456789");
  const std::string host = s.http.url();

  auto feed = s.get("/feed.xml");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  EXPECT_EQ(feed->get_header_value("Content-Type"), "application/rss+xml; charset=utf-8");
  const std::string& xml = feed->body;
  EXPECT_NE(xml.find("<title>Devlog &amp; more</title>"), std::string::npos) << xml;
  // The date in its own zone, the description escaped once more.
  EXPECT_NE(xml.find("<title>Night &lt;shift&gt;</title>\n<link>" + host +
                     "/posts/late.html</link>\n<pubDate>Fri, 16 Oct 2026 23:30:00 -0800</pubDate>\n"
                     "<description>&lt;p&gt;A &amp;amp; B&lt;/p&gt;</description>"),
            std::string::npos)
      << xml;
  // A date that already has the feed's form comes through unchanged.
  EXPECT_NE(xml.find("<pubDate>Fri, 6 Oct 2026 09:30:00 GMT</pubDate>"), std::string::npos);
  EXPECT_LT(xml.find("late.html"), xml.find("plain.html"));

  auto page = s.get("/posts/late.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<meta property=\"og:image\" content=\"" + host + "/img/a.png\">"),
            std::string::npos)
      << page->body;
  EXPECT_NE(page->body.find("<p>Body</p>"), std::string::npos);
  auto elsewhere = s.get("/posts/far.html");
  ASSERT_TRUE(elsewhere);
  // An image with a full address is kept as it is, without the host and /img/ that "a.png" gets.
  EXPECT_NE(elsewhere->body.find("content=\"http://pictures.example/x.jpg\""), std::string::npos);
  auto plain = s.get("/posts/plain.html");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body.find("og:image"), std::string::npos);

  auto pic = s.get("/img/a.png");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->status, 200);
  EXPECT_EQ(pic->body, "0123456789");
  EXPECT_EQ(pic->get_header_value("Content-Type"), "image/png");
  // Both ends of a byte range are inclusive: 2-4 is three bytes.
  auto part = s.client->Get("/img/a.png", {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");

  // posts.json does exist one level above img, so the last path would answer 200 if it were
  // followed out of the picture folder.
  for (std::string path :
       {"/posts/none.html", "/img/none.png", "/img/..", "/img/..%2Fposts.json"}) {
    auto r = s.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

TEST(DevFeed, BrokenPostsFileIsAServerError) {
  // This is valid JSON with a number where the list belongs, so it tests the check of the type and
  // not the parser.
  Served s("{\"posts\": 5}");
  auto r = s.get("/feed.xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "posts.json: posts: want a list\n");
}

}  // namespace
}  // namespace vorn::devserver
