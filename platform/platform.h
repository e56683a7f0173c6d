// Operating-system services. Nothing outside platform/ includes an OS header;
// everything the modules need from the system is declared here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vorn::platform {

namespace fs = std::filesystem;

// A path from UTF-8 text. On Windows fs::path(std::string) reads the bytes in
// the C runtime's narrow encoding, not UTF-8, so non-ASCII names must come
// through here (path.string() gives UTF-8 back on both systems).
inline fs::path pathFromUtf8(std::string_view s) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// Identity of every "does not exist" failure below (test with is()).
extern const Error ErrNotExist;
// Identity of the failure of OpenMode::CreateNew on an existing path.
extern const Error ErrExist;
// Identity of every write, copy or folder change that failed because the
// volume (or the user's quota on it) is full.
extern const Error ErrNoSpace;

enum class OpenMode {
  Read,       // existing file, read only
  Create,     // create or truncate, write only
  ReadWrite,  // create when missing, keep content
  CreateNew,  // create, write only; fails with ErrExist if the path exists
  Append,     // create when missing, write only; write() always adds at the end
};

// How copyRange moved the bytes.
enum class CopyWay {
  Kernel,    // inside the kernel, which may share the blocks instead of copying
  Cloned,    // the volume's blocks now shared by both files (block cloning)
  Buffered,  // read and written through a buffer of this process
};

struct FileInfo;

// An open file with positional I/O. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // perms applies when the file is created (ignored where there are no bits).
  static Result<File> open(const fs::path& p, OpenMode mode, unsigned perms = 0644);

  bool isOpen() const { return fd_ >= 0; }
  const fs::path& path() const { return path_; }

  // Reads up to buf.size() bytes at `off`; 0 means end of file.
  Result<size_t> readAt(std::span<uint8_t> buf, int64_t off) const;
  // Writes all of `data` at `off`.
  Status writeAt(std::span<const uint8_t> data, int64_t off) const;
  // Writes all of `data` at the current position (the end for OpenMode::Append,
  // even when another process appends to the same file). On Windows the
  // positional calls move that position, so a handle uses one style or the
  // other, except in Append mode where every write goes to the end.
  Status write(std::span<const uint8_t> data) const;
  Status sync() const;
  // Starts writing the bytes of [off, off + len) (len 0: to the end) to disk
  // without waiting for them, so that a later flush finds less left to do.
  // Only a hint: errors show at that flush, and where the system has no such
  // call it does nothing.
  void startWriteBack(int64_t off = 0, int64_t len = 0) const;
  Result<int64_t> size() const;
  // What stat() tells of the open file, without a second lookup of its path.
  Result<FileInfo> info() const;
  Status truncate(int64_t size) const;
  Status close();

  // Receives a file's bytes in order, in pieces of any size (see scan).
  using Sink = void (*)(void* ctx, std::span<const uint8_t> bytes);
  // Hands bytes [off, off + len) to `sink` in order, read in large blocks
  // through `buf` (any size but 0; a few hundred KiB keeps each block in the
  // processor's cache while the sink uses it). Fails when the file ends before
  // the range does or a read fails, the sink having seen part of the range.
  Status scan(int64_t off, int64_t len, std::span<uint8_t> buf, Sink sink, void* ctx) const;

  // Takes an exclusive lock on byte 0 without waiting. It excludes every other
  // handle, in this process too, and ends when the file is closed.
  Status tryLock() const;

 private:
  friend Status syncFiles(std::span<const File* const> files);
  friend Result<CopyWay> copyRange(const File& src, int64_t srcOff, const File& dst, int64_t dstOff,
                                   int64_t len, bool fast);
  intptr_t fd_ = -1;
  fs::path path_;
};

// Copies `len` bytes of `src` at `srcOff` into `dst` (open for writing) at
// `dstOff` with the cheapest way the system offers: an in-kernel copy, or
// block cloning where the volume supports it; where the system refuses (other
// file system, unsupported handle or volume, a short copy) the rest goes
// through a buffer. `fast` false takes the buffer at once. Fails when `src`
// ends before the range does or on an I/O error; the range of `dst` is then
// partly written.
Result<CopyWay> copyRange(const File& src, int64_t srcOff, const File& dst, int64_t dstOff,
                          int64_t len, bool fast = true);

// Whether copyRange into files below `dir` moves bytes inside the system
// rather than through a buffer of this process: on Linux always (an in-kernel
// copy, whose writes also show in the files' stamps at once); on Windows only
// on a volume that can share blocks (block cloning).
bool copiesInsideSystem(const fs::path& dir);

// Reads a whole file. A missing file fails with a text such as
// "open PATH: no such file or directory" that wraps ErrNotExist.
Result<Bytes> readFile(const fs::path& p);

// Writes `data` to p + ".tmp", flushes it to disk and renames it over `p`,
// so readers see the old or the new content and never a mix.
Status writeFileAtomic(const fs::path& p, std::span<const uint8_t> data, unsigned perms = 0644);

// Renames `from` to `to`, replacing `to` if it exists.
Status replaceFile(const fs::path& from, const fs::path& to);

// Renames the folder `from`, with all it holds, to `to`, which must not exist;
// both on one volume.
Status moveFolder(const fs::path& from, const fs::path& to);

// Flushes a folder's entries (names created or renamed in it) to disk; a
// no-op where the system makes renames durable by itself.
Status syncDir(const fs::path& dir);

// Flushes the contents of every file in `files` to disk. Where the system can
// flush a whole file system in one call, that is done once per file system
// instead of once per file: thousands of small files then cost one wait.
Status syncFiles(std::span<const File* const> files);

// Whether syncFiles flushes whole file systems, so that a handle opened on a
// folder (File::open in Read mode) before files below it are written covers
// all of them, closed or not, write-back errors included. Elsewhere each file
// must be flushed through a handle of its own.
#ifdef __linux__
inline constexpr bool kSyncWholeFileSystem = true;
#else
inline constexpr bool kSyncWholeFileSystem = false;
#endif

// Whether the system's file names match without regard to letter case, so
// that two spellings of a path name one file.
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

// A path's text as the system tells file names apart: lower-cased where
// names ignore letter case, as it is elsewhere. Equal keys of two cleaned
// paths name the same file; nothing on disk is asked.
std::string pathKey(const std::filesystem::path& p);

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  bool executable = false;  // any execute bit set (always false where there are none)
  int64_t size = 0;
  int64_t mtimeNs = 0;  // last modification, nanoseconds since 1970-01-01 UTC
};
// Information about `p` itself (a symbolic link is reported, not followed).
Result<FileInfo> lstat(const fs::path& p);
// Information about `p`, following links.
Result<FileInfo> stat(const fs::path& p);

// Sets a file's last write time, in nanoseconds since 1970 UTC, to the
// precision the file system keeps.
Status setModTime(const fs::path& p, int64_t unixNanos);

// Removes a file, or a folder with everything below it; a link is removed,
// not followed. A missing path is no error. Unlike fs::remove_all this also
// works on Windows with paths longer than 260 characters and on read-only
// files.
Status removeAll(const fs::path& p);

// Creates `p` and its parents (0755 where permission bits exist).
Status mkdirAll(const fs::path& p);

// Creates the folder `p` owner-only (0700 where permission bits exist; its
// missing parents as mkdirAll makes them) or, when it exists, takes every
// group and other bit away. Fails when `p` is no folder or belongs to another
// user. Meant for the program's own folders, never one the player chose.
Status mkdirPrivate(const fs::path& p);

// Fails unless `p` (a link followed) belongs to the current user and no other
// user may change it (no group or other write bit). Where the system keeps
// other users out by access lists instead (Windows profiles), only that `p`
// exists is checked.
Status checkOwnOnly(const fs::path& p);

// Sets the permission bits where the system has them.
Status chmod(const fs::path& p, unsigned perms);

// Bytes available to the calling user on the volume that holds the existing
// folder `dir`.
Result<int64_t> freeSpace(const fs::path& dir);

// Number of logical processors (at least 1).
unsigned cpuCount();

enum class StdStream { Out, Err };
// Whether the standard stream is attached to a terminal (a console window).
bool isTerminal(StdStream s);

// While it lives, an interrupt of the process (Ctrl-C, or a polite request to
// terminate) no longer ends it: `fn` is called instead, on a thread of the
// watch's own, once per interrupt. Destroying the watch restores the default
// behaviour. One watch at a time.
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
};
Result<std::unique_ptr<InterruptWatch>> watchInterrupts(std::function<void()> fn);

// An environment lookup: the variable's value, or nullopt when it is not set.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> getenv(std::string_view name);

// The current user's application-data folders; an empty path where the system
// defines none. `roaming` holds configuration (APPDATA; on Linux the XDG config
// folder), `local` holds data kept on this machine (LOCALAPPDATA; on Linux the
// XDG data folder).
struct UserDirs {
  fs::path roaming;
  fs::path local;
};
UserDirs userDirs(const Getenv& env = getenv);

// The folder for temporary files.
fs::path tempDir(const Getenv& env = getenv);

// The path of the running executable.
Result<fs::path> executablePath();

// A calendar time in the system's local time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0;
};
LocalTime localTime(int64_t unixSeconds);
LocalTime localNow();

struct StartOptions {
  fs::path program;
  std::vector<std::string> args;  // after the program; passed exactly, blanks and quotes included
  fs::path workDir;               // empty: the launcher's own
  bool nullStdio = true;          // standard streams connected to the null device
  bool hidden = false;            // no window or console of its own, where the system has windows
};

// A started child process. Destroying the handle leaves the process running.
class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int64_t id() const { return id_; }
  // Waits for the process to end and returns its exit code (a process ended
  // by a signal reports 128 + the signal's number).
  Result<int> wait();

 private:
  friend Result<Process> startProcess(const StartOptions& o);
  int64_t id_ = -1;
  intptr_t handle_ = -1;  // where the system has a handle besides the id
};

// Starts `o.program` with `o.args`; the environment is inherited.
Result<Process> startProcess(const StartOptions& o);

// The executable file names of the running processes ("game.exe"); fails
// when the list cannot be read.
Result<std::vector<std::string>> processNames();

// Shows a folder in the system's file manager (explorer; xdg-open on Linux)
// without waiting for it. Fails when the folder is missing or the tool is.
Status openFolder(const fs::path& dir);

// Asks the player for a folder with the system's own dialog, opened at
// `start` where that folder exists, under `title`; waits for the answer. The
// chosen folder as UTF-8 text, or an empty text when the player cancels.
// Windows shows its folder dialog; elsewhere zenity or kdialog, found along
// PATH, on the desktop that DISPLAY or WAYLAND_DISPLAY names: without either
// it fails with a text a player can read.
Result<std::string> chooseFolder(const fs::path& start, std::string_view title,
                                 const Getenv& env = getenv);

// Accepts only http:// and https:// addresses (scheme in any letter case)
// with a host and without blanks or control characters; anything else fails
// with "refusing to open %q: not a web address".
Status checkWebAddress(std::string_view url);

// Opens a web address in the default browser, after checkWebAddress.
Status openURL(std::string_view url);

// The installed browser that can show a page as a window of its own, without
// tabs or an address bar: on Windows Edge (its usual folders under the
// program-files folders, else its registered path), elsewhere Chromium or
// Chrome along PATH. Fails wrapping ErrNotExist when there is none.
Result<fs::path> findAppBrowser(const Getenv& env = getenv);

struct AppWindow {
  std::string url;
  fs::path profileDir;        // the browser's own profile, apart from the player's
  int width = 0, height = 0;  // 0: the browser's choice
};
// The arguments that start such a browser on `w` (after the program).
std::vector<std::string> appWindowArgs(const AppWindow& w);
// Opens `w.url` in a window of the browser that findAppBrowser finds, without
// waiting for it; fails as findAppBrowser does when there is none.
Status openAppWindow(const AppWindow& w, const Getenv& env = getenv);

// Shows a file in the system's file manager without waiting for it: its
// folder opened with the file selected where the file manager can do that
// (explorer), otherwise just its folder (xdg-open on Linux).
Status revealFile(const fs::path& file);

// Whether a file is a program by this system's convention: on Windows its
// name ends in ".exe" in any letter case; elsewhere also any file with an
// execute bit (`executable`).
bool isProgram(std::string_view name, bool executable);

// The program's command-line arguments (without the program itself) as UTF-8
// text. Windows reads the process's UTF-16 command line, so that no argument
// depends on the code page, and ignores argc/argv; elsewhere they are argv's.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// A secret service's lookup: the stored key named `name`, made and stored
// there first when missing and `create` is set; nothing when there is none or
// the service refuses.
using SecretService =
    std::function<std::optional<std::vector<uint8_t>>(const std::string& name, bool create)>;

// Data protection for the current user (no prompt ever): only this user on
// this machine can unprotect the block, and only with the same entropy text.
// Empty input is refused. Windows has it (DPAPI). Elsewhere the block is
// sealed (AES-256-GCM, the entropy as associated data) with a per-user key
// kept in the desktop's secret service when one answers, otherwise in the
// owner-only file `place.keyFile`, made on first use.
struct KeyPlace {
  fs::path keyFile;  // unused where the system protects data itself
  // False: the key file only, never the desktop's secret service (tests,
  // which must not touch a developer's keyring).
  bool secretService = true;
  // Told where the key was found or made ("secret service", "key file PATH")
  // and of a secret service that did not answer in time; never the key.
  std::function<void(std::string_view where)> used = {};
  // The longest one call to the secret service may take. One that takes
  // longer (a keyring waiting to be unlocked) counts as no service at all.
  std::chrono::milliseconds serviceTimeout{5000};
  // Stands in for the desktop's secret service (tests).
  SecretService service = {};
};
Result<Bytes> protectData(std::span<const uint8_t> plain, std::string_view entropy,
                          const KeyPlace& place = {});
Result<Bytes> unprotectData(std::span<const uint8_t> sealed, std::string_view entropy,
                            const KeyPlace& place = {});

// The computer's network name, or "" when it cannot be read.
std::string hostName();

// The systems this program is built for, and the one it runs on (a Windows
// build under a compatibility layer runs on Windows as far as it can tell).
enum class System { Windows, Linux };
System runningSystem();

// Identity of a service this system does not offer.
extern const Error ErrNotSupported;

// Finds a top-level window by its exact title and asks the window manager
// for rounded corners and a border of `borderColor` (0x00BBGGRR); systems
// without those attributes ignore the request. False when no such window
// exists (yet). Systems that draw their own window frames have nothing to
// do: true at once.
bool polishWindow(std::string_view title, uint32_t borderColor);

// Minimises, or restores and brings forward, the top-level window of another
// program (such as a browser's window showing the launcher's page) found by
// its exact title. False when there is no such window, or where the system
// offers no way to do it from outside (Linux here).
bool minimiseWindow(std::string_view title);
bool raiseWindow(std::string_view title);

// ---- Connections to this machine's own listeners ----

// A connected TCP socket as the system names it: a SOCKET on Windows, a file
// descriptor elsewhere.
using SocketHandle = intptr_t;

// The two ends of a connected socket: numeric addresses ("127.0.0.1",
// "::1") and ports.
struct SocketEnds {
  std::string localAddr, peerAddr;
  int localPort = 0, peerPort = 0;
};
Result<SocketEnds> socketEnds(SocketHandle s);

// Whether the program at the other end of the loopback connection `s` (a
// socket this process accepted or connected) runs as this process's user.
// The peer's own socket is looked up in the system's table of connections,
// by its address and port at both ends: on Linux asked of the kernel
// (sock_diag, one lookup however many connections there are; where the
// kernel does not answer, read from /proc/net/tcp and tcp6), its owner's
// user id; on Windows in the extended TCP table, its owning process, whose
// token's user is compared with this process's.
// False when it is another user's, and when that cannot be told: no such
// entry, an entry no live socket owns (a connection its program has already
// closed), a process that cannot be asked. A peer that is not on this
// machine's loopback is never this user.
Result<bool> loopbackPeerIsThisUser(SocketHandle s);

// Waits at most `wait` until `s` can be read (bytes, or the peer's end) or,
// with `write`, written. False when the time ran out.
Result<bool> waitSocket(SocketHandle s, bool write, std::chrono::milliseconds wait);
// One read of what has arrived, up to buf.size() bytes (it blocks until
// something has); 0 at the peer's end. `peek` leaves the bytes to be read
// again.
Result<size_t> readSocket(SocketHandle s, std::span<char> buf, bool peek = false);
// One write of what the socket takes (never raising a signal); the bytes
// taken.
Result<size_t> writeSocket(SocketHandle s, std::span<const char> data);
// Ends both directions of `s`: a thread waiting on it wakes and reads its
// end. The handle stays valid until closeSocket.
void shutdownSocket(SocketHandle s);
// Ends the sending direction only: the peer reads everything sent, then its
// end; what it still sends can be read.
void endSending(SocketHandle s);
void closeSocket(SocketHandle s);

// ---- The launcher's own installation for the current user ----

// One value of a registry key: a 32-bit number when `number` is set, else
// the text.
struct RegistryValue {
  std::string name;
  std::string text;
  std::optional<uint32_t> number;
  bool operator==(const RegistryValue&) const = default;
};
// Creates or opens the key (a path below the current user's hive) and writes
// the values in order. Fails only when the key cannot be opened for writing;
// a value that cannot be written is skipped. Systems without a registry
// fail with ErrNotSupported.
Status writeUserKey(std::string_view key, std::span<const RegistryValue> values);
// The values of a key below the current user's hive; a missing key fails
// wrapping ErrNotExist.
Result<std::vector<RegistryValue>> readUserKey(std::string_view key);
// Deletes the key with its values; a missing key is no error.
Status deleteUserKey(std::string_view key);

// The system's PowerShell interpreter; ErrNotExist where it is missing,
// ErrNotSupported on systems that have none.
Result<fs::path> findPowerShell(const Getenv& env = getenv);

// The current user's desktop folder as the system names it, or an empty path
// where it names none. It may not exist.
fs::path desktopDir(const Getenv& env = getenv);

// A modal message box without an owner window; style and result are those of
// the Windows message box (below). Systems without one fail with
// ErrNotSupported, so that the caller asks another way.
inline constexpr unsigned kMessageYesNoCancel = 0x3;
inline constexpr unsigned kMessageQuestion = 0x20;
inline constexpr int kAnswerCancel = 2, kAnswerYes = 6, kAnswerNo = 7;
Result<int> messageBox(std::string_view title, std::string_view text, unsigned style);

// Whether a display exists for a window: always on Windows; elsewhere
// DISPLAY or WAYLAND_DISPLAY is set.
bool haveDisplay(const Getenv& env = getenv);

// Starts a process of its own that waits `delaySeconds` (so that this process
// has ended and its executable is free) and then deletes the folder `dir`
// with everything in it. The path never becomes part of a command text that
// something parses: on Windows the command interpreter reads it from its
// environment inside quotes, elsewhere it is a separate argument.
Status removeFolderLater(const fs::path& dir, int delaySeconds = 2);

// Starts `program` with `args`, detached from this process, with `workDir`
// as its working folder; the caller does not wait for it.
Status launchDetached(const fs::path& program, std::vector<std::string> args = {},
                      const fs::path& workDir = {});

}  // namespace vorn::platform
