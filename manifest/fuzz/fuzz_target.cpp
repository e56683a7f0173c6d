// libFuzzer entry: every input is read four ways, as an encoded manifest, as
// a manifest's JSON text, as a channel file, and as a channel payload signed
// with the fixed key, and must keep the properties of properties.h.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "manifest/fuzz/properties.h"

using namespace vorn;
using namespace vorn::manifest;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// Half of the edits are the JSON-aware ones of the mutation test: byte-level
// edits alone rarely turn a number or a path into another that still parses.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  fuzz::Rng rng{seed};
  if (rng.below(2) == 0) return LLVMFuzzerMutate(data, size, maxSize);
  std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::mutate(text, rng);
  size_t n = std::min(text.size(), maxSize);
  std::memcpy(data, text.data(), n);
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::string bad = fuzz::checkManifest(in);
  if (bad.empty()) bad = fuzz::checkManifest(fuzz::compress(in));
  if (bad.empty()) bad = fuzz::checkChannel(in);
  if (bad.empty()) bad = fuzz::checkChannel(fuzz::envelope(in));
  if (!bad.empty()) {
    std::fprintf(stderr, "property broken: %s\n", bad.c_str());
    std::abort();
  }
  return 0;
}
