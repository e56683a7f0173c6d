/*
 * Checks the news reader from its text helpers up to the whole cache. The first tests run tables
 * of literal inputs through the pure functions; the later ones serve a feed folder over local HTTP
 * and drive a cache against it, judging it by the returned list, the requests the server counted
 * and the files left in the news folder. A cache test sets up routes and posts, starts the site,
 * reads the feed and then asks for pictures, in that order, because a picture is served only under
 * a name that a feed read or a loaded snapshot assigned. Time moves only when a test changes the
 * minute counter.
 */
#include "launcher/news/news.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "tests/support/support.h"
#include "tools/devserver/feed.h"

namespace vorn::launcher::news {
namespace {

using namespace std::chrono_literals;
using vorn::testing::HttpServer;
using vorn::testing::TempDir;
using vorn::testing::writeFile;

// A PNG signature followed by `rest`: enough for the cache to keep it.
std::string png(std::string_view rest) {
  // The signature is 8 bytes, so png("0123456789") is 18 bytes long and its first digit stands at
  // offset 8; the range test counts on that.
  return "\x89PNG\r\n\x1A\n" + std::string(rest);
}

// The count is of copies, not bytes: 220 copies of a two-byte letter are 440 bytes but 220 code
// points, the unit in which summaries are cut.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// ---- text ------------------------------------------------------------------

TEST(Entities, DecodeLikeABrowserInText) {
  struct Case {
    std::string_view in, want;
  };
  // The numeric rows cover the replacement rules: zero, a surrogate, a value above 0x10FFFF and a
  // digit run too long for 64 bits each give U+FFFD, while a reference without digits stays as
  // written.
  const Case cases[] = {
      {"Snow &amp; ice", "Snow & ice"},
      {"&lt;p&gt;", "<p>"},
      {"&amp;amp;", "&amp;"},  // once only
      {"&copy; 2026", "\u00A9 2026"},
      {"&AMP", "&"},                     // legacy name without ";"
      {"&copy2026", "\u00A92026"},       // the longest legacy prefix
      {"&notit;", "\u00ACit;"},          // "notin;" exists, "notit;" does not
      {"&ampx;", "&x;"},                 //
      {"&nosuch; &", "&nosuch; &"},      // unknown names stay
      {"&Afr;", "\U0001D504"},           // beyond the BMP
      {"&ThickSpace;", "\u205F\u200A"},  // two code points
      {"&NotNestedGreaterGreater;", "\u2AA2\u0338"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},   // the longest name
      {"&zwnj;&Aacute;&aacute;", "\u200C\u00C1\u00E1"},  // both ends of the table
      {"&#65;&#x42;&#X43;&#68", "ABCD"},
      {"&#128;", "\u20AC"},  // C1 controls read as Windows-1252
      {"&#0;|&#xD800;|&#x110000;|&#99999999999999999999;", "\uFFFD|\uFFFD|\uFFFD|\uFFFD"},
      {"&#;&#x;&# 1", "&#;&#x;&# 1"},
      {"a&", "a&"},
  };
  // All rows share this one assertion, so the input is added to the message to tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(decodeEntities(c.in), c.want) << c.in;
}

TEST(Summary, PlainTextFromHtml) {
  struct Case {
    std::string_view in, want;
  };
  // The order decode, drop tags, decode again is what the rows pin down. "&amp;lt;not a
  // tag&amp;gt;" is still "&lt;not a tag&gt;" when tags are dropped, so its text survives and the
  // second pass turns it into "<not a tag>". Blanks are trimmed at the ends only; those inside
  // stay.
  const Case cases[] = {
      // Entity-escaped HTML: decoded into tags, tags dropped, decoded again.
      {"&lt;p&gt;Snow &amp;amp; &lt;b&gt;ice&lt;/b&gt;&lt;/p&gt;", "Snow & ice"},
      {"<p>Plain <a href=\"x\">HTML</a></p>", "Plain HTML"},
      {"  \n <br/> Line one\nline  two <br>\n", "Line one\nline  two"},
      {"&amp;lt;not a tag&amp;gt;", "<not a tag>"},
      {"bad \xFF byte", "bad \uFFFD byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(c.in), c.want) << c.in;
}

TEST(Summary, CutAfter220CodePoints) {
  const std::string e = "\u00E9";  // two bytes, one code point
  // The limit is inclusive: 220 code points pass untouched, and the 221st is what brings the cut
  // and the ellipsis.
  EXPECT_EQ(summarize(repeat(e, 220)), repeat(e, 220));
  EXPECT_EQ(summarize(repeat(e, 221)), repeat(e, 220) + "\u2026");
  // Tags and entities do not count; the text they leave does.
  EXPECT_EQ(summarize("<p>" + repeat("&amp;", 220) + "</p>"), repeat("&", 220));
  // Blanks at the cut go before the ellipsis.
  EXPECT_EQ(summarize(repeat("a", 218) + "  bc"), repeat("a", 218) + "\u2026");
  // 218 letters, a blank and "b" are exactly 220 code points, so nothing is cut and the blank
  // stays. In the row before, the text has 222; its first 220 end in two blanks, which are
  // dropped.
  EXPECT_EQ(summarize(repeat("a", 218) + " b"), repeat("a", 218) + " b");
}

TEST(Dates, Rfc1123WithNumericZone) {
  struct Case {
    std::string_view in, want;
  };
  // A date is shortened only when the whole string fits, so one trailing blank is enough to return
  // it unchanged. The day is checked against its year: 29 Feb passes for 2020 and fails for 2026.
  // The January row is already 2 January in UTC, yet must stay the 1st.
  const Case cases[] = {
      {"Fri, 16 Oct 2026 09:30:00 +0200", "16 Oct 2026"},
      {"Thu, 01 Jan 2026 23:30:00 -0800", "1 Jan 2026"},  // in the feed's zone, not UTC's
      {"fri, 16 OCT 2026 09:30:00 +0200", "16 Oct 2026"},
      {"Sat, 29 Feb 2020 00:00:00 +0000", "29 Feb 2020"},
      // Anything else is shown as the feed wrote it.
      {"Fri, 6 Oct 2026 09:30:00 +0200", "Fri, 6 Oct 2026 09:30:00 +0200"},
      {"Fri, 16 Oct 2026 09:30:00 GMT", "Fri, 16 Oct 2026 09:30:00 GMT"},
      {"Fri, 16 Oct 2026 09:30 +0200", "Fri, 16 Oct 2026 09:30 +0200"},
      {"Sun, 29 Feb 2026 09:30:00 +0200", "Sun, 29 Feb 2026 09:30:00 +0200"},
      {"Fri, 16 Oct 2026 24:30:00 +0200", "Fri, 16 Oct 2026 24:30:00 +0200"},
      {"Fri, 16 Okt 2026 09:30:00 +0200", "Fri, 16 Okt 2026 09:30:00 +0200"},
      {"Fri, 16 Oct 2026 09:30:00 +0200 ", "Fri, 16 Oct 2026 09:30:00 +0200 "},
      {"2026-10-16T09:30:00+02:00", "2026-10-16T09:30:00+02:00"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDate(c.in), c.want) << c.in;
}

TEST(Pictures, OgImageInEitherOrder) {
  struct Case {
    std::string_view page, want;
  };
  // Both quote styles and line breaks between attributes are accepted. The "&amp;" in an address
  // has to be decoded, or the picture would be asked for under a different query.
  const Case cases[] = {
      {R"(<meta property="og:image" content="http://p/a.png">)", "http://p/a.png"},
      {R"(<meta content='http://p/b.png' property='og:image' />)", "http://p/b.png"},
      {"<meta\n  property=\"og:image\"\n  content=\"http://p/c.png\">", "http://p/c.png"},
      {R"(<meta property="og:image" content="http://p/d.png?a=1&amp;b=2">)",
       "http://p/d.png?a=1&b=2"},
      // Property before content wins wherever the other form stands.
      {R"(<meta content="http://p/late.png" property="og:image"><meta property="og:image" content="http://p/first.png">)",
       "http://p/first.png"},
      // Upper case, "name" instead of "property", or no content: no picture.
      {R"(<meta property="OG:IMAGE" content="http://p/a.png">)", ""},
      {R"(<META PROPERTY="og:image" CONTENT="http://p/a.png">)", ""},
      {R"(<meta name="og:image" content="http://p/a.png">)", ""},
      {R"(<meta property="og:image">)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findPicture(c.page), c.want) << c.page;
  // A page that is not UTF-8 is still searched.
  EXPECT_EQ(findPicture("\xFF\xFE<meta \xE9 property=\"og:image\" content=\"http://p/x.png\">"),
            "http://p/x.png");
}

TEST(Pictures, StoredNames) {
  struct Case {
    std::string_view address, want;
  };
  // The digits are fixed on purpose: another hash or length would give each picture a new name,
  // and the next feed read would then prune the files stored under the old ones. The third row
  // shows that a dot in a folder name is not taken for an extension.
  const Case cases[] = {
      {"http://pics.example/a/Winter.PNG", "03b871fdc23dc5d92dabadbe.png"},
      {"http://pics.example/a/winter", "2cec27765127361ee968d78d"},
      {"http://pics.example/a.b/winter", "7c044a283bae6092a316e273"},
      {"http://pics.example/w.jpg?w=800&h=400", "80a1c3b68b4bd892d7920267.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(storedName(c.address), c.want) << c.address;
  // Position 24 is where the digits end, so only the extension is compared; the backslash in the
  // segment must not reach the name.
  EXPECT_EQ(storedName("http://p/x\\y.gif").substr(24), ".gif");
  // Extensions that would not survive the page's address: none.
  EXPECT_EQ(storedName("http://p/x.p%20g").size(), 24u);
  // A dot with nothing after it counts as no extension, so the name is the 24 digits alone.
  EXPECT_EQ(storedName("http://p/x.").size(), 24u);
}

TEST(Feed, ReadsItemsOfTheChannel) {
  // The root element may have any name. The last item stands outside the channel and the guid is
  // not a field that is read, so two items with four fields each are expected.
  auto feed = readFeed(R"(<?xml version="1.0"?>
<anything><channel><title>ignored</title>
  <item><title>One &amp; only</title><link>http://s/1</link><pubDate>Fri, 16 Oct 2026 09:30:00 +0200</pubDate>
    <description><![CDATA[<p>Hello</p>]]></description><guid>x</guid></item>
  <item><title>Two <b>bold</b> end</title><link>http://s/2</link></item>
</channel><item><title>outside</title></item></anything>)");
  ASSERT_TRUE(feed) << feed.error().text();
  ASSERT_EQ(feed->size(), 2u);
  EXPECT_EQ((*feed)[0].title, "One & only");
  EXPECT_EQ((*feed)[0].link, "http://s/1");
  EXPECT_EQ((*feed)[0].pubDate, "Fri, 16 Oct 2026 09:30:00 +0200");
  EXPECT_EQ((*feed)[0].description, "<p>Hello</p>");
  // The text before and after the child element is joined as it stands: "Two " and " end" leave
  // two blanks in a row.
  EXPECT_EQ((*feed)[1].title, "Two  end");  // a child element's text is not the title's
  // A missing child gives an empty field and does not fail the feed.
  EXPECT_EQ((*feed)[1].description, "");

  auto item = makeItem((*feed)[0]);
  // The picture is still empty because makeItem does no lookup. The extra parentheses keep the
  // macro from splitting the braced list at its commas.
  EXPECT_EQ(item, (NewsItem{"One & only", "http://s/1", "16 Oct 2026", "Hello", ""}));

  // No document, no element, elements left open and tags that do not match: each must fail the
  // read as a whole, with no partial list.
  for (std::string_view bad : {"", "not xml", "<rss><channel>", "<a></b>"}) {
    EXPECT_FALSE(readFeed(bad)) << bad;
  }
  // The byte 0xE9 is not valid UTF-8 here; it becomes "é" only because the declared encoding is
  // honoured.
  auto latin = readFeed(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><title>caf\xE9</title>"
      "</item></channel></rss>");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->at(0).title, "caf\u00E9");
}

TEST(Serve, TypesAndRanges) {
  shell::AssetRequest req;
  // The body is no PNG at all: a known extension, in either letter case, decides the type without
  // a look at the bytes.
  auto r = serveBytes(req, "a.PNG", "0123456789");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/png");
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_FALSE(r.header.Has("Last-Modified"));

  // This local string hides the helper function of the same name for the rest of the test. The
  // calls below use a name without an extension, so that the type has to come from the bytes.
  const std::string png = "\x89PNG\r\n\x1A\n rest";
  EXPECT_EQ(serveBytes(req, "abc", png).contentType, "image/png");
  EXPECT_EQ(serveBytes(req, "abc", "GIF89a...").contentType, "image/gif");
  EXPECT_EQ(serveBytes(req, "abc", "RIFF\1\2\3\4WEBPVP8 ").contentType, "image/webp");
  EXPECT_EQ(serveBytes(req, "abc", "\xFF\xD8\xFF\xE0").contentType, "image/jpeg");
  EXPECT_EQ(serveBytes(req, "abc", " <svg xmlns=...").contentType, "image/svg+xml");
  // The length is given because the data begins with a NUL; without it the string would be empty.
  EXPECT_EQ(serveBytes(req, "abc", std::string("\0\1\2", 3)).contentType,
            "application/octet-stream");
  EXPECT_EQ(serveBytes(req, "abc.zzz", "hello").contentType, "text/plain; charset=utf-8");

  struct Case {
    std::string_view range;
    int status;
    std::string_view body, contentRange;
  };
  // For ten bytes, "-3" means the last three, so it starts at 10 - 3 = 7. An end past the data is
  // clamped to 9, and a suffix longer than the data gives all of it, still as a 206. A start at 10
  // or a suffix of zero covers no byte and gives 416.
  const Case cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // the whole body instead of parts
      {"bytes=5-2", 200, "0123456789", ""},      // not a range: ignored
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    req.header.Set("Range", std::string(c.range));
    auto res = serveBytes(req, "a.png", "0123456789");
    EXPECT_EQ(res.status, c.status) << c.range;
    // What a 416 answer carries as its body is left open; only its status and Content-Range are
    // fixed.
    if (c.status != 416) {
      EXPECT_EQ(res.body, c.body) << c.range;
    }
    EXPECT_EQ(res.header.Value("Content-Range"), c.contentRange) << c.range;
  }
}

// ---- the cache against a served feed ---------------------------------------

// A feed folder served by the development service's routes, with every
// request counted by path before it is answered.
class Site {
 public:
  explicit Site(std::function<void(httplib::Server&)> extra = {}) {
    // Requests are handled on server threads, several at once during picture lookups, so the
    // counters are changed under the lock.
    http_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      counts_[req.path]++;
      agents_.insert(req.get_header_value("User-Agent"));
      // Unhandled passes the request on to the routes; any other result would end it here without
      // an answer from them.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The test's own routes come before the feed's because the server takes the first route that
    // matches. That is how a test makes a single post page fail while the others are served
    // normally.
    if (extra) extra(http_.server());
    devserver::addFeedRoutes(http_.server(), dir_.path());
  }
  // Starting is a separate step so that a test can still add routes and write posts after
  // construction; do both before this call.
  void start() { http_.start(); }
  std::string url() const { return http_.url(); }
  const fs::path& dir() const { return dir_.path(); }
  httplib::Server& server() { return http_.server(); }

  // Posts "p0".."p{n-1}", each with the picture `image(i)`.
  void writePosts(int n, const std::function<std::string(int)>& image) {
    nlohmann::json posts = nlohmann::json::array();
    // The index is also taken from the day, so post 0 is dated the 20th and post 9 the 11th; more
    // than 20 posts would run out of valid days.
    for (int i = 0; i < n; i++) {
      posts.push_back({{"slug", fmt::format("p{}", i)},
                       {"title", fmt::format("Post {} &amp; more", i)},
                       {"date", fmt::format("2026-10-{:02}T09:30:00+02:00", 20 - i)},
                       {"summary", fmt::format("<p>Summary <b>{}</b></p>", i)},
                       {"body", "<p>body</p>"},
                       {"image", image(i)}});
    }
    // The file is replaced as a whole. Tests call this again while the server runs to change what
    // the next feed read finds.
    writeFile(dir() / "posts.json", nlohmann::json{{"title", "Devlog"}, {"posts", posts}}.dump());
  }
  void writePicture(const std::string& name, std::string_view bytes) {
    writeFile(dir() / "img" / name, bytes);
  }

  int count(const std::string& path) {
    std::lock_guard lk(mu_);
    // Asking for a path never requested adds an entry of zero, which leaves total() unchanged.
    return counts_[path];
  }
  int total() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [p, c] : counts_) n += c;
    return n;
  }
  std::set<std::string> agents() {
    std::lock_guard lk(mu_);
    return agents_;
  }

 private:
  TempDir dir_;
  HttpServer http_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::set<std::string> agents_;
};

// The news cache with a clock the test moves.
struct Fixture {
  TempDir home;
  // Shared with the clock function handed to the cache, which keeps its own reference. Being
  // atomic, it can be moved by the test while another thread reads the time.
  std::shared_ptr<std::atomic<int64_t>> minutes = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<Cache> cache;
  // Unset: the cache's own decision.
  std::function<bool(const std::string&)> feedIsPrivate;

  // The cache exists as soon as the fixture does, so a test that sets feedIsPrivate afterwards has
  // to call reopen() for it to count.
  Fixture() { reopen(); }
  // A new cache over the same folder, as at the next start.
  void reopen() {
    // Only the folder and the minute counter carry over. The list, its age, the picture names and
    // the knowledge of a private feed start empty, as in a new process.
    Options o;
    o.dir = home / "news";
    o.userAgent = "vorn-launcher-gui/test";
    auto base = std::chrono::steady_clock::now();
    // The base is captured once, so real time spent in a test does not age the list; only the
    // counter does.
    o.now = [base, m = minutes] { return base + std::chrono::minutes(m->load()); };
    o.feedIsPrivate = feedIsPrivate;
    cache = std::make_unique<Cache>(std::move(o));
  }
  Result<std::vector<NewsItem>> get(const std::string& feed, size_t max = 6) {
    // The minute of real time is there to end a test whose server hangs; no test is meant to reach
    // it.
    auto [ctx, cancel] = withTimeout(Context::background(), 60s);
    auto r = cache->get(ctx, feed, max);
    cancel();
    return r;
  }
  shell::AssetResponse serve(const std::string& path, std::string range = "") {
    shell::AssetRequest req;
    req.method = "GET";
    req.path = path;
    if (!range.empty()) req.header.Set("Range", range);
    return cache->ServeHTTP(req);
  }
  // Files in the news folder other than the snapshot.
  std::vector<std::string> pictureFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception.
    // Subfolders are listed by name as well, and not entered.
    for (const auto& e : fs::directory_iterator(home / "news", ec)) {
      auto n = e.path().filename().string();
      if (n != "news.json") out.push_back(n);
    }
    // Directory order differs between systems; sorting makes the results comparable in a fixed
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string slurpFile(const fs::path& p) {
  auto b = platform::readFile(p);
  // An unreadable file gives an empty string, so a comparison with the expected bytes fails
  // instead of the test crashing.
  return b ? std::string(asText(*b)) : std::string();
}

std::string imageName(const NewsItem& it) {
  // An item without a picture gives "", which no stored name equals.
  return startsWith(it.Image, kImagePrefix) ? it.Image.substr(kImagePrefix.size()) : "";
}

TEST(Cache, TenItemsGiveTheFirstSixWithTheirPictures) {
  Site site;
  site.writePosts(10, [](int i) { return fmt::format("pic{}.png", i); });
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 6u);
  for (int i = 0; i < 6; i++) {
    const auto& it = (*items)[i];
    EXPECT_EQ(it.Title, fmt::format("Post {} & more", i));
    EXPECT_EQ(it.URL, fmt::format("{}/posts/p{}.html", site.url(), i));
    EXPECT_EQ(it.Date, fmt::format("{} Oct 2026", 20 - i));
    EXPECT_EQ(it.Summary, fmt::format("Summary {}", i));
    // The expected name is made from the full address, because the post page carries that and the
    // hash is taken over it, not over the bare file name in the post.
    EXPECT_EQ(imageName(it), storedName(fmt::format("{}/img/pic{}.png", site.url(), i)));
  }
  // Six post pages, no picture yet, nothing of the four items left over.
  EXPECT_EQ(site.count("/feed.xml"), 1);
  // One feed and six pages make seven; a picture is fetched only when the page asks for it.
  EXPECT_EQ(site.total(), 7);
  EXPECT_EQ(site.count("/posts/p6.html"), 0);
  // A set with one entry shows that the feed request and the lookups made on other threads sent
  // the same agent.
  EXPECT_EQ(site.agents(), std::set<std::string>{"vorn-launcher-gui/test"});
}

TEST(Cache, OneSetOfRequestsPerHalfHour) {
  Site site;
  site.writePosts(3, [](int i) { return fmt::format("pic{}.png", i); });
  site.start();
  Fixture f;
  std::string feed = site.url() + "/feed.xml";
  auto first = f.get(feed);
  ASSERT_TRUE(first);
  int afterFirst = site.total();
  EXPECT_EQ(afterFirst, 4);

  *f.minutes = 29;
  site.writePosts(2, [](int) { return ""; });  // changed, but not read yet
  auto second = f.get(feed);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(site.total(), afterFirst);

  *f.minutes = 30;
  // At minute 30 the age equals kLifetime, and only a smaller age is answered from memory, so this
  // call reads the feed again.
  auto third = f.get(feed);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 2u);
  EXPECT_EQ(site.count("/feed.xml"), 2);
}

TEST(Cache, EmptyFeedIsCachedAndSnapshotted) {
  Site site;
  site.writePosts(0, [](int) { return ""; });
  site.start();
  Fixture f;
  // The second round must come from memory: an empty list is a valid result and differs from
  // having none, so it must not cause another request.
  for (int i = 0; i < 2; i++) {
    auto items = f.get(site.url() + "/feed.xml");
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
  }
  EXPECT_EQ(site.total(), 1);
  auto snap = json::parse(asText(*platform::readFile(f.home / "news" / "news.json")));
  ASSERT_TRUE(snap);
  // An empty array, not null: loadOffline() gives up on a snapshot whose items are anything but an
  // array.
  EXPECT_EQ((*snap)["items"], nlohmann::json::array());
}

TEST(Cache, SamePictureTwiceIsOneNameAndOneFile) {
  Site site;
  // Posts 0 and 1 share one address and so one name; post 2 has the same bytes at an address
  // without an extension, so it gets its own name of 24 digits.
  site.writePosts(3, [](int i) { return i < 2 ? "shared.PNG" : "own"; });
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string(3000, 'x');
  site.writePicture("shared.PNG", png);
  site.writePicture("own", png);
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  std::string shared = imageName((*items)[0]);
  EXPECT_EQ(shared.size(), 28u);
  EXPECT_TRUE(endsWith(shared, ".png"));
  EXPECT_EQ(imageName((*items)[1]), shared);
  std::string own = imageName((*items)[2]);
  EXPECT_EQ(own.size(), 24u);

  for (const auto& it : *items) {
    auto r = f.serve(it.Image);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, png);
    EXPECT_EQ(r.contentType, "image/png");  // by extension, or sniffed for "own"
  }
  // The two items make two requests to the cache, and the second finds the file the first one
  // stored.
  EXPECT_EQ(site.count("/img/shared.PNG"), 1);
  EXPECT_EQ(site.count("/img/own"), 1);
  // Each file under the extension of what it is.
  EXPECT_THAT(f.pictureFiles(), ::testing::UnorderedElementsAre(shared, own + ".png"));
}

TEST(Cache, CacheControlOnlyFromDisk) {
  Site site;
  site.writePosts(1, [](int) { return "a.png"; });
  site.writePicture("a.png", png("0123456789"));
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items);
  const std::string path = (*items)[0].Image;

  // The first request finds no file, fetches the picture and stores it. The caching header is set
  // only on the path that reads from disk, so the second request is the one that shows it.
  auto fetched = f.serve(path);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_FALSE(fetched.header.Has("Cache-Control"));
  auto stored = f.serve(path);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, png("0123456789"));
  EXPECT_EQ(stored.header.Value("Cache-Control"), "max-age=86400");
  // The query is cut off before the name is looked up. Offset 11 is 8 signature bytes plus 3, so
  // the two bytes asked for are the digits 3 and 4.
  auto part = f.serve(path + "?v=1", "bytes=11-12");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "34");
  EXPECT_EQ(part.header.Value("Content-Range"), "bytes 11-12/18");
  EXPECT_EQ(site.count("/img/a.png"), 1);
  for (const auto& r : {fetched, stored, part}) EXPECT_FALSE(r.header.Has("Last-Modified"));
}

TEST(Cache, ConcurrentFirstRequestsStoreThePictureWhole) {
  Site site;
  site.writePosts(1, [](int) { return "big.png"; });
  const std::string picture = png(vorn::testing::patternBytes(3 << 20, 7));
  site.writePicture("big.png", picture);
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items);
  const std::string path = (*items)[0].Image;
  // Requests that find no file yet fetch and store the picture, several at once.
  std::vector<shell::AssetResponse> answers(6);
  {
    // The threads join at the end of this block, so the answers are complete before they are read.
    // The vector already has its full size, which keeps each thread's reference to its own slot
    // valid.
    std::vector<std::jthread> requests;
    for (auto& a : answers) requests.emplace_back([&f, &a, path] { a = f.serve(path); });
  }
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print two pictures of 3 MiB.
    EXPECT_TRUE(a.body == picture);
  }
  EXPECT_TRUE(slurpFile(f.home / "news" / imageName((*items)[0])) == picture);
  // Exactly one file also means that no temporary file of the atomic writes is left behind.
  EXPECT_THAT(f.pictureFiles(), ::testing::ElementsAre(imageName((*items)[0])));
}

TEST(Cache, NotFoundAndBadGateway) {
  Site site([](httplib::Server& s) {
    s.Get("/gone.png", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
  });
  site.writePosts(1, [](int) { return "missing.png"; });  // not in img/
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items);
  std::string name = imageName((*items)[0]);
  ASSERT_FALSE(name.empty());
  // A file in the folder whose name was never assigned is not served.
  writeFile(f.home / "news" / "0123456789abcdef01234567.png", "x");

  // The paths fail at different steps: a wrong prefix, an empty name, a name with a separator in
  // it, and names that are well formed but not assigned. The snapshot's own name is among the
  // last, so the page cannot read it.
  for (std::string path : std::vector<std::string>{"/other/" + name, "/newsimg/",
                                                   "/newsimg/0123456789abcdef01234567.png",
                                                   "/newsimg/news.json", "/newsimg/../news.json",
                                                   "/newsimg/a\\" + name, "/" + name, "/newsimg"}) {
    auto r = f.serve(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << path;
  }

  auto r = f.serve("/newsimg/" + name);
  // The name exists because the lookup reads only the post page; that the picture is missing shows
  // up when it is asked for. The body is the other server's status line and a line break.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "404 Not Found\n");
  EXPECT_EQ(site.count("/img/missing.png"), 1);
  // Nothing was stored, so the next request tries again.
  EXPECT_EQ(f.serve("/newsimg/" + name).status, 502);
  EXPECT_EQ(site.count("/img/missing.png"), 2);
}

TEST(Cache, OnlyWebAddressesAreFetched) {
  Site site([](httplib::Server& s) {
    s.Get("/img/to-file.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
  });
  // The first address is refused when names are given out. The second is a web address and gets a
  // name, so it can fail only later, when the redirect is met.
  site.writePosts(3, [](int i) {
    return std::vector<std::string>{"file:///etc/hostname", "to-file.png", "ok.png"}[i];
  });
  site.writePicture("ok.png", png("ok"));
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  // A file: picture gets no name, so the page has nothing to ask for.
  EXPECT_EQ((*items)[0].Image, "");
  EXPECT_NE((*items)[1].Image, "");
  // A redirect to a file: address is not followed.
  auto r = f.serve((*items)[1].Image);
  EXPECT_EQ(r.status, 502);
  // One request reached the server, so the failure came from the redirect and was not tried again.
  EXPECT_EQ(site.count("/img/to-file.png"), 1);
  EXPECT_EQ(f.serve((*items)[2].Image).body, png("ok"));

  // Nor are a post page or a feed outside the web.
  TempDir local;
  writeFile(local / "feed.xml",
            "<rss><channel><item><link>file:///etc/hostname</link></item></channel></rss>");
  std::string fileFeed = "file://" + (local / "feed.xml").generic_string();
  auto refused = f.cache->fetch(Context::background(), fileFeed, kFeedLimit);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("not a web address"));
  for (std::string address : {"ftp://127.0.0.1/x", "/relative.png", "data:image/png;base64,AA"}) {
    EXPECT_FALSE(f.cache->fetch(Context::background(), address, 10)) << address;
  }
}

TEST(Cache, FetchCutsAtTheLimitAndReportsTheStatusLine) {
  Site site([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "application/octet-stream");
    });
    s.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_content("short and stout", "text/plain");
    });
  });
  site.start();
  Fixture f;
  auto ctx = Context::background();
  auto cut = f.cache->fetch(ctx, site.url() + "/big", 1000);
  ASSERT_TRUE(cut);
  // Reaching the limit is not an error: the caller gets the first 1000 bytes and no sign that more
  // existed.
  EXPECT_EQ(cut->size(), 1000u);
  auto whole = f.cache->fetch(ctx, site.url() + "/big", 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 100000u);
  auto teapot = f.cache->fetch(ctx, site.url() + "/teapot", 1000);
  ASSERT_FALSE(teapot);
  EXPECT_EQ(teapot.error().text(), "418 I'm a teapot");
  ASSERT_NE(as<net::HTTPStatus>(teapot.error()), nullptr);
  // The number travels as the error's payload, so callers can test the status without parsing the
  // text.
  EXPECT_EQ(as<net::HTTPStatus>(teapot.error())->Code, 418);
}

TEST(Cache, FailedReadsKeepTheListAndTryAgain) {
  std::atomic<int> mode{0};  // 0 the feed, 1 a 500, 2 not XML, 3 over 4 MiB
  Site site([&mode](httplib::Server& s) {
    // A server has one such handler, so this one replaces the counting handler of Site. Request
    // counts stay at zero in this test and cannot be used here.
    s.set_pre_routing_handler([&mode](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/feed.xml" || mode == 0) return httplib::Server::HandlerResponse::Unhandled;
      if (mode == 1) {
        res.status = 500;
      } else if (mode == 2) {
        res.set_content("{\"not\": \"xml\"}", "application/json");
      } else {
        // The blanks alone fill the 4 MiB, so the closing tags fall beyond the cut and the rest is
        // not well-formed XML. An oversized feed thus fails in the reader, not in the fetch.
        std::string big = "<rss><channel>" + std::string(kFeedLimit, ' ') + "</channel></rss>";
        res.set_content(big, "application/rss+xml");
      }
      return httplib::Server::HandlerResponse::Handled;
    });
  });
  site.writePosts(2, [](int) { return ""; });
  site.start();
  Fixture f;
  std::string feed = site.url() + "/feed.xml";
  auto good = f.get(feed);
  ASSERT_TRUE(good);
  auto snapshot = platform::readFile(f.home / "news" / "news.json");
  ASSERT_TRUE(snapshot);
  for (int m : {1, 2, 3}) {
    *f.minutes += 31;
    mode = m;
    // The clock has passed the lifetime, so each round really asks the server. A list still in
    // memory does not hide the failure: the caller gets the error.
    auto r = f.get(feed);
    ASSERT_FALSE(r) << m;
    if (m == 1) {
      EXPECT_EQ(r.error().text(), "500 Internal Server Error");
    }
    // The snapshot is written by successful reads only.
    EXPECT_EQ(*platform::readFile(f.home / "news" / "news.json"), *snapshot);
  }
  mode = 0;
  site.writePosts(1, [](int) { return ""; });
  // The clock is not moved: a failed read leaves the time of the last good one, so the list is
  // still too old and the feed is read at once.
  auto again = f.get(feed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
}

TEST(Cache, OfflineStartFillsFromTheSnapshot) {
  // Declared outside the block, so that the news folder outlives the server and the rest of the
  // test runs offline.
  Fixture f;
  std::vector<NewsItem> first;
  std::string feed;
  {
    Site site;
    site.writePosts(2, [](int i) { return fmt::format("pic{}.png", i); });
    site.writePicture("pic0.png", png("zero"));
    site.writePicture("pic1.png", png("one"));
    site.start();
    feed = site.url() + "/feed.xml";
    auto items = f.get(feed);
    ASSERT_TRUE(items);
    first = *items;
    EXPECT_EQ(f.serve(first[0].Image).body, png("zero"));  // stored; the other is not
    // The next start (its connections closed before the service goes).
    f.reopen();
  }
  // The snapshot holds the list exactly as returned, and every name.
  auto snap = json::parse(asText(*platform::readFile(f.home / "news" / "news.json")));
  ASSERT_TRUE(snap);
  ASSERT_EQ((*snap)["items"].size(), 2u);
  EXPECT_EQ((*snap)["items"][1]["summary"], first[1].Summary);
  // "/feed.xml" has 9 characters; without them the feed address is the site's own.
  EXPECT_EQ((*snap)["images"][imageName(first[1])],
            feed.substr(0, feed.size() - 9) + "/img/pic1.png");

  // That start finds the service gone.
  auto offline = f.get(feed);
  // The error is returned even though the snapshot was just loaded. Its effect shows only in the
  // picture names that the next requests can use.
  ASSERT_FALSE(offline);
  // The stored picture is served from the snapshot's names; the one never
  // stored cannot be fetched now.
  auto r = f.serve(first[0].Image);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, png("zero"));
  EXPECT_EQ(r.header.Value("Cache-Control"), "max-age=86400");
  // 502 and not 404: the name is known from the snapshot, and it is the fetch that fails.
  EXPECT_EQ(f.serve(first[1].Image).status, 502);

  // A snapshot that cannot be read changes nothing.
  writeFile(f.home / "news" / "news.json", "{\"items\": 5}");
  f.reopen();
  EXPECT_FALSE(f.get(feed));
  // The picture file is still in the folder, but the snapshot was refused before any name was
  // taken from it, and a file without an assigned name is not served.
  EXPECT_EQ(f.serve(first[0].Image).status, 404);
}

TEST(Cache, PictureLookupsRunTogether) {
  // Every post page waits until all of them have been asked for: lookups
  // made one after another would never see more than one at a time.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0, most = 0;
  Site site([&](httplib::Server& s) {
    s.Get(R"(/slow/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lk(mu);
      most = std::max(most, ++waiting);
      cv.notify_all();
      // The highest count never falls, so a handler that wakes late still finds the condition met
      // after others have left. The ten seconds let a cache with sequential lookups fail the count
      // below instead of hanging.
      cv.wait_for(lk, 10s, [&] { return most >= 6; });
      waiting--;
      res.set_content(fmt::format(R"(<meta property="og:image" content="http://p/{}.png">)",
                                  req.matches[1].str()),
                      "text/html");
    });
  });
  // The links are wrapped in line breaks to check that the cache trims an address before fetching
  // it. The Host header supplies the port the server was given.
  site.server().Get("/custom.xml", [](const httplib::Request& req, httplib::Response& res) {
    std::string xml = "<rss><channel>";
    for (int i = 0; i < 6; i++) {
      xml += fmt::format("<item><title>{}</title><link>\n  http://{}/slow/{}\n</link></item>", i,
                         req.get_header_value("Host"), i);
    }
    res.set_content(xml + "</channel></rss>", "application/rss+xml");
  });
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/custom.xml");
  ASSERT_TRUE(items);
  EXPECT_EQ(most, 6);
  for (int i = 0; i < 6; i++) {
    // These addresses are never contacted: a picture needs only a web address to get its name.
    EXPECT_EQ(imageName((*items)[i]), storedName(fmt::format("http://p/{}.png", i)));
  }
}

TEST(Cache, TheBudgetEndsPictureLookupsThatHang) {
  vorn::testing::StopFlag hang;
  Site site([&hang](httplib::Server& s) {
    s.Get("/posts/p1.html", [&hang](const httplib::Request&, httplib::Response& res) {
      hang.waitFor(60s);  // silent until the test ends
      res.status = 503;
    });
  });
  // Released before the server stops, which waits for its handlers.
  struct Release {
    // Declared after the site, this object is destroyed before it, also when an assertion leaves
    // the test early. Without it the server would wait for the silent handler.
    vorn::testing::StopFlag& flag;
    ~Release() { flag.stop(); }
  } release{hang};
  site.writePosts(2, [](int) { return "x.png"; });
  site.start();
  Fixture f;
  // Room enough for the feed and the other page on a busy machine.
  auto [ctx, cancel] = withTimeout(Context::background(), 3s);
  // The cache is called directly because the fixture's own budget is a minute. Three seconds are
  // also less than the 12 of one request, so it is the context that ends the lookup.
  auto items = f.cache->get(ctx, site.url() + "/feed.xml", 6);
  cancel();
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_NE((*items)[0].Image, "");
  // A lookup that runs out of time costs its item the picture and nothing else; the read as a
  // whole still succeeds.
  EXPECT_EQ((*items)[1].Image, "");
}

TEST(Cache, PagesThatFailLeaveOnlyTheirItemWithoutPicture) {
  Site site([](httplib::Server& s) {
    s.Get("/posts/p1.html",
          [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  });
  // The three posts are a good page, a page that answers 503 and a page that names no picture. The
  // last two must look the same in the list.
  site.writePosts(3, [](int i) { return i == 2 ? "" : "x.png"; });
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items);
  EXPECT_NE((*items)[0].Image, "");
  EXPECT_EQ((*items)[1].Image, "");  // page failed
  EXPECT_EQ((*items)[2].Image, "");  // page without a picture
}

// ---- what is kept, and where it may come from ------------------------------

TEST(Pictures, TypeFromTheFirstBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string name, bytes, ext;
  };
  // The s suffix keeps the NUL bytes inside the strings. The box sizes stand in a literal of their
  // own because the "f" of "ftyp" would otherwise be read as another hex digit. In the row "brand
  // past the box" the size is 0x14 = 20, while "avif" begins at offset 20, so it lies outside and
  // must not count; with 0x1C = 28 the same brand does.
  std::vector<Case> cases = {
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, ".webp"},
      {"png", png(""), ".png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, ".jpg"},
      {"gif87a", "GIF87a\1\0", ".gif"},
      {"gif89a", "GIF89a\1\0", ".gif"},
      {"avif, major brand",
       "\0\0\0\x1C"
       "ftypavif\0\0\0\0mif1miaf"s,
       ".avif"},
      {"avif sequence",
       "\0\0\0\x18"
       "ftypavis\0\0\0\0avis"s,
       ".avif"},
      {"avif, compatible brand",
       "\0\0\0\x1C"
       "ftypmif1\0\0\0\0mif1avif"s,
       ".avif"},
      {"brand past the box",
       "\0\0\0\x14"
       "ftypmif1\0\0\0\0mif1avif"s,
       ""},
      {"mp4",
       "\0\0\0\x18"
       "ftypisom\0\0\0\0isommp41"s,
       ""},
      {"riff wave", "RIFF\x24\0\0\0WAVEfmt "s, ""},
      {"html", "<!doctype html><script>alert(1)</script>", ""},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>", ""},
      {"exe", "MZ\x90\0\3\0\0\0"s, ""},
      {"empty", "", ""},
      {"cut signature", "\x89PNG\r\n", ""},
      {"signature later", " " + png(""), ""},
  };
  // The row's name is printed because the bytes themselves are hardly readable.
  for (const auto& c : cases) EXPECT_EQ(pictureExtension(c.bytes), c.ext) << c.name;
}

TEST(Cache, OnlyPicturesAreKeptAndUnderTheirRealType) {
  Site site;
  site.writePosts(5, [](int i) {
    return std::vector<std::string>{"a.exe", "b.png", "c.svg", "d.jpg", "e.gif"}[i];
  });
  // A PNG behind a program's extension. The name in the list ends in ".exe", but the file is
  // stored as ".png" and sent as a PNG.
  site.writePicture("a.exe", png("really"));
  site.writePicture("b.png", "<!doctype html><script>alert(1)</script>");
  site.writePicture("c.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>");
  // The explicit length of 8 keeps the NUL bytes in the data.
  site.writePicture("d.jpg", std::string("MZ\x90\0\3\0\0\0", 8));
  site.writePicture("e.gif", "");
  site.start();
  Fixture f;
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 5u);

  auto r = f.serve((*items)[0].Image);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/png");
  EXPECT_EQ(r.body, png("really"));
  std::string stem = imageName((*items)[0]).substr(0, 24);
  for (int i = 1; i < 5; i++) {
    auto bad = f.serve((*items)[i].Image);
    EXPECT_EQ(bad.status, 502) << i;
    EXPECT_THAT(bad.body, ::testing::HasSubstr("is not a WebP, PNG, JPEG, GIF or AVIF picture"));
  }
  EXPECT_THAT(f.pictureFiles(), ::testing::ElementsAre(stem + ".png"));
  EXPECT_EQ(f.serve((*items)[0].Image).contentType, "image/png");  // from disk as well

  // A file left under a picture's name that is something else is not sent.
  std::string jpgName = imageName((*items)[3]);
  writeFile(f.home / "news" / jpgName, "<html><script>alert(1)</script></html>");
  // The planted file has the right name, but its bytes are no JPEG, so it is skipped and the
  // picture is fetched again. That is the second request counted below, and its answer is no
  // picture either.
  EXPECT_EQ(f.serve((*items)[3].Image).status, 502);
  EXPECT_EQ(site.count("/img/d.jpg"), 2);
}

TEST(Cache, TheFolderKeepsOnlyWhatTheSnapshotNames) {
  Site site;
  site.writePosts(3, [](int i) { return fmt::format("pic{}.png", i); });
  for (int i = 0; i < 4; i++) site.writePicture(fmt::format("pic{}.png", i), png("x"));
  site.start();
  Fixture f;
  std::string feed = site.url() + "/feed.xml";
  auto first = f.get(feed);
  ASSERT_TRUE(first) << first.error().text();
  // A file exists only after its picture was served, so this loop puts three files in the folder
  // for the next read to judge.
  for (const auto& it : *first) EXPECT_EQ(f.serve(it.Image).status, 200);
  ASSERT_EQ(f.pictureFiles().size(), 3u);

  // Left behind: a stray file, a folder (not the cache's to judge) and a link
  // to a file outside, which goes without its target.
  TempDir outside;
  writeFile(outside / "precious.png", png("mine"));
  writeFile(f.home / "news" / "stray.exe", "MZ");
  // The inner file would be removed if the clean-up went into subfolders.
  writeFile(f.home / "news" / "sub" / "inner.png", png("x"));
#ifndef _WIN32
  std::error_code ec;
  fs::create_symlink(outside / "precious.png", f.home / "news" / "link.png", ec);
  ASSERT_FALSE(ec) << ec.message();
#endif

  // The next read lists the second post and a new one.
  site.writePosts(2, [](int i) { return i == 0 ? "pic1.png" : "pic3.png"; });
  *f.minutes = 31;
  // A successful read replaces the names and then prunes the folder by them: the first and third
  // pictures, the stray file and the link go.
  auto second = f.get(feed);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ(imageName((*second)[0]), imageName((*first)[1]));
  // The second list names two pictures, but the new one has not been asked for yet, so it has no
  // file.
  EXPECT_THAT(f.pictureFiles(), ::testing::UnorderedElementsAre(imageName((*first)[1]), "sub"));
  EXPECT_EQ(slurpFile(outside / "precious.png"), png("mine"));
  EXPECT_EQ(slurpFile(f.home / "news" / "sub" / "inner.png"), png("x"));
  auto snap = json::parse(asText(*platform::readFile(f.home / "news" / "news.json")));
  ASSERT_TRUE(snap);
  std::set<std::string> named;
  for (const auto& [name, address] : (*snap)["images"].items()) named.insert(name);
  EXPECT_EQ(named, (std::set<std::string>{imageName((*second)[0]), imageName((*second)[1])}));
  // A name of the old list is gone with its file.
  EXPECT_EQ(f.serve((*first)[0].Image).status, 404);
}

#ifndef _WIN32
TEST(Cache, TheNewsFolderIsTheOwnersAlone) {
  Site site;
  site.writePosts(1, [](int) { return "a.png"; });
  site.writePicture("a.png", png("x"));
  site.start();
  Fixture f;
  // A folder made by an older launcher, open to all.
  fs::create_directories(f.home / "news");
  // Opened to everyone first, so that the check below can pass only if the cache itself narrows
  // the folder.
  fs::permissions(f.home / "news", fs::perms::all);
  auto items = f.get(site.url() + "/feed.xml");
  ASSERT_TRUE(items) << items.error().text();
  // Serving the picture is what stores it; without this there would be no picture file whose mode
  // could be checked.
  EXPECT_EQ(f.serve((*items)[0].Image).status, 200);
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(f.home / "news"), fs::perms::owner_all);
  EXPECT_EQ(mode(f.home / "news" / "news.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(f.home / "news" / imageName((*items)[0])),
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(Cache, PrivateAddressesOnlyForAFeedOnSuchAHost) {
  Site site;
  site.writePosts(2, [](int i) { return fmt::format("pic{}.png", i); });
  site.writePicture("pic0.png", png("zero"));
  site.writePicture("pic1.png", png("one"));
  site.start();
  std::string feed = site.url() + "/feed.xml";

  // The feed's own loopback address makes a development setup: its pages and
  // pictures there are fetched.
  std::vector<NewsItem> items;
  {
    Fixture dev;
    std::mutex mu;
    std::string peer;
    // Decides as the cache does by default and also records the address it was given, so that the
    // test can see which peer the feed came from.
    dev.feedIsPrivate = [&](const std::string& p) {
      std::lock_guard lk(mu);
      peer = p;
      return !p.empty() && !net::IsPublicAddress(p);
    };
    // Needed because the fixture's first cache was built before the function was set.
    dev.reopen();
    auto got = dev.get(feed);
    ASSERT_TRUE(got) << got.error().text();
    items = *got;
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_NE(items[0].Image, "");
    EXPECT_EQ(dev.serve(items[0].Image).status, 200);
  }
  int pages = site.count("/posts/p0.html");
  EXPECT_EQ(pages, 1);

  // A feed on a public host: post pages on loopback are not even asked for.
  Fixture pub;
  // The same local feed is now declared public. The feed itself may still be read from anywhere,
  // so the read succeeds, while the page lookups are held to public addresses.
  pub.feedIsPrivate = [](const std::string&) { return false; };
  pub.reopen();
  auto got = pub.get(feed);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)[0].Image, "");
  EXPECT_EQ(site.count("/posts/p0.html"), pages);
  // One feed read for each of the two fixtures: the second did reach the server, and only its
  // lookups were stopped.
  EXPECT_EQ(site.count("/feed.xml"), 2);

  // Nor a picture at a loopback address that a snapshot names.
  std::string stem = storedName("x").substr(0, 24);
  // Names in a snapshot are used as they stand and not compared with their addresses, so made-up
  // ones serve here.
  nlohmann::json snap = {{"items", nlohmann::json::array()},
                         {"images",
                          {{stem + ".png", site.url() + "/img/pic1.png"},
                           {storedName("y"), "http://127.0.0.2:1/img/pic1.png"}}}};
  writeFile(pub.home / "news" / "news.json", snap.dump());
  pub.reopen();
  // The failed read loads the planted snapshot. It also never gets as far as judging the feed's
  // host, so the new cache keeps its initial rule of public addresses only.
  EXPECT_FALSE(pub.get("http://127.0.0.1:1/feed.xml"));  // offline: the snapshot's names
  for (std::string name : {stem + ".png", storedName("y")}) {
    auto r = pub.serve("/newsimg/" + name);
    EXPECT_EQ(r.status, 502) << name;
    EXPECT_THAT(r.body, ::testing::HasSubstr("not a public address")) << name;
  }
  EXPECT_EQ(site.count("/img/pic1.png"), 0);
}

}  // namespace
}  // namespace vorn::launcher::news
