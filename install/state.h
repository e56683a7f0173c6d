// The state folder inside every game folder: its lock, the recorded install
// state and manifest, and the small disk helpers the engine and the launcher
// share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "manifest/hash.h"
#include "manifest/manifest.h"
#include "platform/platform.h"

namespace vorn::install {

namespace fs = std::filesystem;

// Names inside a game folder.
inline constexpr std::string_view kStateDir = ".vorn-launcher";
inline constexpr std::string_view kLockFile = "lock";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kManifestFile = "manifest.vbm";
// The target's manifest while a run that will replace kManifestFile stages
// and downloads: on disk, not held in memory.
inline constexpr std::string_view kNextManifestFile = "manifest.next";
inline constexpr std::string_view kStagingDir = "staging";
inline constexpr std::string_view kTrashDir = "trash";
inline constexpr std::string_view kTargetFile = ".target";

inline fs::path stateDir(const fs::path& game) {
  return game / kStateDir;
}

// The cheap fingerprint of an installed file.
struct Stamp {
  int64_t Size = 0;
  int64_t MTime = 0;  // nanoseconds since 1970-01-01 UTC

  bool operator==(const Stamp&) const = default;
};

struct State {
  std::string Product;
  std::string Channel;
  std::string Platform;
  std::string Build;
  std::string Version;
  manifest::Hash Manifest;
  uint64_t Seq = 0;
  // Manifest path -> stamp of every installed file known to be right. A map
  // ordered by bytes, the order in which "state.json" lists them.
  std::map<std::string, Stamp> Files;

  bool operator==(const State&) const = default;
};

// The error of a folder whose lock is held elsewhere.
extern const Error ErrBusy;

// The held lock of a game folder; released when unlocked or destroyed.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(platform::File f) : f_(std::move(f)) {}
  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;
  ~FolderLock() { unlock(); }
  void unlock() { (void)f_.close(); }  // nothing written: closing only frees the lock
  bool held() const { return f_.isOpen(); }

 private:
  platform::File f_;
};

// Creates the folder and its state folder if missing and locks the state
// folder's "lock" file without waiting: ErrBusy when another run holds it.
vorn::Result<FolderLock> Lock(const fs::path& folder);

struct Loaded {
  std::optional<State> state;                          // none: never installed
  std::shared_ptr<const manifest::Manifest> manifest;  // null: missing or not matching
};
// Reads the recorded state and manifest. A missing "state.json" is no error;
// a missing or corrupt "manifest.vbm" only leaves the manifest out.
vorn::Result<Loaded> LoadState(const fs::path& folder);
// The two halves of LoadState: the recorded state (none when never
// installed), then the stored manifest if its hash is `want` (null when
// missing or not matching). A manifest of that hash already decoded, passed
// as `same`, is returned once the stored bytes match it, without decoding
// them again.
vorn::Result<std::optional<State>> LoadStateOnly(const fs::path& folder);
// The recorded state without its files (Files left empty), for a run that
// trusts no stamp (a repair): it fails where LoadStateOnly fails and gives
// the same head, but keeps nothing of the files of a state laid out as the
// writer lays it out, only checks them.
vorn::Result<std::optional<State>> LoadStateHead(const fs::path& folder);
std::shared_ptr<const manifest::Manifest> LoadManifest(
    const fs::path& folder, const manifest::Hash& want,
    std::shared_ptr<const manifest::Manifest> same = nullptr);

// Writes "manifest.vbm" (when given) and then "state.json", each atomically.
Status saveState(const fs::path& folder, const State& st,
                 std::optional<std::span<const uint8_t>> manifestBytes);

// A file's entry in a state: its manifest path and stamp.
using StampRef = std::pair<std::string_view, Stamp>;

// The same with the files given apart from the state (whose Files are then
// ignored), sorted by path in byte order, so that a run need not build a map
// of every path.
Status saveState(const fs::path& folder, const State& head, std::span<const StampRef> files,
                 std::optional<std::span<const uint8_t>> manifestBytes);

// The JSON text of "state.json": indented with tabs, files in byte order.
std::string encodeState(const State& st);
std::string encodeState(const State& head, std::span<const StampRef> files);

// The state in a JSON text, as LoadStateOnly reads it. A text laid out as
// encodeState writes it is read line by line; any other goes through the
// JSON parser (decodeStateParsed), with the same result.
vorn::Result<State> decodeState(std::string_view text);
vorn::Result<State> decodeStateParsed(std::string_view text);

// Writes path + ".tmp", flushes it and renames it over `path`.
Status writeFileAtomic(const fs::path& path, std::span<const uint8_t> data);

// Size and modification time of a regular file (links followed); none for a
// folder or on any failure.
std::optional<Stamp> stampOf(const fs::path& path);

// Bytes free for this user on the volume of an existing folder; an error
// when the folder is missing.
vorn::Result<int64_t> freeSpaceOfFolder(const fs::path& folder);

// Free bytes on the volume of `path` or, while it does not exist yet, of its
// nearest existing folder above; -1 when there is none or the query fails.
int64_t FreeSpaceNear(const fs::path& path);

}  // namespace vorn::install
