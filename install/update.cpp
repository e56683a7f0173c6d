// One run of the engine: lock, state and resolution, then the phases that
// decide what to do (sources, carry-over, verify, plan, staging); the copy
// and download phases fill the staged files and apply swaps them in.
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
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
  // Stamps from the last two seconds prove nothing: file systems keep
  // modification times as coarse as that.
  racyAfter = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  (std::chrono::system_clock::now() - std::chrono::seconds(2)).time_since_epoch())
                  .count();
  // The previous build's untouched files. What chunks they lend is worked
  // out once the plan knows which are needed.
  if (prev && !o.Repair) {
    // The stamps are read on the workers: one look per installed file.
    std::vector<std::optional<Stamp>> now(prev->Files.size());
    // The workers never fail: a stamp that cannot be read leaves the file to verify.
    (void)parallel(Context(), o.Workers, now.size(), [&](size_t i) -> Status {
      const manifest::File& f = prev->Files[i];
      auto was = state.Files.find(f.Path);
      if (was == state.Files.end()) return {};
      if (auto s = stampOf(under(o.Dir, f.Path)); s && *s == was->second) now[i] = s;
      return {};
    });
    for (size_t i = 0; i < now.size(); i++) {
      if (!now[i]) continue;
      const manifest::File& f = prev->Files[i];
      prevUnchanged.emplace(f.Path, &f);
      untouched.push_back({&f, *now[i]});
    }
  }
}

void run::lendSources(const std::vector<lender>& found) {
  // With nothing that could lend (a fresh install), the set of every chunk
  // needed would be built for nothing.
  if (untouched.empty() && o.Seeds.empty() && found.empty()) return;
  std::unordered_set<manifest::Hash> wanted;
  for (const auto& [idx, places] : need) wanted.insert(m->Chunks[idx].Hash);
  // Only a file that lends something gets a path and a table entry; the
  // order of the sources stays: untouched files of the previous build, seed
  // folders, files found partly right, files found right.
  auto lend = [&](fs::path file, const manifest::Manifest& fm, const manifest::File& f,
                  const Flags* ok, std::optional<Stamp> trust) {
    const fs::path* p = nullptr;
    int64_t off = 0;
    for (size_t k = 0; k < f.Chunks.size(); k++) {
      const manifest::Chunk& c = fm.Chunks[f.Chunks[k]];
      if ((!ok || (*ok)[k]) && wanted.contains(c.Hash)) {
        if (!p) {
          p = keepPath(std::move(file));
          if (trust && vouches(*trust)) trusted.emplace(p, *trust);
        }
        sources[c.Hash].push_back({p, off});
      }
      off += c.Size;
    }
  };
  for (const auto& [f, stamp] : untouched) lend(under(o.Dir, f->Path), *prev, *f, nullptr, stamp);

  // Chunks of other installations of the same product. Their stamps and
  // locks are not consulted: every copy is checked by hash when used.
  for (const fs::path& seedDir : o.Seeds) {
    std::error_code ec;
    fs::path seed = fs::absolute(seedDir, ec);
    if (ec) continue;
    auto sl = LoadState(seed);
    if (!sl || !sl->manifest || sl->manifest->Product != o.Product) continue;
    const manifest::Manifest& sm = *sl->manifest;
    for (const auto& f : sm.Files) lend(under(seed, f.Path), sm, f, nullptr, std::nullopt);
  }

  for (bool whole : {false, true}) {
    for (const lender& l : found) {
      if ((l.ok == nullptr) == whole) lend(under(o.Dir, l.f->Path), *m, *l.f, l.ok, l.stamp);
    }
  }
}

void run::dropLeftovers(const manifest::Hash& target) {
  std::error_code ec;
  auto text = platform::readFile(stagingFolder / kTargetFile);
  if (!text || trim(asText(*text)) != target.String()) fs::remove_all(stagingFolder, ec);
  fs::remove(stateFolder / kNextManifestFile, ec);
}

std::vector<const manifest::File*> run::carryOver() {
  std::vector<const manifest::File*> verify;
  // Room for every file: pages never written cost nothing, and the list is
  // not copied as it grows.
  verify.reserve(m->Files.size());
  stamps.assign(m->Files.size(), std::nullopt);
  for (const auto& f : m->Files) {
    bool carried = false;
    auto it = prevUnchanged.find(f.Path);
    if (it != prevUnchanged.end()) {
      const manifest::File& pf = *it->second;
      carried = pf.Size == f.Size && pf.Exec == f.Exec && pf.Chunks.size() == f.Chunks.size();
      for (size_t k = 0; carried && k < f.Chunks.size(); k++) {
        carried = prev->Chunks[pf.Chunks[k]].Hash == m->Chunks[f.Chunks[k]].Hash;
      }
    }
    if (carried) {
      stamps[indexOf(f)] = state.Files.at(f.Path);
      continue;
    }
    verify.push_back(&f);
    if (it == prevUnchanged.end() || !vouches(state.Files.at(f.Path))) continue;
    const manifest::File& pf = *it->second;
    if (pf.Size != f.Size) continue;  // read as wrong anyway: nothing to learn
    // A target chunk is in place where the previous build had a chunk of the
    // same hash starting at the same byte. Both lists run in file order.
    Flags flags(f.Chunks.size(), 0);
    size_t j = 0;
    int64_t at = 0, pat = 0;
    for (size_t k = 0; k < f.Chunks.size(); k++) {
      const manifest::Chunk& c = m->Chunks[f.Chunks[k]];
      while (j < pf.Chunks.size() && pat < at) pat += prev->Chunks[pf.Chunks[j++]].Size;
      if (j < pf.Chunks.size() && pat == at) flags[k] = prev->Chunks[pf.Chunks[j]].Hash == c.Hash;
      at += c.Size;
    }
    liveKnown.emplace(&f, knownCopy{std::move(flags), state.Files.at(f.Path)});
  }
  prevUnchanged = {};
  return verify;
}

namespace {

// Files are hashed in pieces of whole chunks of about this size, so that a
// build of a few large files keeps every core busy too.
constexpr int64_t kVerifyPiece = 16LL << 20;
// Each task reads through a buffer of this size: large enough that the calls
// cost little, small enough that the hash finds the bytes in the cache.
constexpr size_t kVerifyBlock = size_t{256} << 10;
// Files whose pieces are listed and hashed at once.
constexpr size_t kVerifyBatch = 4096;

// A run of chunks [k0, k1) of one file, the first at byte off.
struct piece {
  uint32_t file = 0;
  bool staged = false;
  uint32_t k0 = 0, k1 = 0;
  int64_t off = 0;
  int64_t len = 0;            // bytes of its chunks
  bool bad = false;           // missing, unreadable or of the wrong size
  std::optional<Stamp> seen;  // the file's stamp when this piece was read
  // Of a piece that is the whole file: its stamp once read, taken by the
  // task itself so that nothing after the hashing visits every file again.
  std::optional<Stamp> after;
};

}  // namespace

vorn::Result<std::vector<vres>> run::verify(const Context& ctx,
                                            const std::vector<const manifest::File*>& files) {
  // A file whose folder is missing is missing too: a fresh install asks once
  // per folder instead of trying to open every file.
  std::unordered_map<std::string_view, bool> folderThere;
  auto inFolder = [&](const manifest::File& f) {
    std::string_view d = folderOf(f.Path);
    if (d.empty()) return true;
    auto [it, fresh] = folderThere.try_emplace(d, true);
    if (fresh) {
      auto fi = platform::stat(under(o.Dir, it->first));
      it->second = fi && fi->isDir;
    }
    return it->second;
  };
  // Staged copies exist only when an earlier run of this build stopped.
  std::error_code ec;
  const bool anyStaged = fs::exists(stagingFolder, ec);
  // Every byte to read: whole files, and of a file known from the manifests
  // the chunks not found in place; and how many files may be found at all.
  int64_t sum = 0;
  size_t findable = 0;
  for (const auto* f : files) {
    auto known = liveKnown.find(f);
    if (known == liveKnown.end()) {
      const bool there = inFolder(*f);
      if (there) sum += f->Size;  // else nothing to read: left as missing
      findable += there || anyStaged;
      continue;
    }
    findable++;
    for (size_t k = 0; k < f->Chunks.size(); k++) {
      if (!known->second.inPlace[k]) sum += m->Chunks[f->Chunks[k]].Size;
    }
  }
  setPhase(Phase::Verify, sum);
  // Only files found in some form are kept: in a fresh install nearly every
  // file is missing, and a result for each would grow with the build. Sized
  // once for those that may be found, so that a repair, which finds them
  // all, does not copy the list as it grows.
  std::vector<vres> results;
  results.reserve(findable);
  std::vector<vres> batch;

  // A reader per task at most, reused from piece to piece.
  std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> bufs;
  std::vector<std::unique_ptr<ChunkReader>> readers;

  // The pieces are made and hashed a batch of files at a time, so that their
  // list does not grow with the build.
  std::vector<piece> pieces;
  std::vector<uint32_t> order;  // of the pieces, as the tasks take them up
  for (size_t b0 = 0; b0 < files.size(); b0 += kVerifyBatch) {
    const size_t b1 = std::min(files.size(), b0 + kVerifyBatch);
    pieces.clear();
    batch.clear();
    batch.resize(b1 - b0);
    for (size_t i = b0; i < b1; i++) {
      const manifest::File& f = *files[i];
      vres& v = batch[i - b0];
      v.f = &f;
      auto known = liveKnown.find(&f);
      const bool readLive = known == liveKnown.end() && inFolder(f);
      if (readLive) {
        v.liveOK.emplace(f.Chunks.size(), 0);
      } else if (known != liveKnown.end()) {
        // Its stamp was compared when the sources were gathered, and the plan
        // compares it again.
        v.liveOK = std::move(known->second.inPlace);
        v.seen = known->second.stamp;
      }
      if (anyStaged) v.stageOK.emplace(f.Chunks.size(), 0);
      size_t k0 = 0;
      int64_t off = 0, acc = 0;
      auto cut = [&](size_t k1) {
        for (bool staged : {false, true}) {
          if (staged ? !anyStaged : !readLive) continue;
          pieces.push_back({static_cast<uint32_t>(i - b0), staged, static_cast<uint32_t>(k0),
                            static_cast<uint32_t>(k1), off, acc, false, std::nullopt,
                            std::nullopt});
        }
        k0 = k1;
        off += acc;
        acc = 0;
      };
      for (size_t k = 0; k < f.Chunks.size(); k++) {
        acc += m->Chunks[f.Chunks[k]].Size;
        if (acc >= kVerifyPiece) cut(k + 1);
      }
      if (k0 < f.Chunks.size() || f.Chunks.empty()) cut(f.Chunks.size());
      if (known == liveKnown.end()) continue;
      // Of a file known from the manifests, only the chunks not found in place
      // are read (next to a change the chunking may differ while the bytes do
      // not): little against the whole file, and not fetched for nothing.
      const Flags& inPlace = *v.liveOK;
      int64_t at = 0;
      for (size_t k = 0; k < f.Chunks.size();) {
        if (inPlace[k]) {
          at += m->Chunks[f.Chunks[k++]].Size;
          continue;
        }
        size_t j = k;
        int64_t len = 0;
        while (j < f.Chunks.size() && !inPlace[j] && len < kVerifyPiece) {
          len += m->Chunks[f.Chunks[j++]].Size;
        }
        pieces.push_back({static_cast<uint32_t>(i - b0), false, static_cast<uint32_t>(k),
                          static_cast<uint32_t>(j), at, len, false, std::nullopt, std::nullopt});
        at += len;
        k = j;
      }
    }

    // Largest first, so that the batch ends on small pieces and no core waits
    // long for the last one before the next batch.
    order.resize(pieces.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return pieces[a].len > pieces[b].len; });
    VORN_TRY(parallel(
        ctx, static_cast<int>(platform::cpuCount()), pieces.size(), [&](size_t i) -> Status {
          piece& p = pieces[order[i]];
          vres& v = batch[p.file];
          const manifest::File& f = *v.f;
          std::unique_ptr<ChunkReader> reader;
          {
            std::lock_guard lk(mu);
            if (!readers.empty()) {
              reader = std::move(readers.back());
              readers.pop_back();
            } else {
              bufs.push_back(std::make_unique_for_overwrite<uint8_t[]>(kVerifyBlock));
              reader = std::make_unique<ChunkReader>(std::span(bufs.back().get(), kVerifyBlock));
            }
          }
          auto fh = platform::File::open(under(p.staged ? stagingFolder : o.Dir, f.Path),
                                         platform::OpenMode::Read);
          auto info = fh ? fh->info() : vorn::Result<platform::FileInfo>(fail("not open"));
          if (!info || !info->isRegular || info->size != f.Size) {
            p.bad = true;
          } else {
            p.seen = Stamp{info->size, info->mtimeNs};
            reader->hash(*fh, *m, f, p.k0, p.k1, p.off, p.staged ? *v.stageOK : *v.liveOK,
                         p.staged ? nullptr : &done);
            if (!p.staged && p.k0 == 0 && p.k1 == f.Chunks.size()) {
              (void)fh->close();  // read only, and hashed already
              p.after = stampOf(under(o.Dir, f.Path));
            }
          }
          std::lock_guard lk(mu);
          readers.push_back(std::move(reader));
          return {};
        }));

    // A file that is missing in one piece, or whose stamp differs between
    // pieces or after the last, changed while it was read: nothing it said
    // counts.
    for (const piece& p : pieces) {
      vres& v = batch[p.file];
      auto& flags = p.staged ? v.stageOK : v.liveOK;
      if (p.staged) {
        if (p.bad) flags.reset();
        continue;
      }
      const manifest::File& f = *v.f;
      // A file known from the manifests has its stamp already.
      bool first = p.k0 == 0 && !liveKnown.contains(&f), last = p.k1 == f.Chunks.size();
      if (p.bad || (!first && v.seen != p.seen)) {
        flags.reset();
        v.seen.reset();
        continue;
      }
      if (first) v.seen = p.seen;
      if (!last || !v.seen) continue;
      // Pieces of one large file end in any order: its stamp is taken here.
      std::optional<Stamp> after = first ? p.after : stampOf(under(o.Dir, f.Path));
      if (after != v.seen) {
        flags.reset();
        v.seen.reset();
      }
    }
    for (vres& v : batch) {
      if (v.liveOK || v.stageOK) results.push_back(std::move(v));
    }
  }
  return results;
}

int64_t run::plan(const std::vector<const manifest::File*>& files,
                  const std::vector<vres>& results) {
  int64_t stagedTotal = 0;
  std::vector<int64_t> left;  // bytes each staged file waits for
  // Files found right, wholly or in part, lend chunks only where something
  // needs them: a repair of an intact install then builds no table of every
  // chunk.
  std::vector<lender> found;
  // What the hashes say holds only if the file was the same before and after
  // it was read, which verify checked.
  auto liveOf = [](const vres& v) { return v.liveOK && v.seen ? &*v.liveOK : nullptr; };
  auto allRightOf = [](const Flags* ok) {
    return ok && std::all_of(ok->begin(), ok->end(), [](uint8_t b) { return b; });
  };
  // What verify found of each file, in the order of `files`: a file it did
  // not find at all has no result.
  const vres none;
  auto each = [&](auto&& fn) {
    size_t r = 0;
    for (const manifest::File* f : files) {
      if (r < results.size() && results[r].f == f) {
        fn(*f, results[r++]);
      } else {
        fn(*f, none);
      }
    }
  };
  // The lists are sized once: grown by doubling, they would for a moment
  // hold one and a half times themselves.
  size_t staged = 0, places = 0;
  each([&](const manifest::File& f, const vres& v) {
    if (allRightOf(liveOf(v))) return;
    staged++;
    places += f.Chunks.size();
  });
  targets.reserve(staged);
  left.reserve(staged);
  need.reserve(places);
  each([&](const manifest::File& f, const vres& v) {
    const std::optional<Stamp>& now = v.seen;
    const Flags* liveOK = liveOf(v);
    bool allRight = allRightOf(liveOK);
    if (allRight) {
      stamps[indexOf(f)] = *now;
      found.push_back({&f, nullptr, now});
      return;
    }
    if (liveOK) found.push_back({&f, liveOK, now});
    auto t = static_cast<uint32_t>(targets.size());
    targets.push_back(&f);
    int64_t waits = 0, off = 0;
    for (size_t k = 0; k < f.Chunks.size(); k++) {
      uint32_t idx = f.Chunks[k];
      if (!(v.stageOK && (*v.stageOK)[k])) {
        need.add(idx, {t, off});
        waits += m->Chunks[idx].Size;
      }
      off += m->Chunks[idx].Size;
    }
    left.push_back(waits);
    stagedTotal += f.Size;
  });
  need.seal();
  handles.init(
      std::move(left), [this](uint32_t t) { return stagedPath(t); },
      !platform::kSyncWholeFileSystem, kIdleHandles,
      [this](uint32_t t, const platform::File& fh) { return prepareStaged(t, fh); });
  if (!need.empty()) lendSources(found);
  untouched = {};
  return stagedTotal;
}

Status run::stage(int64_t stagedTotal, const manifest::Hash& target) {
  if (targets.empty()) return {};
  if (auto freeBytes = hooks.DiskFree(o.Dir);
      freeBytes && *freeBytes < stagedTotal + kStagingReserve) {
    return fail(Error::wrapped(fmt::format("not enough disk space: need {} for staging, {} free",
                                           fmtBytes(stagedTotal), fmtBytes(*freeBytes)),
                               platform::ErrNoSpace));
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
    early.start([this] { return flushStaged(); },
                hooks.FlushEvery > 0 ? hooks.FlushEvery : kEarlyFlushEvery);
  }
  VORN_TRY(makeParents(stagingFolder, targets));

  // A file that waits for bytes is created and sized by its first write, in
  // the copy or download phase: one open per file, and no pass over every
  // file before the first byte moves. The others are made here, and flushed
  // now where flushing is per file.
  std::vector<uint32_t> idle;
  {
    std::vector<uint8_t> waiting(targets.size(), 0);
    for (const auto& [idx, places] : need) {
      for (const place& p : places) waiting[p.t] = 1;
    }
    for (uint32_t t = 0; t < targets.size(); t++) {
      if (!waiting[t]) idle.push_back(t);
    }
  }
  return parallel(Context(), o.Workers, idle.size(), [&](size_t i) -> Status {
    uint32_t t = idle[i];
    auto fh = VORN_TRY(platform::File::open(stagedPath(t), platform::OpenMode::ReadWrite, 0644));
    VORN_TRY(prepareStaged(t, fh));
    handles.prepared(t);
    if (!platform::kSyncWholeFileSystem) VORN_TRY(fh.sync());
    return fh.close();
  });
}

Status run::prepareStaged(uint32_t t, const platform::File& fh) {
  const manifest::File& f = *targets[t];
  eachFile("stage", f.Path);
  // At full size from the start, so that a run that stops midway leaves a
  // file whose written chunks the next run can check and keep.
  VORN_TRY(fh.truncate(f.Size));
  // So that an installed program can be started where the system asks.
  return platform::chmod(fh.path(), f.Exec ? 0755 : 0644);
}

Status run::flushStaged() {
  if (hooks.Flush) return hooks.Flush(flushAnchor);
  return platform::syncFiles(std::array{&std::as_const(flushAnchor)});
}

Status run::syncTargets() {
  VORN_TRY(handles.closeAll());
  // After the early flushes: one of them may have failed, and the file
  // system reports a failure only once.
  VORN_TRY(early.stop());
  if (flushAnchor.isOpen()) VORN_TRY(flushStaged());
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
  // A repair trusts no stamp, so it keeps none.
  auto loaded = VORN_TRY(o.Repair ? LoadStateHead(o.Dir) : LoadStateOnly(o.Dir));

  uint64_t minSeq = 0;
  if (loaded && loaded->Channel == o.Channel && loaded->Product == o.Product) {
    minSeq = loaded->Seq;
  }
  Target tg = VORN_TRY(Resolve(ctx, *o.Source, o.Product, o.Channel, minSeq, o.Platform, o.Keys,
                               Retry{o.Log, o.RetryBase}));
  // The installed build's manifest is decoded only when it is not the
  // target's (as in a repair, or a run that resumes).
  std::shared_ptr<const manifest::Manifest> prev;
  if (loaded) {
    prev = LoadManifest(o.Dir, loaded->Manifest,
                        loaded->Manifest == tg.Entry.Manifest ? tg.Manifest : nullptr);
  }

  run r(o, withDefaults(hooks), tg.Manifest);
  const manifest::Manifest& m = *r.m;
  auto reporter = r.reportProgress();  // stopped before the lock is released
  closeGuard closer{r};

  r.prev = prev.get();
  // Moved, not copied: the stamps of a large build are tens of megabytes.
  if (loaded) r.state = std::move(*loaded);
  loaded.reset();
  if (r.prev && (r.prev->Product != o.Product || r.prev->Platform != o.Platform)) {
    return fail(fmt::format("{} holds {}/{}, not {}/{}", o.Dir.string(), r.prev->Product,
                            r.prev->Platform, o.Product, o.Platform));
  }

  Outcome res;
  res.Build = m.Build;
  res.Version = m.Version;

  r.addSources();
  r.dropLeftovers(tg.Entry.Manifest);
  auto toVerify = r.carryOver();
  if (toVerify.empty() && r.state.Manifest == tg.Entry.Manifest && !o.Repair &&
      removedFiles(r.prev, m) == 0) {
    res.UpToDate = true;
    r.state.Seq = tg.Channel->Seq;
    // Only the sequence number moves: the folder is right whether or not it
    // is saved, and the next check tries again.
    (void)saveState(o.Dir, r.state, std::nullopt);
    res.Took = Clock::now() - start;
    return res;
  }

  // The recorded stamps have all been read by now.
  r.state.Files = {};
  int64_t stagedTotal = 0;
  {
    auto checked = VORN_TRY(r.verify(ctx, toVerify));
    stagedTotal = r.plan(toVerify, checked);
  }  // what verify found has become the plan
  toVerify = {};
  if (r.hooks.AfterVerify) r.hooks.AfterVerify();
  VORN_TRY(r.stage(stagedTotal, tg.Entry.Manifest));
  if (!r.targets.empty() && r.newManifest(tg)) VORN_TRY(r.parkManifest(tg));

  VORN_TRY(r.copyLocal(ctx));
  res.Copied = r.copied.load();
  VORN_TRY(r.download(ctx));
  res.Downloaded = r.net.load();
  r.dropPlan();
  VORN_TRY(r.syncTargets());
  r.closeTargets();

  VORN_TRY(r.apply(res, tg));
  res.Took = Clock::now() - start;
  return res;
}

}  // namespace vorn::install
