#include "manifest/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace vorn::manifest::zstd {

const Error ErrLimit = Error::sentinel("zstd: decoded size exceeds the limit");

namespace {

ZSTD_DCtx* newDCtx() {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  // Any window up to the 1 GiB output cap: memory is bounded by that cap.
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 30);
  return d;
}

// Contexts are lent from a pool, one call at a time, rather than kept per
// thread: the destructors of thread-local objects crash at thread exit in
// the MinGW-w64 builds.
template <class T, T* (*Make)(), size_t (*Free)(T*)>
class pool {
 public:
  ~pool() {
    for (T* x : idle_) Free(x);
  }

  class lease {
   public:
    lease(pool& p, T* x) : p_(p), x_(x) {}
    lease(const lease&) = delete;
    ~lease() {
      std::lock_guard lk(p_.mu_);
      p_.idle_.push_back(x_);
    }
    T* get() const { return x_; }

   private:
    pool& p_;
    T* x_;
  };

  lease take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        T* x = idle_.back();
        idle_.pop_back();
        return lease(*this, x);
      }
    }
    return lease(*this, Make());
  }

 private:
  std::mutex mu_;
  std::vector<T*> idle_;
};

pool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx> cctxs;
pool<ZSTD_DCtx, newDCtx, ZSTD_freeDCtx> dctxs;

Error zstdError(size_t code) {
  return Error(std::string("zstd: ") + ZSTD_getErrorName(code));
}

Error tooLarge(size_t limit) {
  return Error::wrapped(fmt::format("zstd: decoded size exceeds the limit of {} bytes", limit),
                        ErrLimit);
}

Decoded allocate(size_t capacity) {
  Decoded d;
  d.data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  d.capacity = capacity;
  return d;
}

// Frames that do not declare their size: decode into a growing buffer, one
// byte beyond the limit so that exceeding it is seen.
Result<Decoded> decompressStream(std::span<const uint8_t> data, size_t limit, size_t padding) {
  auto lease = dctxs.take();
  ZSTD_DCtx* d = lease.get();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  const size_t cap = limit + 1;
  Decoded out = allocate(std::min(cap, std::max<size_t>(data.size() * 4, 64 << 10)) + padding);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t pending = 0;  // nonzero while a frame is unfinished
  while (in.pos < in.size || pending != 0) {
    size_t room = out.capacity - padding;
    if (out.size == room) {
      if (room == cap) return fail(tooLarge(limit));
      size_t grown = std::min(cap, room * 2);
      Decoded bigger = allocate(grown + padding);
      std::memcpy(bigger.data.get(), out.data.get(), out.size);
      bigger.size = out.size;
      out = std::move(bigger);
      room = grown;
    }
    ZSTD_outBuffer o{out.data.get(), room, out.size};
    const size_t before = in.pos, produced = out.size;
    pending = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(pending)) return fail(zstdError(pending));
    out.size = o.pos;
    if (in.pos == before && out.size == produced && out.size < room) {
      return fail("zstd: unexpected end of frame");
    }
  }
  if (out.size > limit) return fail(tooLarge(limit));
  return out;
}

}  // namespace

Result<Bytes> compress(std::span<const uint8_t> data, int level) {
  auto lease = cctxs.take();
  ZSTD_CCtx* c = lease.get();
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  // Into a buffer of the worst-case size that is never cleared, so that only
  // the pages the frame fills are touched; then to its exact size.
  const size_t bound = ZSTD_compressBound(data.size());
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(bound);
  size_t n = ZSTD_compress2(c, buf.get(), bound, data.data(), data.size());
  if (ZSTD_isError(n)) return fail(zstdError(n));
  return Bytes(buf.get(), buf.get() + n);
}

Result<Decoded> decompress(std::span<const uint8_t> data, size_t limit, size_t padding) {
  // One frame that declares its size is decoded in one call into a buffer of
  // that size; anything else (several frames, no size, a broken frame) goes
  // through the stream decoder, which also says what is wrong.
  unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR ||
      ZSTD_findFrameCompressedSize(data.data(), data.size()) != data.size()) {
    return decompressStream(data, limit, padding);
  }
  if (declared > limit) return fail(tooLarge(limit));
  Decoded out = allocate(static_cast<size_t>(declared) + padding);
  auto lease = dctxs.take();
  size_t n = ZSTD_decompressDCtx(lease.get(), out.data.get(), static_cast<size_t>(declared),
                                 data.data(), data.size());
  if (ZSTD_isError(n)) return fail(zstdError(n));
  out.size = n;
  return out;
}

Stream::Stream(std::span<const uint8_t> data, size_t limit)
    : d_(newDCtx()), in_(data), limit_(limit) {}

Stream::Stream(ReadCloser& src, size_t limit)
    : d_(newDCtx()),
      limit_(limit),
      src_(&src),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(ZSTD_DStreamInSize())),
      bufSize_(ZSTD_DStreamInSize()) {}

Stream::~Stream() {
  ZSTD_freeDCtx(d_);
}

Result<size_t> Stream::read(std::span<uint8_t> out) {
  if (!d_) return fail("zstd: cannot create a decoder");
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (o.pos == 0) {
    if (pos_ == in_.size() && src_ && !ended_) {
      auto n = src_->read({buf_.get(), bufSize_});
      if (!n) return fail(n.error());
      if (*n == 0) {
        ended_ = true;
      } else {
        in_ = {buf_.get(), *n};
        pos_ = 0;
      }
      continue;
    }
    if (pos_ == in_.size() && pending_ == 0) return size_t{0};
    ZSTD_inBuffer in{in_.data(), in_.size(), pos_};
    pending_ = ZSTD_decompressStream(d_, &o, &in);
    if (ZSTD_isError(pending_)) return fail(zstdError(pending_));
    // No input taken and nothing given: the input ends inside a frame.
    if (in.pos == pos_ && o.pos == 0) return fail("zstd: unexpected end of frame");
    pos_ = in.pos;
  }
  total_ += o.pos;
  if (total_ > limit_) return fail(tooLarge(limit_));
  return o.pos;
}

}  // namespace vorn::manifest::zstd
