// The engine against a store server that misbehaves on purpose: bodies that
// never end, bodies that stop, bodies that trickle. Every run must end with
// an error that names what went wrong, in bounded time, without holding more
// than the object's limit.
#include <gtest/gtest.h>

#include <charconv>

#include "install/test_env.h"
#include "net/http.h"

using namespace vorn;
using namespace vorn::install;
using namespace vorn::install::test;
using vorn::testing::RawConn;
using vorn::testing::RawServer;

namespace {

enum class Misbehave { EndlessChunked, EndlessUntilClose, Silence, Trickle };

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

// Serves a store folder well, except for the objects `bad` picks, which get
// the misbehaviour `how`.
class HostileServer {
 public:
  HostileServer(fs::path store, std::function<bool(const std::string&)> bad, Misbehave how)
      : store_(std::move(store)),
        bad_(std::move(bad)),
        how_(how),
        srv_([this](RawConn& c) { serve(c); }) {}
  std::string url() const { return srv_.url(); }
  int64_t sent() const { return sent_; }

 private:
  void serve(RawConn& c) {
    for (;;) {
      std::string h = c.readHead();
      if (h.empty()) return;
      Head head = parseHead(h);
      if (bad_(head.path)) {
        misbehave(c, head);
        return;
      }
      auto data = platform::readFile(store_ / head.path);
      if (!data) {
        if (!c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return;
        continue;
      }
      std::string_view all = asText(*data);
      std::string_view part = all;
      std::string status = "200 OK";
      if (head.range) {
        part = all.substr(static_cast<size_t>(head.range->first),
                          static_cast<size_t>(head.range->second - head.range->first + 1));
        status = fmt::format("206 Partial Content\r\nContent-Range: bytes {}-{}/{}",
                             head.range->first, head.range->second, all.size());
      }
      if (!c.write(fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n", status, part.size())) ||
          !c.write(part)) {
        return;
      }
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
    }
  }

  fs::path store_;
  std::function<bool(const std::string&)> bad_;
  Misbehave how_;
  std::atomic<int64_t> sent_{0};
  RawServer srv_;  // last: its threads stop before the rest goes
};

class Hostile : public Env {
 protected:
  // The store's client with a short stall rule, so that a test waits
  // seconds, not the half minute a player's launcher gives a server.
  std::shared_ptr<store::Source> httpSource(const std::string& url) {
    auto h = std::make_shared<store::HTTP>(store::NewHTTP(url, ""));
    net::Transport t;
    t.StallTimeout = 300ms;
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
      if (!endless) {
        EXPECT_NE(e.find("stalled"), std::string::npos) << e;
      } else if (name == "channel") {
        // The small limit of a channel file, named with the object.
        EXPECT_TRUE(is(r.error(), store::ErrTooLarge)) << e;
        EXPECT_NE(e.find("game/channels/stable.json"), std::string::npos) << e;
        EXPECT_NE(e.find("256.0 KiB"), std::string::npos) << e;
        EXPECT_LT(srv.sent(), 64 << 20) << "the client read far past the limit";
      } else if (name == "manifest") {
        EXPECT_TRUE(is(r.error(), store::ErrTooLarge)) << e;
        EXPECT_NE(e.find("manifest"), std::string::npos) << e;
        EXPECT_NE(e.find("1.00 GiB"), std::string::npos) << e;
      } else {
        // A range answered with more than asked: the chunks read are checked
        // and the rest is never read.
        EXPECT_NE(e.find("chunk "), std::string::npos) << e;
        EXPECT_LT(srv.sent(), 64 << 20) << "the client read far past the range";
      }
      // A well-behaved run of this build takes well under a second; the
      // servers above would go on for minutes or without end. Reading a
      // manifest up to its limit moves a gigabyte through the loopback.
      EXPECT_LT(took, 300s);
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

// The manifest's limit is a gigabyte, what decoding one may produce: this
// case reads that much before it fails.
TEST_F(Hostile, EndlessManifestStopsAtItsLimit) {
  expectClearErrors({"manifest"}, {Misbehave::EndlessUntilClose});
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
