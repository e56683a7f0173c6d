// A stand-in for a started program (a game, a tool) in tests. It records its
// arguments and working folder as JSON, then exits with a chosen code.
// Steered by the environment, so that every argument is the caller's:
//   VORN_ECHO_OUT       file to write (default: echo_args.json in the working folder)
//   VORN_ECHO_EXIT      exit code (default 0)
//   VORN_ECHO_SLEEP_MS  milliseconds to stay alive after writing
//   VORN_ECHO_WAIT_FOR  stay alive until this file exists (at most two minutes)
// The record is written under a temporary name and renamed, so a reader that
// sees the file sees all of it. Beside the arguments as the C runtime hands
// them over it records the platform's own reading of its command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

#ifdef _WIN32
std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
fs::path envPath(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v ? fs::path(v) : fs::path();
}
long envNumber(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v ? std::wcstol(v, nullptr, 10) : 0;
}
std::string workDir() {
  wchar_t buf[32768];
  DWORD n = ::GetCurrentDirectoryW(32768, buf);
  return n ? utf8(buf) : std::string();
}
#else
fs::path envPath(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}
long envNumber(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtol(v, nullptr, 10) : 0;
}
std::string workDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}
#endif

#ifdef _WIN32
#define ENV(name) L##name
#else
#define ENV(name) name
#endif

// Appended piece by piece: "literal" + temporary string trips GCC 12's
// -Wrestrict at -O3 (a false positive in the inlined insert).
std::string jsonList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ',';
    out += jsonText(list[i]);
  }
  out += ']';
  return out;
}

int run(const std::vector<std::string>& args, const std::vector<std::string>& platformArgs) {
  std::string json = "{\"args\":";
  json += jsonList(args);
  json += ",\"platformArgs\":";
  json += jsonList(platformArgs);
  json += ",\"cwd\":";
  json += jsonText(workDir());
  json += "}\n";

  fs::path out = envPath(ENV("VORN_ECHO_OUT"));
  if (out.empty()) out = "echo_args.json";
  fs::path tmp = out;
  tmp += ".tmp";
#ifdef _WIN32
  FILE* f = ::_wfopen(tmp.c_str(), L"wb");
#else
  FILE* f = std::fopen(tmp.c_str(), "wb");
#endif
  if (!f) return 120;
  bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
#ifdef _WIN32
  if (!::MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) ok = false;
#else
  fs::rename(tmp, out, ec);
  if (ec) ok = false;
#endif
  if (!ok) return 121;

  if (long ms = envNumber(ENV("VORN_ECHO_SLEEP_MS")); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (fs::path wait = envPath(ENV("VORN_ECHO_WAIT_FOR")); !wait.empty()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(wait, ec) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return static_cast<int>(envNumber(ENV("VORN_ECHO_EXIT")));
}

}  // namespace

#ifdef _WIN32
// The wide entry point: the arguments as the C runtime splits the UTF-16
// command line, which is how a program sees what it was started with.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(utf8(argv[i]));
  return run(args, vorn::platform::commandLineArgs(0, nullptr));
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc),
             vorn::platform::commandLineArgs(argc, argv));
}
#endif
