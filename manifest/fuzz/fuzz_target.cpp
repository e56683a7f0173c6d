// libFuzzer entry: every input is read four ways, as an encoded manifest, as
// a manifest's JSON text, as a channel file, and as a channel payload signed
// with the fixed key, and must keep the properties of properties.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "manifest/fuzz/properties.h"

using namespace vorn;
using namespace vorn::manifest;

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
