#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/windows/win.h"

#include <shellapi.h>
#include <tlhelp32.h>

namespace vorn::platform {

// The record layout the snapshot functions expect on x64.
static_assert(sizeof(PROCESSENTRY32W) == 568);

namespace win {

namespace {

// One argument as the C runtime and CommandLineToArgvW split it: plain when
// it has no blank, tab, line break or quote and is not empty; otherwise in
// quotes, with every quote escaped and the backslashes before a quote (or
// before the closing quote) doubled. Other backslashes stand for themselves.
void appendArg(std::wstring& out, std::wstring_view a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    out += a;
    return;
  }
  out += L'"';
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
}

}  // namespace

bool commandLine(const std::wstring& program, const std::vector<std::wstring>& args,
                 std::wstring& out) {
  // The first word is read up to the next quote, without escapes.
  if (program.find(L'"') != std::wstring::npos) return false;
  out = L"\"" + program + L"\"";
  for (const auto& a : args) {
    out += L' ';
    appendArg(out, a);
  }
  return true;
}

}  // namespace win

Process::Process(Process&& o) noexcept : id_(o.id_), handle_(o.handle_) {
  o.id_ = -1;
  o.handle_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    id_ = o.id_;
    handle_ = o.handle_;
    o.id_ = -1;
    o.handle_ = -1;
  }
  return *this;
}

// Closing the handle leaves the process running.
Process::~Process() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<int> Process::wait() {
  if (id_ < 0 || handle_ == -1) return fail("wait: no process");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
    return fail(win::sysError(fmt::format("wait {}", id_), ::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) {
    return fail(win::sysError(fmt::format("wait {}", id_), ::GetLastError()));
  }
  ::CloseHandle(h);
  handle_ = -1;
  id_ = -1;
  return static_cast<int>(code);
}

namespace {

// An inheritable handle, closed on every way out of startProcess.
struct inheritable {
  HANDLE h = nullptr;
  inheritable() = default;
  inheritable(const inheritable&) = delete;
  inheritable& operator=(const inheritable&) = delete;
  ~inheritable() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The null device for reading or writing.
HANDLE openNul(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// An inheritable copy of one of this process's standard handles, or the
// null device where there is none (a program without a console).
HANDLE ownStd(DWORD which, bool write) {
  HANDLE src = ::GetStdHandle(which);
  HANDLE dup = nullptr;
  if (src && src != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), src, ::GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    return dup;
  }
  return openNul(write);
}

}  // namespace

Result<Process> startProcess(const StartOptions& o) {
  const std::string what = "start " + o.program.string();
  std::vector<std::wstring> args;
  args.reserve(o.args.size());
  for (size_t i = 0; i < o.args.size(); i++) {
    std::wstring w;
    if (!win::strictWide(o.args[i], w)) {
      return fail(fmt::format("{}: argument {} is not valid UTF-8", what, i + 1));
    }
    args.push_back(std::move(w));
  }
  std::wstring program = win::apiPath(o.program);
  std::wstring cmd;
  if (!win::commandLine(o.program.native(), args, cmd)) {
    return fail(what + ": the program path holds a quote");
  }
  // CreateProcessW stops at 32767 characters with a vague error.
  if (cmd.size() >= 32767) return fail(what + ": the command line is too long");

  // Standard streams: only these three handles are inherited, never the
  // launcher's own files.
  inheritable in, out, err;
  if (o.nullStdio) {
    in.h = openNul(false);
    out.h = openNul(true);
    err.h = openNul(true);
  } else {
    in.h = ownStd(STD_INPUT_HANDLE, false);
    out.h = ownStd(STD_OUTPUT_HANDLE, true);
    err.h = ownStd(STD_ERROR_HANDLE, true);
  }
  for (HANDLE h : {in.h, out.h, err.h}) {
    if (h == INVALID_HANDLE_VALUE) return fail(win::sysError(what, ::GetLastError()));
  }
  HANDLE list[3] = {in.h, out.h, err.h};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<uint8_t> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return fail(win::sysError(what, ::GetLastError()));
  }
  struct attrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrGuard() { ::DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list,
                                   nullptr, nullptr)) {
    return fail(win::sysError(what, ::GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out.h;
  si.StartupInfo.hStdError = err.h;
  si.lpAttributeList = attrs;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (o.hidden) {
    // No console for a console program; a windowed one is told to hide its
    // first window.
    flags |= CREATE_NO_WINDOW;
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  std::wstring dir = o.workDir.empty() ? std::wstring() : win::apiPath(o.workDir);
  PROCESS_INFORMATION pi{};
  // The program goes in as the application name too, so that it is never
  // searched for along PATH nor split at a blank.
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return fail(win::osError("start", o.program, ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  Process p;
  p.id_ = static_cast<int64_t>(pi.dwProcessId);
  p.handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
  return p;
}

Result<std::vector<std::string>> processNames() {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return fail(win::sysError("process snapshot", ::GetLastError()));
  std::vector<std::string> names;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  if (!::Process32FirstW(snap.get(), &e)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_NO_MORE_FILES) return names;
    return fail(win::sysError("process snapshot", err));
  }
  do {
    size_t n = 0;
    while (n < std::size(e.szExeFile) && e.szExeFile[n] != L'\0') n++;
    names.push_back(win::utf8(std::wstring_view(e.szExeFile, n)));
    e.dwSize = sizeof e;
  } while (::Process32NextW(snap.get(), &e));
  return names;
}

bool isProgram(std::string_view name, bool) {
  return toLower(name).ends_with(".exe");
}

std::vector<std::string> commandLineArgs(int, char**) {
  // The C runtime's argv holds the command line in the code page, which
  // cannot hold every name; the system keeps it in UTF-16.
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 1; i < n; i++) out.push_back(win::utf8(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace vorn::platform
