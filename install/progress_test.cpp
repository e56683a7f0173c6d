// The figures every front end shows: the download limit in bytes, the
// smoothed speed and time left, and the JSON shape of a report.
#include "install/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorn::install {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitOf, CutsTowardZeroAndGuardsTheEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double mbs;
    int64_t want;
  } cases[] = {
      {2.5, 2621440},
      {1, 1048576},
      {0.000001, 1},   // 1.048576 B/s
      {0.0000001, 0},  // 0.1 byte per second cuts to no limit
      {0, 0},
      {-3, 0},
      {std::nan(""), 0},
      {-kInf, 0},
      {8796093022208.0, kMax},  // exactly 2^63 bytes per second
      {1e300, kMax},
      {kInf, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(RateLimitOf(c.mbs), c.want) << c.mbs;
}

Progress prog(Phase phase, int64_t done, int64_t total, int64_t net) {
  Progress p;
  p.Phase = phase;
  p.Done = done;
  p.Total = total;
  p.Net = net;
  p.NetTotal = total;
  return p;
}

TEST(SpeedMeter, SamplesAtLeastEveryFourTenthsAndSmooths) {
  auto t0 = Clock::now();
  SpeedMeter m(t0);
  // Too soon for a sample.
  auto r = m.update(prog(Phase::Download, 1000, 1000000, 1000), t0 + 200ms);
  EXPECT_EQ(r.speed, 0);
  EXPECT_EQ(r.eta, -1);
  // The first sample is taken whole: 50,000 bytes in 0.5 s.
  r = m.update(prog(Phase::Download, 500000, 1000000, 50000), t0 + 500ms);
  EXPECT_DOUBLE_EQ(r.speed, 100000);
  EXPECT_DOUBLE_EQ(r.eta, 5);
  // 0.2 s later: no new sample, the speed holds.
  r = m.update(prog(Phase::Download, 600000, 1000000, 100000), t0 + 700ms);
  EXPECT_DOUBLE_EQ(r.speed, 100000);
  // 200,000 more bytes over 0.5 s since the last sample: 400,000 B/s.
  r = m.update(prog(Phase::Download, 700000, 1000000, 250000), t0 + 1000ms);
  EXPECT_DOUBLE_EQ(r.speed, 0.75 * 100000 + 0.25 * 400000);
  EXPECT_DOUBLE_EQ(r.eta, 300000 / 175000.0);
  // Outside the download there is no time left to show; the speed decays.
  r = m.update(prog(Phase::Apply, 1, 3, 250000), t0 + 1500ms);
  EXPECT_DOUBLE_EQ(r.speed, 0.75 * 175000);
  EXPECT_EQ(r.eta, -1);
}

TEST(SpeedMeter, SpeedSamplesAndEstimate) {
  Clock::time_point t0{};
  SpeedMeter m(t0);
  auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  Progress dl{Phase::Download, 1000, 101000, 1000, 101000};
  // Too soon for a sample: no speed, no estimate.
  auto e = m.update(dl, at(0.3));
  EXPECT_EQ(e.speed, 0);
  EXPECT_EQ(e.eta, -1);
  // First sample: the instant rate is taken whole.
  dl.Net = 2000;
  dl.Done = 2000;
  e = m.update(dl, at(0.5));
  EXPECT_DOUBLE_EQ(e.speed, 4000);
  EXPECT_DOUBLE_EQ(e.eta, (101000.0 - 2000) / 4000);
  // Next sample 0.5 s later at 8000 B/s: smoothed 0.75/0.25.
  dl.Net = 6000;
  dl.Done = 6000;
  e = m.update(dl, at(1.0));
  EXPECT_DOUBLE_EQ(e.speed, 0.75 * 4000 + 0.25 * 8000);
  // A sample 0.39 s later is not taken.
  dl.Net = 60000;
  e = m.update(dl, at(1.39));
  EXPECT_DOUBLE_EQ(e.speed, 5000);
  // Other phases carry the speed but no estimate.
  Progress apply{Phase::Apply, 1, 3, 60000, 101000};
  e = m.update(apply, at(1.4));
  EXPECT_EQ(e.eta, -1);
  // Without traffic the speed decays until it is too slow for an estimate.
  for (int i = 0; i < 20; i++) e = m.update(dl, at(2.0 + i));
  EXPECT_LE(e.speed, 1024);
  EXPECT_EQ(e.eta, -1);
}

TEST(SpeedMeter, NoTimeLeftAtOrBelow1024BytesPerSecond) {
  auto t0 = Clock::now();
  for (int64_t net : {1024, 1025}) {
    SpeedMeter m(t0);
    auto r = m.update(prog(Phase::Download, 0, 1 << 20, net), t0 + 1s);
    EXPECT_EQ(r.eta >= 0, net > 1024) << net;
  }
}

TEST(Progress, JSONNamesEveryPhase) {
  auto p = prog(Phase::Copy, 7, 9, 3);
  p.NetTotal = 11;
  EXPECT_EQ(json::compact(toJson(p)),
            R"({"phase":"copy","done":7,"total":9,"net":3,"netTotal":11})");
  std::string names;
  for (Phase ph :
       {Phase::Check, Phase::Verify, Phase::Copy, Phase::Download, Phase::Apply, Phase::Done}) {
    names += toJson(prog(ph, 0, 0, 0))["phase"].get<std::string>() + " ";
  }
  EXPECT_EQ(names, "check verify copy download apply done ");
}

}  // namespace
}  // namespace vorn::install
