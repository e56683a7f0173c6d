// Whole-buffer Zstandard coding for manifests. Each call borrows contexts of
// its own from a shared pool, so any number of encodes and decodes may run at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/text.h"

namespace vorn::manifest::zstd {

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

}  // namespace vorn::manifest::zstd
