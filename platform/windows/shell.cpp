#include "platform/platform.h"
#include "platform/windows/win.h"

#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <thread>

#include <fmt/format.h>

namespace vorn::platform {

Status openFolder(const fs::path& dir) {
  // Explorer given a missing folder silently opens another one instead.
  auto fi = stat(dir);
  if (!fi) return fail(wrap(fi.error(), "open folder: "));
  if (!fi->isDir) return fail(win::osError("open folder", dir, ERROR_DIRECTORY));

  wchar_t windows[MAX_PATH + 1];
  UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fail(win::osError("open folder", dir, ::GetLastError()));
  StartOptions o;
  o.program = fs::path(std::wstring(windows, n)) / L"explorer.exe";
  // Explorer reads its command line as it stands, not as separate
  // arguments; a trailing separator inside quotes would reach it doubled.
  fs::path target = fs::absolute(dir).lexically_normal();
  if (!target.has_filename() && target != target.root_path()) target = target.parent_path();
  o.args = {target.string()};
  auto p = startProcess(o);
  if (!p) return fail(wrap(p.error(), "open folder: "));
  return {};  // explorer's exit code means nothing; it is not waited for
}

Status openURL(std::string_view url) {
  VORN_TRY(checkWebAddress(url));
  std::wstring w;
  if (!win::strictWide(url, w)) return fail("open URL: the address is not valid UTF-8");
  // Shell handlers may use COM; this thread may not have it yet.
  HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE r = ::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  DWORD e = ::GetLastError();
  if (SUCCEEDED(co)) ::CoUninitialize();
  if (reinterpret_cast<intptr_t>(r) <= 32) {
    return fail(win::sysError("open URL " + quote(url), e ? e : ERROR_NO_ASSOCIATION));
  }
  return {};
}

namespace {

// Releases a COM object when it goes out of scope.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

Result<std::string> showFolderDialog(const fs::path& start, std::string_view title) {
  auto failed = [](const char* what, HRESULT hr) {
    return fail(fmt::format("folder dialog: {}: {} (0x{:08x})", what,
                            win::reason(static_cast<DWORD>(hr)), static_cast<uint32_t>(hr)));
  };
  ComPtr<IFileOpenDialog> d;
  HRESULT hr =
      ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&d.p));
  if (FAILED(hr)) return failed("create", hr);
  FILEOPENDIALOGOPTIONS opts = 0;
  d->GetOptions(&opts);
  d->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
  std::wstring wtitle = win::wide(title);
  d->SetTitle(wtitle.c_str());
  std::error_code ec;
  if (!start.empty() && fs::is_directory(start, ec)) {
    ComPtr<IShellItem> folder;
    std::wstring ws = fs::absolute(start, ec).lexically_normal().wstring();
    if (SUCCEEDED(::SHCreateItemFromParsingName(ws.c_str(), nullptr, IID_PPV_ARGS(&folder.p)))) {
      d->SetFolder(folder.p);
    }
  }
  // Owned by the window the player clicked in, so that it opens above it.
  hr = d->Show(::GetForegroundWindow());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return failed("show", hr);
  ComPtr<IShellItem> item;
  hr = d->GetResult(&item.p);
  if (FAILED(hr)) return failed("result", hr);
  PWSTR path = nullptr;
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return failed("path", hr);
  std::string out = win::utf8(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

Result<std::string> chooseFolder(const fs::path& start, std::string_view title, const Getenv&) {
  // The dialog wants a single-threaded apartment that nothing else on the
  // calling thread has set up otherwise: it gets a thread of its own.
  Result<std::string> out = std::string();
  std::thread([&] {
    HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(co)) {
      out = fail(win::sysError("folder dialog: COM", static_cast<DWORD>(co)));
      return;
    }
    out = showFolderDialog(start, title);
    ::CoUninitialize();
  }).join();
  return out;
}

namespace {

// The path that an App Paths key registers for `exe`, per user or per machine.
std::optional<fs::path> registeredPath(const wchar_t* exe) {
  std::wstring key =
      std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS) {
      continue;
    }
    std::wstring v(buf);
    // The value may be written in quotes.
    if (v.size() >= 2 && v.front() == L'"' && v.back() == L'"') v = v.substr(1, v.size() - 2);
    fs::path p(v);
    if (auto fi = stat(p); fi && fi->isRegular) return p;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> findAppBrowser(const Getenv& env) {
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    auto dir = env(var);
    if (!dir || dir->empty()) continue;
    fs::path p = pathFromUtf8(*dir) / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    if (auto fi = stat(p); fi && fi->isRegular) return p;
  }
  if (auto p = registeredPath(L"msedge.exe")) return *p;
  return fail(Error::wrapped("no Edge browser found", ErrNotExist));
}

Status openAppWindow(const AppWindow& w, const Getenv& env) {
  auto browser = VORN_TRY(findAppBrowser(env));
  StartOptions o;
  o.program = browser;
  o.args = appWindowArgs(w);
  // Not waited for: the window lives as long as the player keeps it.
  if (auto p = startProcess(o); !p) return fail(wrap(p.error(), "open window: "));
  return {};
}

Status revealFile(const fs::path& file) {
  // Explorer given a missing file silently opens another folder instead.
  if (auto fi = stat(file); !fi) return fail(wrap(fi.error(), "reveal: "));
  wchar_t windows[MAX_PATH + 1];
  UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fail(win::osError("reveal", file, ::GetLastError()));
  StartOptions o;
  o.program = fs::path(std::wstring(windows, n)) / L"explorer.exe";
  // The explorer opens the file's folder with the file selected.
  o.args = {"/select,", fs::absolute(file).lexically_normal().string()};
  auto p = startProcess(o);
  if (!p) return fail(wrap(p.error(), "reveal: "));
  return {};  // explorer's exit code means nothing; it is not waited for
}

}  // namespace vorn::platform
