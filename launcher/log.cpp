#include "launcher/log.h"

#include "launcher/dirs.h"

namespace vorn::launcher {

std::string formatStamp(const platform::LocalTime& t) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string logLine(const platform::LocalTime& t, std::string_view message) {
  std::string line = formatStamp(t);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void Log::open(const fs::path& path) {
  std::lock_guard lock(mu_);
  (void)platform::mkdirAll(path.parent_path());
  if (auto info = platform::stat(path); info && info->size > kLogRotateSize) {
    fs::path older = path;
    older += ".1";
    // On failure the launcher goes on appending to the large file.
    (void)platform::replaceFile(path, older);
  }
  auto f = platform::File::open(path, platform::OpenMode::Append, 0644);
  if (f) file_ = std::move(*f);
}

bool Log::isOpen() const {
  std::lock_guard lock(mu_);
  return file_.isOpen();
}

void Log::write(std::string_view message) {
  std::lock_guard lock(mu_);
  if (!file_.isOpen()) return;
  // The stamp is taken under the mutex so that lines are in time order.
  std::string line = logLine(platform::localNow(), message);
  (void)file_.write(asBytes(line));
}

fs::path logPath(const Brand& b) {
  return dataDir(b) / "launcher.log";
}

void Log::close() {
  std::lock_guard lock(mu_);
  (void)file_.close();
}

Log& processLog() {
  static Log log;
  return log;
}

void openLog(const Brand& b) {
  processLog().open(logPath(b));
}

}  // namespace vorn::launcher
