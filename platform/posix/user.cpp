#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/os_error.h"

namespace vorn::platform {

std::optional<std::string> getenv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// An XDG base folder: the variable when it holds an absolute path (relative
// values are invalid and ignored), else the fallback below the home folder,
// which must be absolute too: a relative one would put the player's files
// wherever the program happens to be started.
fs::path xdgDir(const Getenv& env, std::string_view var, const fs::path& belowHome) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / belowHome;
  }
  return {};
}

}  // namespace

UserDirs userDirs(const Getenv& env) {
  UserDirs d;
  d.roaming = xdgDir(env, "XDG_CONFIG_HOME", ".config");
  d.local = xdgDir(env, "XDG_DATA_HOME", fs::path(".local") / "share");
  return d;
}

fs::path tempDir(const Getenv& env) {
  if (auto v = env("TMPDIR"); v && !v->empty()) return fs::path(*v);
  return fs::path("/tmp");
}

Result<fs::path> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(posix::osError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) == buf.size()) return fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return fs::path(buf);
}

LocalTime localTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

LocalTime localNow() {
  return localTime(static_cast<int64_t>(::time(nullptr)));
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

System runningSystem() {
  return System::Linux;
}

}  // namespace vorn::platform
