#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/buffered_copy.h"
#include "platform/platform.h"
#include "platform/posix/os_error.h"

namespace vorn::platform {

const Error ErrNotExist = Error::sentinel("file does not exist");
const Error ErrExist = Error::sentinel("file already exists");
const Error ErrNoSpace = Error::sentinel("no space left on device");

namespace {

std::string errText(int e) {
  std::string s = strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

// "op path: reason", wrapping ErrNotExist, ErrExist or ErrNoSpace where
// they apply.
Error osError(std::string_view op, const fs::path& p, int e) {
  return posix::errnoError(std::string(op) + " " + p.string() + ": " + errText(e), e);
}

Error renameError(const fs::path& from, const fs::path& to, int e) {
  return posix::errnoError("rename " + from.string() + " " + to.string() + ": " + errText(e), e);
}

}  // namespace

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  // Whoever must know that the data reached the disk calls close() (or sync())
  // and reads its result; a file dropped unclosed was abandoned on an error path.
  if (fd_ >= 0) (void)::close(static_cast<int>(fd_));
}

Result<File> File::open(const fs::path& p, OpenMode mode, unsigned perms) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read:
      flags |= O_RDONLY;
      break;
    case OpenMode::Create:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::ReadWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::CreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  int fd;
  do {
    fd = ::open(p.c_str(), flags, static_cast<mode_t>(perms));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", p, errno));
  File f;
  f.fd_ = fd;
  f.path_ = p;
  return f;
}

Result<size_t> File::readAt(std::span<uint8_t> buf, int64_t off) const {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(fd_), buf.data(), buf.size(), off);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(osError("read", path_, errno));
  }
}

Status File::writeAt(std::span<const uint8_t> data, int64_t off) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(static_cast<int>(fd_), data.data() + done, data.size() - done,
                         off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status File::write(std::span<const uint8_t> data) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(fd_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status File::sync() const {
  if (::fsync(static_cast<int>(fd_)) != 0) return fail(osError("sync", path_, errno));
  return {};
}

void File::startWriteBack(int64_t off, int64_t len) const {
#ifdef __linux__
  // Only a head start for the flush that follows; that flush reports the errors.
  (void)::sync_file_range(static_cast<int>(fd_), off, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)off;  // no early write-back here: the later flush does it all
  (void)len;
#endif
}

Result<int64_t> File::size() const {
  struct stat st;
  if (::fstat(static_cast<int>(fd_), &st) != 0) return fail(osError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Status File::truncate(int64_t size) const {
  if (::ftruncate(static_cast<int>(fd_), size) != 0) return fail(osError("truncate", path_, errno));
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = static_cast<int>(fd_);
  fd_ = -1;
  if (::close(fd) != 0) return fail(osError("close", path_, errno));
  return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(renameError(from, to, errno));
  }
  return {};
}

Status moveFolder(const fs::path& from, const fs::path& to) {
  // A plain rename would also replace an empty folder at `to`.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(renameError(from, to, errno));
  }
  return {};
}

Status syncDir(const fs::path& dir) {
  fs::path d = dir.empty() ? fs::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", d, errno));
  int rc = ::fsync(fd);
  int e = errno;
  (void)::close(fd);  // a read-only folder handle: the fsync above is what counts
  if (rc != 0) return fail(osError("sync", d, e));
  return {};
}

namespace {
FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.executable = (st.st_mode & 0111) != 0;
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fi;
}
}  // namespace

Result<FileInfo> File::info() const {
  struct stat st;
  if (::fstat(static_cast<int>(fd_), &st) != 0) return fail(osError("stat", path_, errno));
  return infoOf(st);
}

Result<FileInfo> lstat(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return fail(osError("lstat", p, errno));
  return infoOf(st);
}

Result<FileInfo> stat(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(osError("stat", p, errno));
  return infoOf(st);
}

Status mkdirAll(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) {
    return fail(posix::errnoError("mkdir " + p.string() + ": " + ec.message(), ec.value()));
  }
  return {};
}

Status mkdirPrivate(const fs::path& p) {
  if (p.has_parent_path() && p.parent_path() != p) VORN_TRY(mkdirAll(p.parent_path()));
  // Made owner-only from the start, whatever the umask: never a moment open.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("mkdir", p, errno));
  // Judged and tightened through one handle, so that a folder swapped in
  // meanwhile is not the one changed.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open folder", p, errno));
  struct stat st;
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = fail(osError("stat", p, errno));
  } else if (st.st_uid != ::geteuid()) {
    result = fail(Error("folder " + p.string() + " belongs to another user; refusing to use it"));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    result = fail(osError("chmod", p, errno));
  }
  ::close(fd);
  return result;
}

namespace {

// Whether `gid` is the current user's own group in the user-private-group
// scheme (named as the user, no other members): players whose umask is 002
// for that reason have group-writable folders that nobody else can change.
bool ownPrivateGroup(gid_t gid) {
  if (gid != ::getegid()) return false;
  std::vector<char> buf(16384);
  struct passwd pw, *pwp = nullptr;
  struct group gr, *grp = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size() / 2, &pwp) != 0 || !pwp) return false;
  if (::getgrgid_r(gid, &gr, buf.data() + buf.size() / 2, buf.size() / 2, &grp) != 0 || !grp) {
    return false;
  }
  if (std::string_view(grp->gr_name) != pwp->pw_name) return false;
  for (char** m = grp->gr_mem; m && *m; m++) {
    if (std::string_view(*m) != pwp->pw_name) return false;
  }
  return true;
}

}  // namespace

Status checkOwnOnly(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(osError("stat", p, errno));
  if (st.st_uid != ::geteuid()) return fail(Error(p.string() + " belongs to another user"));
  bool groupWrites = (st.st_mode & S_IWGRP) != 0 && !ownPrivateGroup(st.st_gid);
  if (groupWrites || (st.st_mode & S_IWOTH) != 0) {
    return fail(Error(p.string() + " can be changed by other users"));
  }
  return {};
}

Status removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return fail(osError("remove", p, ec.value()));
  return {};
}

Status chmod(const fs::path& p, unsigned perms) {
  if (::chmod(p.c_str(), static_cast<mode_t>(perms)) != 0) return fail(osError("chmod", p, errno));
  return {};
}

unsigned cpuCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

Status syncFiles(std::span<const File* const> files) {
  // One syncfs per device; it also reports write-back errors of the files.
  std::vector<dev_t> done;
  for (const File* f : files) {
    if (!f || !f->isOpen()) continue;
    int fd = static_cast<int>(f->fd_);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(osError("stat", f->path(), errno));
    if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
    if (::syncfs(fd) != 0) {
      if (errno != ENOSYS) return fail(osError("sync", f->path(), errno));
      for (const File* g : files) {
        if (g && g->isOpen()) VORN_TRY(g->sync());
      }
      return {};
    }
    done.push_back(st.st_dev);
  }
  return {};
}

Status setModTime(const fs::path& p, int64_t unixNanos) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unixNanos / 1000000000);
  times[1].tv_nsec = static_cast<long>(unixNanos % 1000000000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return fail(osError("chtimes", p, errno));
  return {};
}

bool copiesInsideSystem(const fs::path&) {
  return true;
}

Result<CopyWay> copyRange(const File& src, int64_t srcOff, const File& dst, int64_t dstOff,
                          int64_t len, bool fast) {
  if (len < 0 || srcOff < 0 || dstOff < 0) {
    return fail(Error("copy " + src.path().string() + ": negative offset or length"));
  }
  int64_t done = 0;
  // File systems that share blocks (XFS, Btrfs) do so only from a block
  // boundary: a range that starts inside a block is copied whole. Where both
  // sides sit at the same place of their blocks, the bytes up to the next
  // boundary go alone, and the rest can then be shared.
  constexpr int64_t kBlock = 4096;
  int64_t head = 0;
  if ((srcOff - dstOff) % kBlock == 0) head = std::min(len, (kBlock - srcOff % kBlock) % kBlock);
  while (fast && done < len) {
    loff_t in = srcOff + done, out = dstOff + done;
    // A bounded step keeps one call from holding the files for long.
    size_t step = static_cast<size_t>(
        std::min<int64_t>(done < head ? head - done : len - done, int64_t{1} << 30));
    ssize_t n =
        ::copy_file_range(static_cast<int>(src.fd_), &in, static_cast<int>(dst.fd_), &out, step, 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero: the source ended, or a file system that reports no size (the
    // buffer tells which). The errors: the kernel cannot do it for this pair.
    if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      break;
    }
    return fail(osError("copy", src.path(), errno));
  }
  if (fast && done == len) return CopyWay::Kernel;
  VORN_TRY(detail::copyBuffered(src, srcOff + done, dst, dstOff + done, len - done));
  return CopyWay::Buffered;
}

}  // namespace vorn::platform
