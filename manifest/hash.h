// Hash: a SHA-256 digest, the name of everything in the store.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::manifest {

struct Hash {
  std::array<uint8_t, 32> b{};

  // 64 lower-case hex characters.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly 64 hex digits in either case: "hash: want 64 hex chars, got %d",
  // or the hex decoder's error for a bad character.
  Status UnmarshalText(std::string_view text);
  static Result<Hash> Parse(std::string_view text);

  bool IsZero() const;
  auto operator<=>(const Hash&) const = default;
};

// SHA-256 of `data`, computed with the fastest code path the CPU has.
Hash Sum(std::span<const uint8_t> data);

// Incremental SHA-256 for data that arrives in pieces.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Write(std::span<const uint8_t> data);
  Hash Finish();  // the hasher can be reused after Finish

 private:
  void* ctx_;
};

}  // namespace vorn::manifest

template <>
struct std::hash<vorn::manifest::Hash> {
  size_t operator()(const vorn::manifest::Hash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.b.data(), sizeof v);  // already uniformly distributed
    return v;
  }
};
