#include "install/download.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cinttypes>
#include <thread>

#include "install/test_env.h"

using namespace vorn;
using namespace vorn::install;
using namespace vorn::install::test;
using vorn::testing::RawConn;
using vorn::testing::RawServer;

namespace {

// A store served over HTTP with faults on cue: pack requests can be cut,
// corrupted, refused, failed or answered without regard to their range.
class PackServer {
 public:
  struct Request {
    std::string path;  // store name
    bool ranged = false;
    int64_t first = 0, last = 0;
  };
  enum class Kind { Normal, Cut, Corrupt, NotFound, Fail, IgnoreRange };
  struct Answer {
    Kind kind = Kind::Normal;
    int64_t cutAfter = 0;    // body bytes sent before the connection drops
    int64_t corruptAt = -1;  // offset in the file of a byte to flip
  };
  // Decides the answer to the n-th pack request (from 1).
  std::function<Answer(const Request&, size_t)> fault;

  explicit PackServer(fs::path root) : root_(std::move(root)) {
    raw_ = std::make_unique<RawServer>([this](RawConn& c) { serve(c); });
  }
  ~PackServer() { raw_.reset(); }
  std::string url() const { return raw_->url(); }
  std::vector<Request> packRequests() {
    std::lock_guard lk(mu_);
    return packs_;
  }

 private:
  void serve(RawConn& c) {
    for (;;) {
      std::string head = c.readHead();
      if (head.empty()) return;
      Request req;
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      req.path = head.substr(sp1 + 2, sp2 - sp1 - 2);
      req.path = req.path.substr(0, req.path.find('?'));  // a channel read's fresh query
      std::string lower = asciiLower(head);
      if (auto at = lower.find("\r\nrange: bytes="); at != std::string::npos) {
        req.ranged = true;
        std::sscanf(lower.c_str() + at + 15, "%" SCNd64 "-%" SCNd64, &req.first, &req.last);
      }
      auto data = platform::readFile(root_ / req.path);
      Answer a;
      if (req.path.ends_with(".pack")) {
        size_t n;
        {
          std::lock_guard lk(mu_);
          packs_.push_back(req);
          n = packs_.size();
        }
        if (fault) a = fault(req, n);
      }
      if (!data || a.kind == Kind::NotFound) {
        if (!c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return;
        continue;
      }
      if (a.kind == Kind::Fail) {
        if (!c.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")) return;
        continue;
      }
      std::string body(asText(*data));
      std::string status = "200 OK";
      std::string extra;
      int64_t base = 0;
      if (req.ranged && a.kind != Kind::IgnoreRange) {
        base = req.first;
        int64_t last = std::min<int64_t>(req.last, static_cast<int64_t>(body.size()) - 1);
        extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", req.first, last, body.size());
        body =
            body.substr(static_cast<size_t>(req.first), static_cast<size_t>(last - req.first + 1));
        status = "206 Partial Content";
      }
      if (a.kind == Kind::Corrupt && a.corruptAt >= base &&
          a.corruptAt < base + static_cast<int64_t>(body.size())) {
        body[static_cast<size_t>(a.corruptAt - base)] ^= 0x20;
      }
      std::string headers =
          fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}\r\n", status, body.size(), extra);
      if (a.kind == Kind::Cut) {
        c.write(headers + body.substr(0, static_cast<size_t>(a.cutAfter)));
        return;  // the connection drops mid-body
      }
      if (!c.write(headers + body)) return;
    }
  }

  fs::path root_;
  std::mutex mu_;
  std::vector<Request> packs_;
  std::unique_ptr<RawServer> raw_;
};

class DownloadTest : public Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    v1 = {{"data/big.bin", randomText(100 << 10, 1)}, {"data/text.txt", proseText(40 << 10, 1)}};
    v1["bin/game"] = "#!/bin/sh\necho game\n";
    m1 = manifestOf(publishBuild(v1, "1"));
    server = std::make_unique<PackServer>(store);
    http = std::make_shared<store::HTTP>(store::NewHTTP(server->url(), ""));
  }

  // The chunks of the build's only pack, by offset.
  std::vector<uint32_t> byOffset() {
    EXPECT_EQ(m1.Packs.size(), 1u);
    std::vector<uint32_t> idx(m1.Chunks.size());
    for (uint32_t i = 0; i < idx.size(); i++) idx[i] = i;
    std::sort(idx.begin(), idx.end(),
              [&](uint32_t a, uint32_t b) { return m1.Chunks[a].Off < m1.Chunks[b].Off; });
    return idx;
  }
  int64_t packSize() { return m1.StoredSize(); }
  std::string packPath() { return store::PackPath("game", m1.Packs[0]); }

  Options httpOptions(std::vector<std::string>* log = nullptr) {
    auto o = options(tmp / "game", http);
    if (log) o.Log = [log](const std::string& l) { log->push_back(l); };
    return o;
  }

  Files v1;
  manifest::Manifest m1;
  std::unique_ptr<PackServer> server;
  std::shared_ptr<store::HTTP> http;
};

}  // namespace

TEST_F(DownloadTest, CutBodyIsRetriedFromTheFirstMissingChunk) {
  auto order = byOffset();
  ASSERT_GE(order.size(), 4u);
  const auto& third = m1.Chunks[order[2]];
  const int64_t cut = third.Off + 100;  // two chunks whole, the third begun
  server->fault = [&](const PackServer::Request&, size_t n) {
    PackServer::Answer a;
    if (n == 1) a = {PackServer::Kind::Cut, cut};
    return a;
  };
  std::vector<std::string> log;
  auto r = Update(Context(), httpOptions(&log));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readTree(tmp / "game"), v1);

  auto reqs = server->packRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].first, 0);
  EXPECT_EQ(reqs[0].last, packSize() - 1);
  EXPECT_EQ(reqs[1].first, third.Off);
  EXPECT_EQ(reqs[1].last, packSize() - 1);
  EXPECT_EQ(r->Downloaded, cut + (packSize() - third.Off));  // both attempts count
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], fmt::format("downloading {} in 1 requests", fmtBytes(packSize())));
  EXPECT_TRUE(log[1].starts_with("retrying " + packPath() + ": ")) << log[1];
}

// Every answer breaks off after a few chunks, so the pack takes more requests
// than a span may fail in a row: each delivers new chunks, and none of them
// counts against the span.
TEST_F(DownloadTest, AnswersThatEachDeliverSomethingNeverRunOut) {
  const int64_t cutEvery = 12 << 10;
  ASSERT_GT(packSize(), 8 * cutEvery) << "the pack must need more than six requests";
  server->fault = [&](const PackServer::Request&, size_t) {
    return PackServer::Answer{PackServer::Kind::Cut, cutEvery};
  };
  std::vector<std::string> log;
  auto o = httpOptions(&log);
  o.RetryBase = 20ms;  // six doublings from here would take seconds
  auto start = Clock::now();
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readTree(tmp / "game"), v1);

  auto reqs = server->packRequests();
  ASSERT_GT(reqs.size(), 6u);
  // Each retry asks from the first chunk still missing, which lies within the
  // bytes the answer before it broke off at.
  for (size_t k = 1; k < reqs.size(); k++) {
    EXPECT_GT(reqs[k].first, reqs[k - 1].first) << k;
    EXPECT_LE(reqs[k].first, reqs[k - 1].first + cutEvery) << k;
    EXPECT_EQ(reqs[k].last, packSize() - 1) << k;
  }
  // The back-off starts over after each answer that delivered: never the
  // long waits of an attempt count that kept growing.
  EXPECT_LT(Clock::now() - start, 5s);
  // Each retry line names the pack, the store and the range that broke off.
  ASSERT_EQ(log.size(), reqs.size());
  for (size_t k = 1; k < log.size(); k++) {
    std::string want =
        fmt::format("retrying {}: pack {} from {} [{}+{}]: ", packPath(), packPath(), server->url(),
                    reqs[k - 1].first, reqs[k - 1].last - reqs[k - 1].first + 1);
    EXPECT_TRUE(log[k].starts_with(want)) << log[k] << "\nwant: " << want;
  }
}

// A store whose pack is shorter than its manifest says (an upload that broke
// off) answers the same on every request: one request, one sentence.
TEST_F(DownloadTest, PackShorterInTheStoreFailsAtOnceNamingIt) {
  fs::path pack = store / packPath();
  const int64_t kept = packSize() / 2;
  fs::resize_file(pack, static_cast<uintmax_t>(kept));
  for (auto& [name, src] : std::vector<std::pair<std::string, std::shared_ptr<store::Source>>>{
           {"http", http}, {"dir", dirSource()}}) {
    SCOPED_TRACE(name);
    fs::remove_all(tmp / "game");
    std::vector<std::string> log;
    auto o = options(tmp / "game", src);
    o.Log = [&](const std::string& l) { log.push_back(l); };
    auto r = Update(Context(), o);
    ASSERT_FALSE(r);
    if (name == "http") {
      // The server says how long its copy is: the store names the fault.
      EXPECT_EQ(r.error().text(),
                fmt::format("{} from {}: the file on the server ends at {} bytes, inside the range "
                            "0-{} asked for; is it whole?",
                            packPath(), src->String(), kept, packSize() - 1));
      EXPECT_TRUE(is(r.error(), store::ErrBadServer));
    } else {
      EXPECT_EQ(r.error().text(),
                fmt::format("pack {} from {} [0+{}]: the answer ended after {} of {} bytes",
                            packPath(), src->String(), packSize(), kept, packSize()));
      EXPECT_TRUE(is(r.error(), ErrShortPack));
    }
    EXPECT_EQ(log.size(), 1u) << "retried: " << log.back();
  }
  EXPECT_EQ(server->packRequests().size(), 1u);
}

TEST_F(DownloadTest, ChunkBadOnEveryAttemptFailsTheRun) {
  auto order = byOffset();
  // One chunk stored as is and one compressed: the first fails its hash, the
  // second its decoding or its hash.
  const manifest::Chunk* stored = nullptr;
  const manifest::Chunk* packed = nullptr;
  for (size_t i = 1; i < order.size(); i++) {
    const auto& c = m1.Chunks[order[i]];
    if (c.Method == manifest::Stored && !stored) stored = &c;
    if (c.Method == manifest::Zstd && !packed) packed = &c;
  }
  ASSERT_TRUE(stored && packed);

  for (const manifest::Chunk* bad : {stored, packed}) {
    SCOPED_TRACE(int(bad->Method));
    // The first case leaves chunks staged that the second must fetch again.
    fs::remove_all(tmp / "game");
    server = std::make_unique<PackServer>(store);
    http = std::make_shared<store::HTTP>(store::NewHTTP(server->url(), ""));
    server->fault = [&](const PackServer::Request&, size_t) {
      return PackServer::Answer{PackServer::Kind::Corrupt, 0, bad->Off + bad->CSize / 2};
    };
    std::vector<std::string> log;
    auto r = Update(Context(), httpOptions(&log));
    ASSERT_FALSE(r);
    std::string prefix = "chunk " + bad->Hash.String() + ": ";
    if (bad->Method == manifest::Stored) {
      EXPECT_EQ(r.error().text(), prefix + "bad data from " + server->url());
    } else {
      EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
    }
    // The first answer delivers the chunks before the bad one, so it costs
    // no attempt; six more that deliver nothing end the span.
    auto reqs = server->packRequests();
    ASSERT_EQ(reqs.size(), 7u);
    EXPECT_EQ(reqs[0].first, 0);
    for (size_t k = 1; k < 7; k++) EXPECT_EQ(reqs[k].first, bad->Off) << k;
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("retrying "); }),
        6);
    EXPECT_FALSE(fs::exists(tmp / "game/.vorn-launcher/state.json"));
    EXPECT_TRUE(fs::exists(tmp / "game/.vorn-launcher/staging/.target"));
  }
}

TEST_F(DownloadTest, MissingPackFailsAtOnce) {
  server->fault = [](const PackServer::Request&, size_t) {
    return PackServer::Answer{PackServer::Kind::NotFound};
  };
  auto r = Update(Context(), httpOptions());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), packPath() + ": not found");
  EXPECT_TRUE(is(r.error(), store::ErrNotFound));
  EXPECT_EQ(server->packRequests().size(), 1u);
}

TEST_F(DownloadTest, CancelDuringTheBackOffEndsAtOnce) {
  server->fault = [](const PackServer::Request&, size_t) {
    return PackServer::Answer{PackServer::Kind::Fail};
  };
  auto [ctx, cancel] = withCancel(Context());
  auto o = httpOptions();
  o.RetryBase = 30s;
  std::optional<vorn::Result<install::Outcome>> out;
  std::jthread t([&, ctx = ctx] { out = Update(ctx, o); });
  for (int i = 0; i < 1000 && server->packRequests().empty(); i++)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server->packRequests().size(), 1u);
  std::this_thread::sleep_for(50ms);
  auto at = Clock::now();
  cancel();
  t.join();
  // Far less than the first wait of a minute: the wait itself was ended.
  EXPECT_LT(Clock::now() - at, 10s);
  ASSERT_TRUE(out && !*out);
  EXPECT_TRUE(is(out->error(), Canceled)) << out->error().text();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->packRequests().size(), 1u);
}

TEST_F(DownloadTest, ServerThatIgnoresRanges) {
  server->fault = [](const PackServer::Request&, size_t) {
    return PackServer::Answer{PackServer::Kind::IgnoreRange};
  };
  // A range from the first byte to the last is the whole pack: a plain answer
  // will do.
  auto r = Update(Context(), httpOptions());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readTree(tmp / "game"), v1);

  // A range from the middle cannot be served by a plain answer.
  auto order = byOffset();
  const auto& mid = m1.Chunks[order[order.size() / 2]];
  fs::path big = tmp / "game/data/big.bin";
  fs::path text = tmp / "game/data/text.txt";
  // Every copy of that chunk on disk goes bad.
  for (auto& p : {big, text}) {
    std::string s = slurp(p);
    for (auto& f : m1.Files) {
      if (tmp / "game" / f.Path != p) continue;
      int64_t off = 0;
      for (auto idx : f.Chunks) {
        if (m1.Chunks[idx].Hash == mid.Hash) s[static_cast<size_t>(off)] ^= 1;
        off += m1.Chunks[idx].Size;
      }
    }
    vorn::testing::writeFile(p, s);
  }
  auto o = httpOptions();
  o.Repair = true;
  r = Update(Context(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("{} from {}: the server ignored the byte range asked for and sent the "
                        "whole file; the store's server must answer ranges (206 Partial Content)",
                        packPath(), http->String()));
  EXPECT_TRUE(is(r.error(), store::ErrBadServer));
}

TEST_F(DownloadTest, RateLimitedInstallCompletes) {
  auto o = httpOptions();
  o.RateLimit = 64 << 20;
  o.Workers = 3;
  o.MaxSpan = 20 << 10;
  auto r = Update(Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readTree(tmp / "game"), v1);
  EXPECT_EQ(r->Downloaded, packSize());
  EXPECT_GT(server->packRequests().size(), 3u);
}

TEST(PlanSpans, CutsAtMaxGapAndMaxSpan) {
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, uint32_t>> chunks;  // (off, csize) in pack 0
    int64_t maxGap, maxSpan;
    std::vector<std::vector<uint32_t>> want;  // chunk indexes per span
  };
  std::vector<Case> cases = {
      {"gap of exactly MaxGap stays together", {{0, 100}, {110, 100}}, 10, 1000, {{0, 1}}},
      {"one byte more splits", {{0, 100}, {111, 100}}, 10, 1000, {{0}, {1}}},
      {"span of exactly MaxSpan", {{0, 100}, {100, 100}, {200, 100}}, 0, 300, {{0, 1, 2}}},
      {"one byte past MaxSpan", {{0, 100}, {100, 100}, {200, 101}}, 0, 300, {{0, 1}, {2}}},
      {"a chunk larger than MaxSpan goes alone",
       {{0, 500}, {500, 100}, {600, 100}},
       0,
       300,
       {{1, 2}, {0}}},
      {"offsets, not input order", {{200, 100}, {0, 100}, {100, 100}}, 0, 1000, {{1, 2, 0}}},
      {"overlapping chunks need a request each", {{0, 100}, {50, 100}}, 1000, 1000, {{0}, {1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m;
    m.Packs = {manifest::Sum(asBytes("p0"))};
    std::vector<uint32_t> need;
    for (auto& [off, cs] : c.chunks) {
      need.push_back(static_cast<uint32_t>(m.Chunks.size()));
      m.Chunks.push_back({manifest::Hash{}, cs, 0, off, cs, 0});
    }
    auto spans = planSpans(m, need, c.maxGap, c.maxSpan);
    std::vector<std::vector<uint32_t>> got;
    for (auto& s : spans) {
      EXPECT_EQ(s.pack, m.Packs[0]);
      got.push_back(s.chunks);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(PlanSpans, NeverCrossesPacksAndPutsTheLargestFirst) {
  manifest::Manifest m;
  m.Packs = {manifest::Sum(asBytes("p0")), manifest::Sum(asBytes("p1"))};
  m.Chunks = {
      {{}, 10, 0, 0, 10, 0}, {{}, 10, 1, 10, 10, 0}, {{}, 10, 1, 20, 10, 0}, {{}, 10, 1, 0, 10, 0}};
  auto spans = planSpans(m, {0, 1, 2, 3}, 1 << 20, 32 << 20);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].pack, m.Packs[1]);
  EXPECT_EQ(spans[0].chunks, (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(spans[1].pack, m.Packs[0]);
  EXPECT_EQ(spans[1].chunks, (std::vector<uint32_t>{0}));
}

TEST(Limiter, BucketArithmetic) {
  Clock::time_point now{};
  auto clock = [&] { return now; };
  limiter lim(1000, clock);  // 1000 B/s, starts full
  EXPECT_EQ(lim.reserve(600).count(), 0);
  EXPECT_EQ(lim.reserve(600), 200ms);  // 200 bytes of debt
  now += 100ms;                        // pays 100 of it
  EXPECT_EQ(lim.reserve(100), 200ms);
  now += 10s;  // the bucket refills to one second's worth, no more
  EXPECT_EQ(lim.reserve(1000).count(), 0);
  EXPECT_EQ(lim.reserve(1), 1ms);

  limiter odd(3, clock);
  EXPECT_EQ(odd.reserve(4).count(), 333333333);  // truncated to whole nanoseconds

  // A reader with debt waits, unless its context ends first.
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  limiter slow(10, clock);
  EXPECT_TRUE(slow.wait(ctx, 10));  // no debt, no wait
  auto st = slow.wait(ctx, 1000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), Canceled));
}

TEST(CountingReader, CountsAndCutsReadsUnderALimit) {
  struct source final : ReadCloser {
    std::vector<size_t> asked;
    size_t left = 300 << 10;
    vorn::Result<size_t> read(std::span<uint8_t> buf) override {
      asked.push_back(buf.size());
      size_t n = std::min(left, buf.size());
      left -= n;
      return n;
    }
    void close() override {}
  };
  Bytes buf(1 << 20);
  std::atomic<int64_t> net{0};
  Context ctx;

  source plain;
  countingReader a(plain, net, nullptr, ctx);
  EXPECT_EQ(*readFull(a, buf), 300u << 10);
  EXPECT_EQ(plain.asked.front(), buf.size());
  EXPECT_EQ(net.load(), 300 << 10);

  source limited;
  limiter lim(1e12);
  countingReader b(limited, net, &lim, ctx);
  EXPECT_EQ(*readFull(b, buf), 300u << 10);
  for (size_t n : limited.asked) EXPECT_LE(n, 64u << 10);
  EXPECT_EQ(net.load(), 600 << 10);
}

namespace {

// A frame of `data` whose header asks for a window of 2^windowLog bytes.
Bytes frameWithWindow(std::string_view data, int windowLog) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);  // no size known up front
  while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

}  // namespace

TEST_F(DownloadTest, FrameNeedingTooLargeAWindowIsRefused) {
  // A hand-made build: one file of one chunk, with chunks of at most 16 KiB,
  // so frames may ask for windows of up to 32 KiB.
  std::string content = proseText(10000, 3);
  for (int windowLog : {15, 16}) {
    SCOPED_TRACE(windowLog);
    Bytes frame = frameWithWindow(content, windowLog);
    manifest::Hash pack = manifest::Sum(frame);
    vorn::testing::writeFile(store / store::PackPath("hand", pack), std::string(asText(frame)));
    manifest::Manifest m;
    m.Product = "hand";
    m.Platform = "linux64";
    m.Build = std::to_string(windowLog);
    m.Chunker = kSmall;
    m.Packs = {pack};
    m.Chunks = {{manifest::Sum(asBytes(content)), static_cast<uint32_t>(content.size()), 0, 0,
                 static_cast<uint32_t>(frame.size()), manifest::Zstd}};
    m.Files = {{"f.txt", static_cast<int64_t>(content.size()), false, {0}}};
    auto enc = m.Encode();
    ASSERT_TRUE(enc);
    vorn::testing::writeFile(store / "hand/manifests" / (enc->hash.String() + ".vbm"),
                             std::string(asText(enc->data)));
    manifest::Channel ch;
    ch.Product = "hand";
    ch.Name = "stable";
    ch.Seq = static_cast<uint64_t>(windowLog);
    ch.Builds["linux64"] = {m.Build, "", enc->hash, 0, 0, {}, ""};
    auto signed_ = ch.Sign(key);
    ASSERT_TRUE(signed_);
    vorn::testing::writeFile(store / "hand/channels/stable.json", std::string(asText(*signed_)));

    auto o = options(tmp / fmt::format("hand{}", windowLog));
    o.Product = "hand";
    auto r = Update(Context(), o);
    if (windowLog == 15) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(slurp(o.Dir / "f.txt"), content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with("chunk " + m.Chunks[0].Hash.String() + ": "))
          << r.error().text();
      EXPECT_NE(r.error().text().find("memory"), std::string::npos) << r.error().text();
    }
  }
}
