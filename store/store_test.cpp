/*
 * Checks the store's name layout, the directory source and the HTTP source, mostly by comparing
 * exact error texts as well as error identities. Directory cases run on temporary folders. HTTP
 * cases run against in-process servers: one kind with ordinary handlers, and a raw one that writes
 * prepared bytes, for answers a proper server would not give. Handlers run beside the test, so
 * what they share with it, such as recorded requests or the next answer, is mostly kept under a
 * mutex. Table cases usually set the server's state first, then send the request, then look at
 * what was recorded.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "tests/support/support.h"

using namespace vorn;
using namespace vorn::store;
using namespace std::chrono_literals;
using vorn::testing::HttpServer;
using vorn::testing::RawConn;
using vorn::testing::RawServer;
using vorn::testing::TempDir;

namespace {

std::string text(const Bytes& b) {
  return std::string(asText(b));
}

// Reads a stream to its end in small pieces.
Result<std::string> drain(ReadCloser& r) {
  std::string out;
  // Seven bytes make even a short body take several reads, so the stream has to keep its position
  // and report its end correctly between them.
  uint8_t buf[7];
  for (;;) {
    auto n = VORN_TRY(r.read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), n);
  }
}

// The largest offset or length a caller can pass, used to make off + n overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace

TEST(Layout, NamesEveryObjectOfAProduct) {
  auto h = manifest::Sum(asBytes("pack"));
  // The expected names are built from the hash's own hex text, so the check holds whatever the
  // hash is. A pack's folder is the first two digits of that text, which the file name then
  // repeats in full.
  std::string hex = h.String();
  EXPECT_EQ(PackPath("game", h), "game/packs/" + hex.substr(0, 2) + "/" + hex + ".pack");
  EXPECT_EQ(PackDir("game"), "game/packs");
  EXPECT_EQ(ManifestPath("game", h), "game/manifests/" + hex + ".vbm");
  EXPECT_EQ(ManifestDir("game"), "game/manifests");
  EXPECT_EQ(ChannelPath("game", "beta"), "game/channels/beta.json");
}

TEST(Dir, GetReadsObjectsAndMissingIsNotFound) {
  TempDir d;
  vorn::testing::writeFile(d / "game/channels/stable.json", "{\"format\":1}");
  Dir dir(d.path().string());
  auto got = dir.Get(Context(), "game/channels/stable.json", kMaxChannelBytes);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(text(*got), "{\"format\":1}");

  // The first name lacks only the file, the second lacks its folder too. Both must give
  // ErrNotFound itself, from a whole read and from a range alike.
  for (std::string name : {"game/channels/beta.json", "game/nothing/here.vbm"}) {
    auto g = dir.Get(Context(), name, kMaxChannelBytes);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().same(ErrNotFound)) << name << ": " << g.error().text();
    auto r = dir.Range(Context(), name, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().same(ErrNotFound)) << name << ": " << r.error().text();
  }

  // Other failures are the file system's own.
  auto asFolder = dir.Get(Context(), "game/channels", kMaxChannelBytes);
  ASSERT_FALSE(asFolder);
  // The name exists but is a folder. Reporting it as not found would let a caller take a broken
  // store for one that merely lacks the object.
  EXPECT_FALSE(is(asFolder.error(), ErrNotFound));
  EXPECT_NE(asFolder.error().text().find("is a directory"), std::string::npos)
      << asFolder.error().text();
}

TEST(Dir, RangeReadsASectionByPosition) {
  TempDir d;
  const std::string data = vorn::testing::patternBytes(100, 5);
  vorn::testing::writeFile(d / "p/packs/ab/x.pack", data);
  Dir dir(d.path().string());
  struct Case {
    int64_t off, n;
    std::string want;
  };
  // A directory source does not mind a range that passes the end: offset 90 with n 50 on the
  // 100-byte file yields 10 bytes and then the normal end. The HTTP source refuses the same range
  // with ErrBadServer, so callers cannot rely on either behaviour for both.
  std::vector<Case> cases = {
      {10, 20, data.substr(10, 20)},
      {0, 100, data},
      {90, 50, data.substr(90)},    // the file ends first: the stream just ends
      {50, kMax, data.substr(50)},  // off + n would overflow: clamped
      {kMax - 5, kMax, ""},         // far beyond the end
      {200, 10, ""},
      {30, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "off " << c.off << " n " << c.n);
    auto s = dir.Range(Context(), "p/packs/ab/x.pack", c.off, c.n);
    ASSERT_TRUE(s) << s.error().text();
    auto got = drain(**s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == c.want) << got->size() << " bytes";
    (*s)->close();
    uint8_t b[1];
    // A closed stream must fail a read. Returning 0 bytes instead would look like the normal end
    // of the file.
    EXPECT_FALSE((*s)->read(b)) << "read after close";
  }
}

TEST(Open, ChoosesTheSourceByLocation) {
  TempDir d;
  vorn::testing::writeFile(d / "file.txt", "x");
  const std::string dirPath = d.path().string();
  const std::string filePath = (d / "file.txt").string();

  // One of `dir`, `base` and `err` is set in each case, and the loop picks its checks by which one
  // is not empty.
  struct Case {
    std::string location;
    std::string dir;   // a Dir with this String(), or
    std::string base;  // an HTTP source with this Base, or
    std::string err;   // this error text
  };
  std::vector<Case> cases = {
      {dirPath, dirPath, "", ""},
      {"file://" + dirPath, dirPath, "", ""},
      {"file://" + filePath, "", "", filePath + " is not a directory"},
      {"http://store.example/game", "", "http://store.example/game", ""},
      {"https://store.example/game/", "", "https://store.example/game", ""},
      {"http://store.example/game//", "", "http://store.example/game/", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto s = Open(c.location, "tok");
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    if (!c.dir.empty()) {
      // Open returns the base class, so the cast is what shows which kind of source the location
      // chose.
      auto* dir = dynamic_cast<Dir*>(s->get());
      ASSERT_NE(dir, nullptr);
      EXPECT_EQ(dir->String(), c.dir);
    } else {
      auto* http = dynamic_cast<HTTP*>(s->get());
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->String(), c.base);
      ASSERT_TRUE(http->Tokens);
      // The token given as text arrives wrapped in a provider. An empty second argument is a first
      // try, for which the provider must give the token unchanged.
      EXPECT_EQ(http->Tokens(Context(), ""), "tok");
      EXPECT_NE(http->Client, nullptr);
    }
  }

  // A missing path and a capitalised scheme (a path too) fail as the file
  // system says.
  for (std::string location : {dirPath + "/missing", std::string("HTTP://store.example/game"),
                               "file://" + dirPath + "/missing"}) {
    SCOPED_TRACE(location);
    std::string path = location.starts_with("file://") ? location.substr(7) : location;
    auto s = Open(location, "");
    ASSERT_FALSE(s);
    auto direct = platform::stat(path);
    ASSERT_FALSE(direct);
    EXPECT_EQ(s.error().text(), direct.error().text());
    EXPECT_TRUE(is(s.error(), platform::ErrNotExist));
  }
}

// ---- HTTP against an in-process server ----

namespace {

// Records the headers of every request and answers 200 with the path as body
// (cpp-httplib applies Range headers itself).
struct Recorder {
  HttpServer srv;
  std::mutex mu;
  std::vector<httplib::Request> seen;

  Recorder() {
    // The handler runs on the server's side while the test goes on, so `seen` is touched only
    // under `mu`. The request is stored before the answer is sent, which means a client that has
    // its answer can already find it in last().
    srv.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu);
        seen.push_back(req);
      }
      // The body is 64 bytes for any path, which is enough to hold the range 5-14 that the tests
      // ask for.
      res.set_content(std::string(64, 'x'), "application/octet-stream");
    });
    srv.start();
  }
  // Returns a copy, so the caller may keep it while later requests are recorded. At least one
  // request must have been made, since back() on an empty vector is undefined.
  httplib::Request last() {
    std::lock_guard lk(mu);
    return seen.back();
  }
};

}  // namespace

TEST(HTTP, SendsTheStoreHeaders) {
  Recorder rec;
  struct Case {
    std::string base, token, name;
    bool range;
    std::string auth, cacheControl, rangeHeader;
  };
  const std::string url = rec.srv.url();
  // The range column is offset 5 with 10 bytes, sent as "bytes=5-14" because the last position
  // counts: 5 + 10 - 1. The last case reads a channel name by range and expects no Cache-Control:
  // freshness belongs to whole reads of a channel file.
  std::vector<Case> cases = {
      {url, "", "game/channels/stable.json", false, "", "no-cache", ""},
      {url, "tok", "game/channels/stable.json", false, "Bearer tok", "no-cache", ""},
      {url, "tok", "game/manifests/ab.vbm", false, "Bearer tok", "", ""},
      {url + "/", "", "game/manifests/ab.vbm", false, "", "", ""},
      {url, "tok", "game/packs/ab/ab.pack", true, "Bearer tok", "", "bytes=5-14"},
      {url + "/", "", "game/channels/stable.json", true, "", "", "bytes=5-14"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.name + (c.range ? " range" : " get"));
    auto src = NewHTTP(c.base, c.token);
    if (c.range) {
      auto s = src.Range(Context(), c.name, 5, 10);
      ASSERT_TRUE(s) << s.error().text();
    } else {
      auto b = src.Get(Context(), c.name, kMaxChannelBytes);
      ASSERT_TRUE(b) << b.error().text();
    }
    auto req = rec.last();
    EXPECT_EQ(req.path, "/" + c.name);  // one "/" whether or not the base ended in one
    EXPECT_EQ(req.get_header_value("User-Agent"), "vorn-launcher/1");
    // get_header_value gives "" both for a missing header and for an empty one, so presence is
    // tested separately. Without a token the header must be absent, not sent empty.
    EXPECT_EQ(req.has_header("Authorization"), !c.auth.empty());
    EXPECT_EQ(req.get_header_value("Authorization"), c.auth);
    EXPECT_EQ(req.has_header("Cache-Control"), !c.cacheControl.empty());
    EXPECT_EQ(req.get_header_value("Cache-Control"), c.cacheControl);
    EXPECT_EQ(req.get_header_value("Range"), c.rangeHeader);
    // No encoding is offered, which is what lets the source treat an encoded answer as the
    // server's mistake.
    EXPECT_FALSE(req.has_header("Accept-Encoding"));
  }
}

// A channel file must come from the store itself, never from a shared cache
// in front of it; manifests and packs keep one URL for every cache to serve.
TEST(HTTP, ChannelReadsAreFreshOthersKeepTheirURL) {
  Recorder rec;
  struct Case {
    std::string base, name;
    bool range, fresh;
    std::string path, query;  // the request's path and its query without a fresh value
  };
  const std::string url = rec.srv.url();
  // `query` for a fresh case ends in "&" when the store has a query of its own, because the extra
  // parameter is joined on after it.
  std::vector<Case> cases = {
      {url, "game/channels/stable.json", false, true, "/game/channels/stable.json", ""},
      {url, "game/manifests/ab.vbm", false, false, "/game/manifests/ab.vbm", ""},
      {url, "game/packs/ab/ab.pack", true, false, "/game/packs/ab/ab.pack", ""},
      // The store's own query stays at the end of every object's URL.
      {url + "/cdn?token=abc", "game/channels/stable.json", false, true,
       "/cdn/game/channels/stable.json", "token=abc&"},
      {url + "/cdn/?token=abc", "game/manifests/ab.vbm", false, false, "/cdn/game/manifests/ab.vbm",
       "token=abc"},
      {url + "/cdn?token=abc&x=1", "game/packs/ab/ab.pack", true, false,
       "/cdn/game/packs/ab/ab.pack", "token=abc&x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.name);
    auto src = NewHTTP(c.base, "");
    std::vector<std::string> targets;
    // Two reads of the same name are needed: one target alone cannot show whether the URL stays
    // the same or changes.
    for (int k = 0; k < 2; k++) {
      if (c.range) {
        auto r = src.Range(Context(), c.name, 5, 10);
        ASSERT_TRUE(r) << r.error().text();
      } else {
        auto b = src.Get(Context(), c.name, kMaxChannelBytes);
        ASSERT_TRUE(b) << b.error().text();
      }
      auto req = rec.last();
      // `target` is the request line's raw path and query, so it shows the order of the
      // parameters, which `path` leaves out.
      targets.push_back(req.target);
      EXPECT_EQ(req.path, c.path);
      EXPECT_EQ(req.get_header_value("Cache-Control"), c.fresh ? "no-cache" : "");
      EXPECT_EQ(req.get_header_value("Pragma"), c.fresh ? "no-cache" : "");
    }
    if (!c.fresh) {
      // The same URL every time: cacheable.
      EXPECT_EQ(targets[0], c.query.empty() ? c.path : c.path + "?" + c.query);
      EXPECT_EQ(targets[1], targets[0]);
      continue;
    }
    // One parameter more than the store's own, with a value never sent before.
    for (const auto& t : targets) {
      // For the base ending in "/cdn?token=abc" the target must start with
      // "/cdn/game/channels/stable.json?token=abc&fresh=". The checks after it want a value that
      // is not empty and that ends the query, with no further parameter or fragment.
      std::string start = c.path + "?" + c.query + "fresh=";
      EXPECT_TRUE(t.starts_with(start)) << t;
      EXPECT_GT(t.size(), start.size()) << t;
      EXPECT_EQ(t.find_first_of("&#", start.size()), std::string::npos) << t;
    }
    // Two reads in a row must differ, or a shared cache could answer the second from the first.
    EXPECT_NE(targets[0], targets[1]);
  }
}

// Through a proxy, a failure names it beside the object and the store.
TEST(HTTP, FailuresThroughAProxyNameIt) {
  std::mutex mu;
  std::string wire;
  // Stands in for the proxy: it answers each request with the current `wire` and contacts no one.
  // The text is copied under the lock and written outside it, so a slow write does not block the
  // test from setting the next case.
  RawServer proxy([&](RawConn& c) {
    while (!c.readHead().empty()) {
      std::string w;
      {
        std::lock_guard lk(mu);
        w = wire;
      }
      if (!c.write(w)) return;
    }
  });
  int closedPort;
  {
    // Takes a port from a server that is gone at the end of the block. With nothing listening
    // there, a connection is refused at once.
    RawServer gone([](RawConn&) {});
    closedPort = gone.port();
  }
  // ".invalid" is reserved and never resolves, so an answer can only have come by way of the
  // proxy.
  const std::string base = "http://store.invalid/game";
  const std::string hp = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string dead = "127.0.0.1:" + std::to_string(closedPort);
  auto through = [&](std::string proxyUrl) {
    auto src = NewHTTP(base, "");
    net::Transport t;
    // The transport asks this function for its settings, so the test can name a proxy without
    // changing the process environment. Any other variable reads as unset.
    t.Getenv = [proxyUrl](std::string_view name) -> std::optional<std::string> {
      if (name == "HTTP_PROXY") return proxyUrl;
      return std::nullopt;
    };
    src.Client = std::make_shared<net::Client>(t);
    return src;
  };
  struct Case {
    std::string name, proxy, wire;
    bool range;
    std::string err;
    int code;  // the payload's status, 0 for none
  };
  const std::string what = "GET game/channels/stable.json from " + base;
  const std::string pack = "GET game/packs/ab/ab.pack from " + base;
  // A range failure ends with the bytes asked for, here 0-9 for offset 0 and n 10, and a whole
  // read does not. The 407 also gets a sentence of its own, because the user can mend it.
  std::vector<Case> cases = {
      {"proxy forbids", "http://" + hp, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       false, what + " via proxy " + hp + ": 403 Forbidden", 403},
      {"proxy wants a password", "http://" + hp,
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", true,
       pack + " via proxy " + hp +
           ": 407 Proxy Authentication Required: the proxy wants a user name and password "
           "(bytes 0-9 asked for)",
       407},
      {"proxy's upstream fails", "http://" + hp,
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false,
       what + " via proxy " + hp + ": 502 Bad Gateway", 502},
      {"proxy cannot be reached", "http://" + dead, "", false,
       what + " via proxy " + dead + ": the proxy could not be reached: dial tcp " + dead +
           ": connect: connection refused",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      wire = c.wire;
    }
    auto src = through(c.proxy);
    // Holds the error beyond the `if` that declares the result, so the checks below serve both
    // kinds of request.
    std::optional<Error> e;
    if (c.range) {
      if (auto r = src.Range(Context(), "game/packs/ab/ab.pack", 0, 10); !r) e = r.error();
    } else {
      if (auto r = src.Get(Context(), "game/channels/stable.json", kMaxChannelBytes); !r)
        e = r.error();
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), c.err);
    // A status payload exists only if an answer arrived. The proxy that cannot be reached has
    // none, and it is also the one case that must count as ErrUnreachable.
    const auto* st = as<net::HTTPStatus>(*e);
    EXPECT_EQ(st ? st->Code : 0, c.code);
    EXPECT_EQ(is(*e, net::ErrUnreachable), c.code == 0);
  }
}

TEST(HTTP, MapsStatusesToErrors) {
  HttpServer srv;
  srv.server().Get("/game/missing.json",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  srv.server().Get("/game/secret.json",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  srv.server().Get("/game/broken.pack",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  srv.start();
  auto src = NewHTTP(srv.url(), "");

  auto missing = src.Get(Context(), "game/missing.json", kMaxChannelBytes);
  ASSERT_FALSE(missing);
  // The 404 becomes ErrNotFound itself, without the "GET ... from ..." text other statuses get,
  // for a whole read and for a range.
  EXPECT_TRUE(missing.error().same(ErrNotFound)) << missing.error().text();
  auto missingRange = src.Range(Context(), "game/missing.json", 5, 10);
  ASSERT_FALSE(missingRange);
  EXPECT_TRUE(missingRange.error().same(ErrNotFound)) << missingRange.error().text();

  struct Case {
    std::string name;
    bool range;
    std::string err;
    int code;
  };
  const std::string from = " from " + srv.url();
  // The same object is asked for both ways: a range adds "(bytes 5-14 asked for)" to the text, but
  // the status in the payload stays the same.
  std::vector<Case> cases = {
      {"game/secret.json", false, "GET game/secret.json" + from + ": 403 Forbidden", 403},
      {"game/secret.json", true,
       "GET game/secret.json" + from + ": 403 Forbidden (bytes 5-14 asked for)", 403},
      {"game/broken.pack", false, "GET game/broken.pack" + from + ": 500 Internal Server Error",
       500},
      {"game/broken.pack", true,
       "GET game/broken.pack" + from + ": 500 Internal Server Error (bytes 5-14 asked for)", 500},
  };
  for (auto& c : cases) {
    std::optional<Error> e;
    if (c.range) {
      if (auto r = src.Range(Context(), c.name, 5, 10); !r) e = r.error();
    } else {
      if (auto r = src.Get(Context(), c.name, kMaxChannelBytes); !r) e = r.error();
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->text(), c.err);
    EXPECT_FALSE(is(*e, ErrNotFound));
    EXPECT_FALSE(is(*e, ErrBadServer));  // another try may be answered
    // Callers read the status from the payload, not from the text.
    const auto* st = as<net::HTTPStatus>(*e);
    ASSERT_NE(st, nullptr) << c.err;
    EXPECT_EQ(st->Code, c.code) << c.err;
  }
}

TEST(HTTP, AcceptsAWholeObjectFromAServerThatIgnoresRanges) {
  RawServer srv([](RawConn& c) {
    while (!c.readHead().empty()) {
      // Sends the same 200 with 10 bytes whatever the request's Range header says, and keeps the
      // connection open for another request.
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789")) return;
    }
  });
  auto src = NewHTTP(srv.url(), "");

  // Bytes 0-9 are exactly the whole 10-byte file, so a 200 holds just what was asked for and is
  // taken. For offset 3, or for fewer bytes than the file has, the next test expects the same
  // answer to be refused.
  auto whole = src.Range(Context(), "p.pack", 0, 10);
  ASSERT_TRUE(whole) << whole.error().text();
  auto got = drain(**whole);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "0123456789");
}

// Answers that no retry can mend fail at once, with ErrBadServer and a
// sentence that says what the server did wrong.
TEST(HTTP, MisbehavingAnswersAreNamedAndFinal) {
  std::mutex mu;
  std::string wire;
  int asked = 0;
  RawServer srv([&](RawConn& c) {
    while (!c.readHead().empty()) {
      std::string w;
      {
        std::lock_guard lk(mu);
        // Counts requests, so that a silent second try shows up in the check at the end of each
        // case.
        asked++;
        w = wire;
      }
      if (!c.write(w)) return;
    }
  });
  auto src = NewHTTP(srv.url(), "");
  const std::string pack = "game/packs/ab/ab12.pack", from = " from " + srv.url();
  // `head` is the status line, optionally with more header lines after it joined by "\r\n".
  // Content-Length is added last and computed from `body`, so a case gets a wrong length only by
  // giving a body of another size than its range.
  auto answer = [](std::string head, std::string body) {
    return "HTTP/1.1 " + head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // Begins as a page does, since for a whole object the text/html type alone is not enough: some
  // servers give that type to files they do not know.
  const std::string page = "<html><body>Not here</body></html>";
  struct Case {
    std::string name;
    std::string wire;
    int64_t off, n;   // a Range, or with n < 0 an Open of a manifest
    std::string err;  // "" when the answer is taken
  };
  // Ranges in the texts include their last byte, so offset 90 with n 50 reads 90-139. Of a
  // 100-byte file the server can send only 90-99, and this must fail rather than pass as a short
  // stream. The last three cases are accepted: an unknown total ("*"), the encoding "identity",
  // and an ordinary whole object.
  std::vector<Case> cases = {
      {"range ignored", answer("200 OK", "0123456789"), 3, 7,
       pack + from +
           ": the server ignored the byte range asked for and sent the whole file; the store's "
           "server must answer ranges (206 Partial Content)"},
      {"range ignored, whole file longer than asked", answer("200 OK", "0123456789"), 0, 5,
       pack + from +
           ": the server ignored the byte range asked for and sent the whole file; the store's "
           "server must answer ranges (206 Partial Content)"},
      {"another range sent",
       answer("206 Partial Content\r\nContent-Range: bytes 0-9/100", "0123456789"), 5, 10,
       pack + from + ": the server sent bytes 0-9 for the range 5-14 asked for"},
      {"range cut at the end of a shorter file",
       answer("206 Partial Content\r\nContent-Range: bytes 90-99/100", "0123456789"), 90, 50,
       pack + from +
           ": the file on the server ends at 100 bytes, inside the range 90-139 asked for; is it "
           "whole?"},
      {"range starts past the end",
       answer("416 Requested Range Not Satisfiable\r\nContent-Range: bytes */100", ""), 120, 10,
       pack + from +
           ": the file on the server ends at 100 bytes, before the range 120-129 asked for; is it "
           "whole?"},
      {"range starts past the end, size untold", answer("416 Range Not Satisfiable", ""), 120, 10,
       pack + from +
           ": the server cannot send the range 120-129 asked for (416 Range Not Satisfiable); is "
           "the file whole?"},
      {"no Content-Range", answer("206 Partial Content", "0123456789"), 5, 10,
       pack + from +
           ": the server sent part of the file without saying which (Content-Range missing) for "
           "the range 5-14 asked for"},
      {"Content-Range unreadable",
       answer("206 Partial Content\r\nContent-Range: bytes 5-x/100", "0123456789"), 5, 10,
       pack + from +
           ": the server sent part of the file without saying which (Content-Range \"bytes "
           "5-x/100\") for the range 5-14 asked for"},
      {"length other than the range",
       answer("206 Partial Content\r\nContent-Range: bytes 5-14/100", "01234"), 5, 10,
       pack + from + ": the server sent 5 bytes for the range 5-14 asked for"},
      {"range encoded unasked",
       answer("206 Partial Content\r\nContent-Range: bytes 5-14/100\r\nContent-Encoding: gzip",
              "0123456789"),
       5, 10,
       pack + from +
           ": the server sent the file encoded (gzip) although no encoding was asked for; turn "
           "compression off for the store's files"},
      {"whole object encoded unasked", answer("200 OK\r\nContent-Encoding: br", "0123456789"), 0,
       -1,
       "game/manifests/ab.vbm" + from +
           ": the server sent the file encoded (br) although no encoding was asked for; turn "
           "compression off for the store's files"},
      {"web page for a whole object",
       answer("200 OK\r\nContent-Type: text/html; charset=utf-8", page), 0, -1,
       "game/manifests/ab.vbm" + from +
           ": the server answered with a web page, not the file; a missing file must be answered "
           "404 Not Found"},
      // A page where a range was asked for is a page first, not an ignored range.
      {"web page for a range", answer("200 OK\r\nContent-Type: TEXT/HTML", page), 5, 10,
       pack + from +
           ": the server answered with a web page, not the file; a missing file must be answered "
           "404 Not Found"},
      {"the range asked for, total unknown",
       answer("206 Partial Content\r\nContent-Range: bytes 5-14/*\r\nContent-Type: "
              "application/octet-stream",
              "0123456789"),
       5, 10, ""},
      {"identity is no encoding",
       answer("206 Partial Content\r\nContent-Range: bytes 5-14/100\r\nContent-Encoding: "
              "identity",
              "0123456789"),
       5, 10, ""},
      {"the whole object, as asked", answer("200 OK\r\nContent-Type: application/json", "{}"), 0,
       -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      wire = c.wire;
      // Set together with `wire` under one lock, so the count belongs to this case alone.
      asked = 0;
    }
    // A negative `n` marks a whole read. Open is called rather than Get because these failures
    // must show before a stream is handed out.
    Result<Stream> r = c.n < 0 ? src.Open(Context(), "game/manifests/ab.vbm", kMaxManifestBytes)
                               : src.Range(Context(), pack, c.off, c.n);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      auto got = drain(**r);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_FALSE(got->empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
    // The identity tells a caller not to retry, while the text is for people; both are checked
    // because either could change without the other.
    EXPECT_TRUE(is(r.error(), ErrBadServer));
    // Only a refusal keeps its status beside the identity.
    const auto* st = as<net::HTTPStatus>(r.error());
    // The expected status is read off the case's own wire text: 416 for the two refusals, and 0,
    // meaning no payload, where the server answered 200 or 206 but sent the wrong thing.
    EXPECT_EQ(st ? st->Code : 0, c.wire.starts_with("HTTP/1.1 416") ? 416 : 0);
    std::lock_guard lk(mu);
    // One request for each refused answer: the source must not try again by itself. The handler
    // changes the count, hence the lock.
    EXPECT_EQ(asked, 1);
  }
}

TEST(HTTP, ShortBodiesFailTheRead) {
  // Promises 10 bytes, sends 4 and returns, so the client sees the connection end inside the body.
  RawServer srv([](RawConn& c) {
    auto head = c.readHead();
    if (head.find("Range:") != std::string::npos) {
      c.write(
          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nContent-Length: "
          "10\r\n\r\n0123");
    } else {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    }
  });  // then the connection is cut
  auto src = NewHTTP(srv.url(), "");
  // Get reads the body itself, so the cut fails the call, and the error names the object and the
  // store.
  auto g = src.Get(Context(), "c.json", kMaxChannelBytes);
  ASSERT_FALSE(g);
  EXPECT_TRUE(is(g.error(), net::ErrConnectionLost)) << g.error().text();
  EXPECT_TRUE(g.error().text().starts_with("GET c.json from " + srv.url() + ": "))
      << g.error().text();

  // Range returns once the headers are accepted, and these are in order, so the call succeeds. The
  // cut shows only when the stream is read, and a caller must check each read as well as the call.
  auto r = src.Range(Context(), "p.pack", 0, 10);
  ASSERT_TRUE(r) << r.error().text();
  auto got = drain(**r);
  ASSERT_FALSE(got) << "a cut body read as complete";
  EXPECT_TRUE(is(got.error(), net::ErrConnectionLost)) << got.error().text();
  // A lost connection may go better on another try, so it must not carry the identity of an answer
  // that retrying cannot mend.
  EXPECT_FALSE(is(got.error(), ErrBadServer));
}

TEST(HTTP, PassesTransportErrorsAndCancellationThrough) {
  int port;
  {
    // The port of a server that no longer exists, so that connecting to it is refused.
    RawServer gone([](RawConn&) {});
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto src = NewHTTP(base, "");
  auto g = src.Get(Context(), "c.json", kMaxChannelBytes);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "GET c.json from " + base + ": dial tcp 127.0.0.1:" +
                                  std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(is(g.error(), net::ErrUnreachable));

  // Sends 3 of the 100 bytes promised and then holds the connection, so Get has its headers and is
  // stuck waiting for the body when the cancel comes.
  RawServer slow([](RawConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.wait(30s);
  });
  auto slowSrc = NewHTTP(slow.url(), "");
  auto [ctx, cancel] = withCancel(Context());
  // Cancels from another thread, because the test's own thread is blocked inside Get. The 100 ms
  // give the request time to reach the body.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto s = slowSrc.Get(ctx, "c.json", kMaxChannelBytes);
  ASSERT_FALSE(s);
  // The failure must be recognisable as a cancel and not as a lost connection, or a caller might
  // retry what the user stopped.
  EXPECT_TRUE(is(s.error(), Canceled)) << s.error().text();
  EXPECT_LT(Clock::now() - start, 20s);  // the server would have waited 30 s
}

// A store that sends its readers elsewhere gets its bearer token back only
// from its own origin; another origin serves the objects without it.
TEST(HTTP, TokenNeverFollowsARedirectToAnotherOrigin) {
  std::mutex mu;
  std::vector<std::string> auths;  // of requests that reached an object
  // Serves the object on both servers and notes the Authorization header it got, "" when there was
  // none. Redirect answers are not recorded, only requests that arrive at an object.
  auto object = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    auths.push_back(req.get_header_value("Authorization"));
    res.set_content("0123456789abcdef", "application/octet-stream");
  };
  HttpServer elsewhere;
  elsewhere.server().Get("/game/.*", object);
  elsewhere.start();
  HttpServer srv;
  std::string to;
  // Reads `to` at the time of the request, so each case can point the same server elsewhere. The
  // path is kept: with a target ending in "/moved", "/game/x" goes on to "/moved/game/x", which
  // the second handler serves.
  srv.server().Get("/game/.*", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(to + req.path, 302);
  });
  srv.server().Get("/moved/.*", object);
  srv.start();
  // The last colon starts the port, the first one belonging to "http:". The result keeps its
  // colon, such as ":8080", ready to follow another host name.
  std::string port = srv.url().substr(srv.url().rfind(':'));

  struct Case {
    std::string name, to, token;
    std::string seen;  // the Authorization header the object's server saw
  };
  // An origin is scheme, host and port together. The second case changes the port, the third keeps
  // the port and changes only the host's name, and either is enough for the token to be left out.
  std::vector<Case> cases = {
      {"same origin", srv.url() + "/moved", "tok", "Bearer tok"},
      {"other port", elsewhere.url(), "tok", ""},
      {"other host", "http://localhost" + port + "/moved", "tok", ""},
      {"other port, no token", elsewhere.url(), "", ""},
  };
  for (const auto& c : cases) {
    for (bool range : {false, true}) {
      SCOPED_TRACE(c.name + (range ? " range" : " get"));
      to = c.to;
      {
        std::lock_guard lk(mu);
        auths.clear();
      }
      auto src = NewHTTP(srv.url(), c.token);
      Status st;
      if (range) {
        // The object is 16 bytes long, so this range covers it exactly.
        auto s = src.Range(Context(), "game/packs/ab/ab.pack", 0, 16);
        if (!s) st = fail(s.error());
      } else {
        auto b = src.Get(Context(), "game/channels/stable.json", kMaxChannelBytes);
        if (!b) st = fail(b.error());
      }
      std::lock_guard lk(mu);
      ASSERT_TRUE(st) << st.error().text();
      // Comparing the whole list also proves that the object was reached exactly once, so the
      // redirect was followed and not repeated.
      EXPECT_EQ(auths, std::vector<std::string>{c.seen});
    }
  }
}

namespace vorn::store {
namespace {

// A store that accepts one bearer token at a time, as a store behind an
// account service accepts only unexpired access tokens.
TEST(HTTP, A401GetsOneRenewedTokenAndOneMoreTry) {
  std::mutex mu;
  std::string valid;
  std::vector<std::string> sent;  // the bearer tokens of the requests, in order
  HttpServer srv;
  // Notes the bearer token of each request, "" for none, and then accepts only the current
  // `valid`. A missing token is refused before the comparison.
  srv.server().Get("/game/.*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    std::string auth = req.get_header_value("Authorization");
    sent.push_back(auth.starts_with("Bearer ") ? auth.substr(7) : "");
    if (sent.back().empty() || sent.back() != valid) {
      res.status = 401;
      return;
    }
    res.set_content("0123456789abcdef", "application/octet-stream");
  });
  srv.start();

  struct Case {
    std::string name;
    std::string valid;    // the token the store accepts
    std::string first;    // what the provider gives for a first try
    std::string renewed;  // what it gives for a refused token
    bool ok;
    std::vector<std::string> sent;
    std::vector<std::string> refused;  // what the provider was told was refused
  };
  // With "old" refused and "new" on offer there are two requests. If the renewal gives "old" again
  // or nothing, there is no second request, since it could only fail the same way. If "new" is
  // refused too, the source stops there and does not ask the provider again. With no token at all
  // nothing was refused, so the provider is not asked to renew.
  std::vector<Case> cases = {
      {"expired, renewed", "new", "old", "new", true, {"old", "new"}, {"old"}},
      {"still valid", "old", "old", "new", true, {"old"}, {}},
      {"renewal gives the same token", "new", "old", "old", false, {"old"}, {"old"}},
      {"renewal fails", "new", "old", "", false, {"old"}, {"old"}},
      {"renewed token refused too", "newer", "old", "new", false, {"old", "new"}, {"old"}},
      {"no token at all", "new", "", "new", false, {""}, {}},
  };
  for (const auto& c : cases) {
    for (bool range : {false, true}) {
      SCOPED_TRACE(c.name + (range ? " range" : " get"));
      {
        std::lock_guard lk(mu);
        valid = c.valid;
        sent.clear();
      }
      std::vector<std::string> refused;
      // An empty `r` is the question before a first try and is not recorded. Any other value is
      // the token the store turned down, so `refused` lists the renewals asked for, in order.
      auto src = NewHTTP(srv.url(), [&](const Context&, std::string_view r) {
        if (r.empty()) return c.first;
        refused.emplace_back(r);
        return c.renewed;
      });
      Status st;
      if (range) {
        auto s = src.Range(Context(), "game/packs/ab/ab.pack", 2, 4);
        if (s) {
          auto b = net::ReadAll(**s, 100);
          ASSERT_TRUE(b) << b.error().text();
          // Four bytes from offset 2 of "0123456789abcdef". This shows that the second try repeats
          // the range and not just the name.
          EXPECT_EQ(asText(*b), "2345");
        } else {
          st = fail(s.error());
        }
      } else {
        auto b = src.Get(Context(), "game/channels/stable.json", kMaxChannelBytes);
        if (b) {
          EXPECT_EQ(asText(*b), "0123456789abcdef");
        } else {
          st = fail(b.error());
        }
      }
      EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().text());
      // The first 401 and the one after a renewed token must look alike to callers: a status
      // payload with code 401.
      if (!st) {
        // Fails as a store refusal always did: by its status.
        const auto* status = as<net::HTTPStatus>(st.error());
        ASSERT_NE(status, nullptr) << st.error().text();
        EXPECT_EQ(status->Code, 401);
      }
      std::lock_guard lk(mu);
      // The list shows both the order and the number of requests, so a third try, or a second one
      // with the same token, would fail here even if the final result were right.
      EXPECT_EQ(sent, c.sent);
      EXPECT_EQ(refused, c.refused);
    }
  }
}

}  // namespace
}  // namespace vorn::store
