// What `vornctl install` shows while it works: a progress bar with the
// engine's smoothed speed and time left, and the JSON lines of reports and
// results.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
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
// {"log":...}: one line of the engine's log among the JSON lines.
std::string LogJSON(const std::string& line);

// Draws reports on `out` (standard error): redrawn in place on a terminal,
// else one line per phase and at most one a second in between. Lines of the
// engine's log go to the same place, each on a line of its own ("vornctl: "
// ahead), the bar drawn again below them.
// Reports come from the engine's reporter and log lines from its download
// workers: every call may come from any thread.
class ProgressBar {
 public:
  ProgressBar(bool terminal, Clock::time_point start, std::FILE* out = stderr)
      : terminal_(terminal), meter_(start), out_(out) {}
  void report(const install::Progress& p, Clock::time_point now);
  void log(const std::string& line);
  // Ends the redrawn line.
  void finish();

 private:
  bool terminal_;
  install::SpeedMeter meter_;
  std::FILE* out_;
  std::mutex mu_;
  std::optional<install::Phase> phase_;
  Clock::time_point lastLine_{};
  std::string line_;  // the line now on the terminal
};

// The JSON lines of `--progress json` on standard output: progress reports
// and log lines, whole lines each even when they come from several threads.
class JSONLines {
 public:
  explicit JSONLines(std::FILE* out = stdout) : out_(out) {}
  void report(const install::Progress& p);
  void log(const std::string& line);

 private:
  void put(const std::string& text);
  std::FILE* out_;
  std::mutex mu_;
};

}  // namespace vorn::vornctl
