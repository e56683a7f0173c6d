// Bounded random mutation of valid manifests and channel files: a fixed seed
// and a fixed number of rounds, so every run feeds the readers the same few
// thousand hostile inputs. The libFuzzer target in fuzz/ explores further.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/fuzz/properties.h"

using namespace vorn;
using namespace vorn::manifest;

namespace {

// Small, deterministic and the same on every standard library.
struct Rng {
  uint64_t s;
  uint64_t next() {  // splitmix64
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Text that readers get wrong: numbers at and past the limits of each field,
// unsafe paths, escapes, structure.
const std::vector<std::string_view> kTokens = {
    "0",
    "-1",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "18446744073709551616",
    "1e999",
    "1.5",
    "-0",
    "67108864",
    "67108865",
    "null",
    "true",
    "[]",
    "{}",
    "[",
    "}",
    ",",
    ":",
    "\"",
    "\\u0000",
    "\\ud800",
    "\\\\",
    "\"..\"",
    "\"/bin/sh\"",
    "\"../../../bin/sh\"",
    "\".VORN-LAUNCHER\"",
    "\".vorn-launcher/state.json\"",
    "\"a\\\\b\"",
    "\"C:x\"",
    "\"\"",
    "\"2026-13-45T99:99:99Z\"",
    "\"0000000000000000000000000000000000000000000000000000000000000000\"",
    "\xff",
    "\xc3",
};

// One to four edits of `text`: bytes flipped, inserted, removed or copied,
// numbers and strings swapped for tokens.
void mutate(std::string& text, Rng& rng) {
  size_t edits = 1 + rng.below(4);
  for (size_t e = 0; e < edits; e++) {
    size_t at = rng.below(text.size() + 1);
    switch (rng.below(7)) {
      case 0:
        if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1 << rng.below(8)));
        break;
      case 1:
        text.insert(at, 1, static_cast<char>(rng.below(256)));
        break;
      case 2:
        text.erase(at, 1 + rng.below(16));
        break;
      case 3: {  // copy a piece elsewhere
        size_t from = rng.below(text.size() + 1);
        std::string piece = text.substr(from, 1 + rng.below(64));
        text.insert(rng.below(text.size() + 1), piece);
        break;
      }
      case 4:
        text.insert(at, kTokens[rng.below(kTokens.size())]);
        break;
      case 5: {  // a number becomes a token
        size_t d = text.find_first_of("0123456789", at);
        if (d == std::string::npos) break;
        size_t end = text.find_first_not_of("0123456789", d);
        if (d > 0 && text[d - 1] == '-') d--;
        text.replace(d, end == std::string::npos ? end : end - d,
                     kTokens[rng.below(kTokens.size())]);
        break;
      }
      default: {  // a string's content becomes a token's
        size_t q = text.find('"', at);
        if (q == std::string::npos) break;
        size_t end = text.find('"', q + 1);
        if (end == std::string::npos) break;
        std::string_view token = kTokens[rng.below(kTokens.size())];
        if (token.size() >= 2 && token.front() == '"') token = token.substr(1, token.size() - 2);
        text.replace(q + 1, end - q - 1, token);
        break;
      }
    }
  }
}

constexpr uint64_t kSeed = 0x766f726e2d6d7574ULL;

}  // namespace

TEST(Mutation, ManifestsAreRefusedOrValid) {
  std::vector<std::string> texts;
  std::vector<Bytes> frames;
  for (const Manifest& m : fuzz::seedManifests()) {
    ASSERT_TRUE(m.Validate()) << m.Validate().error().text();
    texts.push_back(ToJSON(m));
    auto enc = m.Encode();
    ASSERT_TRUE(enc);
    frames.push_back(enc->data);
    ASSERT_EQ(fuzz::checkManifest(enc->data), "");
  }

  Rng rng{kSeed};
  int read = 0, refused = 0;
  for (int round = 0; round < 20000; round++) {
    size_t which = rng.below(texts.size());
    Bytes input;
    if (rng.below(8) == 0) {
      // Damage the compressed frame itself.
      std::string frame(asText(frames[which]));
      mutate(frame, rng);
      input.assign(frame.begin(), frame.end());
    } else {
      std::string text = texts[which];
      mutate(text, rng);
      input = fuzz::compress(asBytes(text));
    }
    std::string bad = fuzz::checkManifest(input);
    ASSERT_EQ(bad, "") << "round " << round;
    (Decode(input, Hash{}) ? read : refused)++;
  }
  // Both outcomes must be well represented, or the mutations test nothing.
  EXPECT_GT(read, 500);
  EXPECT_GT(refused, 10000);
}

TEST(Mutation, ChannelsAreRefusedOrUnchanged) {
  const Channel original = fuzz::seedChannel();
  auto signedFile = original.Sign(fuzz::signingKey());
  ASSERT_TRUE(signedFile);
  ASSERT_EQ(fuzz::checkChannel(*signedFile, &original), "");
  const std::string payload = ToJSON(original);

  Rng rng{kSeed + 1};
  int opened = 0, refused = 0, changedOpened = 0;
  for (int round = 0; round < 3000; round++) {
    std::string bad;
    if (round % 2 == 0) {
      // A changed file: the signature must stop every change of content.
      std::string file(asText(*signedFile));
      mutate(file, rng);
      bad = fuzz::checkChannel(asBytes(file));
      if (bad.empty()) bad = fuzz::checkChannel(asBytes(file), &original);
      if (OpenChannel(asBytes(file), fuzz::trustedKeys())) changedOpened++;
    } else {
      // A changed payload, signed: the payload reader meets hostile JSON.
      std::string text = payload;
      mutate(text, rng);
      Bytes file = fuzz::envelope(asBytes(text));
      bad = fuzz::checkChannel(file);
      (OpenChannel(file, fuzz::trustedKeys()) ? opened : refused)++;
    }
    ASSERT_EQ(bad, "") << "round " << round;
  }
  EXPECT_GT(opened, 50);
  EXPECT_GT(refused, 700);
  // Changes to white space or the informational key still open.
  EXPECT_GT(changedOpened, 5);
}
