// Content-defined chunking: where a publisher cuts game files into chunks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vorn::chunker {

constexpr int64_t kMaxLimit = 64LL << 20;  // 64 MiB

struct Params {
  int64_t Min = 0;
  int64_t Avg = 0;
  int64_t Max = 0;

  // "chunker: need 0 < min <= avg <= max <= 64 MiB, avg a power of two"
  Status Validate() const;

  // Length of the chunk that starts at data[0]. Requires valid parameters.
  int64_t Cut(std::span<const uint8_t> data) const;

  bool operator==(const Params&) const = default;
};

// The publisher's defaults: chunks of about 1 MiB, between 256 KiB and 4 MiB.
constexpr Params kDefaultParams{256 << 10, 1 << 20, 4 << 20};

// The gear table: 256 SplitMix64 outputs from a fixed seed. Never changes,
// because another table would move every cut point.
const std::array<uint64_t, 256>& gear();

// The seed: eight ASCII letters, the first in the most significant byte.
constexpr uint64_t kGearSeed = 0x564F524E47454152ULL;  // "VORNGEAR"

}  // namespace vorn::chunker
