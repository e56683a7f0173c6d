// Shared by the systems' copyRange: the way that works everywhere.
#pragma once

#include "platform/platform.h"

namespace vorn::platform::detail {

// Copies `len` bytes with positional reads and writes through a buffer of
// this thread; fails with "short source" when `src` ends first.
Status copyBuffered(const File& src, int64_t srcOff, const File& dst, int64_t dstOff, int64_t len);

}  // namespace vorn::platform::detail
