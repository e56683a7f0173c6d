// The launcher's log: "launcher.log" in the data folder, one time-stamped line
// per call, rotated to one older generation (".1") at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "launcher/brand.h"
#include "platform/platform.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

// A log larger than this at start is moved to the ".1" generation.
inline constexpr int64_t kLogRotateSize = 2 * 1024 * 1024;

// "2025-03-07 18:04:59": local date, 24-hour time.
std::string formatStamp(const platform::LocalTime& t);
// `text` with every control character escaped (\n, \r, \t, \xHH; the
// Unicode line breaks as \uHHHH), so that text from outside (an account
// name, a server's error) can never start a line of its own.
std::string oneLine(std::string_view text);
// The log's (and the fatal start error's) line: stamp, a blank, the message
// made one line, a line feed.
std::string logLine(const platform::LocalTime& t, std::string_view message);

// One log file with its own mutex. Closed until open(); a closed log drops lines.
class Log {
 public:
  // Rotates the file when it is larger than kLogRotateSize, then opens it for
  // appending, owner-only (its folder too). Never fails: on error the log
  // stays closed.
  void open(const fs::path& path);
  bool isOpen() const;
  // Closes the file; later lines are dropped until the next open().
  void close();
  // Writes one line as one write; a failed write loses the line.
  void write(std::string_view message);

 private:
  mutable std::mutex mu_;
  platform::File file_;
};

Result<fs::path> logPath(const Brand& b);

// Opens the process's log at logPath(b); once per process, by the entry.
void openLog(const Brand& b);

// The process's log.
Log& processLog();

// Formats a message ({fmt} syntax; quote() for a quoted text) and writes it
// as one line of the process's log. Callable from any thread; secrets must
// never be passed.
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  Log& log = processLog();
  if (!log.isOpen()) return;
  log.write(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vorn::launcher
