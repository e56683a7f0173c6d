// What a run's progress becomes on its way to a person: the smoothed
// download speed and time left, the JSON shape of a report, and the download
// limit given in MiB/s. Every front end of the engine shares these, so the
// command line and the launcher show the same figures.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/json.h"
#include "install/install.h"

namespace vorn::install {

// Bytes per second for a limit in MiB/s: cut toward zero; 0 (no limit) for
// zero, negative or not-a-number values; the largest count for huge ones.
int64_t RateLimitOf(double mibPerSecond);

// Smoothed download speed and time left, fed by every progress report.
// Speed samples are at least 0.4 s apart and smoothed 0.75/0.25; the time
// left exists only while downloading faster than 1 KiB/s.
class SpeedMeter {
 public:
  explicit SpeedMeter(Clock::time_point start) : last_(start) {}
  struct Reading {
    double speed = 0;  // bytes per second
    double eta = -1;   // seconds left in the download; -1 when unknown
  };
  Reading update(const Progress& p, Clock::time_point now);

 private:
  Clock::time_point last_;
  int64_t lastNet_ = 0;
  double speed_ = 0;
};

// {"phase":...,"done":...,"total":...,"net":...,"netTotal":...}
json::Ordered toJson(const Progress& p);

}  // namespace vorn::install
