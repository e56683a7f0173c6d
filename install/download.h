// Pieces of the download phase that tests reach directly. Internal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "manifest/manifest.h"

namespace vorn::install {

// Identity of a pack answer that ended, without a transport error, before
// the range asked for: the store's copy is shorter than the manifest says.
extern const Error ErrShortPack;

// One ranged request: chunks of one pack, ascending by offset.
struct packRange {
  manifest::Hash pack;
  std::vector<uint32_t> chunks;
};

// Cuts the needed chunks of each pack into requests that read over at most
// maxGap unneeded bytes and cover at most maxSpan bytes (a larger chunk goes
// alone), the requests with the most chunks first.
std::vector<packRange> planSpans(const manifest::Manifest& m, std::vector<uint32_t> needed,
                                 int64_t maxGap, int64_t maxSpan);

// The token bucket shared by all requests of one download phase.
class limiter {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit limiter(
      double rate, Now now = [] { return Clock::now(); });
  // Takes n bytes out of the bucket and returns how long the reader must
  // wait off the debt (zero when there is none).
  std::chrono::nanoseconds reserve(int64_t n);
  Status wait(const Context& ctx, int64_t n);

 private:
  Now now_;
  std::mutex mu_;
  double rate_;
  double tokens_;
  Clock::time_point last_;
};

// Counts the bytes of a response body into the run's counter and, under a
// rate limit, reads in pieces of at most 64 KiB and waits off each one.
class countingReader final : public ReadCloser {
 public:
  static constexpr size_t kPiece = 64 * 1024;
  countingReader(ReadCloser& r, std::atomic<int64_t>& n, limiter* lim, const Context& ctx)
      : r_(r), n_(n), lim_(lim), ctx_(ctx) {}
  vorn::Result<size_t> read(std::span<uint8_t> buf) override;
  void close() override { r_.close(); }

 private:
  ReadCloser& r_;
  std::atomic<int64_t>& n_;
  limiter* lim_;
  const Context& ctx_;
};

}  // namespace vorn::install
