// Streams that a caller pulls from: the body of a byte range, a file section.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace vorn {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to buf.size() bytes; 0 means the stream has ended. Blocks until
  // at least one byte, the end, or an error. Never called with an empty buffer.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Releases the stream's resources (connection, file). Reading after close
  // is an error; closing twice does nothing. The destructor closes too.
  virtual void close() = 0;
};

using Stream = std::unique_ptr<ReadCloser>;

// Reads until `buf` is full or the stream ends; returns how many bytes came.
inline Result<size_t> readFull(ReadCloser& r, std::span<uint8_t> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = r.read(buf.subspan(have));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  return have;
}

}  // namespace vorn
