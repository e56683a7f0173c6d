/*
 * Wraps Windows calls for per-user registry values, system and desktop paths, a message box,
 * delayed folder removal and program starts. writeUserKey and readUserKey mirror each other:
 * numbers travel as REG_DWORD, text as zero-terminated REG_SZ. systemDir gives findPowerShell and
 * removeFolderLater the full path of the program they want, so neither depends on PATH. Nothing is
 * remembered between calls.
 */
#include "platform/platform.h"
#include "platform/windows/win.h"

#include <shlobj.h>

namespace vorn::platform {

namespace {

// A key below the current user's hive, closed on every way out.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};

}  // namespace

// Creates the key if it is absent and otherwise adds to it: values already there under other names
// stay as they are. Writing stops at the first failure, and the values set before it remain.
Status writeUserKey(std::string_view key, std::span<const RegistryValue> values) {
  Key k;
  LONG r = ::RegCreateKeyExW(HKEY_CURRENT_USER, win::wide(key).c_str(), 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &k.h, nullptr);
  if (r != ERROR_SUCCESS) return fail(win::sysError("registry " + quote(key), r));
  for (const auto& v : values) {
    std::wstring name = win::wide(v.name);
    LONG w;
    if (v.number) {
      DWORD d = *v.number;
      w = ::RegSetValueExW(k.h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d),
                           sizeof d);
    } else {
      std::wstring text = win::wide(v.text);
      // The size is in bytes and counts the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
      w = ::RegSetValueExW(k.h, name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    // A value that did not land makes the key incomplete: say so.
    if (w != ERROR_SUCCESS) {
      return fail(win::sysError("registry " + quote(key) + " " + quote(v.name), w));
    }
  }
  return {};
}

Result<std::vector<RegistryValue>> readUserKey(std::string_view key) {
  Key k;
  LONG r = ::RegOpenKeyExW(HKEY_CURRENT_USER, win::wide(key).c_str(), 0, KEY_QUERY_VALUE, &k.h);
  // An absent key gets ErrNotExist, so a caller can tell it from a key that could not be read.
  if (r == ERROR_FILE_NOT_FOUND) {
    return fail(Error::wrapped("registry " + quote(key) + ": no such key", ErrNotExist));
  }
  if (r != ERROR_SUCCESS) return fail(win::sysError("registry " + quote(key), r));
  std::vector<RegistryValue> out;
  for (DWORD i = 0;; i++) {
    wchar_t name[16384];
    // In: the capacity in characters; out: the length without the terminator. The call overwrites
    // both nameLen and size, so they are set afresh for each value.
    DWORD nameLen = static_cast<DWORD>(std::size(name));
    std::vector<BYTE> data(65536);
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    r = ::RegEnumValueW(k.h, i, name, &nameLen, nullptr, &type, data.data(), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    // One value that cannot be read, such as one larger than the 65536-byte buffer, fails the
    // whole read; no partial list is returned.
    if (r != ERROR_SUCCESS) return fail(win::sysError("registry " + quote(key), r));
    RegistryValue v;
    v.name = win::utf8(std::wstring_view(name, nameLen));
    if (type == REG_DWORD && size == sizeof(DWORD)) {
      DWORD d = 0;
      memcpy(&d, data.data(), sizeof d);
      v.number = d;
    } else {
      // The stored size normally includes the terminator, which the loop below trims: 6 bytes give
      // 3 characters, then "ab".
      std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
      while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
      v.text = win::utf8(w);
    }
    out.push_back(std::move(v));
  }
  return out;
}

Status deleteUserKey(std::string_view key) {
  LONG r = ::RegDeleteKeyW(HKEY_CURRENT_USER, win::wide(key).c_str());
  // A key that is already gone counts as deleted, so the call can be repeated. RegDeleteKeyW
  // refuses a key that still has subkeys.
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
    return fail(win::sysError("registry " + quote(key), r));
  }
  return {};
}

namespace {

fs::path systemDir() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  // Zero means failure; a result above MAX_PATH is the size the buffer would have needed, and buf
  // then holds no path.
  if (n == 0 || n > MAX_PATH) return fs::path(L"C:\\Windows\\System32");
  return fs::path(std::wstring(buf, n));
}

}  // namespace

Result<fs::path> findPowerShell(const Getenv&) {
  fs::path p = systemDir() / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  if (auto fi = stat(p); fi && fi->isRegular) return p;
  return fail(Error::wrapped("PowerShell is not installed", ErrNotExist));
}

fs::path desktopDir(const Getenv&) {
  wchar_t buf[MAX_PATH + 1];
  // Failure is reported as an empty path, which the caller must check for.
  if (::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, buf) != S_OK) return {};
  return fs::path(buf);
}

Result<int> messageBox(std::string_view title, std::string_view text, unsigned style) {
  int r = ::MessageBoxW(nullptr, win::wide(text).c_str(), win::wide(title).c_str(), style);
  // Zero is the failure result; other results name the button that was pressed.
  if (r == 0) return fail(win::sysError("message box", ::GetLastError()));
  return r;
}

bool haveDisplay(const Getenv&) {
  return true;
}

Status removeFolderLater(const fs::path& dir, int delaySeconds) {
  // The folder reaches the interpreter through its environment and stands
  // in quotes there: expanded once, so "&", "^", "%" and blanks in it are
  // plain characters.
  constexpr std::wstring_view var = L"VORN_REMOVE_DIR";
  std::wstring env;
  if (LPWCH block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Drops an inherited entry of the same name, so the block defines it once. The name has 15
      // characters: "VORN_REMOVE_DIR2=x" has '2' at index 15 and is kept. The size test comes
      // first so that index exists.
      if (entry.size() > var.size() && entry.substr(0, var.size()) == var &&
          entry[var.size()] == L'=') {
        continue;
      }
      env.append(entry);
      env.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(block);
  }
  env.append(var);
  env += L'=';
  env += fs::absolute(dir).lexically_normal().native();
  env.push_back(L'\0');
  // The previous zero ends the entry; this one ends the whole block.
  env.push_back(L'\0');

  fs::path cmd = systemDir() / L"cmd.exe";
  // With more than two quotes after /c, cmd strips the outer pair and keeps those around the
  // folder. A single "&" runs rmdir whatever timeout returned.
  std::wstring line = L"\"" + cmd.native() + L"\" /c \"timeout /t " +
                      std::to_wstring(delaySeconds) + L" /nobreak >nul & rmdir /s /q \"%" +
                      std::wstring(var) + L"%\"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si,
                        &pi)) {
    // Only a failed start is reported. Once cmd runs, nobody waits for it or learns whether the
    // folder went away.
    return fail(win::osError("start", cmd, ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Status launchDetached(const fs::path& program, std::vector<std::string> args,
                      const fs::path& workDir) {
  StartOptions o;
  o.program = program;
  o.args = std::move(args);
  o.workDir = workDir;
  auto p = VORN_TRY(startProcess(o));
  return {};  // the handle closes; the process runs on
}

}  // namespace vorn::platform
