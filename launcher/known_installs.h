// The game folders whose install state this launcher installation wrote
// itself. A folder whose state it did not write (prepared by someone else,
// or changed since) is not trusted as it stands: its stamps could hide any
// file, so it is verified by hashing every file before anything in it runs.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "launcher/brand.h"
#include "manifest/hash.h"

namespace vorn::launcher {

// What a game folder's install state is to this launcher.
enum class StateTrust {
  None,     // no "state.json": nothing installed that could be trusted
  Written,  // the state this launcher's last run in the folder left
  Foreign,  // a state this launcher did not write, or one changed since
};

// A record, per game folder, of the SHA-256 of the "state.json" the
// launcher's last successful run there left. It lives in the player's own
// configuration folder (owner-only), where no other user can write: a plain
// digest is then enough, as nobody who could forge a record lacks the
// player's own rights anyway.
class KnownInstalls {
 public:
  explicit KnownInstalls(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the folder's state file and compares it with the record.
  StateTrust check(const std::filesystem::path& dir) const;
  // Records the state file the folder holds now; called right after a run
  // of this launcher wrote it.
  Status remember(const std::filesystem::path& dir);
  // Drops the folder's record (its installation was removed or moved away).
  Status forget(const std::filesystem::path& dir);

  const std::filesystem::path& file() const { return file_; }

 private:
  Status put(const std::filesystem::path& dir, const std::optional<manifest::Hash>& digest);

  std::filesystem::path file_;
  mutable std::mutex mu_;  // one read-modify-write of the record at a time
};

// Where the record lies: "installs.json" in the brand's configuration folder.
std::filesystem::path knownInstallsFile(const Brand& b);

// The log line for a folder whose state this launcher did not write.
std::string unverifiedStateLine(const std::filesystem::path& dir);

// The digest of the folder's "state.json" as it is now; none when there is
// no such file; an error when it cannot be read.
Result<std::optional<manifest::Hash>> stateDigest(const std::filesystem::path& dir);

}  // namespace vorn::launcher
