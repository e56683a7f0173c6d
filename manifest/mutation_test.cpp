// Bounded random mutation of valid manifests and channel files: a fixed seed
// and a fixed number of rounds, so every run feeds the readers the same
// 26,000 hostile inputs. The libFuzzer target in fuzz/ explores further.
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

  fuzz::Rng rng{kSeed};
  int read = 0, refused = 0;
  for (int round = 0; round < 20000; round++) {
    size_t which = rng.below(texts.size());
    Bytes input;
    if (rng.below(8) == 0) {
      // Damage the compressed frame itself.
      std::string frame(asText(frames[which]));
      fuzz::mutate(frame, rng);
      input.assign(frame.begin(), frame.end());
    } else {
      std::string text = texts[which];
      fuzz::mutate(text, rng);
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

  fuzz::Rng rng{kSeed + 1};
  int opened = 0, refused = 0, changedOpened = 0;
  for (int round = 0; round < 3000; round++) {
    std::string bad;
    if (round % 2 == 0) {
      // A changed file: the signature must stop every change of content.
      std::string file(asText(*signedFile));
      fuzz::mutate(file, rng);
      bad = fuzz::checkChannel(asBytes(file));
      if (bad.empty()) bad = fuzz::checkChannel(asBytes(file), &original);
      if (OpenChannel(asBytes(file), fuzz::trustedKeys())) changedOpened++;
    } else {
      // A changed payload, signed: the payload reader meets hostile JSON.
      std::string text = payload;
      fuzz::mutate(text, rng);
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
