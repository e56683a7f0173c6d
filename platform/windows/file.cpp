#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/buffered_copy.h"
#include "platform/platform.h"
#include "platform/windows/win.h"

#include <winioctl.h>

namespace vorn::platform {

const Error ErrNotExist = Error::sentinel("file does not exist");
const Error ErrExist = Error::sentinel("file already exists");
const Error ErrNoSpace = Error::sentinel("no space left on device");

namespace win {

std::wstring apiPath(const fs::path& p, bool always) {
  const std::wstring& w = p.native();
  // Below this length every API takes the path as it is; the margin covers
  // the 8.3 name that CreateDirectoryW needs room for.
  if ((!always && w.size() < MAX_PATH - 12) || w.starts_with(L"\\\\?\\") || w.empty()) return w;
  std::wstring full = w;
  if (!p.is_absolute()) {
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return w;
    full.assign(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
  }
  // The prefix turns off the system's own clean-up of the path, so do it here.
  full = fs::path(full).lexically_normal().native();
  std::replace(full.begin(), full.end(), L'/', L'\\');
  if (full.size() > 3 && full.back() == L'\\') full.pop_back();
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace win

namespace {

HANDLE handleOf(intptr_t fd) {
  return reinterpret_cast<HANDLE>(fd);
}

// One call moves at most this much; ReadFile and WriteFile count in DWORDs.
constexpr size_t kMaxIO = size_t{1} << 30;

OVERLAPPED at(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

}  // namespace

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::CloseHandle(handleOf(fd_));
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  // Whoever must know that the data reached the disk calls close() (or sync())
  // and reads its result; a file dropped unclosed was abandoned on an error path.
  if (fd_ >= 0) (void)::CloseHandle(handleOf(fd_));
}

Result<File> File::open(const fs::path& p, OpenMode mode, unsigned) {
  // Permission bits have no meaning here; files inherit the folder's ACL.
  DWORD access = 0, disposition = 0;
  switch (mode) {
    case OpenMode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case OpenMode::Create:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case OpenMode::ReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::CreateNew:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case OpenMode::Append:
      // Append access without write-data access makes every write land at
      // the end, atomically, also against other processes.
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
  }
  // Sharing everything, delete included, lets another handle rename or
  // replace the file while this one is open, as on POSIX.
  HANDLE h = ::CreateFileW(win::apiPath(p).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // A folder refuses plain opening as "access denied"; say what it is, as
    // POSIX does.
    DWORD attrs = ::GetFileAttributesW(win::apiPath(p).c_str());
    if (e == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail("open " + p.string() + ": is a directory");
    }
    return fail(win::osError("open", p, e));
  }
  File f;
  f.fd_ = reinterpret_cast<intptr_t>(h);
  f.path_ = p;
  return f;
}

// ReadFile and WriteFile with an offset on a synchronous handle are safe
// from several threads at once; they also move the handle's position, so a
// handle is used either positionally or through write(), not both.
Result<size_t> File::readAt(std::span<uint8_t> buf, int64_t off) const {
  if (off < 0) return fail(fmt::format("read {}: negative offset", path_.string()));
  OVERLAPPED ov = at(off);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min(buf.size(), kMaxIO));
  if (!::ReadFile(handleOf(fd_), buf.data(), want, &got, &ov)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return size_t{0};
    return fail(win::osError("read", path_, e));
  }
  return static_cast<size_t>(got);
}

Status File::writeAt(std::span<const uint8_t> data, int64_t off) const {
  if (off < 0) return fail(fmt::format("write {}: negative offset", path_.string()));
  size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED ov = at(off + static_cast<int64_t>(done));
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(data.size() - done, kMaxIO));
    if (!::WriteFile(handleOf(fd_), data.data() + done, want, &n, &ov)) {
      return fail(win::osError("write", path_, ::GetLastError()));
    }
    if (n == 0) return fail(win::osError("write", path_, ERROR_WRITE_FAULT));
    done += n;
  }
  return {};
}

Status File::write(std::span<const uint8_t> data) const {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(data.size() - done, kMaxIO));
    if (!::WriteFile(handleOf(fd_), data.data() + done, want, &n, nullptr)) {
      return fail(win::osError("write", path_, ::GetLastError()));
    }
    if (n == 0) return fail(win::osError("write", path_, ERROR_WRITE_FAULT));
    done += n;
  }
  return {};
}

Status File::sync() const {
  if (!::FlushFileBuffers(handleOf(fd_)))
    return fail(win::osError("sync", path_, ::GetLastError()));
  return {};
}

// The system offers no write-back that does not wait; the flush does it all.
void File::startWriteBack(int64_t, int64_t) const {}

Result<int64_t> File::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(handleOf(fd_), &n))
    return fail(win::osError("stat", path_, ::GetLastError()));
  return static_cast<int64_t>(n.QuadPart);
}

Status File::truncate(int64_t size) const {
  // Unlike SetEndOfFile this leaves the handle's position alone.
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handleOf(fd_), FileEndOfFileInfo, &info, sizeof info)) {
    return fail(win::osError("truncate", path_, ::GetLastError()));
  }
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  HANDLE h = handleOf(fd_);
  fd_ = -1;
  if (!::CloseHandle(h)) return fail(win::osError("close", path_, ::GetLastError()));
  return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(win::apiPath(from).c_str(), win::apiPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win::sysError("rename " + from.string() + " " + to.string(), ::GetLastError()));
  }
  return {};
}

// Without MOVEFILE_REPLACE_EXISTING, which folders do not take: an existing
// `to` fails the move.
Status moveFolder(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(win::apiPath(from).c_str(), win::apiPath(to).c_str(),
                     MOVEFILE_WRITE_THROUGH)) {
    return fail(win::sysError("rename " + from.string() + " " + to.string(), ::GetLastError()));
  }
  return {};
}

// NTFS journals its metadata, and a folder cannot be opened for flushing
// without extra rights; renames made with MOVEFILE_WRITE_THROUGH are durable
// already. So this only checks that the folder is there, as POSIX would.
Status syncDir(const fs::path& dir) {
  fs::path d = dir.empty() ? fs::path(".") : dir;
  DWORD attr = ::GetFileAttributesW(win::apiPath(d).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return fail(win::osError("open", d, ::GetLastError()));
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return fail(win::osError("open", d, ERROR_DIRECTORY));
  return {};
}

namespace {

// There is no execute bit; guessing it from the name would make the same
// folder publish differently here and on POSIX, so it stays false.
FileInfo infoOf(DWORD attr, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
  FileInfo fi;
  fi.isDir = (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.isRegular = !fi.isDir && !(attr & FILE_ATTRIBUTE_DEVICE);
  fi.size = fi.isDir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
  fi.mtimeNs = win::unixNanos(written);
  return fi;
}

// Only symbolic links and junctions count as links; other reparse points
// (cloud placeholders, deduplicated files) are ordinary files to the user.
bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

Result<FileInfo> statFollowing(const fs::path& p) {
  // Opening the path follows every link to the final file.
  win::Handle h(::CreateFileW(win::apiPath(p).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(win::osError("stat", p, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h.get(), &bi)) {
    return fail(win::osError("stat", p, ::GetLastError()));
  }
  return infoOf(bi.dwFileAttributes, bi.nFileSizeHigh, bi.nFileSizeLow, bi.ftLastWriteTime);
}

}  // namespace

Result<FileInfo> File::info() const {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(handleOf(fd_), &bi)) {
    return fail(win::osError("stat", path_, ::GetLastError()));
  }
  return infoOf(bi.dwFileAttributes, bi.nFileSizeHigh, bi.nFileSizeLow, bi.ftLastWriteTime);
}

Result<FileInfo> lstat(const fs::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!::GetFileAttributesExW(win::apiPath(p).c_str(), GetFileExInfoStandard, &a)) {
    return fail(win::osError("lstat", p, ::GetLastError()));
  }
  FileInfo fi = infoOf(a.dwFileAttributes, a.nFileSizeHigh, a.nFileSizeLow, a.ftLastWriteTime);
  if (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW fd{};
    HANDLE fh = ::FindFirstFileW(win::apiPath(p).c_str(), &fd);
    bool link = true;  // a reparse point we cannot inspect is not followed blindly
    if (fh != INVALID_HANDLE_VALUE) {
      link = isLinkTag(fd.dwReserved0);
      ::FindClose(fh);
    }
    if (link) {
      fi.isSymlink = true;
      fi.isDir = fi.isRegular = false;
    }
  }
  return fi;
}

Result<FileInfo> stat(const fs::path& p) {
  // The attribute query needs no handle and is the common, fast case; only
  // a reparse point needs opening to reach its target.
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!::GetFileAttributesExW(win::apiPath(p).c_str(), GetFileExInfoStandard, &a)) {
    return fail(win::osError("stat", p, ::GetLastError()));
  }
  if (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return statFollowing(p);
  return infoOf(a.dwFileAttributes, a.nFileSizeHigh, a.nFileSizeLow, a.ftLastWriteTime);
}

Status mkdirAll(const fs::path& p) {
  // Written out rather than fs::create_directories so that long paths work.
  DWORD attr = ::GetFileAttributesW(win::apiPath(p).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(win::osError("mkdir", p, ERROR_ALREADY_EXISTS));
  }
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    VORN_TRY(mkdirAll(parent));
  }
  if (!::CreateDirectoryW(win::apiPath(p).c_str(), nullptr)) {
    DWORD e = ::GetLastError();
    // Another thread or process may have made it meanwhile.
    attr = ::GetFileAttributesW(win::apiPath(p).c_str());
    if (e == ERROR_ALREADY_EXISTS && attr != INVALID_FILE_ATTRIBUTES &&
        (attr & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return fail(win::osError("mkdir", p, e));
  }
  return {};
}

namespace {

// `api` is the prefixed form of `shown`, so that depth never hits the limit.
Status removeTree(const std::wstring& api, const fs::path& shown) {
  DWORD attr = ::GetFileAttributesW(api.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return fail(win::osError("remove", shown, e));
  }
  // A read-only file or folder refuses deletion until the flag is gone.
  if (attr & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(api.c_str(), attr & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!::DeleteFileW(api.c_str())) return fail(win::osError("remove", shown, ::GetLastError()));
    return {};
  }
  // A junction or a folder link goes by itself; its target stays.
  if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd{};
    HANDLE fh = ::FindFirstFileExW((api + L"\\*").c_str(), FindExInfoBasic, &fd,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (fh == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) return fail(win::osError("remove", shown, e));
    } else {
      Status st;
      do {
        std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        st = removeTree(api + L"\\" + std::wstring(name), shown / name);
      } while (st && ::FindNextFileW(fh, &fd));
      ::FindClose(fh);
      if (!st) return st;
    }
  }
  if (!::RemoveDirectoryW(api.c_str())) {
    return fail(win::osError("remove", shown, ::GetLastError()));
  }
  return {};
}

}  // namespace

Status removeAll(const fs::path& p) {
  return removeTree(win::apiPath(p, true), p);
}

// The folders below the user's profile inherit its owner-only access list,
// so a plain folder is already private there.
Status mkdirPrivate(const fs::path& p) {
  return mkdirAll(p);
}

// Other users have no access to the profile's folders by its access list;
// nothing more is checked here.
Status checkOwnOnly(const fs::path& p) {
  if (::GetFileAttributesW(win::apiPath(p).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(win::osError("stat", p, ::GetLastError()));
  }
  return {};
}

// Permission bits do not exist here; the path must still be there, as a
// POSIX chmod would require.
Status chmod(const fs::path& p, unsigned) {
  if (::GetFileAttributesW(win::apiPath(p).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(win::osError("chmod", p, ::GetLastError()));
  }
  return {};
}

Status syncFiles(std::span<const File* const> files) {
  // Flushing one file waits for the disk; there is no unprivileged way to
  // flush a whole volume, so many files are flushed from a few threads at
  // once, which lets the disk overlap the waits.
  std::vector<const File*> open;
  for (const File* f : files) {
    if (f && f->isOpen()) open.push_back(f);
  }
  constexpr size_t kPerThread = 32;
  size_t threads = std::min<size_t>(8, (open.size() + kPerThread - 1) / kPerThread);
  if (threads <= 1) {
    for (const File* f : open) VORN_TRY(f->sync());
    return {};
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::optional<Error>> errs(threads);
  {
    std::vector<std::jthread> pool;
    for (size_t t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        for (size_t i; !failed.load() && (i = next.fetch_add(1)) < open.size();) {
          if (auto st = open[i]->sync(); !st) {
            errs[t] = st.error();
            failed.store(true);
          }
        }
      });
    }
  }
  for (auto& e : errs) {
    if (e) return fail(*e);
  }
  return {};
}

Status setModTime(const fs::path& p, int64_t unixNanos) {
  win::Handle h(::CreateFileW(win::apiPath(p).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(win::osError("chtimes", p, ::GetLastError()));
  // FILETIME counts 100 ns units from 1601.
  uint64_t ticks = static_cast<uint64_t>(unixNanos / 100 + 116444736000000000LL);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) {
    return fail(win::osError("chtimes", p, ::GetLastError()));
  }
  return {};
}

namespace {

// Block cloning, which the SDK of this compiler does not declare yet.
constexpr DWORD kSupportsBlockRefcounting = 0x08000000;  // FILE_SUPPORTS_BLOCK_REFCOUNTING
constexpr DWORD kDuplicateExtents =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 209, METHOD_BUFFERED, FILE_WRITE_DATA);
constexpr DWORD kGetIntegrity =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 159, METHOD_BUFFERED, FILE_ANY_ACCESS);
struct duplicateExtents {
  HANDLE FileHandle;
  LARGE_INTEGER SourceFileOffset;
  LARGE_INTEGER TargetFileOffset;
  LARGE_INTEGER ByteCount;
};
struct integrityInfo {
  WORD ChecksumAlgorithm;
  WORD Reserved;
  DWORD Flags;
  DWORD ChecksumChunkSizeInBytes;
  DWORD ClusterSizeInBytes;
};

// Shares the clusters that lie wholly inside the range; returns the part of
// the range that was shared as [from, to) relative to its start, or nothing
// when the volume cannot (not ReFS, other volumes, offsets that fall at
// different places of a cluster).
std::optional<std::pair<int64_t, int64_t>> cloneClusters(HANDLE src, int64_t srcOff, HANDLE dst,
                                                         int64_t dstOff, int64_t len) {
  DWORD flags = 0;
  if (!::GetVolumeInformationByHandleW(dst, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      !(flags & kSupportsBlockRefcounting)) {
    return std::nullopt;
  }
  integrityInfo info{};
  DWORD got = 0;
  if (!::DeviceIoControl(src, kGetIntegrity, nullptr, 0, &info, sizeof info, &got, nullptr) ||
      info.ClusterSizeInBytes == 0) {
    return std::nullopt;
  }
  int64_t cluster = info.ClusterSizeInBytes;
  if ((srcOff - dstOff) % cluster != 0) return std::nullopt;
  int64_t head = (cluster - srcOff % cluster) % cluster;
  if (head >= len) return std::nullopt;
  int64_t body = (len - head) / cluster * cluster;
  if (body == 0) return std::nullopt;
  // One request may share at most 4 GiB less a cluster.
  const int64_t maxStep = ((int64_t{1} << 32) - cluster) / cluster * cluster;
  for (int64_t done = 0; done < body;) {
    int64_t step = std::min(body - done, maxStep);
    duplicateExtents d{};
    d.FileHandle = src;
    d.SourceFileOffset.QuadPart = srcOff + head + done;
    d.TargetFileOffset.QuadPart = dstOff + head + done;
    d.ByteCount.QuadPart = step;
    if (!::DeviceIoControl(dst, kDuplicateExtents, &d, sizeof d, nullptr, 0, &got, nullptr)) {
      if (done == 0) return std::nullopt;
      body = done;  // what was shared stays; the rest goes through the buffer
      break;
    }
    done += step;
  }
  return std::pair{head, head + body};
}

}  // namespace

bool copiesInsideSystem(const fs::path& dir) {
  std::wstring d = dir.wstring();
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(d.c_str(), root, MAX_PATH)) return false;
  DWORD flags = 0;
  if (!::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & kSupportsBlockRefcounting) != 0;
}

Result<CopyWay> copyRange(const File& src, int64_t srcOff, const File& dst, int64_t dstOff,
                          int64_t len, bool fast) {
  if (len < 0 || srcOff < 0 || dstOff < 0) {
    return fail(Error("copy " + src.path().string() + ": negative offset or length"));
  }
  if (fast && len > 0) {
    if (auto shared = cloneClusters(handleOf(src.fd_), srcOff, handleOf(dst.fd_), dstOff, len)) {
      auto [from, to] = *shared;
      VORN_TRY(detail::copyBuffered(src, srcOff, dst, dstOff, from));
      VORN_TRY(detail::copyBuffered(src, srcOff + to, dst, dstOff + to, len - to));
      return CopyWay::Cloned;
    }
  }
  VORN_TRY(detail::copyBuffered(src, srcOff, dst, dstOff, len));
  return CopyWay::Buffered;
}

}  // namespace vorn::platform
