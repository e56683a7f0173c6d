// What `vornctl install` shows while it works: the smoothed speed and time
// left computed the way the launcher does, a progress bar, and the JSON
// lines of reports and results.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "install/install.h"

namespace vorn::vornctl {

// Bytes per second for a limit in MiB/s: cut toward zero; 0 (no limit) for
// zero, negative or not-a-number values; the largest value for huge ones.
int64_t RateLimitOf(double mbs);

// Smoothed download speed and time left, fed by every progress report.
class SpeedMeter {
 public:
  explicit SpeedMeter(Clock::time_point start) : last_(start) {}
  struct Reading {
    double speed = 0;  // bytes per second
    double eta = -1;   // seconds left in the download; -1 when unknown
  };
  Reading update(const install::Progress& p, Clock::time_point now);

 private:
  Clock::time_point last_;
  int64_t lastNet_ = 0;
  double speed_ = 0;
};

// One line of the progress bar, `width` columns for the bar itself.
std::string BarLine(const install::Progress& p, const SpeedMeter::Reading& r, int width = 24);

// {"phase":...,"done":...,"total":...,"net":...,"netTotal":...}
std::string ProgressJSON(const install::Progress& p);
// {"build":...,"version":...,"upToDate":...,"staged":...,"removed":...,
//  "copied":...,"downloaded":...,"tookMs":...}
std::string ResultJSON(const install::Outcome& r);

// Draws reports on standard error: redrawn in place on a terminal, else one
// line per phase and at most one a second in between.
class ProgressBar {
 public:
  ProgressBar(bool terminal, Clock::time_point start) : terminal_(terminal), meter_(start) {}
  void report(const install::Progress& p, Clock::time_point now);
  // Ends the redrawn line.
  void finish();

 private:
  bool terminal_;
  SpeedMeter meter_;
  std::optional<install::Phase> phase_;
  Clock::time_point lastLine_{};
  size_t shown_ = 0;  // width of the line now on the terminal
};

}  // namespace vorn::vornctl
