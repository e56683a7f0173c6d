// One run of the engine: lock, state and resolution, then the phases that
// decide what to do (sources, carry-over, verify, plan, staging); the copy
// and download phases fill the staged files and apply swaps them in.
#include <array>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "install/hooks.h"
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
  return o;
}

Hooks withDefaults(Hooks h) {
  if (!h.DiskFree) h.DiskFree = [](const fs::path& p) { return freeSpaceOfFolder(p); };
  return h;
}

// The game folder as an absolute, clean path without a trailing separator.
vorn::Result<fs::path> absoluteDir(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) {
    abs = abs.parent_path();  // no trailing separator
  }
  return abs;
}

// Closes every staged handle on the way out, whatever the way.
struct closeGuard {
  run& r;
  ~closeGuard() { r.closeTargets(); }
};

}  // namespace

void run::addSources() {
  // Chunks of the previous build's untouched files.
  if (prev) {
    for (const auto& f : prev->Files) {
      fs::path live = under(o.Dir, f.Path);
      if (o.Repair || !state.Files.contains(f.Path)) continue;
      auto now = stampOf(live);
      if (!now || *now != state.Files.at(f.Path)) continue;
      prevUnchanged.emplace(f.Path, &f);
      const fs::path* p = keepPath(std::move(live));
      int64_t off = 0;
      for (uint32_t idx : f.Chunks) {
        const auto& c = prev->Chunks[idx];
        sources[c.Hash].push_back({p, off});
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
      const fs::path* p = keepPath(under(seed, f.Path));
      int64_t off = 0;
      for (uint32_t idx : f.Chunks) {
        const auto& c = sm.Chunks[idx];
        sources[c.Hash].push_back({p, off});
        off += c.Size;
      }
    }
  }
}

void run::dropOtherStaging(const manifest::Hash& target) {
  auto text = platform::readFile(stagingFolder / kTargetFile);
  if (!text || trim(asText(*text)) != target.String()) {
    std::error_code ec;
    fs::remove_all(stagingFolder, ec);
  }
}

std::vector<const manifest::File*> run::carryOver() {
  std::vector<const manifest::File*> verify;
  for (const auto& f : m->Files) {
    bool carried = false;
    if (auto it = prevUnchanged.find(f.Path); it != prevUnchanged.end()) {
      const manifest::File& pf = *it->second;
      carried = pf.Size == f.Size && pf.Exec == f.Exec && pf.Chunks.size() == f.Chunks.size();
      for (size_t k = 0; carried && k < f.Chunks.size(); k++) {
        carried = prev->Chunks[pf.Chunks[k]].Hash == m->Chunks[f.Chunks[k]].Hash;
      }
    }
    if (carried) {
      stamps[f.Path] = state.Files.at(f.Path);
    } else {
      verify.push_back(&f);
    }
  }
  return verify;
}

vorn::Result<std::vector<vres>> run::verify(const Context& ctx,
                                            const std::vector<const manifest::File*>& files) {
  int64_t sum = 0;
  for (const auto* f : files) sum += f->Size;
  setPhase(Phase::Verify, sum);
  std::vector<vres> results(files.size());
  BufferPool pool(static_cast<size_t>(m->Chunker.Max));
  VORN_TRY(
      parallel(ctx, static_cast<int>(platform::cpuCount()), files.size(), [&](size_t i) -> Status {
        const manifest::File& f = *files[i];
        auto lease = pool.get();
        results[i].f = &f;
        results[i].liveOK = verifyChunks(under(o.Dir, f.Path), *m, f, &done, lease.bytes());
        results[i].stageOK =
            verifyChunks(under(stagingFolder, f.Path), *m, f, nullptr, lease.bytes());
        return {};
      }));
  return results;
}

int64_t run::plan(const std::vector<vres>& results) {
  int64_t stagedTotal = 0;
  std::vector<int64_t> left;  // bytes each staged file waits for
  for (const vres& v : results) {
    const manifest::File& f = *v.f;
    fs::path live = under(o.Dir, f.Path);
    bool allRight =
        v.liveOK && std::all_of(v.liveOK->begin(), v.liveOK->end(), [](uint8_t b) { return b; });
    // Only a file that exists can lend chunks.
    const fs::path* lp = v.liveOK ? keepPath(live) : nullptr;
    int64_t off = 0;
    if (allRight) {
      if (auto s = stampOf(live)) stamps[f.Path] = *s;
      for (uint32_t idx : f.Chunks) {
        sources[m->Chunks[idx].Hash].push_back({lp, off});
        off += m->Chunks[idx].Size;
      }
      continue;
    }
    auto t = static_cast<uint32_t>(targets.size());
    targets.push_back(&f);
    int64_t waits = 0;
    for (size_t k = 0; k < f.Chunks.size(); k++) {
      uint32_t idx = f.Chunks[k];
      if (v.liveOK && (*v.liveOK)[k]) sources[m->Chunks[idx].Hash].push_back({lp, off});
      if (!(v.stageOK && (*v.stageOK)[k])) {
        need[idx].push_back({t, off});
        waits += m->Chunks[idx].Size;
      }
      off += m->Chunks[idx].Size;
    }
    left.push_back(waits);
    stagedTotal += f.Size;
  }
  handles.init(
      std::move(left), [this](uint32_t t) { return stagedPath(t); },
      !platform::kSyncWholeFileSystem, kIdleHandles);
  return stagedTotal;
}

Status run::stage(int64_t stagedTotal, const manifest::Hash& target) {
  if (targets.empty()) return {};
  if (auto freeBytes = hooks.DiskFree(o.Dir);
      freeBytes && *freeBytes < stagedTotal + kStagingReserve) {
    return fail(fmt::format("not enough disk space: need {} for staging, {} free",
                            fmtBytes(stagedTotal), fmtBytes(*freeBytes)));
  }
  VORN_TRY(platform::mkdirAll(stagingFolder));
  {
    auto tf = VORN_TRY(
        platform::File::open(stagingFolder / kTargetFile, platform::OpenMode::Create, 0644));
    VORN_TRY(tf.writeAt(asBytes(target.String()), 0));
    VORN_TRY(tf.close());
  }
  if (platform::kSyncWholeFileSystem) {
    flushAnchor = VORN_TRY(platform::File::open(stagingFolder, platform::OpenMode::Read));
  }
  VORN_TRY(makeParents(stagingFolder, targets));

  // Files with nothing left to write are flushed now where flushing is per
  // file; the others are flushed when their last byte is written.
  std::vector<uint8_t> waiting(targets.size(), 0);
  for (const auto& [idx, places] : need) {
    for (const place& p : places) waiting[p.t] = 1;
  }
  return parallel(Context(), o.Workers, targets.size(), [&](size_t i) -> Status {
    auto t = static_cast<uint32_t>(i);
    const manifest::File& f = *targets[t];
    eachFile("stage", f.Path);
    fs::path tmp = stagedPath(t);
    auto fh = VORN_TRY(platform::File::open(tmp, platform::OpenMode::ReadWrite, 0644));
    VORN_TRY(fh.truncate(f.Size));
    // So that an installed program can be started where the system asks.
    VORN_TRY(platform::chmod(tmp, f.Exec ? 0755 : 0644));
    if (!platform::kSyncWholeFileSystem && !waiting[t]) VORN_TRY(fh.sync());
    return fh.close();
  });
}

Status run::syncTargets() {
  VORN_TRY(handles.closeAll());
  if (flushAnchor.isOpen()) VORN_TRY(platform::syncFiles(std::array{&std::as_const(flushAnchor)}));
  return {};
}

vorn::Result<Outcome> Update(const Context& ctx, const Options& o) {
  return Update(ctx, o, Hooks{});
}

vorn::Result<Outcome> Update(const Context& ctx, const Options& opts, const Hooks& hooks) {
  auto start = Clock::now();
  Options o = withDefaults(opts);
  if (!o.Source) return fail("install: no content store");
  o.Dir = VORN_TRY(absoluteDir(o.Dir));

  auto lock = VORN_TRY(Lock(o.Dir));
  auto loaded = VORN_TRY(LoadState(o.Dir));

  uint64_t minSeq = 0;
  if (loaded.state && loaded.state->Channel == o.Channel && loaded.state->Product == o.Product) {
    minSeq = loaded.state->Seq;
  }
  Target tg = VORN_TRY(Resolve(ctx, *o.Source, o.Product, o.Channel, minSeq, o.Platform, o.Keys));

  run r(o, withDefaults(hooks), tg.Manifest);
  const manifest::Manifest& m = *r.m;
  auto reporter = r.reportProgress();  // stopped before the lock is released
  closeGuard closer{r};

  r.prev = loaded.manifest.get();
  r.state = loaded.state.value_or(State{});
  if (r.prev && (r.prev->Product != o.Product || r.prev->Platform != o.Platform)) {
    return fail(fmt::format("{} holds {}/{}, not {}/{}", o.Dir.string(), r.prev->Product,
                            r.prev->Platform, o.Product, o.Platform));
  }

  Outcome res;
  res.Build = m.Build;
  res.Version = m.Version;

  r.addSources();
  r.dropOtherStaging(tg.Entry.Manifest);
  auto toVerify = r.carryOver();
  if (toVerify.empty() && r.state.Manifest == tg.Entry.Manifest && !o.Repair &&
      removedFiles(r.prev, m) == 0) {
    res.UpToDate = true;
    r.state.Seq = tg.Channel->Seq;
    (void)saveState(o.Dir, r.state, std::nullopt);
    res.Took = Clock::now() - start;
    return res;
  }

  auto checked = VORN_TRY(r.verify(ctx, toVerify));
  int64_t stagedTotal = r.plan(checked);
  VORN_TRY(r.stage(stagedTotal, tg.Entry.Manifest));

  VORN_TRY(r.copyLocal(ctx));
  res.Copied = r.copied.load();
  VORN_TRY(r.download(ctx));
  res.Downloaded = r.net.load();
  VORN_TRY(r.syncTargets());
  r.closeTargets();

  VORN_TRY(r.apply(res, tg));
  res.Took = Clock::now() - start;
  return res;
}

}  // namespace vorn::install
