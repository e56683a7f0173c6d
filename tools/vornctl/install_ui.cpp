/*
 * Turns the install engine's progress reports, log lines and final outcome into text for a person
 * or a program. A report given to ProgressBar feeds the speed meter, is formatted with the meter's
 * reading, and then either redraws one terminal line or prints a throttled plain line; JSONLines
 * writes it as one JSON object instead. Both classes hold their mutex for the whole of a write, so
 * output from several threads does not mix. On a terminal the bar remembers the text last drawn,
 * which a log line needs to cover it and draw it again.
 */
#include "tools/vornctl/install_ui.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace vorn::vornctl {

namespace {

// Rounds up, so 0.2 seconds left reads 0:01 and not 0:00. 75 gives 1:15 and 3661 gives 1:01:01.
std::string clock(double seconds) {
  auto s = static_cast<int64_t>(std::ceil(seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string BarLine(const install::Progress& p, const install::SpeedMeter::Reading& r, int width) {
  double frac = 0;
  if (p.Phase == install::Phase::Done) {
    // Done is full even when Total is 0, as in a run that had nothing to do.
    frac = 1;
  } else if (p.Total > 0) {
    frac = std::clamp(static_cast<double>(p.Done) / static_cast<double>(p.Total), 0.0, 1.0);
  }
  // Rounds down, so the bar is full only at frac 1. The clamp above keeps filled within 0 to
  // width, without which the subtraction below could go negative and become a huge size_t.
  int filled = static_cast<int>(frac * width);
  std::string line =
      fmt::format("{:<8} {:3}% [{}{}]", install::PhaseName(p.Phase), static_cast<int>(frac * 100),
                  std::string(static_cast<size_t>(filled), '#'),
                  std::string(static_cast<size_t>(width - filled), '-'));
  if (p.Phase == install::Phase::Apply) {
    line += fmt::format(" {}/{} files", p.Done, p.Total);
  } else if (p.Phase != install::Phase::Check && p.Phase != install::Phase::Done) {
    line += fmt::format(" {} / {}", fmtBytes(p.Done), fmtBytes(p.Total));
  }
  // Other phases move no data over the network; their decaying speed says nothing.
  if (p.Phase == install::Phase::Download && r.speed >= 1) {
    line += fmt::format("  {}/s", fmtBytes(static_cast<int64_t>(r.speed)));
  }
  if (r.eta >= 0) line += fmt::format("  {} left", clock(r.eta));
  return line;
}

std::string ProgressJSON(const install::Progress& p) {
  return json::compact(install::toJson(p));
}

std::string ResultJSON(const install::Outcome& r) {
  json::Ordered j;
  j["build"] = r.Build;
  j["version"] = r.Version;
  j["upToDate"] = r.UpToDate;
  j["staged"] = r.Staged;
  j["removed"] = r.Removed;
  j["copied"] = r.Copied;
  j["downloaded"] = r.Downloaded;
  j["tookMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(r.Took).count();
  return json::compact(j);
}

std::string LogJSON(const std::string& line) {
  json::Ordered j;
  j["log"] = line;
  return json::compact(j);
}

void ProgressBar::report(const install::Progress& p, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto reading = meter_.update(p, now);
  std::string line = BarLine(p, reading);
  if (terminal_) {
    // Pad over the rest of a longer previous line.
    std::string shown = line;
    if (shown.size() < line_.size()) shown.append(line_.size() - shown.size(), ' ');
    fmt::print(out_, "\r{}", shown);
    line_ = std::move(line);
  } else {
    // phase_ starts empty, so the first report prints at once, as does each change of phase. A
    // report dropped here has still updated the meter.
    if (p.Phase == phase_ && now - lastLine_ < std::chrono::seconds(1)) return;
    fmt::print(out_, "{}\n", line);
    lastLine_ = now;
  }
  phase_ = p.Phase;
  std::fflush(out_);
}

void ProgressBar::log(const std::string& line) {
  std::lock_guard lk(mu_);
  if (terminal_ && !line_.empty()) {
    // Over the bar, padded to its width, and the bar again below.
    std::string text = "vornctl: " + line;
    if (text.size() < line_.size()) text.append(line_.size() - text.size(), ' ');
    fmt::print(out_, "\r{}\n{}", text, line_);
  } else {
    fmt::print(out_, "vornctl: {}\n", line);
  }
  std::fflush(out_);
}

void ProgressBar::finish() {
  std::lock_guard lk(mu_);
  if (terminal_ && !line_.empty()) fmt::print(out_, "\n");
  // With the line forgotten, a second finish adds no newline and a later log line prints plainly.
  line_.clear();
  std::fflush(out_);
}

void JSONLines::report(const install::Progress& p) {
  put(ProgressJSON(p));
}

void JSONLines::log(const std::string& line) {
  put(LogJSON(line));
}

void JSONLines::put(const std::string& text) {
  std::lock_guard lk(mu_);
  fmt::print(out_, "{}\n", text);
  std::fflush(out_);
}

}  // namespace vorn::vornctl
