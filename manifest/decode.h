// The two ways Decode reads a manifest's text, apart for tests and benchmarks.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "manifest/manifest.h"

namespace vorn::manifest::detail {

// Decompresses the whole text and reads it: every input, every error text.
Status ReadWhole(std::span<const uint8_t> data, Manifest& m);

// Reads the form Encode writes as it is decompressed, never holding the whole
// text. False where it cannot vouch for the result (anything else, and every
// error); ReadWhole then decides. Neither validates.
bool ReadStreamed(std::span<const uint8_t> data, Manifest& m);

}  // namespace vorn::manifest::detail
