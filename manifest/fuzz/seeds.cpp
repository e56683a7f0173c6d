// Writes the starting corpus of manifest_fuzz into the folder given: the seed
// manifests as JSON text and encoded, and the seed channel as a signed file
// and as its bare payload (which the target signs itself).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "manifest/fuzz/properties.h"

using namespace vorn;
using namespace vorn::manifest;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manifest_fuzz_seeds FOLDER\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  auto put = [&](const std::string& name, std::span<const uint8_t> data) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).string().c_str());
      std::exit(1);
    }
  };
  int i = 0;
  for (const Manifest& m : fuzz::seedManifests()) {
    std::string text = ToJSON(m);
    put("manifest-" + std::to_string(i) + ".json", asBytes(text));
    put("manifest-" + std::to_string(i) + ".vbm", m.Encode()->data);
    i++;
  }
  Channel c = fuzz::seedChannel();
  put("channel.json", *c.Sign(fuzz::signingKey()));
  std::string payload = ToJSON(c);
  put("channel-payload.json", asBytes(payload));
  return 0;
}
