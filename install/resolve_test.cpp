#include <gtest/gtest.h>

#include "install/test_env.h"
#include "net/http.h"

using namespace vorn;
using namespace vorn::install;
using namespace vorn::install::test;

namespace {

// A store whose reads of whole objects fail on cue: the n-th read (from 1)
// of an object fails as `fault` says, before the answer or, when `cut` is
// set, after the first bytes of the body.
class FlakySource final : public store::Source {
 public:
  struct Fault {
    Error err;
    bool cut = false;  // the body breaks off rather than the request failing
  };
  explicit FlakySource(std::shared_ptr<store::Source> inner) : inner_(std::move(inner)) {}
  vorn::Result<Stream> Open(const Context& ctx, std::string_view name, int64_t limit) override {
    int n = ++reads[std::string(name)];
    std::optional<Fault> f = fault ? fault(name, n) : std::nullopt;
    if (f && !f->cut) return fail(f->err);
    auto s = VORN_TRY(inner_->Open(ctx, name, limit));
    if (f) return Stream(std::make_unique<cutShort>(std::move(s), f->err));
    return s;
  }
  vorn::Result<Stream> Range(const Context& ctx, std::string_view name, int64_t off,
                             int64_t n) override {
    return inner_->Range(ctx, name, off, n);
  }
  std::string String() const override { return inner_->String(); }

  std::function<std::optional<Fault>(std::string_view name, int n)> fault;
  std::map<std::string, int> reads;

 private:
  struct cutShort final : ReadCloser {
    cutShort(Stream s, Error e) : s_(std::move(s)), e_(std::move(e)) {}
    vorn::Result<size_t> read(std::span<uint8_t> buf) override {
      if (given_ >= 16) return fail(e_);
      auto n = VORN_TRY(s_->read(buf.first(std::min<size_t>(buf.size(), 16 - given_))));
      given_ += n;
      return n;
    }
    void close() override { s_->close(); }
    Stream s_;
    Error e_;
    size_t given_ = 0;
  };
  std::shared_ptr<store::Source> inner_;
};

class ResolveTest : public Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    s1 = publishBuild({{"a.txt", "alpha"}}, "1");
    s2 = publishBuild({{"a.txt", "beta"}}, "2");  // channel now at sequence 2
    src = std::make_shared<CountingSource>(dirSource());
  }

  vorn::Result<Target> resolve(std::string product = "game", std::string channel = "stable",
                               uint64_t minSeq = 0, std::string platform = "linux64") {
    return Resolve(Context(), *src, product, channel, minSeq, platform, keys);
  }

  // Signs `ch` with the store's key and writes it where `path` says.
  void writeChannel(const manifest::Channel& ch, const fs::path& path) {
    auto data = ch.Sign(key);
    ASSERT_TRUE(data);
    ASSERT_TRUE(platform::writeFileAtomic(path, *data));
  }

  manifest::Channel channel() {
    return *manifest::OpenChannel(*platform::readFile(channelFile()), keys);
  }

  std::string error(const vorn::Result<Target>& r) { return r ? "ok" : r.error().text(); }

  publish::Summary s1, s2;
  std::shared_ptr<CountingSource> src;
};

}  // namespace

TEST_F(ResolveTest, ReturnsTheVerifiedBuild) {
  auto t = resolve("game", "stable", 2);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Channel->Seq, 2u);
  EXPECT_EQ(t->Entry.Build, "2");
  EXPECT_EQ(t->Entry.Manifest, s2.Manifest);
  EXPECT_EQ(t->Manifest->Build, "2");
  EXPECT_EQ(t->Manifest->Files.size(), 2u);

  EXPECT_EQ(error(resolve("game", "stable", 3)),
            "channel stable went back from sequence 3 to 2 (stale mirror or replay)");
  EXPECT_EQ(error(resolve("game", "stable", 0)), "ok");
}

TEST_F(ResolveTest, RefusesWhatWasNotAskedFor) {
  auto missing = resolve("game", "beta");
  EXPECT_EQ(error(missing), "channel game/beta does not exist on " + store.string());
  EXPECT_TRUE(is(missing.error(), store::ErrNotFound));

  // Validly signed, but stored under another channel's name.
  fs::copy_file(channelFile(), channelFile("game", "beta"));
  EXPECT_EQ(error(resolve("game", "beta")), "channel file is for game/stable, not game/beta");
  publishBuild({{"x", "y"}}, "o1", "other");
  fs::create_directories(store / "third/channels");
  fs::copy_file(channelFile("other"), channelFile("third"));
  EXPECT_EQ(error(resolve("third", "stable")),
            "channel file is for other/stable, not third/stable");

  int gets = src->gets;
  EXPECT_EQ(error(resolve("game", "stable", 0, "win64")), "channel stable has no build for win64");
  EXPECT_EQ(src->gets, gets + 1) << "the manifest is not read";

  keys = {manifest::PublicOf(*manifest::GenerateKey())};
  EXPECT_FALSE(resolve());
}

TEST_F(ResolveTest, ChecksTheManifestAgainstTheChannel) {
  manifest::Channel ch = channel();
  fs::path m2 = store / "game/manifests" / (s2.Manifest.String() + ".vbm");

  // Bytes that do not hash to the entry.
  std::string good = slurp(m2);
  vorn::testing::writeFile(m2, good + " ");
  EXPECT_EQ(error(resolve()), "manifest: hash mismatch");
  // Bytes that are no Zstandard frame at all are refused by their first
  // bytes, naming the manifest and the store.
  vorn::testing::writeFile(m2, "<html>" + good);
  EXPECT_EQ(error(resolve()),
            fmt::format("manifest {} from {}: the answer is not a Zstandard frame (it begins 3c "
                        "68 74 6d 6c 3e 28 b5)",
                        s2.Manifest.String(), store.string()));

  fs::remove(m2);
  auto r = resolve();
  EXPECT_EQ(error(r), "manifest " + s2.Manifest.String() + ": not found");
  EXPECT_TRUE(is(r.error(), store::ErrNotFound));
  vorn::testing::writeFile(m2, good);

  // An entry for linux64 that names the win64 build's manifest.
  auto w = publishBuild({{"game.exe", "MZ"}}, "w1", "game", "win64");
  ch = channel();
  ch.Builds["linux64"] = ch.Builds.at("win64");
  ch.Seq++;
  writeChannel(ch, channelFile());
  EXPECT_EQ(error(resolve()), "manifest is for game/win64");
}

// Reads of the channel file and the manifest are tried again where a moment
// may mend them, and only there.
TEST_F(ResolveTest, RetriesWhatAMomentMayMendAndNothingElse) {
  const std::string chPath = store::ChannelPath("game", "stable");
  const std::string mPath = store::ManifestPath("game", s2.Manifest);
  auto status = [](int code, std::string_view name) {
    return Error::withPayload(fmt::format("GET {}: {} {}", name, code, net::StatusText(code)),
                              net::HTTPStatus{code});
  };
  const Error reset("connection reset by peer");
  using F = FlakySource::Fault;
  struct Case {
    std::string name;
    std::string object;  // the store name that fails
    int failures;        // reads of it that fail, from the first
    F fault;
    int reads;          // reads of it in all
    std::string error;  // "ok", or the error's text
  };
  const std::string hex = s2.Manifest.String();
  // Built one by one: GCC 12 warns of an uninitialised Error in a list of them.
  std::vector<Case> cases;
  auto add = [&](std::string name, const std::string& object, int failures, Error err, bool cut,
                 int reads, std::string error) {
    cases.push_back(
        Case{std::move(name), object, failures, F{std::move(err), cut}, reads, std::move(error)});
  };
  add("one 503 on the channel", chPath, 1, status(503, chPath), false, 2, "ok");
  add("one 503 on the manifest", mPath, 1, status(503, mPath), false, 2, "ok");
  add("429 then 408 on the channel", chPath, 2, status(429, chPath), false, 3, "ok");
  add("a channel body that breaks off", chPath, 1, reset, true, 2, "ok");
  add("a manifest body that breaks off twice", mPath, 2, reset, true, 3, "ok");
  add("a stalled answer", chPath, 1, Error::wrapped("stalled", TimedOut), false, 2, "ok");
  add("502 on every read", mPath, 99, status(502, mPath), false, 4,
      fmt::format("manifest {}: GET {}: 502 Bad Gateway", hex, mPath));
  add("403", chPath, 99, status(403, chPath), false, 1,
      fmt::format("GET {}: 403 Forbidden", chPath));
  add("404 on the channel", chPath, 99, store::ErrNotFound, false, 1,
      "channel game/stable does not exist on " + store.string());
  add("a server that answers wrongly", mPath, 99,
      Error::wrapped("sent a page", store::ErrBadServer), false, 1,
      fmt::format("manifest {}: sent a page", hex));
  add("too large", chPath, 99, Error::wrapped("too big", store::ErrTooLarge), true, 1, "too big");
  add("a proxy that cannot be reached", chPath, 99,
      Error::wrapped("proxy 127.0.0.1:9 could not be reached", net::ErrUnreachable), false, 1,
      "proxy 127.0.0.1:9 could not be reached");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flaky = std::make_shared<FlakySource>(dirSource());
    flaky->fault = [&](std::string_view name, int n) -> std::optional<F> {
      if (name != c.object || n > c.failures) return std::nullopt;
      // The second of "429 then 408".
      if (n == 2 && c.name.starts_with("429")) return F{status(408, name)};
      return c.fault;
    };
    std::vector<std::string> log;
    Retry retry{[&](const std::string& l) { log.push_back(l); }, 1ms};
    auto r = Resolve(Context(), *flaky, "game", "stable", 0, "linux64", keys, retry);
    EXPECT_EQ(error(r), c.error);
    if (r) {
      EXPECT_EQ(r->Entry.Manifest, s2.Manifest);
    }
    EXPECT_EQ(flaky->reads[c.object], c.reads);
    ASSERT_EQ(log.size(), static_cast<size_t>(c.reads - 1));
    for (auto& l : log) {
      EXPECT_TRUE(l.starts_with("retrying " + c.object + ": ")) << l;
    }
  }
}

// The waits between reads never reach past the context's deadline: the last
// failure is returned when the next wait would.
TEST_F(ResolveTest, RetriesStopAtTheDeadline) {
  auto flaky = std::make_shared<FlakySource>(dirSource());
  flaky->fault = [](std::string_view name, int) -> std::optional<FlakySource::Fault> {
    return FlakySource::Fault{Error::withPayload(
        fmt::format("GET {}: 503 Service Unavailable", name), net::HTTPStatus{503})};
  };
  auto [ctx, cancel] = withTimeout(Context(), 3s);
  auto start = Clock::now();
  // Waits of 2 and 4 seconds: the first fits, the second would not.
  auto r = Resolve(ctx, *flaky, "game", "stable", 0, "linux64", keys, Retry{nullptr, 1s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET game/channels/stable.json: 503 Service Unavailable");
  EXPECT_EQ(flaky->reads["game/channels/stable.json"], 2);
  EXPECT_LT(Clock::now() - start, 2900ms) << "waited into the deadline";
  cancel();
}
