// The engine against a store server that misbehaves on purpose: bodies that
// never end, bodies that stop, bodies that trickle. Every run must end with
// an error that names what went wrong, in bounded time, without holding more
// than the object's limit.
#include <gtest/gtest.h>

#include <zstd.h>

#include <charconv>

#include "install/download.h"
#include "install/test_env.h"
#include "manifest/zstd.h"
#include "net/http.h"

using namespace vorn;
using namespace vorn::install;
using namespace vorn::install::test;
using vorn::testing::RawConn;
using vorn::testing::RawServer;

namespace {

enum class Misbehave {
  EndlessChunked,
  EndlessUntilClose,
  Silence,
  Trickle,
  EndlessFrames,  // Zstandard frames of zeros without end
  // The ones above answer once and end the connection; those below answer
  // and go on serving it.
  IgnoresRanges,  // 200 and the whole file to a range request
  WrongRange,     // 206 for a range one byte later than asked
  Gzip,           // the range gzip-encoded, though no encoding was asked for
  SoftNotFound,   // a missing file answered 200 with a web page
  DropAfter4MiB,  // every answer breaks off after its first 4 MiB
  Unavailable,    // 503 Service Unavailable
};

std::string_view nameOf(Misbehave m) {
  switch (m) {
    case Misbehave::EndlessChunked:
      return "endless chunked body";
    case Misbehave::EndlessUntilClose:
      return "endless body until close";
    case Misbehave::Silence:
      return "headers then silence";
    case Misbehave::Trickle:
      return "one byte at a time";
    case Misbehave::EndlessFrames:
      return "Zstandard frames without end";
    default:
      return "?";
  }
  return "?";
}

struct Head {
  std::string path;
  std::optional<std::pair<int64_t, int64_t>> range;  // first and last byte
};

Head parseHead(std::string_view h) {
  Head out;
  auto sp1 = h.find(' ');
  auto sp2 = h.find(' ', sp1 + 1);
  out.path = std::string(h.substr(sp1 + 2, sp2 - sp1 - 2));  // without the leading "/"
  out.path = out.path.substr(0, out.path.find('?'));         // a channel read's fresh query
  if (auto r = h.find("\r\nRange: bytes="); r != std::string_view::npos) {
    auto v = h.substr(r + 15);
    int64_t a = 0, b = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
    if (ec == std::errc() && *p == '-') {
      std::from_chars(p + 1, v.data() + v.size(), b);
      out.range = {{a, b}};
    }
  }
  return out;
}

// `data` as a gzip member of stored (uncompressed) deflate blocks: what a
// server's compression sends, without needing a compressor here.
std::string gzipStored(std::string_view data) {
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(data.size() - pos, 65535);
    out += static_cast<char>(pos + n == data.size() ? 1 : 0);
    le(out, static_cast<uint32_t>(n), 2);
    le(out, static_cast<uint32_t>(~n & 0xffff), 2);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  uint32_t crc = 0xffffffff;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  le(out, ~crc, 4);
  le(out, static_cast<uint32_t>(data.size()), 4);
  return out;
}

// One Zstandard frame of `n` zero bytes, made a MiB at a time so that the
// server's own memory stays out of the client's figures.
Bytes zerosFrame(size_t n) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setPledgedSrcSize(c, n);
  const std::string zeros(1 << 20, '\0');
  Bytes out, buf(ZSTD_CStreamOutSize());
  for (size_t done = 0; done < n;) {
    size_t take = std::min(zeros.size(), n - done);
    done += take;
    ZSTD_inBuffer in{zeros.data(), take, 0};
    size_t left;
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      left = ZSTD_compressStream2(c, &o, &in, done == n ? ZSTD_e_end : ZSTD_e_continue);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(o.pos));
    } while (!ZSTD_isError(left) && (in.pos < in.size || (done == n && left != 0)));
  }
  ZSTD_freeCCtx(c);
  return out;
}

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n<html><head><title>Not here</title></head>"
    "<body><h1>Sorry, that page is gone.</h1></body></html>\n";

// Serves a store folder well, except for the objects `bad` picks, which get
// the misbehaviour `how`: every request of them, or only the first `times`.
class HostileServer {
 public:
  HostileServer(fs::path store, std::function<bool(const std::string&)> bad, Misbehave how,
                int times = -1)
      : store_(std::move(store)),
        bad_(std::move(bad)),
        how_(how),
        times_(times),
        srv_([this](RawConn& c) { serve(c); }) {}
  std::string url() const { return srv_.url(); }
  int64_t sent() const { return sent_; }
  int requests() const { return requests_; }

 private:
  // Whether this request of `path` gets the misbehaviour.
  bool hits(const std::string& path) {
    if (!bad_(path)) return false;
    std::lock_guard lk(mu_);
    return times_ < 0 || hit_++ < times_;
  }

  void serve(RawConn& c) {
    for (;;) {
      std::string h = c.readHead();
      if (h.empty()) return;
      requests_++;
      Head head = parseHead(h);
      const bool hit = hits(head.path);
      if (hit && how_ <= Misbehave::EndlessFrames) return misbehave(c, head);
      if (hit && how_ == Misbehave::Unavailable) {
        if (!c.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")) return;
        continue;
      }
      auto data = platform::readFile(store_ / head.path);
      if (!data) {
        std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        if (hit && how_ == Misbehave::SoftNotFound) {
          answer = fmt::format(
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
              kPage.size(), kPage);
        }
        if (!c.write(answer)) return;
        continue;
      }
      std::string_view all = asText(*data);
      std::string_view part = all;
      std::string status = "200 OK";
      std::string extra;
      if (head.range && !(hit && how_ == Misbehave::IgnoresRanges)) {
        auto [a, b] = *head.range;
        if (hit && how_ == Misbehave::WrongRange) a++, b++;
        b = std::min<int64_t>(b, static_cast<int64_t>(all.size()) - 1);
        if (a > b) {
          if (!c.write(fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes "
                                   "*/{}\r\nContent-Length: 0\r\n\r\n",
                                   all.size())))
            return;
          continue;
        }
        part = all.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
        status = "206 Partial Content";
        extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", a, b, all.size());
      }
      std::string gz;
      if (hit && how_ == Misbehave::Gzip) {
        gz = gzipStored(part);
        part = gz;
        extra += "Content-Encoding: gzip\r\n";
      }
      if (!c.write(fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}\r\n", status, part.size(),
                               extra))) {
        return;
      }
      if (hit && how_ == Misbehave::DropAfter4MiB && part.size() > (4u << 20)) {
        c.write(part.substr(0, 4u << 20));
        return;  // the connection drops mid-body
      }
      if (!c.write(part)) return;
    }
  }

  void misbehave(RawConn& c, const Head& head) {
    std::string status = head.range
                             ? fmt::format("206 Partial Content\r\nContent-Range: bytes {}-{}/*",
                                           head.range->first, head.range->second)
                             : "200 OK";
    std::string block(64 * 1024, 'x');
    // The length a body that never comes whole declares: the range's own.
    int64_t length = head.range ? head.range->second - head.range->first + 1 : 100000;
    switch (how_) {
      case Misbehave::EndlessChunked: {
        if (!c.write(fmt::format("HTTP/1.1 {}\r\nTransfer-Encoding: chunked\r\n\r\n", status)))
          return;
        std::string chunk = fmt::format("{:x}\r\n{}\r\n", block.size(), block);
        while (c.write(chunk)) sent_ += static_cast<int64_t>(block.size());
        return;
      }
      case Misbehave::EndlessUntilClose:
        if (!c.write(fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n\r\n", status))) return;
        while (c.write(block)) sent_ += static_cast<int64_t>(block.size());
        return;
      case Misbehave::Silence:
        if (!c.write(fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\nx", status, length)))
          return;
        c.wait(120s);
        return;
      case Misbehave::Trickle:
        if (!c.write(fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n", status, length)))
          return;
        while (c.write("x") && !c.wait(50ms)) sent_++;
        return;
      case Misbehave::EndlessFrames: {
        // Each frame is a few KiB that decode to 64 MiB: a body that decodes
        // without end, but is a Zstandard stream from its first byte.
        static const Bytes frame = zerosFrame(64 << 20);
        if (!c.write(fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n\r\n", status))) return;
        while (c.write(asText(frame))) sent_ += static_cast<int64_t>(frame.size());
        return;
      }
      default:
        return;
    }
  }

  fs::path store_;
  std::function<bool(const std::string&)> bad_;
  Misbehave how_;
  int times_;
  std::mutex mu_;
  int hit_ = 0;
  std::atomic<int64_t> sent_{0};
  std::atomic<int> requests_{0};
  RawServer srv_;  // last: its threads stop before the rest goes
};

class Hostile : public Env {
 protected:
  // The store's client with a short stall rule, so that a test waits
  // seconds, not the half minute a player's launcher gives a server. With
  // `proxy`, requests go through it as HTTP_PROXY would send them.
  std::shared_ptr<store::Source> httpSource(const std::string& url, std::string proxy = "") {
    auto h = std::make_shared<store::HTTP>(store::NewHTTP(url, ""));
    net::Transport t;
    t.StallTimeout = 300ms;
    if (!proxy.empty()) {
      t.Getenv = [proxy](std::string_view name) -> std::optional<std::string> {
        if (name == "HTTP_PROXY") return proxy;
        return std::nullopt;
      };
    }
    h->Client = std::make_shared<net::Client>(t);
    return h;
  }
  void expectClearErrors(const std::vector<std::string>& objects,
                         const std::vector<Misbehave>& hows);
};

bool isChannel(const std::string& p) {
  return p.find("/channels/") != std::string::npos;
}
bool isManifest(const std::string& p) {
  return p.ends_with(store::kManifestExt);
}
bool isPack(const std::string& p) {
  return p.ends_with(".pack");
}

}  // namespace

// Runs every misbehaviour in `hows` against each object of `objects`.
void Hostile::expectClearErrors(const std::vector<std::string>& objects,
                                const std::vector<Misbehave>& hows) {
  publishBuild({{"a.txt", randomText(200'000, 1)}, {"b.txt", proseText(100'000, 2)}}, "1");
  std::map<std::string, std::function<bool(const std::string&)>> match{
      {"channel", isChannel}, {"manifest", isManifest}, {"pack", isPack}};
  for (auto& name : objects) {
    for (auto how : hows) {
      SCOPED_TRACE(fmt::format("{}: {}", name, nameOf(how)));
      HostileServer srv(store, match.at(name), how);
      fs::path dir = tmp / fmt::format("game-{}-{}", name, static_cast<int>(how));
      auto start = Clock::now();
      auto r = Update(Context(), options(dir, httpSource(srv.url())));
      auto took = Clock::now() - start;
      ASSERT_FALSE(r) << "installed from a hostile server";
      std::string e = r.error().text();
      bool endless = how == Misbehave::EndlessChunked || how == Misbehave::EndlessUntilClose;
      if (name == "manifest" && how != Misbehave::Silence) {
        // Bytes that cannot begin a Zstandard frame: refused at the first
        // four, whatever follows.
        EXPECT_TRUE(is(r.error(), manifest::ErrNotZstd)) << e;
        EXPECT_TRUE(e.starts_with("manifest ")) << e;
        EXPECT_NE(e.find(" from " + srv.url() +
                         ": the answer is not a Zstandard frame (it begins 78 78 78 78"),
                  std::string::npos)
            << e;
        EXPECT_LT(srv.sent(), 64 << 20) << "the client read far past the first bytes";
      } else if (!endless) {
        EXPECT_NE(e.find("stalled"), std::string::npos) << e;
      } else if (name == "channel") {
        // The small limit of a channel file, named with the object.
        EXPECT_TRUE(is(r.error(), store::ErrTooLarge)) << e;
        EXPECT_NE(e.find("game/channels/stable.json"), std::string::npos) << e;
        EXPECT_NE(e.find("256.0 KiB"), std::string::npos) << e;
        EXPECT_LT(srv.sent(), 64 << 20) << "the client read far past the limit";
      } else {
        // A range answered with more than asked: the chunks read are checked
        // and the rest is never read.
        EXPECT_NE(e.find("chunk "), std::string::npos) << e;
        EXPECT_LT(srv.sent(), 64 << 20) << "the client read far past the range";
      }
      // A well-behaved run of this build takes well under a second; the
      // servers above would go on for minutes or without end.
      EXPECT_LT(took, 60s);
      // Nothing is installed from it.
      EXPECT_FALSE(fs::exists(dir / "a.txt"));
    }
  }
}

// The same server, behaving, installs the build: the failures below come
// from the misbehaviour alone. It is also the baseline of the memory figures
// in bench/hostile_store.sh.
TEST_F(Hostile, WellBehavedServerInstalls) {
  publishBuild({{"a.txt", randomText(200'000, 1)}, {"b.txt", proseText(100'000, 2)}}, "1");
  HostileServer srv(
      store, [](const std::string&) { return false; }, Misbehave::Silence);
  auto r = Update(Context(), options(tmp / "game", httpSource(srv.url())));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(tmp / "game" / "a.txt"), randomText(200'000, 1));
}

TEST_F(Hostile, StalledBodiesFailEveryObject) {
  expectClearErrors({"channel", "manifest", "pack"}, {Misbehave::Silence, Misbehave::Trickle});
}

TEST_F(Hostile, EndlessBodiesStopAtTheLimitOrTheRange) {
  expectClearErrors({"channel", "pack"}, {Misbehave::EndlessChunked, Misbehave::EndlessUntilClose});
}

// A manifest body that is no Zstandard frame is refused at its first bytes,
// however long it would go on.
TEST_F(Hostile, EndlessManifestIsRefusedAtItsFirstBytes) {
  expectClearErrors({"manifest"}, {Misbehave::EndlessUntilClose, Misbehave::Trickle});
}

// A manifest body of Zstandard frames that decode without end: decoded as it
// arrives, it ends at the limit of decoded bytes holding only the decoder's
// window and the few bytes read, never the text.
TEST_F(Hostile, EndlessManifestFramesStopAtTheDecodedLimit) {
  auto s = publishBuild({{"a.txt", randomText(200'000, 1)}}, "1");
  HostileServer srv(store, isManifest, Misbehave::EndlessFrames);
  auto r = Update(Context(), options(tmp / "game", httpSource(srv.url())));
  ASSERT_FALSE(r) << "installed from a hostile server";
  EXPECT_TRUE(is(r.error(), manifest::zstd::ErrLimit)) << r.error().text();
  EXPECT_EQ(
      r.error().text(),
      fmt::format("manifest {} from {}: decodes to more than 1.00 GiB, the most accepted for it",
                  s.Manifest.String(), srv.url()));
  // A gigabyte decoded from a few hundred KiB: the body was not read on.
  EXPECT_LT(srv.sent(), 16 << 20);
  EXPECT_FALSE(fs::exists(tmp / "game" / "a.txt"));
}

TEST_F(Hostile, CancellingAStalledDownloadEndsItAtOnce) {
  publishBuild({{"a.txt", randomText(100'000, 3)}}, "1");
  HostileServer srv(store, isPack, Misbehave::Silence);
  auto src = std::make_shared<store::HTTP>(store::NewHTTP(srv.url(), ""));  // a 30 s stall rule
  auto [ctx, cancel] = withCancel(Context());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = Update(ctx, options(tmp / "game", src));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), Canceled)) << r.error().text();
  EXPECT_LT(Clock::now() - start, 10s);
}

// Stores as they are met in the wild, one row each: the run's exact error,
// how many requests reached the server (one per object for a fault that a
// retry cannot mend: no retries), and its time. The retry base is set so
// that a single retry would break the time bound of a failing row.
//
// Rows marked "store check" need the store to recognise the server's fault
// (a 200 to a range, another range, an encoding nobody asked for, a web page
// for a missing file, the proxy named in its errors); the engine only keeps
// such failures from being retried.
TEST_F(Hostile, MisbehavingServers) {
  auto m = manifestOf(
      publishBuild({{"a.txt", randomText(200'000, 1)}, {"b.txt", proseText(100'000, 2)}}, "1"));
  ASSERT_EQ(m.Packs.size(), 1u);
  const std::string pack = store::PackPath("game", m.Packs[0]);
  const int64_t packSize = static_cast<int64_t>(fs::file_size(store / pack));
  const Bytes packBytes = *platform::readFile(store / pack);

  enum class Proxy { None, Dead, Refusing };
  struct Row {
    std::string name;
    std::function<bool(const std::string&)> bad;
    Misbehave how;
    int times = -1;  // requests of a bad object that misbehave; -1: all
    Proxy proxy = Proxy::None;
    std::function<void(Options&)> setup = {};
    // The error's text, given the store's and the proxy's addresses; "" for
    // a run that completes.
    std::function<std::string(const std::string& url, const std::string& proxy)> error = {};
    int requests = 0;  // that reached the store's server
  };
  auto completes = [](const std::string&, const std::string&) { return std::string(); };
  const std::vector<Row> rows{
      {"ignores ranges", isPack, Misbehave::IgnoresRanges, -1, Proxy::None,
       [](Options& o) {
         o.MaxSpan = 64 << 10;  // no request covers the whole pack
         o.Workers = 1;
       },
       [&](const std::string& url, const std::string&) {
         return fmt::format(
             "{} from {}: the server ignored the byte range asked for and sent the whole file; "
             "the store's server must answer ranges (206 Partial Content)",
             pack, url);
       },
       3},
      {"wrong Content-Range",
       isPack,
       Misbehave::WrongRange,
       -1,
       Proxy::None,
       {},
       [&](const std::string& url, const std::string&) {
         return fmt::format("{} from {}: the server sent bytes 1-{} for the range 0-{} asked for",
                            pack, url, packSize - 1, packSize - 1);
       },
       3},
      {"gzip unasked",
       isPack,
       Misbehave::Gzip,
       -1,
       Proxy::None,
       {},
       [&](const std::string& url, const std::string&) {
         return fmt::format(
             "{} from {}: the server sent the file encoded (gzip) although no encoding was asked "
             "for; turn compression off for the store's files",
             pack, url);
       },
       3},
      {"soft 404 on the channel", isChannel, Misbehave::SoftNotFound, -1, Proxy::None,
       [](Options& o) { o.Channel = "beta"; },
       [](const std::string& url, const std::string&) {
         return fmt::format(
             "game/channels/beta.json from {}: the server answered with a web page, not the file; "
             "a missing file must be answered 404 Not Found",
             url);
       },
       1},
      {"soft 404 on a pack", isPack, Misbehave::SoftNotFound, -1, Proxy::None,
       [&](Options&) { fs::rename(store / pack, tmp / "pack-aside"); },
       [&](const std::string& url, const std::string&) {
         return fmt::format(
             "{} from {}: the server answered with a web page, not the file; a missing file must "
             "be answered 404 Not Found",
             pack, url);
       },
       3},
      {"truncated pack", isPack, Misbehave::Silence, 0, Proxy::None,
       [&](Options&) {
         vorn::testing::writeFile(store / pack,
                                  std::string(asText(packBytes).substr(0, packBytes.size() / 3)));
       },
       [&](const std::string& url, const std::string&) {
         return fmt::format(
             "{} from {}: the file on the server ends at {} bytes, inside the range 0-{} asked "
             "for; is it whole?",
             pack, url, packBytes.size() / 3, packSize - 1);
       },
       3},
      {"one 503 on the channel",
       isChannel,
       Misbehave::Unavailable,
       1,
       Proxy::None,
       {},
       completes,
       4},
      {"one 503 on the manifest",
       isManifest,
       Misbehave::Unavailable,
       1,
       Proxy::None,
       {},
       completes,
       4},
      {"dead proxy",
       isChannel,
       Misbehave::Silence,
       0,
       Proxy::Dead,
       {},
       [](const std::string& url, const std::string& proxy) {
         return fmt::format(
             "GET game/channels/stable.json from {} via proxy {}: the proxy could not be reached: "
             "dial tcp {}: connect: connection refused",
             url, proxy, proxy);
       },
       0},
      {"proxy 403",
       isChannel,
       Misbehave::Silence,
       0,
       Proxy::Refusing,
       {},
       [](const std::string& url, const std::string& proxy) {
         return fmt::format("GET game/channels/stable.json from {} via proxy {}: 403 Forbidden",
                            url, proxy);
       },
       0},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool shouldComplete = row.error && row.error("", "").empty();
    HostileServer srv(store, row.bad, row.how, row.times);
    // Through a proxy the store's host is a name only the proxy would look
    // up: loopback addresses are never proxied.
    std::string url = srv.url(), proxyAddr;
    std::optional<RawServer> refusing;
    std::atomic<int> proxied{0};
    if (row.proxy == Proxy::Refusing) {
      refusing.emplace([&](RawConn& c) {
        while (!c.readHead().empty()) {
          proxied++;
          if (!c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")) return;
        }
      });
      proxyAddr = fmt::format("127.0.0.1:{}", refusing->port());
    } else if (row.proxy == Proxy::Dead) {
      int port;
      {
        RawServer gone([](RawConn&) {});
        port = gone.port();
      }  // closed: nothing listens there any more
      proxyAddr = fmt::format("127.0.0.1:{}", port);
    }
    if (row.proxy != Proxy::None) url = "http://store.invalid";
    auto o = options(tmp / ("game-" + std::to_string(&row - rows.data())),
                     httpSource(url, proxyAddr.empty() ? "" : "http://" + proxyAddr));
    o.RetryBase = shouldComplete ? 50ms : 3s;
    if (row.setup) row.setup(o);
    // A run that retried despite the rule still ends, well after the bound.
    auto [ctx, cancel] = withTimeout(Context(), 20s);
    auto start = Clock::now();
    auto r = Update(ctx, o);
    auto took = Clock::now() - start;
    cancel();

    if (shouldComplete) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(readTree(o.Dir), (Files{{"a.txt", randomText(200'000, 1)},
                                        {"b.txt", proseText(100'000, 2)},
                                        {"bin/game", "#!/bin/sh\necho game\n"}}));
      EXPECT_LT(took, 10s);
    } else {
      ASSERT_FALSE(r) << "installed from a misbehaving server";
      EXPECT_EQ(r.error().text(), row.error(url, proxyAddr));
      // A proxy that cannot be reached is named as the one at fault, and
      // decided on as an unreachable server.
      if (row.proxy == Proxy::Dead) {
        EXPECT_TRUE(is(r.error(), net::ErrUnreachable));
      }
      EXPECT_LT(took, 5s) << "retried what a retry cannot mend";
      EXPECT_FALSE(fs::exists(o.Dir / "a.txt"));
    }
    EXPECT_EQ(srv.requests(), row.requests);
    if (row.proxy == Proxy::Refusing) {
      EXPECT_EQ(proxied.load(), 1);
    }
    // Put the store back as it was.
    if (fs::exists(tmp / "pack-aside")) fs::rename(tmp / "pack-aside", store / pack);
    vorn::testing::writeFile(store / pack, std::string(asText(packBytes)));
  }
}

// A server that drops every answer after 4 MiB: each answer delivers new
// chunks, so the install goes on until it has them all.
TEST_F(Hostile, DroppingEveryAnswerAfter4MiBStillInstalls) {
  Files files{{"big.bin", randomText(40 << 20, 7)}, {"text.txt", proseText(1 << 20, 3)}};
  publishBuild(files, "1");
  HostileServer srv(store, isPack, Misbehave::DropAfter4MiB);
  auto o = options(tmp / "game", httpSource(srv.url()));
  o.RetryBase = 50ms;
  std::vector<std::string> log;
  std::mutex mu;
  o.Log = [&](const std::string& l) {
    std::lock_guard lk(mu);
    log.push_back(l);
  };
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  files["bin/game"] = "#!/bin/sh\necho game\n";
  EXPECT_TRUE(readTree(tmp / "game") == files) << "the installed files differ from the build";
  // At least one request per 4 MiB, and more of them for one pack than a
  // span may fail in a row.
  EXPECT_GE(srv.requests(), 2 + 41 / 4);
  size_t retries = std::count_if(log.begin(), log.end(),
                                 [](const std::string& l) { return l.starts_with("retrying "); });
  EXPECT_GT(retries, 6u);
}
