// One run of the engine: lock, state, resolution, verification and planning,
// then the copy and download phases fill the staged files and apply swaps
// them in.
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "install/install.h"
#include "install/run.h"

namespace vorn::install {

namespace {

constexpr int64_t kStagingReserve = 64LL << 20;  // room kept free beyond the staged files

Options withDefaults(Options o) {
  if (o.Workers < 1) o.Workers = 8;
  if (o.MaxGap < 1) o.MaxGap = 1LL << 20;
  if (o.MaxSpan < 1) o.MaxSpan = 32LL << 20;
  if (o.RetryBase.count() <= 0) o.RetryBase = std::chrono::milliseconds(250);
  if (!o.DiskFree) o.DiskFree = [](const fs::path& p) { return freeSpaceOfFolder(p); };
  return o;
}

// Closes every staged handle on the way out, whatever the way.
struct closeGuard {
  run& r;
  ~closeGuard() { r.closeTargets(); }
};

}  // namespace

vorn::Result<Outcome> Update(const Context& ctx, const Options& opts) {
  auto start = Clock::now();
  Options o = withDefaults(opts);
  if (!o.Source) return fail("install: no content store");
  {
    std::error_code ec;
    fs::path abs = fs::absolute(o.Dir, ec);
    if (ec) return fail(fmt::format("{}: {}", o.Dir.string(), ec.message()));
    o.Dir = abs.lexically_normal();
    if (!o.Dir.has_filename() && o.Dir.has_parent_path() && o.Dir != o.Dir.root_path()) {
      o.Dir = o.Dir.parent_path();  // no trailing separator
    }
  }

  auto lock = VORN_TRY(Lock(o.Dir));
  auto loaded = VORN_TRY(LoadState(o.Dir));
  const manifest::Manifest* prevM = loaded.manifest.get();

  uint64_t minSeq = 0;
  if (loaded.state && loaded.state->Channel == o.Channel && loaded.state->Product == o.Product) {
    minSeq = loaded.state->Seq;
  }
  Target tg = VORN_TRY(Resolve(ctx, *o.Source, o.Product, o.Channel, minSeq, o.Platform, o.Keys));

  run r(o, tg.Manifest);
  const manifest::Manifest& m = *r.m;
  auto reporter = r.reportProgress();  // stopped before the lock is released
  closeGuard closer{r};

  State st = loaded.state.value_or(State{});
  if (prevM && (prevM->Product != o.Product || prevM->Platform != o.Platform)) {
    return fail(fmt::format("{} holds {}/{}, not {}/{}", o.Dir.string(), prevM->Product,
                            prevM->Platform, o.Product, o.Platform));
  }

  Outcome res;
  res.Build = m.Build;
  res.Version = m.Version;

  auto unchanged = [&](const manifest::File& f, const fs::path& live) {
    if (o.Repair || !prevM) return false;
    auto it = st.Files.find(f.Path);
    if (it == st.Files.end()) return false;
    auto now = stampOf(live);
    return now && *now == it->second;
  };

  // Chunks of the previous build's untouched files.
  std::unordered_map<std::string_view, const manifest::File*> prevByPath;
  std::unordered_map<std::string_view, bool> prevUnchanged;
  if (prevM) {
    for (const auto& f : prevM->Files) {
      prevByPath.emplace(f.Path, &f);
      fs::path live = under(o.Dir, f.Path);
      bool same = unchanged(f, live);
      prevUnchanged.emplace(f.Path, same);
      if (!same) continue;
      const fs::path* p = r.keepPath(std::move(live));
      int64_t off = 0;
      for (uint32_t idx : f.Chunks) {
        const auto& c = prevM->Chunks[idx];
        r.sources[c.Hash].push_back({p, off});
        off += c.Size;
      }
    }
  }

  // Chunks of other installations of the same product. Their stamps and
  // locks are not consulted: every copy is checked by hash when used.
  for (const fs::path& seedDir : o.Seeds) {
    std::error_code ec;
    fs::path seed = fs::absolute(seedDir, ec);
    if (ec) continue;
    auto sl = LoadState(seed);
    if (!sl || !sl->manifest || sl->manifest->Product != o.Product) continue;
    const manifest::Manifest& sm = *sl->manifest;
    for (const auto& f : sm.Files) {
      const fs::path* p = r.keepPath(under(seed, f.Path));
      int64_t off = 0;
      for (uint32_t idx : f.Chunks) {
        const auto& c = sm.Chunks[idx];
        r.sources[c.Hash].push_back({p, off});
        off += c.Size;
      }
    }
  }

  // A staging folder of another build is of no use.
  fs::path sdir = stateDir(o.Dir);
  fs::path staging = sdir / kStagingDir;
  {
    auto target = platform::readFile(staging / kTargetFile);
    if (!target || trim(asText(*target)) != tg.Entry.Manifest.String()) {
      std::error_code ec;
      fs::remove_all(staging, ec);
    }
  }

  // Carried-over files keep their stamps; everything else is verified.
  std::map<std::string, Stamp> stamps;
  std::vector<const manifest::File*> verify;
  for (const auto& f : m.Files) {
    bool carried = false;
    if (auto it = prevByPath.find(f.Path); it != prevByPath.end() && prevUnchanged.at(f.Path)) {
      const manifest::File& pf = *it->second;
      carried = pf.Size == f.Size && pf.Exec == f.Exec && pf.Chunks.size() == f.Chunks.size();
      for (size_t k = 0; carried && k < f.Chunks.size(); k++) {
        carried = prevM->Chunks[pf.Chunks[k]].Hash == m.Chunks[f.Chunks[k]].Hash;
      }
    }
    if (carried) {
      stamps[f.Path] = st.Files.at(f.Path);
    } else {
      verify.push_back(&f);
    }
  }

  if (verify.empty() && st.Manifest == tg.Entry.Manifest && !o.Repair &&
      removedFiles(prevM, m) == 0) {
    res.UpToDate = true;
    st.Seq = tg.Channel->Seq;
    (void)saveState(o.Dir, st, std::nullopt);
    res.Took = Clock::now() - start;
    return res;
  }

  // Verify installed and staged copies.
  {
    int64_t sum = 0;
    for (const auto* f : verify) sum += f->Size;
    r.setPhase(Phase::Verify, sum);
  }
  std::vector<vres> results(verify.size());
  {
    BufferPool pool(static_cast<size_t>(m.Chunker.Max));
    VORN_TRY(parallel(
        ctx, static_cast<int>(platform::cpuCount()), verify.size(), [&](size_t i) -> Status {
          const manifest::File& f = *verify[i];
          auto lease = pool.get();
          results[i].f = &f;
          results[i].liveOK = verifyChunks(under(o.Dir, f.Path), m, f, &r.done, lease.bytes());
          results[i].stageOK = verifyChunks(under(staging, f.Path), m, f, nullptr, lease.bytes());
          return {};
        }));
  }

  // Plan: what is right stays and lends its chunks; the rest is staged.
  int64_t stagedTotal = 0;
  for (const vres& v : results) {
    const manifest::File& f = *v.f;
    fs::path live = under(o.Dir, f.Path);
    bool allRight =
        v.liveOK && std::all_of(v.liveOK->begin(), v.liveOK->end(), [](uint8_t b) { return b; });
    const fs::path* lp = r.keepPath(live);
    int64_t off = 0;
    if (allRight) {
      if (auto s = stampOf(live)) stamps[f.Path] = *s;
      for (uint32_t idx : f.Chunks) {
        r.sources[m.Chunks[idx].Hash].push_back({lp, off});
        off += m.Chunks[idx].Size;
      }
      continue;
    }
    auto t = static_cast<uint32_t>(r.targets.size());
    r.targets.push_back(staged{&f, live, under(staging, f.Path), {}});
    for (size_t k = 0; k < f.Chunks.size(); k++) {
      uint32_t idx = f.Chunks[k];
      if (v.liveOK && (*v.liveOK)[k]) r.sources[m.Chunks[idx].Hash].push_back({lp, off});
      if (!(v.stageOK && (*v.stageOK)[k])) r.need[idx].push_back({t, off});
      off += m.Chunks[idx].Size;
    }
    stagedTotal += f.Size;
  }

  if (!r.targets.empty()) {
    if (auto freeBytes = o.DiskFree(o.Dir);
        freeBytes && *freeBytes < stagedTotal + kStagingReserve) {
      return fail(fmt::format("not enough disk space: need {} for staging, {} free",
                              fmtBytes(stagedTotal), fmtBytes(*freeBytes)));
    }
    VORN_TRY(platform::mkdirAll(staging));
    {
      auto tf =
          VORN_TRY(platform::File::open(staging / kTargetFile, platform::OpenMode::Create, 0644));
      VORN_TRY(tf.writeAt(asBytes(tg.Entry.Manifest.String()), 0));
      VORN_TRY(tf.close());
    }
    for (staged& s : r.targets) {
      VORN_TRY(platform::mkdirAll(s.tmp.parent_path()));
      s.fh = VORN_TRY(platform::File::open(s.tmp, platform::OpenMode::ReadWrite, 0644));
      VORN_TRY(s.fh.truncate(s.file->Size));
      // So that an installed program can be started where the system asks.
      VORN_TRY(platform::chmod(s.tmp, s.file->Exec ? 0755 : 0644));
    }
  }

  VORN_TRY(r.copyLocal(ctx));
  res.Copied = r.copied.load();
  VORN_TRY(r.download(ctx));
  res.Downloaded = r.net.load();
  {
    std::vector<const platform::File*> handles;
    handles.reserve(r.targets.size());
    for (const staged& s : r.targets) handles.push_back(&s.fh);
    VORN_TRY(platform::syncFiles(handles));
  }
  r.closeTargets();

  VORN_TRY(r.apply(res, prevM, stamps, tg));
  res.Took = Clock::now() - start;
  return res;
}

}  // namespace vorn::install
