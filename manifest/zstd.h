// Whole-buffer Zstandard coding for manifests. Each call borrows contexts of
// its own from a shared pool, so any number of encodes and decodes may run at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/io.h"
#include "base/text.h"

struct ZSTD_DCtx_s;

namespace vorn::manifest::zstd {

// Identity of a decode that would pass its limit of decoded bytes.
extern const Error ErrLimit;

// The four bytes every Zstandard frame begins with.
inline constexpr uint8_t kMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

// One frame at Zstandard level `level` (the range is Zstandard's own).
Result<Bytes> compress(std::span<const uint8_t> data, int level);

// Decoded bytes followed by `padding` spare bytes, so that a parser that
// reads in wide blocks may run past the end.
struct Decoded {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;  // size + at least the requested padding
};

// Decodes every frame of `data`. More than `limit` decoded bytes is an error,
// found before allocating when the frames declare their sizes.
Result<Decoded> decompress(std::span<const uint8_t> data, size_t limit, size_t padding);

// Decodes every frame of `data` piece by piece, for a reader that never needs
// the whole text at once. Its context is its own and freed with it: a pooled
// one would keep the window buffers of the largest frame for good.
class Stream {
 public:
  Stream(std::span<const uint8_t> data, size_t limit);
  // The frames as `src` gives them, pulled as decoding needs them, so that
  // only one input buffer and the decoder's window are held. A failed read
  // of `src` is returned unchanged.
  Stream(ReadCloser& src, size_t limit);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Decodes into `out` (not empty); returns how many bytes came, 0 at the
  // end. An error for a damaged or unfinished frame, or more than `limit`
  // bytes in all.
  Result<size_t> read(std::span<uint8_t> out);
  // Bytes decoded so far.
  size_t total() const { return total_; }

 private:
  ::ZSTD_DCtx_s* d_;
  std::span<const uint8_t> in_;
  size_t pos_ = 0, total_ = 0, limit_, pending_ = 0;
  ReadCloser* src_ = nullptr;
  std::unique_ptr<uint8_t[]> buf_;  // what src_ gave last
  size_t bufSize_ = 0;
  bool ended_ = false;  // src_ has no more
};

}  // namespace vorn::manifest::zstd
