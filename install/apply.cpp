// Apply and commit: the rebuilt files replace the installed ones, the old
// versions wait in the trash until the new state is written, and a failure
// during the swap puts every moved file back.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "install/run.h"

namespace vorn::install {

void removeEmptyParents(const fs::path& root, fs::path folder) {
  fs::path r = root.lexically_normal();
  for (;;) {
    folder = folder.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    if (folder == r) return;
    auto rel = folder.lexically_relative(r);
    if (rel.empty() || *rel.begin() == "..") return;  // not below the root
    std::error_code ec;
    if (!fs::remove(folder, ec) || ec) return;  // still holds something
    folder = folder.parent_path();
  }
}

Status run::parkManifest(Target& tg) {
  Bytes& raw = TargetAccess::raw(tg);
  VORN_TRY(platform::writeFileAtomic(stateFolder / kNextManifestFile, raw));
  Bytes().swap(raw);
  manifestParked = true;
  return {};
}

namespace {

// A folder that the game folder lacks, and the rebuilt files beneath it.
struct NewFolder {
  std::string_view path;        // manifest path of the folder
  std::vector<uint32_t> files;  // indices into the targets
};

// The top-most folders above the targets that the game folder lacks, each
// with the targets beneath it: files there replace nothing.
std::vector<NewFolder> newFolders(const fs::path& root,
                                  std::span<const manifest::File* const> targets) {
  std::unordered_map<std::string_view, bool> there;
  auto exists = [&](std::string_view d) {
    auto [it, fresh] = there.try_emplace(d, true);
    if (fresh) {
      auto fi = platform::lstat(under(root, d));
      it->second = fi || !is(fi.error(), platform::ErrNotExist);
    }
    return it->second;
  };
  std::map<std::string_view, std::vector<uint32_t>> by;
  for (uint32_t t = 0; t < targets.size(); t++) {
    std::string_view p = targets[t]->Path;
    for (size_t slash = p.find('/'); slash != std::string_view::npos;
         slash = p.find('/', slash + 1)) {
      if (std::string_view d = p.substr(0, slash); !exists(d)) {
        by[d].push_back(t);
        break;
      }
    }
  }
  std::vector<NewFolder> out;
  out.reserve(by.size());
  for (auto& [d, files] : by) out.push_back({d, std::move(files)});
  return out;
}

// True when the staged folder holds the folder's rebuilt files, the folders
// above them and nothing else. Every rebuilt file is there by now, so equal
// counts mean nothing else is.
bool holdsOnly(const fs::path& staged, const NewFolder& nf,
               std::span<const manifest::File* const> targets) {
  std::unordered_set<std::string_view> folders{nf.path};
  for (uint32_t t : nf.files) {
    std::string_view p = targets[t]->Path;
    for (size_t slash = p.find('/', nf.path.size() + 1); slash != std::string_view::npos;
         slash = p.find('/', slash + 1)) {
      folders.insert(p.substr(0, slash));
    }
  }
  size_t files = 0, dirs = 1;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
    // The entry's own type, as the listing gave it: a link counts as a file.
    const bool dir = !it->is_symlink(ec) && !ec && it->is_directory(ec);
    if (ec) return false;
    (dir ? dirs : files)++;
  }
  return !ec && files == nf.files.size() && dirs == folders.size();
}

}  // namespace

Status run::apply(Outcome& res, Target& tg) {
  setPhase(Phase::Apply, static_cast<int64_t>(targets.size()));
  fs::path trash = stateFolder / kTrashDir;
  std::error_code ec;
  fs::remove_all(trash, ec);  // left over by an earlier failed run
  VORN_TRY(platform::mkdirAll(trash));
  // Folders the game folder lacks move in whole, each with one rename, where
  // their staged copy holds just their rebuilt files: the file system takes
  // renames from one folder to another one at a time, so a first install
  // would otherwise spend most of its swap waiting. The others go file by file.
  std::vector<std::string_view> movedFolders;
  std::vector<uint32_t> each;  // indices into targets of the files moved one by one
  {
    std::vector<uint8_t> inFolder(targets.size(), 0);
    for (const NewFolder& nf : newFolders(o.Dir, targets)) {
      if (!holdsOnly(under(stagingFolder, nf.path), nf, targets)) continue;
      const std::string path(nf.path);
      if (hooks.BeforeSwap) hooks.BeforeSwap(path);
      eachFile("swap", path);
      // A folder that cannot move as one (a file system without the rename
      // that never replaces) still moves file by file.
      if (!platform::moveFolder(under(stagingFolder, nf.path), under(o.Dir, nf.path))) continue;
      movedFolders.push_back(nf.path);
      for (uint32_t t : nf.files) inFolder[t] = 1;
      done.fetch_add(static_cast<int64_t>(nf.files.size()));
    }
    for (uint32_t t = 0; t < targets.size(); t++) {
      if (!inFolder[t]) each.push_back(t);
    }
  }
  // What each file's swap has done, so that a failure can undo exactly that.
  enum : uint8_t { kAside = 1, kIn = 2 };
  std::vector<uint8_t> moved(targets.size(), 0);  // one element per file: no sharing
  // Every moved file goes back: the rebuilt ones to the staging folder, where
  // the next run finds them, and the installed ones to their place.
  // Best effort on a failure already being told: whatever cannot go back is
  // found by the next run's verification.
  auto rollBack = [&] {
    (void)parallel(Context(), o.Workers, each.size(), [&](size_t k) -> Status {
      const uint32_t t = each[k];
      if (moved[t] & kIn) (void)platform::replaceFile(livePath(t), stagedPath(t));
      if (moved[t] & kAside) (void)platform::replaceFile(trash / std::to_string(t), livePath(t));
      return {};
    });
    for (auto d = movedFolders.rbegin(); d != movedFolders.rend(); ++d) {
      (void)platform::moveFolder(under(o.Dir, *d), under(stagingFolder, *d));
    }
  };

  // Folders first, so that the renames below need no order among them. A
  // file in a folder made just now has no installed copy to move aside.
  std::unordered_set<std::string_view> made;
  {
    std::vector<const manifest::File*> files;
    files.reserve(each.size());
    for (uint32_t t : each) files.push_back(targets[t]);
    if (auto st = makeParents(o.Dir, files, &made); !st) {
      rollBack();
      return st;
    }
  }
  auto swapped = parallel(Context(), o.Workers, each.size(), [&](size_t k) -> Status {
    const uint32_t t = each[k];
    const std::string& path = targets[t]->Path;
    if (hooks.BeforeSwap) hooks.BeforeSwap(path);
    eachFile("swap", path);
    fs::path live = livePath(t);
    if (!made.contains(folderOf(path)) && platform::lstat(live)) {
      if (auto st = platform::replaceFile(live, trash / std::to_string(t)); !st) {
        return fail(Error::wrapped(
            fmt::format("cannot replace {} (is the game or server still running?): {}", path,
                        st.error().text()),
            st.error()));
      }
      moved[t] = kAside;
    }
    VORN_TRY(platform::replaceFile(stagedPath(t), live));
    moved[t] |= kIn;
    done.fetch_add(1);
    return {};
  });
  if (!swapped) {
    rollBack();
    return swapped;
  }

  // Once every rebuilt file is in, nothing reads the replaced ones: they are
  // deleted while the stamps and the state are written, since freeing a large
  // file's blocks takes the file system a while. A run that stops meanwhile
  // leaves the rest in the trash, which the next swap empties first.
  std::jthread clearTrash([&] {
    // Each removal keeps its own error: a file left there goes with the next swap.
    (void)parallel(Context(), o.Workers, targets.size(), [&](size_t i) -> Status {
      if (moved[i] & kAside) {
        std::error_code rec;
        fs::remove(trash / std::to_string(i), rec);
      }
      return {};
    });
  });

  // Stamps of the rebuilt files, and of the build's programs, which must be
  // startable also when they were right already and so were not rebuilt.
  // Their lists go before the state is written.
  {
    std::vector<const manifest::File*> toStamp(targets.begin(), targets.end());
    for (const auto& f : m->Files) {
      if (f.Exec) toStamp.push_back(&f);
    }
    std::vector<std::optional<Stamp>> got(toStamp.size());
    VORN_TRY(parallel(Context(), o.Workers, toStamp.size(), [&](size_t i) -> Status {
      const manifest::File& f = *toStamp[i];
      eachFile("stamp", f.Path);
      fs::path live = under(o.Dir, f.Path);
      if (i >= targets.size() && f.Exec) {
        if (auto fi = platform::stat(live); fi && fi->isRegular && !fi->executable) {
          // Tried again by every run, which looks at the bit of every program.
          (void)platform::chmod(live, 0755);
        }
      }
      got[i] = stampOf(live);
      if (!got[i] && i < targets.size()) {
        return fail(fmt::format("{} vanished after the swap", f.Path));
      }
      return {};
    }));
    for (size_t i = 0; i < toStamp.size(); i++) {
      if (got[i]) stamps[indexOf(*toStamp[i])] = *got[i];
    }
  }
  res.Staged = static_cast<int>(targets.size());

  if (prev && prev != m.get()) {  // the same build drops nothing
    std::vector<const manifest::File*> dropped = droppedFiles(prev, *m);
    // Per file: 1 deleted now, 2 already gone (by the player, or by a run
    // stopped after deleting it), 0 still there.
    std::vector<uint8_t> gone(dropped.size(), 0);
    // The workers record each file's fate in `gone` and never fail.
    (void)parallel(Context(), o.Workers, dropped.size(), [&](size_t i) -> Status {
      eachFile("remove", dropped[i]->Path);
      std::error_code rec;
      bool removed = fs::remove(under(o.Dir, dropped[i]->Path), rec);
      gone[i] = rec ? 0 : removed ? 1 : 2;
      return {};
    });
    // Emptied folders go after all their files, deepest first; also those a
    // stopped run emptied before it came to them.
    std::set<std::string_view, std::greater<>> folders;
    for (size_t i = 0; i < dropped.size(); i++) {
      if (!gone[i]) continue;
      if (gone[i] == 1) res.Removed++;
      if (std::string_view d = folderOf(dropped[i]->Path); !d.empty()) folders.insert(d);
    }
    for (std::string_view d : folders) removeEmptyParents(o.Dir, under(o.Dir, d));
  }

  State st;
  st.Product = o.Product;
  st.Channel = o.Channel;
  st.Platform = o.Platform;
  st.Build = m->Build;
  st.Version = m->Version;
  st.Manifest = tg.Entry.Manifest;
  st.Seq = tg.Channel->Seq;
  std::vector<StampRef> files;
  files.reserve(static_cast<size_t>(
      std::count_if(stamps.begin(), stamps.end(), [](const auto& s) { return s.has_value(); })));
  for (uint32_t i = 0; i < stamps.size(); i++) {
    if (stamps[i]) files.emplace_back(m->Files[i].Path, *stamps[i]);
  }
  // In byte order of the paths, as the state lists them.
  std::sort(files.begin(), files.end(),
            [](const StampRef& a, const StampRef& b) { return a.first < b.first; });
  // The stored manifest stays where it already is the target's, as after a
  // repair: it was read back and matched its hash when the run began.
  std::optional<std::span<const uint8_t>> raw;
  if (manifestParked) {
    VORN_TRY(platform::replaceFile(stateFolder / kNextManifestFile, stateFolder / kManifestFile));
  } else if (newManifest(tg)) {
    raw = TargetAccess::raw(tg);
  }
  VORN_TRY(saveState(o.Dir, st, files, raw));

  clearTrash.join();
  fs::remove_all(trash, ec);
  fs::remove_all(stagingFolder, ec);
  setPhase(Phase::Done, 0);
  return {};
}

}  // namespace vorn::install
