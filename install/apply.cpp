// Apply and commit: the rebuilt files replace the installed ones, the old
// versions wait in the trash until the new state is written, and a failure
// during the swap puts every moved file back.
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

Status run::apply(Outcome& res, const Target& tg) {
  setPhase(Phase::Apply, static_cast<int64_t>(targets.size()));
  fs::path trash = stateFolder / kTrashDir;
  std::error_code ec;
  fs::remove_all(trash, ec);  // left over by an earlier failed run

  std::vector<std::pair<fs::path, fs::path>> moved;
  auto rollBack = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      (void)platform::replaceFile(it->second, it->first);
    }
  };

  for (size_t i = 0; i < targets.size(); i++) {
    const staged& s = targets[i];
    if (hooks.BeforeSwap) hooks.BeforeSwap(s.file->Path);
    if (auto st = platform::mkdirAll(s.live.parent_path()); !st) {
      rollBack();
      return st;
    }
    if (platform::lstat(s.live)) {
      (void)platform::mkdirAll(trash);
      fs::path aside = trash / std::to_string(i);
      if (auto st = platform::replaceFile(s.live, aside); !st) {
        rollBack();
        return fail(Error::wrapped(
            fmt::format("cannot replace {} (is the game or server still running?): {}",
                        s.file->Path, st.error().text()),
            st.error()));
      }
      moved.emplace_back(s.live, aside);
    }
    if (auto st = platform::replaceFile(s.tmp, s.live); !st) {
      rollBack();
      return st;
    }
    done.fetch_add(1);
  }

  for (const staged& s : targets) {
    auto stamp = stampOf(s.live);
    if (!stamp) return fail(fmt::format("{} vanished after the swap", s.file->Path));
    stamps[s.file->Path] = *stamp;
  }
  res.Staged = static_cast<int>(targets.size());

  // Programs of the build must be startable, also those that were right
  // already and so were not rebuilt.
  for (const auto& f : m->Files) {
    if (!f.Exec) continue;
    fs::path live = under(o.Dir, f.Path);
    if (auto fi = platform::stat(live); fi && fi->isRegular && !fi->executable) {
      (void)platform::chmod(live, 0755);
    }
    if (auto stamp = stampOf(live)) stamps[f.Path] = *stamp;
  }

  if (prev) {
    std::unordered_set<std::string> keep;
    keep.reserve(m->Files.size());
    for (const auto& f : m->Files) keep.insert(toLower(f.Path));
    for (const auto& f : prev->Files) {
      if (keep.contains(toLower(f.Path))) continue;
      fs::path live = under(o.Dir, f.Path);
      std::error_code rec;
      if (fs::remove(live, rec) && !rec) {
        res.Removed++;
        removeEmptyParents(o.Dir, live.parent_path());
      }
    }
  }

  State st;
  st.Product = o.Product;
  st.Channel = o.Channel;
  st.Platform = o.Platform;
  st.Build = m->Build;
  st.Version = m->Version;
  st.Manifest = tg.Entry.Manifest;
  st.Seq = tg.Channel->Seq;
  st.Files = std::move(stamps);
  VORN_TRY(saveState(o.Dir, st, std::span<const uint8_t>(TargetAccess::raw(tg))));

  fs::remove_all(trash, ec);
  fs::remove_all(stagingFolder, ec);
  setPhase(Phase::Done, 0);
  return {};
}

}  // namespace vorn::install
