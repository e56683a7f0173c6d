// The download phase: the chunks still missing are fetched as byte ranges of
// their packs, read as a stream chunk by chunk, decompressed, checked and
// written into the staged files.
#include "install/download.h"

#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_d_stableOutBuffer, a parameter number only
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "install/run.h"
#include "store/store.h"

namespace vorn::install {

std::vector<packRange> planSpans(const manifest::Manifest& m, std::vector<uint32_t> needed,
                                 int64_t maxGap, int64_t maxSpan) {
  std::map<uint32_t, std::vector<uint32_t>> byPack;
  for (uint32_t idx : needed) byPack[m.Chunks[idx].Pack].push_back(idx);

  std::vector<packRange> out;
  for (auto& [pack, idxs] : byPack) {
    std::stable_sort(idxs.begin(), idxs.end(),
                     [&](uint32_t a, uint32_t b) { return m.Chunks[a].Off < m.Chunks[b].Off; });
    packRange cur{m.Packs[pack], {}};
    int64_t start = 0, prevEnd = 0;
    for (uint32_t idx : idxs) {
      const manifest::Chunk& c = m.Chunks[idx];
      int64_t end = c.Off + static_cast<int64_t>(c.CSize);
      // A chunk that overlaps the one before cannot come from the same
      // stream, which only moves forward.
      if (!cur.chunks.empty() &&
          (c.Off < prevEnd || c.Off - prevEnd > maxGap || end - start > maxSpan)) {
        out.push_back(std::move(cur));
        cur = packRange{m.Packs[pack], {}};
      }
      if (cur.chunks.empty()) start = c.Off;
      cur.chunks.push_back(idx);
      prevEnd = end;
    }
    if (!cur.chunks.empty()) out.push_back(std::move(cur));
  }
  std::stable_sort(out.begin(), out.end(), [](const packRange& a, const packRange& b) {
    return a.chunks.size() > b.chunks.size();
  });
  return out;
}

limiter::limiter(double rate, Now now)
    : now_(std::move(now)), rate_(rate), tokens_(rate), last_(now_()) {}

std::chrono::nanoseconds limiter::reserve(int64_t n) {
  std::lock_guard lk(mu_);
  auto t = now_();
  tokens_ += std::chrono::duration<double>(t - last_).count() * rate_;
  if (tokens_ > rate_) tokens_ = rate_;
  last_ = t;
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
}

Status limiter::wait(const Context& ctx, int64_t n) {
  auto d = reserve(n);
  if (d.count() > 0) return ctx.sleep(d);
  return {};
}

vorn::Result<size_t> countingReader::read(std::span<uint8_t> buf) {
  if (lim_ && buf.size() > kPiece) buf = buf.first(kPiece);
  auto n = r_.read(buf);
  if (!n) return n;
  n_.fetch_add(static_cast<int64_t>(*n));
  if (lim_ && *n > 0) VORN_TRY(lim_->wait(ctx_, static_cast<int64_t>(*n)));
  return n;
}

namespace {

// Decompression contexts, one per request in flight. Each refuses a frame
// whose window would need more than twice the largest chunk.
class decoders {
 public:
  ~decoders() {
    for (auto* d : all_) ZSTD_freeDCtx(d);
  }
  Status init(int n, int64_t maxChunk) {
    // The largest window of at most 2 * max: always enough for a frame of a
    // chunk, whose content is at most max bytes.
    int log = std::bit_width(static_cast<uint64_t>(2 * maxChunk)) - 1;
    ZSTD_bounds b = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    if (!ZSTD_isError(b.error)) log = std::clamp(log, b.lowerBound, b.upperBound);
    for (int i = 0; i < n; i++) {
      ZSTD_DCtx* d = ZSTD_createDCtx();
      if (!d) return fail("zstd: cannot create a decoder");
      all_.push_back(d);
      size_t rc = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, log);
      // Decode straight into the caller's buffer: no window buffer of our own.
      if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1);
      if (ZSTD_isError(rc)) return fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
    }
    free_ = all_;
    return {};
  }
  ZSTD_DCtx* take() {
    std::lock_guard lk(mu_);
    ZSTD_DCtx* d = free_.back();  // never more takers than contexts
    free_.pop_back();
    return d;
  }
  void give(ZSTD_DCtx* d) {
    std::lock_guard lk(mu_);
    free_.push_back(d);
  }

 private:
  std::mutex mu_;
  std::vector<ZSTD_DCtx*> all_, free_;
};

// Decodes one frame that must fit `out`; returns the decoded length.
vorn::Result<size_t> decodeFrame(ZSTD_DCtx* d, std::span<const uint8_t> in,
                                 std::span<uint8_t> out) {
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  size_t rc = ZSTD_decompressStream(d, &dst, &src);
  if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
  if (rc != 0) {
    if (dst.pos == dst.size) return fail("frame larger than the chunk buffer");
    return fail("truncated frame");
  }
  if (src.pos != src.size) return fail("data after the frame");
  return dst.pos;
}

// A failed attempt; a fatal one (a staged file that cannot be written) is not
// worth another request.
struct attemptError {
  Error err;
  bool fatal = false;
};
using Attempt = std::expected<void, attemptError>;
std::unexpected<attemptError> retryable(Error e) {
  return std::unexpected(attemptError{std::move(e), false});
}
std::unexpected<attemptError> fatal(Error e) {
  return std::unexpected(attemptError{std::move(e), true});
}

}  // namespace

const Error ErrShortPack = Error::sentinel("the store holds less of a pack than its manifest says");

namespace {

// A failure no new request can mend: the object is missing, larger than
// allowed, or the server answers in a way it will answer again.
bool final(const Error& e) {
  return is(e, store::ErrNotFound) || is(e, store::ErrBadServer) || is(e, store::ErrTooLarge) ||
         is(e, ErrShortPack);
}

struct fetcher {
  run& r;
  store::Source& src;
  limiter* lim;
  decoders& decs;
  BufferPool& inPool;
  BufferPool& outPool;

  // Attempts in a row that may deliver nothing before the span fails. An
  // attempt that writes a chunk starts the count and the back-off over, so a
  // server that drops every long answer still gets the whole span across.
  static constexpr int kMisses = 6;

  Status fetchSpan(const Context& ctx, const packRange& sp) {
    const manifest::Manifest& m = *r.m;
    std::string packPath = store::PackPath(m.Product, sp.pack);
    Flags written(sp.chunks.size(), 0);
    auto in = inPool.get();
    auto out = outPool.get();
    ZSTD_DCtx* dctx = decs.take();
    struct giveBack {
      decoders& d;
      ZSTD_DCtx* x;
      ~giveBack() { d.give(x); }
    } gb{decs, dctx};

    std::optional<Error> last;
    int misses = 0;  // failed attempts in a row that wrote nothing
    for (;;) {
      if (last) {
        VORN_TRY(ctx.sleep(r.o.RetryBase * (1 << std::max(misses, 1))));
        if (r.o.Log) r.o.Log(fmt::format("retrying {}: {}", packPath, last->text()));
      }
      size_t first = 0, lastIdx = sp.chunks.size();
      while (first < sp.chunks.size() && written[first]) first++;
      if (first == sp.chunks.size()) return {};
      lastIdx = sp.chunks.size() - 1;
      while (written[lastIdx]) lastIdx--;
      const manifest::Chunk& c0 = m.Chunks[sp.chunks[first]];
      const manifest::Chunk& c1 = m.Chunks[sp.chunks[lastIdx]];
      int64_t off = c0.Off;
      int64_t n = c1.Off + static_cast<int64_t>(c1.CSize) - off;

      auto body = src.Range(ctx, packPath, off, n);
      if (!body) {
        if (is(body.error(), store::ErrNotFound)) {
          return fail(
              Error::wrapped(fmt::format("{}: {}", packPath, body.error().text()), body.error()));
        }
        if (final(body.error()) || ctx.done()) return fail(body.error());
        last = body.error();
        if (++misses == kMisses) return fail(*last);
        continue;
      }
      size_t wrote = 0;
      auto res = readResponse(ctx, **body, sp, first, lastIdx, off, n, packPath, written, wrote,
                              in.bytes(), out.bytes(), dctx);
      (*body)->close();
      if (res) return {};
      if (res.error().fatal || final(res.error().err) || ctx.done()) return fail(res.error().err);
      last = res.error().err;
      misses = wrote > 0 ? 0 : misses + 1;
      if (misses == kMisses) return fail(*last);
    }
  }

  // Reads the answer to the request for [reqOff, reqOff+reqN) and writes the
  // chunks first..lastIdx that are not written yet; `wrote` counts those it
  // wrote, also when it fails later.
  Attempt readResponse(const Context& ctx, ReadCloser& body, const packRange& sp, size_t first,
                       size_t lastIdx, int64_t reqOff, int64_t reqN, const std::string& packPath,
                       Flags& written, size_t& wrote, std::span<uint8_t> cbuf,
                       std::span<uint8_t> out, ZSTD_DCtx* dctx) {
    const manifest::Manifest& m = *r.m;
    countingReader cr(body, r.net, lim, ctx);
    int64_t pos = reqOff;
    // A failure while reading the body names the pack, the store and the
    // range, so that a player's report says where to look.
    auto readFailed = [&](const Error& e) {
      return retryable(
          wrap(e, fmt::format("pack {} from {} [{}+{}]: ", packPath, src.String(), reqOff, reqN)));
    };
    // A body that ends cleanly before the range does: the server holds fewer
    // bytes than the pack has (an interrupted upload), which it will say
    // again on every request.
    auto endedShort = [&] {
      return std::unexpected(attemptError{
          Error::wrapped(
              fmt::format("pack {} from {} [{}+{}]: the answer ended after {} of {} bytes",
                          packPath, src.String(), reqOff, reqN, pos - reqOff, reqN),
              ErrShortPack),
          false});
    };
    for (size_t i = first; i <= lastIdx; i++) {
      uint32_t idx = sp.chunks[i];
      const manifest::Chunk& c = m.Chunks[idx];
      while (pos < c.Off) {  // bytes between chunks are read and dropped
        size_t want =
            static_cast<size_t>(std::min<int64_t>(c.Off - pos, static_cast<int64_t>(cbuf.size())));
        auto got = cr.read(cbuf.first(want));
        if (!got) return readFailed(got.error());
        if (*got == 0) return endedShort();
        pos += static_cast<int64_t>(*got);
      }
      auto stored = cbuf.first(c.CSize);
      auto got = readFull(cr, stored);
      if (!got) return readFailed(got.error());
      if (*got != stored.size()) {
        pos += static_cast<int64_t>(*got);
        return endedShort();
      }
      pos = c.Off + static_cast<int64_t>(c.CSize);
      if (written[i]) continue;

      std::span<const uint8_t> plain = stored;
      if (c.Method == manifest::Zstd) {
        auto n = decodeFrame(dctx, stored, out);
        if (!n) return retryable(wrap(n.error(), fmt::format("chunk {}: ", c.Hash.String())));
        plain = out.first(*n);
      }
      if (plain.size() != c.Size || manifest::Sum(plain) != c.Hash) {
        return retryable(
            Error(fmt::format("chunk {}: bad data from {}", c.Hash.String(), src.String())));
      }
      if (auto st = r.writePlaces(idx, plain); !st) return fatal(st.error());
      written[i] = 1;
      wrote++;
      r.done.fetch_add(c.CSize);
    }
    return {};
  }
};

}  // namespace

Status run::download(const Context& ctx) {
  if (need.empty()) return {};
  std::vector<uint32_t> needed;
  needed.reserve(need.size());
  int64_t sum = 0;
  size_t largest = 0;  // stored size of the largest chunk
  for (const auto& [idx, places] : need) {
    needed.push_back(idx);
    sum += m->Chunks[idx].CSize;
    largest = std::max<size_t>(largest, m->Chunks[idx].CSize);
  }
  auto spans = planSpans(*m, std::move(needed), o.MaxGap, o.MaxSpan);

  setPhase(Phase::Download, sum);
  netTotal.store(sum);
  if (o.Log) o.Log(fmt::format("downloading {} in {} requests", fmtBytes(sum), spans.size()));

  decoders decs;
  VORN_TRY(decs.init(o.Workers, m->Chunker.Max));
  std::unique_ptr<limiter> lim;
  if (o.RateLimit > 0) lim = std::make_unique<limiter>(static_cast<double>(o.RateLimit));
  // Buffers are reused from request to request: memory new to the process
  // costs a page fault per page.
  BufferPool inPool(std::max(largest, countingReader::kPiece));
  BufferPool outPool(static_cast<size_t>(m->Chunker.Max));

  fetcher f{*this, *o.Source, lim.get(), decs, inPool, outPool};
  return parallel(ctx, o.Workers, spans.size(),
                  [&](size_t i) { return f.fetchSpan(ctx, spans[i]); });
}

}  // namespace vorn::install
