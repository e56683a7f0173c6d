#include "launcher/log.h"

#include "launcher/dirs.h"

namespace vorn::launcher {

std::string formatStamp(const platform::LocalTime& t) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    // Unicode's own line breaks, which some viewers honour: U+0085 (C2 85),
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9).
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";
      i++;
      continue;
    }
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string logLine(const platform::LocalTime& t, std::string_view message) {
  std::string line = formatStamp(t);
  line += ' ';
  line += oneLine(message);
  line += '\n';
  return line;
}

void Log::open(const fs::path& path) {
  std::lock_guard lock(mu_);
  // The log names the player's account and folders: a folder it makes is
  // owner-only, and so is the file. An existing folder is the caller's to
  // secure (the entry does so for the data folder).
  std::error_code ec;
  // A failure here shows as the open below failing, which leaves the log closed.
  if (!fs::exists(path.parent_path(), ec)) (void)platform::mkdirPrivate(path.parent_path());
  if (auto info = platform::stat(path); info && info->size > kLogRotateSize) {
    fs::path older = path;
    older += ".1";
    // On failure the launcher goes on appending to the large file.
    (void)platform::replaceFile(path, older);
  }
  auto f = platform::File::open(path, platform::OpenMode::Append, 0600);
  if (!f) return;
  // A log an older version made readable by everyone.
  (void)platform::chmod(path, 0600);  // the open file is still ours to write
  file_ = std::move(*f);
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
  (void)file_.write(asBytes(line));  // a log never stops the launcher
}

Result<fs::path> logPath(const Brand& b) {
  return VORN_TRY(dataDir(b)) / "launcher.log";
}

void Log::close() {
  std::lock_guard lock(mu_);
  (void)file_.close();  // nothing is left to tell a failure to
}

Log& processLog() {
  static Log log;
  return log;
}

void openLog(const Brand& b) {
  if (auto p = logPath(b)) processLog().open(*p);
}

}  // namespace vorn::launcher
