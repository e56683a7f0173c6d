#include <fmt/format.h>

#include "install/install.h"
#include "install/run.h"
#include "manifest/zstd.h"
#include "net/http.h"

namespace vorn::install {

const Error ErrNoBuild = Error::sentinel("the channel has no build for this platform");

namespace {

// Reads of the channel file and the manifest in all, the first included.
constexpr int kReadAttempts = 4;

// Whether a failed read may succeed a moment later: a server that was busy
// or failing (5xx, 408, 429) or a connection that dropped or stalled. A
// refusal, a missing or oversized object, a server that answers wrongly, a
// server or proxy that cannot be reached at all and a cancelled run are
// final.
bool mayRetry(const Error& e) {
  if (is(e, Canceled) || is(e, DeadlineExceeded)) return false;
  if (const auto* s = as<net::HTTPStatus>(e)) {
    return s->Code >= 500 || s->Code == 408 || s->Code == 429;
  }
  for (const Error* final :
       {&store::ErrNotFound, &store::ErrBadServer, &store::ErrTooLarge, &net::ErrTooLarge,
        &net::ErrUnreachable, &net::ErrTLS, &net::ErrRedirectRefused, &net::ErrAddressRefused}) {
    if (is(e, *final)) return false;
  }
  return true;
}

// Runs `attempt` until it succeeds, fails for good, or the attempts or the
// context's time run out. `attempt` returns the result and whether a
// failure is worth another try; each retry is logged with `name`.
template <class T, class F>
vorn::Result<T> withRetries(const Context& ctx, const Retry& retry, std::string_view name,
                            F&& attempt) {
  auto base = retry.Base.count() > 0 ? retry.Base : std::chrono::nanoseconds(250ms);
  for (int k = 0;; k++) {
    auto [res, again] = attempt();
    if (res || !again || k + 1 == kReadAttempts || ctx.done()) return res;
    auto wait = base * (2 << k);  // 2, 4, 8 times the base
    // A wait that would end past the deadline leaves no time for the read
    // after it: the failure stands as it is.
    if (auto d = ctx.deadline(); d && Clock::now() + wait >= *d) return res;
    if (auto st = ctx.sleep(wait); !st) return res;
    if (retry.Log) retry.Log(fmt::format("retrying {}: {}", name, res.error().text()));
  }
}

// Notes whether a read of the stream failed, to tell the store's failures
// from the manifest's.
class watched final : public ReadCloser {
 public:
  explicit watched(ReadCloser& in) : in_(in) {}
  vorn::Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = in_.read(buf);
    if (!n) failed = true;
    return n;
  }
  void close() override { in_.close(); }
  bool failed = false;

 private:
  ReadCloser& in_;
};

std::string firstBytes(const Bytes& raw) {
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(raw.size(), 8); i++) {
    out += fmt::format("{}{:02x}", i ? " " : "", raw[i]);
  }
  return out;
}

}  // namespace

vorn::Result<Target> Resolve(const Context& ctx, store::Source& src, std::string_view product,
                             std::string_view channel, uint64_t minSeq, std::string_view platform,
                             const std::vector<manifest::PublicKey>& keys, const Retry& retry) {
  return resolveKnowing(ctx, src, product, channel, minSeq, platform, keys, nullptr, {}, retry);
}

vorn::Result<Target> resolveKnowing(const Context& ctx, store::Source& src,
                                    std::string_view product, std::string_view channel,
                                    uint64_t minSeq, std::string_view platform,
                                    const std::vector<manifest::PublicKey>& keys,
                                    std::shared_ptr<const manifest::Manifest> known,
                                    const manifest::Hash& knownHash, const Retry& retry) {
  const std::string channelPath = store::ChannelPath(product, channel);
  auto data = withRetries<Bytes>(ctx, retry, channelPath, [&] {
    auto b = src.Get(ctx, channelPath, store::kMaxChannelBytes);
    bool again = !b && mayRetry(b.error());
    return std::pair{std::move(b), again};
  });
  if (!data) {
    if (is(data.error(), store::ErrNotFound)) {
      return fail(Error::wrapped(
          fmt::format("channel {}/{} does not exist on {}", product, channel, src.String()),
          store::ErrNoChannel));
    }
    return fail(data.error());
  }
  auto ch = VORN_TRY(manifest::OpenChannel(*data, keys));
  if (ch.Product != product || ch.Name != channel) {
    return fail(
        fmt::format("channel file is for {}/{}, not {}/{}", ch.Product, ch.Name, product, channel));
  }
  if (ch.Seq < minSeq) {
    return fail(fmt::format("channel {} went back from sequence {} to {} (stale mirror or replay)",
                            channel, minSeq, ch.Seq));
  }
  auto it = ch.Builds.find(std::string(platform));
  if (it == ch.Builds.end()) {
    return fail(Error::wrapped(fmt::format("channel {} has no build for {}", channel, platform),
                               ErrNoBuild));
  }
  const manifest::Entry& entry = it->second;
  const std::string hex = entry.Manifest.String();
  const std::string manifestPath = store::ManifestPath(product, entry.Manifest);
  // An attempt's outcome: a failure and whether another read may mend it.
  auto failed = [](Error e, bool again) {
    return std::pair{vorn::Result<manifest::Manifest>(std::unexpected(std::move(e))), again};
  };
  // A failure of the store reads "manifest <hash>: <the store's error>".
  auto readFailed = [&](const Error& e) {
    return failed(Error::wrapped(fmt::format("manifest {}: {}", hex, e.text()), e), mayRetry(e));
  };
  Bytes raw;
  // The build already installed is not decoded a second time: bytes that
  // hash to the same name are the same manifest.
  const bool reuse = known && knownHash == entry.Manifest;
  auto decoded = withRetries<manifest::Manifest>(ctx, retry, manifestPath, [&] {
    raw.clear();
    auto body = src.Open(ctx, manifestPath, store::kMaxManifestBytes);
    if (!body) return readFailed(body.error());
    watched in(**body);
    vorn::Result<manifest::Manifest> m;
    if (reuse) {
      auto b = net::ReadAll(in);
      if (!b) return readFailed(b.error());
      raw = std::move(*b);
      m = manifest::Manifest{};
      if (manifest::Sum(raw) != entry.Manifest) m = fail("manifest: hash mismatch");
    } else {
      m = manifest::DecodeFrom(in, entry.Manifest, raw);
    }
    (*body)->close();
    if (m) return std::pair{std::move(m), false};
    if (is(m.error(), manifest::ErrNotZstd)) {
      return failed(Error::wrapped(fmt::format("manifest {} from {}: the answer is not a "
                                               "Zstandard frame (it begins {})",
                                               hex, src.String(), firstBytes(raw)),
                                   manifest::ErrNotZstd),
                    false);
    }
    if (is(m.error(), manifest::zstd::ErrLimit)) {
      return failed(
          Error::wrapped(
              fmt::format("manifest {} from {}: decodes to more than {}, the most accepted for it",
                          hex, src.String(), fmtBytes(static_cast<int64_t>(manifest::kMaxDecoded))),
              m.error()),
          false);
    }
    if (in.failed) return readFailed(m.error());
    return std::pair{std::move(m), false};  // the manifest's own fault: final
  });
  if (!decoded) return fail(decoded.error());
  std::shared_ptr<const manifest::Manifest> m =
      reuse ? std::move(known) : std::make_shared<const manifest::Manifest>(std::move(*decoded));
  if (m->Product != product || m->Platform != platform) {
    return fail(fmt::format("manifest is for {}/{}", m->Product, m->Platform));
  }
  Target t;
  t.Entry = entry;
  t.Channel = std::make_shared<const manifest::Channel>(std::move(ch));
  t.Manifest = std::move(m);
  TargetAccess::raw(t) = std::move(raw);
  return t;
}

}  // namespace vorn::install
