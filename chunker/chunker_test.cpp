#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "chunker/chunker.h"

using vorn::chunker::Params;

namespace {
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
std::vector<int64_t> cutAll(const Params& p, std::span<const uint8_t> data) {
  std::vector<int64_t> out;
  while (!data.empty()) {
    int64_t n = p.Cut(data);
    out.push_back(n);
    data = data.subspan(static_cast<size_t>(n));
  }
  return out;
}
}  // namespace

TEST(Chunker, Validate) {
  struct Case {
    Params p;
    bool ok;
  } cases[] = {
      {{0, 4, 8}, false},
      {{1, 3, 8}, false},
      {{8, 4, 16}, false},
      {{1, 8, 4}, false},
      {{1, 8, 67108865}, false},
      {{-1, 8, 16}, false},
      {{4096, 4096, 4096}, true},
      {{1, 1, 1}, true},
      {{1, 1 << 20, 67108864}, true},
      {vorn::chunker::kDefaultParams, true},
  };
  for (auto& c : cases) {
    auto st = c.p.Validate();
    EXPECT_EQ(st.has_value(), c.ok) << c.p.Min << " " << c.p.Avg << " " << c.p.Max;
    if (!st) {
      EXPECT_EQ(st.error().text(), "chunker: need 0 < min <= avg <= max <= 64 MiB, avg a power of two");
    }
  }
}

TEST(Chunker, GearTableFromSeed) {
  // SplitMix64 from "VORNGEAR": the first output, computed by hand once.
  uint64_t s = vorn::chunker::kGearSeed + 0x9E3779B97F4A7C15ULL;
  uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  EXPECT_EQ(vorn::chunker::gear()[0], z ^ (z >> 31));
  EXPECT_EQ(vorn::chunker::kGearSeed, 0x564F524E47454152ULL);
  EXPECT_NE(vorn::chunker::gear()[1], vorn::chunker::gear()[0]);
}

TEST(Chunker, ShortInputsAreOneChunk) {
  Params p{64, 256, 1024};
  auto data = randomBytes(64, 1);
  EXPECT_EQ(p.Cut({}), 0);
  EXPECT_EQ(p.Cut(std::span(data).first(1)), 1);
  EXPECT_EQ(p.Cut(data), 64);
}

TEST(Chunker, BoundsAndFixedSize) {
  auto data = randomBytes(1 << 20, 2);
  Params p{1024, 4096, 16384};
  auto cuts = cutAll(p, data);
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    EXPECT_GT(cuts[i], p.Min);
    EXPECT_LE(cuts[i], p.Max);
  }
  // Lengths gather around avg.
  double mean = static_cast<double>(data.size()) / static_cast<double>(cuts.size());
  EXPECT_GT(mean, 2048);
  EXPECT_LT(mean, 8192);

  Params fixed{4096, 4096, 4096};
  auto fc = cutAll(fixed, std::span(data).first(10000));
  EXPECT_EQ(fc, (std::vector<int64_t>{4096, 4096, 1808}));
}

TEST(Chunker, WithoutCutPointTheChunkEndsAtMax) {
  // With avg = max a cut point is rare (1 in 4 * avg bytes), so most chunks run to max.
  auto data = randomBytes(4 << 20, 5);
  Params p{1, 1 << 16, 1 << 16};
  auto cuts = cutAll(p, data);
  size_t atMax = 0;
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    EXPECT_LE(cuts[i], p.Max);
    atMax += cuts[i] == p.Max;
  }
  EXPECT_GT(atMax, cuts.size() / 2);
  EXPECT_LT(atMax, cuts.size());  // and some did find a cut point
}

TEST(Chunker, TinyAvgCutsAtAvg) {
  // With avg <= 4 the tail mask has no bits: the first byte at or after avg ends the chunk
  // unless the normal phase cut earlier.
  auto data = randomBytes(4096, 3);
  Params p{1, 4, 64};
  for (auto n : cutAll(p, data)) EXPECT_LE(n, 5);
}

TEST(Chunker, EditOnlyMovesNearbyCuts) {
  auto a = randomBytes(1 << 20, 4);
  auto b = a;
  b[500000] ^= 0xff;
  Params p{2048, 8192, 32768};
  auto positions = [&](std::span<const uint8_t> d) {
    std::set<int64_t> out;
    int64_t pos = 0;
    for (auto n : cutAll(p, d)) out.insert(pos += n);
    return out;
  };
  auto pa = positions(a), pb = positions(b);
  size_t onlyA = 0, before = 0;
  for (auto x : pa) {
    if (x <= 500000) {
      before++;
      EXPECT_TRUE(pb.count(x)) << "cut before the edit moved: " << x;
    } else if (!pb.count(x)) {
      onlyA++;
    }
  }
  EXPECT_GT(before, 10u);
  EXPECT_LE(onlyA, 2u);  // the cuts resynchronise right after the edited chunk
}
