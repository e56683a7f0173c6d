// What `vornctl install` shows while it works: a progress bar with the
// engine's smoothed speed and time left, and the JSON lines of reports and
// results.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "install/install.h"
#include "install/progress.h"

namespace vorn::vornctl {

// One line of the progress bar, `width` columns for the bar itself.
std::string BarLine(const install::Progress& p, const install::SpeedMeter::Reading& r,
                    int width = 24);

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
  install::SpeedMeter meter_;
  std::optional<install::Phase> phase_;
  Clock::time_point lastLine_{};
  size_t shown_ = 0;  // width of the line now on the terminal
};

}  // namespace vorn::vornctl
