// The HTTP store against a real nginx serving a store folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "store/store.h"
#include "tests/support/support.h"

using namespace vorn;
using namespace vorn::store;
using vorn::testing::Nginx;
using vorn::testing::TempDir;

namespace {

// Reads `r` until a read gives 0 bytes, which marks the end of the stream. A failed read returns
// its error through VORN_TRY and drops the bytes gathered so far. The stream is left open for the
// caller to close.
Result<std::string> drain(ReadCloser& r) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = VORN_TRY(r.read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), n);
  }
}

// The connection serial of every access-log line.
std::set<std::string> connectionsOf(const std::vector<std::string>& lines) {
  // A log line begins with its connection's serial and a space, so requests sharing a connection
  // collapse into one entry and the set's size counts distinct connections.
  std::set<std::string> out;
  for (auto& l : lines) out.insert(l.substr(0, l.find(' ')));
  return out;
}

// The tests share one nginx and one folder, set up once for the suite. The access log therefore
// grows from test to test, and a test that counts requests must first note the log's length.
class NginxStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pack_ = vorn::testing::patternBytes(1 << 20, 11);
    packHash_ = manifest::Sum(asBytes(pack_));
    vorn::testing::writeFile(*dir_ / "game/channels/stable.json", "{\"format\":1}\n");
    vorn::testing::writeFile(*dir_ / "game/manifests/aa.vbm", "manifest bytes");
    vorn::testing::writeFile(*dir_ / PackPath("game", packHash_), pack_);
    // A failed start is kept as text and leaves `nginx_` null, so that SetUp fails each test with
    // the reason.
    auto n = Nginx::start(dir_->path());
    if (!n) {
      startError_ = n.error().text();
      return;
    }
    nginx_ = n->release();
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves. After a failed start `nginx_` is null, which
    // delete accepts.
    delete nginx_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(nginx_, nullptr) << startError_; }

  static inline TempDir* dir_ = nullptr;
  static inline Nginx* nginx_ = nullptr;
  static inline std::string startError_;
  static inline std::string pack_;
  static inline manifest::Hash packHash_;
};

}  // namespace

TEST_F(NginxStore, GetsObjectsAndRanges) {
  auto opened = Open(nginx_->url() + "/", "tok");
  ASSERT_TRUE(opened) << opened.error().text();
  Source& src = **opened;
  // The "/" added to the location above must be gone, or object URLs would hold a double slash.
  EXPECT_EQ(src.String(), nginx_->url());

  auto ch = src.Get(Context(), "game/channels/stable.json", kMaxManifestBytes);
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_EQ(asText(*ch), "{\"format\":1}\n");
  auto m = src.Get(Context(), "game/manifests/aa.vbm", kMaxManifestBytes);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(asText(*m), "manifest bytes");

  const std::string pack = PackPath("game", packHash_);
  const auto size = static_cast<int64_t>(pack_.size());
  struct Case {
    int64_t off, n;
  };
  // The start, the middle, the last 10 bytes, the whole pack and a single byte: each range lies
  // inside the file, so its exact bytes must come back.
  for (auto c : std::vector<Case>{{0, 100}, {1000, 5000}, {size - 10, 10}, {0, size}, {12345, 1}}) {
    SCOPED_TRACE(::testing::Message() << "off " << c.off << " n " << c.n);
    auto s = src.Range(Context(), pack, c.off, c.n);
    ASSERT_TRUE(s) << s.error().text();
    auto got = drain(**s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == pack_.substr(static_cast<size_t>(c.off), static_cast<size_t>(c.n)));
  }

  // A range running past the end is not what was asked for: the pack on the
  // server is shorter than the one the manifest was made from.
  auto tail = src.Range(Context(), pack, size - 4, 10);
  ASSERT_FALSE(tail);
  // Ranges in messages include their last byte, off + n - 1. With the 1048576-byte pack, offset
  // 1048572 and n 10 give 1048572-1048581, which is size - 4 to size + 5.
  EXPECT_EQ(tail.error().text(),
            fmt::format("{} from {}: the file on the server ends at {} bytes, inside the range "
                        "{}-{} asked for; is it whole?",
                        pack, nginx_->url(), size, size - 4, size + 5));
  EXPECT_TRUE(is(tail.error(), ErrBadServer));

  auto beyond = src.Range(Context(), pack, size + 10, 10);
  ASSERT_FALSE(beyond);
  // Here not even the first byte exists, so the message says "before" the range where the previous
  // one said "inside".
  EXPECT_EQ(beyond.error().text(),
            fmt::format("{} from {}: the file on the server ends at {} bytes, before the range "
                        "{}-{} asked for; is it whole?",
                        pack, nginx_->url(), size, size + 10, size + 19));
  EXPECT_TRUE(is(beyond.error(), ErrBadServer));
}

TEST_F(NginxStore, MissingObjectsAreNotFound) {
  auto src = NewHTTP(nginx_->url(), "");
  auto g = src.Get(Context(), "game/channels/beta.json", kMaxManifestBytes);
  ASSERT_FALSE(g);
  // same() asks for ErrNotFound itself, where is() would also accept an error that wraps it.
  EXPECT_TRUE(g.error().same(ErrNotFound)) << g.error().text();
  auto r = src.Range(Context(), "game/packs/00/none.pack", 0, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().same(ErrNotFound)) << r.error().text();
}

TEST_F(NginxStore, ReusesOneConnectionForSequentialRequests) {
  auto src = NewHTTP(nginx_->url(), "");
  size_t before = nginx_->accessLog().size();
  const std::string pack = PackPath("game", packHash_);
  for (int i = 0; i < 4; i++) {
    auto g = src.Get(Context(), "game/manifests/aa.vbm", kMaxManifestBytes);
    ASSERT_TRUE(g) << g.error().text();
    auto s = src.Range(Context(), pack, i * 1000, 1000);
    ASSERT_TRUE(s) << s.error().text();
    // Reading the body to its end and then closing the stream leaves the connection free for the
    // next request of the loop.
    ASSERT_TRUE(drain(**s));
    (*s)->close();
    auto missing =
        src.Get(Context(), "game/none.json", kMaxManifestBytes);  // a 404 keeps the connection too
    ASSERT_FALSE(missing);
  }
  // This test's lines only: nginx may write the last line of the test before
  // after that request was answered, so it can land after `before`.
  const std::vector<std::string> paths{"/game/manifests/aa.vbm", "/game/none.json", "/" + pack};
  // Looks only at lines from index `before` on. A path must be followed by a space or "?", so a
  // longer name that merely starts the same is not counted.
  auto ours = [&](const std::vector<std::string>& all) {
    std::vector<std::string> out;
    for (size_t i = before; i < all.size(); i++) {
      for (const auto& p : paths) {
        // A channel read carries a query of its own.
        if (all[i].find(p + " ") != std::string::npos || all[i].find(p + "?") != std::string::npos)
          out.push_back(all[i]);
      }
    }
    return out;
  };
  std::vector<std::string> lines;
  // Four rounds of three requests make 12 lines. A stray line from an earlier test can take a
  // place among them, so the loop asks for up to 4 more and stops once 12 of ours are found.
  for (size_t n = before + 12; n <= before + 16 && lines.size() < 12; n++) {
    lines = ours(nginx_->accessLog(n));
  }
  ASSERT_EQ(lines.size(), 12u) << ::testing::PrintToString(lines);
  EXPECT_EQ(connectionsOf(lines).size(), 1u) << ::testing::PrintToString(lines);
}

TEST_F(NginxStore, ServesManyWorkersAtOnce) {
  auto src = NewHTTP(nginx_->url(), "");
  const std::string pack = PackPath("game", packHash_);
  size_t before = nginx_->accessLog().size();
  constexpr int kWorkers = 8, kEach = 25;
  std::atomic<int> good{0};
  {
    // The threads join at the end of this inner scope, so `good` is final when it is compared
    // below.
    std::vector<std::jthread> ts;
    for (int w = 0; w < kWorkers; w++) {
      ts.emplace_back([&, w] {
        std::mt19937 rng(static_cast<uint32_t>(w));
        for (int i = 0; i < kEach; i++) {
          int64_t off = rng() % pack_.size();
          // `off` is at most size - 1, so at least one byte remains and the modulus is never 0.
          // `n` runs from 1 to what remains, capped at 200000, so no range passes the end.
          int64_t n =
              1 + rng() % std::min<int64_t>(200000, static_cast<int64_t>(pack_.size()) - off);
          auto s = src.Range(Context(), pack, off, n);
          // A failed request is simply not counted, which leaves `good` short of 8 * 25 = 200.
          if (!s) continue;
          auto got = drain(**s);
          if (got && *got == pack_.substr(static_cast<size_t>(off), static_cast<size_t>(n))) good++;
        }
      });
    }
  }
  EXPECT_EQ(good, kWorkers * kEach);
  auto lines = nginx_->accessLog(before + kWorkers * kEach);
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  // At most one connection for each of the 8 workers; a client that did not reuse them would show
  // far more over 200 requests.
  EXPECT_LE(connectionsOf(lines).size(), static_cast<size_t>(kWorkers));
}
