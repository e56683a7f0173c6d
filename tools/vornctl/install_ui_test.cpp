// The progress bar and the JSON shapes that `vornctl install` reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"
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

// What a terminal shows after `out`: a carriage return goes back to the
// start of the line and writes over it, a newline starts the next one.
// Trailing blanks are dropped.
std::vector<std::string> screen(const std::string& out) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char c : out) {
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      std::string& l = lines.back();
      if (col < l.size()) {
        l[col] = c;
      } else {
        l.push_back(c);
      }
      col++;
    }
  }
  for (auto& l : lines) l.erase(l.find_last_not_of(' ') + 1);
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

// The engine's log lines stand on lines of their own, whole, with the bar
// drawn again below them; off a terminal they are plain lines.
TEST(Report, LogLinesBesideTheBar) {
  auto t0 = Clock::now();
  const std::string retry = "retrying game/packs/ab/ab.pack: unexpected end of response body";
  auto p1 = prog(install::Phase::Download, 1 << 20, 10 << 20, 1 << 20);
  auto p2 = prog(install::Phase::Download, 2 << 20, 10 << 20, 2 << 20);
  vorn::testing::TempDir tmp;
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    std::FILE* f = std::fopen((tmp / (terminal ? "terminal" : "file")).string().c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    {
      ProgressBar bar(terminal, t0, f);
      bar.log("downloading 10.0 MiB in 2 requests");
      bar.report(p1, t0 + 100ms);
      bar.log(retry);
      bar.report(p2, t0 + 2s);
      bar.finish();
    }
    std::vector<std::string> lines = screen(readAll(f));
    std::fclose(f);
    ASSERT_EQ(lines.size(), terminal ? 3u : 4u);
    EXPECT_EQ(lines[0], "vornctl: downloading 10.0 MiB in 2 requests");
    if (terminal) {
      // The first bar was overwritten by the log line; the last stays.
      EXPECT_EQ(lines[1], "vornctl: " + retry);
      EXPECT_TRUE(lines[2].starts_with("download  20% [")) << lines[2];
    } else {
      EXPECT_TRUE(lines[1].starts_with("download  10% [")) << lines[1];
      EXPECT_EQ(lines[2], "vornctl: " + retry);
      EXPECT_TRUE(lines[3].starts_with("download  20% [")) << lines[3];
    }
  }
  EXPECT_EQ(LogJSON("retrying \"a\"\tb"), R"({"log":"retrying \"a\"\tb"})");
}

}  // namespace
}  // namespace vorn::vornctl
