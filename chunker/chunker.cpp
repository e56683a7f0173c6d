/*
 * Ends a chunk where the top bits of a rolling gear hash are all zero, within the limits that
 * Validate accepts. The hash shifts left once per byte, so only the last 64 bytes count and cuts
 * realign after an edit.
 */
#include "chunker/chunker.h"

#include <algorithm>
#include <bit>

namespace vorn::chunker {

namespace {
std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> t{};
  uint64_t state = kGearSeed;
  for (auto& v : t) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return t;
}
const std::array<uint64_t, 256> kGear = makeGear();
}  // namespace

const std::array<uint64_t, 256>& gear() { return kGear; }

Status Params::Validate() const {
  if (Min <= 0 || Min > Avg || Avg > Max || Max > kMaxLimit || !std::has_single_bit(
          static_cast<uint64_t>(Avg))) {
    return fail("chunker: need 0 < min <= avg <= max <= 64 MiB, avg a power of two");
  }
  return {};
}

int64_t Params::Cut(std::span<const uint8_t> data) const {
  const int64_t len = static_cast<int64_t>(data.size());
  if (len <= Min) return len;
  const int64_t n = std::min(len, Max);
  const int b = std::countr_zero(static_cast<uint64_t>(Avg));
  // Tests the top b + 2 bits before Avg, then b - 2: 22 and 18 for 1 MiB, so cuts gather around
  // Avg.
  const uint64_t maskS = ~0ULL << (62 - b);
  // Shifting by 64 or more would be undefined.
  const uint64_t maskL = b <= 2 ? 0 : ~0ULL << (66 - b);
  const uint8_t* p = data.data();
  const uint64_t* g = kGear.data();
  uint64_t h = 0;
  // Bytes before Min are never hashed.
  int64_t i = Min;
  const int64_t normalEnd = std::min(Avg, n);
  while (i < normalEnd) {
    h = (h << 1) + g[p[i]];
    i++;
    if ((h & maskS) == 0) return i;
  }
  while (i < n) {
    h = (h << 1) + g[p[i]];
    i++;
    if ((h & maskL) == 0) return i;
  }
  return n;
}

}  // namespace vorn::chunker
