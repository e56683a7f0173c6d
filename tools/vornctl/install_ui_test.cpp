// The speed, time-left and JSON shapes that `vornctl install` reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tools/vornctl/install_ui.h"

namespace vorn::vornctl {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitOf, CutsTowardZeroAndGuardsTheEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    double mbs;
    int64_t want;
  } cases[] = {
      {2.5, 2621440},
      {1, 1048576},
      {0.000001, 1},  // 1.048576 B/s
      {0.0000001, 0},
      {0, 0},
      {-3, 0},
      {std::nan(""), 0},
      {8796093022208.0, kMax},  // exactly 2^63 bytes per second
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(RateLimitOf(c.mbs), c.want) << c.mbs;
}

install::Progress prog(install::Phase phase, int64_t done, int64_t total, int64_t net) {
  install::Progress p;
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
  auto r = m.update(prog(install::Phase::Download, 1000, 1000000, 1000), t0 + 200ms);
  EXPECT_EQ(r.speed, 0);
  EXPECT_EQ(r.eta, -1);
  // The first sample is taken whole: 50,000 bytes in 0.5 s.
  r = m.update(prog(install::Phase::Download, 500000, 1000000, 50000), t0 + 500ms);
  EXPECT_DOUBLE_EQ(r.speed, 100000);
  EXPECT_DOUBLE_EQ(r.eta, 5);
  // 0.2 s later: no new sample, the speed holds.
  r = m.update(prog(install::Phase::Download, 600000, 1000000, 100000), t0 + 700ms);
  EXPECT_DOUBLE_EQ(r.speed, 100000);
  // 200,000 more bytes over 0.5 s since the last sample: 400,000 B/s.
  r = m.update(prog(install::Phase::Download, 700000, 1000000, 250000), t0 + 1000ms);
  EXPECT_DOUBLE_EQ(r.speed, 0.75 * 100000 + 0.25 * 400000);
  EXPECT_DOUBLE_EQ(r.eta, 300000 / 175000.0);
  // Outside the download there is no time left to show; the speed decays.
  r = m.update(prog(install::Phase::Apply, 1, 3, 250000), t0 + 1500ms);
  EXPECT_DOUBLE_EQ(r.speed, 0.75 * 175000);
  EXPECT_EQ(r.eta, -1);
}

TEST(SpeedMeter, NoTimeLeftAtOrBelow1024BytesPerSecond) {
  auto t0 = Clock::now();
  for (int64_t net : {1024, 1025}) {
    SpeedMeter m(t0);
    auto r = m.update(prog(install::Phase::Download, 0, 1 << 20, net), t0 + 1s);
    EXPECT_EQ(r.eta >= 0, net > 1024) << net;
  }
}

TEST(Report, LinesAndJSON) {
  SpeedMeter::Reading r{2 * 1048576.0, 3};
  std::string line = BarLine(prog(install::Phase::Download, 5 << 20, 10 << 20, 5 << 20), r, 10);
  EXPECT_EQ(line, "download  50% [#####-----] 5.0 MiB / 10.0 MiB  2.0 MiB/s  0:03 left");
  EXPECT_EQ(BarLine(prog(install::Phase::Apply, 1, 4, 0), {5000, -1}, 4),
            "apply     25% [#---] 1/4 files");
  EXPECT_EQ(BarLine(prog(install::Phase::Done, 0, 0, 0), {0, -1}, 4), "done     100% [####]");

  auto p = prog(install::Phase::Copy, 7, 9, 3);
  p.NetTotal = 11;
  EXPECT_EQ(ProgressJSON(p), R"({"phase":"copy","done":7,"total":9,"net":3,"netTotal":11})");

  install::Outcome res;
  res.Build = "b7";
  res.Version = "1.2";
  res.Staged = 2;
  res.Removed = 1;
  res.Copied = 10;
  res.Downloaded = 20;
  res.Took = 1500ms;
  EXPECT_EQ(ResultJSON(res),
            R"({"build":"b7","version":"1.2","upToDate":false,"staged":2,"removed":1,)"
            R"("copied":10,"downloaded":20,"tookMs":1500})");
}

}  // namespace
}  // namespace vorn::vornctl
