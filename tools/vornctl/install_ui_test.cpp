// The progress bar and the JSON shapes that `vornctl install` reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tools/vornctl/install_ui.h"

namespace vorn::vornctl {
namespace {

using namespace std::chrono_literals;

install::Progress prog(install::Phase phase, int64_t done, int64_t total, int64_t net) {
  install::Progress p;
  p.Phase = phase;
  p.Done = done;
  p.Total = total;
  p.Net = net;
  p.NetTotal = total;
  return p;
}

TEST(Report, LinesAndJSON) {
  install::SpeedMeter::Reading r{2 * 1048576.0, 3};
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
