#include <string>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vorn::platform {

std::optional<std::string> getenv(std::string_view name) {
  std::wstring w = win::wide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // An empty value also returns 0, without an error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::utf8(buf);
    }
    buf.resize(n);  // n counts the terminating zero here
  }
}

namespace {

// A folder named by a variable, if it holds an absolute path.
fs::path envDir(const Getenv& env, std::string_view var) {
  auto v = env(var);
  if (!v || v->empty()) return {};
  fs::path p = pathFromUtf8(*v);
  if (!p.is_absolute()) return {};
  return p;
}

}  // namespace

UserDirs userDirs(const Getenv& env) {
  return UserDirs{envDir(env, "APPDATA"), envDir(env, "LOCALAPPDATA")};
}

// The order GetTempPathW uses, read through `env` so that tests can steer it.
fs::path tempDir(const Getenv& env) {
  for (auto var : {"TMP", "TEMP", "USERPROFILE"}) {
    if (auto p = envDir(env, var); !p.empty()) return p;
  }
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) return fs::path(std::wstring(buf, n));
  return fs::path(L"C:\\Windows");
}

Result<fs::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::sysError("executable path", ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // Truncated: the path is longer than the buffer.
    if (buf.size() >= 32768) return fail("executable path: path too long");
    buf.resize(buf.size() * 2);
  }
  if (buf.starts_with(L"\\\\?\\UNC\\")) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.starts_with(L"\\\\?\\")) {
    buf = buf.substr(4);
  }
  return fs::path(buf);
}

namespace {
LocalTime fromSystemTime(const SYSTEMTIME& st) {
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}
}  // namespace

// The system's time zone rules, the same that GetLocalTime applies (the C
// runtime's localtime would read a TZ variable first).
LocalTime localTime(int64_t unixSeconds) {
  uint64_t ticks = static_cast<uint64_t>(unixSeconds) * 10000000ULL + 116444736000000000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&ft, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return {};
  }
  return fromSystemTime(local);
}

LocalTime localNow() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return fromSystemTime(st);
}

unsigned cpuCount() {
  // All processor groups: machines with more than 64 logical processors
  // have more than one.
  DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n ? static_cast<unsigned>(n) : 1;
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::utf8(std::wstring_view(buf, n));
}

System runningSystem() {
  return System::Windows;
}

}  // namespace vorn::platform
