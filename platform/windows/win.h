// Shared pieces of the Windows implementation: the system headers, UTF-8 <->
// UTF-16 conversion at the API boundary, and error texts of failed calls in
// the same "op path: reason" shape (and with the same sentinels) as on POSIX.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vorn::platform::win {

// UTF-8 to UTF-16. Invalid bytes become U+FFFD; see strictWide where a
// changed text would be wrong.
inline std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// UTF-8 to UTF-16, failing on invalid UTF-8 instead of replacing it.
inline bool strictWide(std::string_view s, std::wstring& out) {
  out.clear();
  if (s.empty()) return true;
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        out.data(), n);
  return true;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
inline std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The reason part of an error text. The common failures read exactly as
// their POSIX counterparts, so logs and callers see one wording on both
// systems; the rest take the system's own message.
inline std::string reason(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return "no such file or directory";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_SHARING_VIOLATION:
      return "file is in use by another program";
    case ERROR_LOCK_VIOLATION:
      return "file region is locked by another handle";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, e, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s = n ? utf8(std::wstring_view(buf, n)) : std::string();
  if (buf) ::LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) return "system error " + std::to_string(e);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

// "what: reason", wrapping ErrNotExist, ErrExist or ErrNoSpace where they
// apply.
inline Error sysError(std::string_view what, DWORD e) {
  std::string text = std::string(what) + ": " + reason(e);
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return Error::wrapped(std::move(text), ErrNotExist);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Error::wrapped(std::move(text), ErrExist);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Error::wrapped(std::move(text), ErrNoSpace);
    default:
      return Error(std::move(text));
  }
}

// "op path: reason", as on POSIX.
inline Error osError(std::string_view op, const fs::path& p, DWORD e) {
  return sysError(std::string(op) + " " + p.string(), e);
}

// The form of a path handed to the file APIs. Long paths get the "\\?\"
// prefix (made absolute and clean first) so that deep game folders work
// without the system-wide long-path setting; shorter ones pass unchanged
// unless `always`.
std::wstring apiPath(const fs::path& p, bool always = false);

// Closes a handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Nanoseconds since 1970-01-01 UTC from a FILETIME (100 ns units since 1601).
inline int64_t unixNanos(const FILETIME& ft) {
  constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601 to 1970 in 100 ns units
  int64_t t =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (t - kEpochDiff) * 100;
}

// The command line of a child: the program in quotes (it is never a search
// term and never split), then every argument quoted the way the C runtime
// and CommandLineToArgvW read them back. Fails on a quote in the program
// path, which Windows file names cannot hold.
bool commandLine(const std::wstring& program, const std::vector<std::wstring>& args,
                 std::wstring& out);

}  // namespace vorn::platform::win
