#include "launcher/known_installs.h"

#include <map>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "install/state.h"
#include "launcher/dirs.h"
#include "platform/platform.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

namespace {

// The folder as one text: absolute and cleaned, so that "D:\Games\VORN\" and
// "D:\Games\.\VORN" share a record; letter case is ignored where the file
// systems ignore it.
std::string folderKey(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = dir;
  p = p.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return platform::pathKey(p);
}

// The records in the file; an unreadable or damaged file holds none, which
// costs one verification per folder and nothing else.
std::map<std::string, std::string> readRecords(const fs::path& file) {
  std::map<std::string, std::string> out;
  auto data = platform::readFile(file);
  if (!data) return out;
  auto v = json::parse(asText(*data));
  if (!v || !v->is_object()) return out;
  const auto* folders = json::member(*v, "folders");
  if (!folders || !folders->is_object()) return out;
  for (const auto& [k, h] : folders->items()) {
    if (h.is_string()) out[k] = h.get<std::string>();
  }
  return out;
}

}  // namespace

fs::path knownInstallsFile(const Brand& b) {
  // No folder: nothing is known, so every folder is verified (the entry
  // stops before that).
  auto dir = configDir(b);
  return dir ? *dir / "installs.json" : fs::path();
}

std::string unverifiedStateLine(const fs::path& dir) {
  return "install state in " + dir.string() +
         " was not written by this launcher; the next update verifies every file";
}

Result<std::optional<manifest::Hash>> stateDigest(const fs::path& dir) {
  auto data = platform::readFile(install::stateDir(dir) / install::kStateFile);
  if (!data) {
    if (is(data.error(), platform::ErrNotExist)) return std::optional<manifest::Hash>();
    return fail(data.error());
  }
  return std::optional<manifest::Hash>(manifest::Sum(*data));
}

StateTrust KnownInstalls::check(const fs::path& dir) const {
  auto digest = stateDigest(dir);
  if (digest && !*digest) return StateTrust::None;
  // A state that cannot be read is no state this launcher can vouch for.
  if (!digest) return StateTrust::Foreign;
  std::map<std::string, std::string> records;
  {
    std::lock_guard lk(mu_);
    records = readRecords(file_);
  }
  auto it = records.find(folderKey(dir));
  if (it == records.end() || it->second != (*digest)->String()) return StateTrust::Foreign;
  return StateTrust::Written;
}

Status KnownInstalls::remember(const fs::path& dir) {
  auto digest = VORN_TRY(stateDigest(dir));
  return put(dir, digest);
}

Status KnownInstalls::forget(const fs::path& dir) {
  return put(dir, std::nullopt);
}

Status KnownInstalls::put(const fs::path& dir, const std::optional<manifest::Hash>& digest) {
  std::lock_guard lk(mu_);
  auto records = readRecords(file_);
  std::string key = folderKey(dir);
  if (digest) {
    records[key] = digest->String();
  } else if (records.erase(key) == 0) {
    return {};
  }
  json::Ordered folders = json::Ordered::object();
  for (const auto& [k, h] : records) folders[k] = h;
  json::Ordered o;
  o["folders"] = std::move(folders);
  fs::path parent = file_.parent_path();
  if (!fs::exists(parent)) {
    // Owner-only where it can be; the record holds no secret, only folder names.
    if (platform::mkdirAll(parent)) (void)platform::chmod(parent, 0700);
  }
  // Only the player may write it: a record is what lets a folder be trusted.
  // A temporary file left by a crash may carry other permission bits: it
  // goes first, so that the new one is made owner-only.
  fs::path tmp = file_;
  tmp += ".tmp";
  (void)platform::removeAll(tmp);  // a failure shows in the write below
  return platform::writeFileAtomic(file_, asBytes(json::indented(o)), 0600);
}

}  // namespace vorn::launcher
