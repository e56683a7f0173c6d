// The copy phase: chunks that some local file already holds go into the
// staged files. Ranges of files whose chunks this run has hashed (or whose
// stamps vouch for them) move inside the system without being read here; the
// stamps are compared again afterwards, and a source that changed meanwhile
// loses what it gave. Every other chunk is read, checked against its hash and
// written.
#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>

#include "install/run.h"

namespace vorn::install {

// Read-only handles of source files, shared by the tasks: each file is
// opened once while it is in use, and at most kKeep stay open between uses,
// the least recently used closed first, so that a build of many files never
// needs a handle per file. A handle closes when its last user lets it go. A
// failed open is not remembered, so a later request tries again.
class fileCache {
 public:
  using Handle = std::shared_ptr<const platform::File>;
  vorn::Result<Handle> open(const fs::path& p) {
    std::lock_guard lk(mu_);
    auto it = files_.find(p.native());
    if (it != files_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second.pos);
      return it->second.f;
    }
    auto f = VORN_TRY(platform::File::open(p, platform::OpenMode::Read));
    Handle h = std::make_shared<const platform::File>(std::move(f));
    recent_.push_front(p.native());
    files_.emplace(p.native(), entry{h, recent_.begin()});
    if (files_.size() > kKeep) {
      files_.erase(recent_.back());
      recent_.pop_back();
    }
    return h;
  }
  void close() {
    std::lock_guard lk(mu_);
    files_.clear();
    recent_.clear();
  }

  static constexpr size_t kKeep = 64;

 private:
  struct entry {
    Handle f;
    std::list<fs::path::string_type>::iterator pos;
  };
  std::mutex mu_;
  std::map<fs::path::string_type, entry> files_;
  std::list<fs::path::string_type> recent_;  // most recently used first
};

Status run::copyLocal(const Context& ctx) {
  int64_t sum = 0;
  for (const auto& [idx, places] : need) {
    auto it = sources.find(m->Chunks[idx].Hash);
    if (it != sources.end() && !it->second.empty()) sum += m->Chunks[idx].Size * std::ssize(places);
  }
  if (sum == 0) return {};
  setPhase(Phase::Copy, sum);
  fileCache cache;
  VORN_TRY(copyVouched(ctx, cache));
  auto st = copyHashed(ctx, cache);
  cache.close();
  return st;
}

Status run::copyVouched(const Context& ctx, fileCache& cache) {
  // Unread ranges are only worth their weaker check (stamps, not hashes)
  // where the system moves them itself; through a buffer of ours the bytes
  // might as well be hashed on the way.
  if (hooks.PlainCopy || trusted.empty() || !platform::copiesInsideSystem(o.Dir)) return {};
  // One place of a chunk and the vouched copy it comes from.
  struct entry {
    uint32_t chunk, placeIdx, t;
    int64_t off;
    const fs::path* src;
    int64_t srcOff, len;
  };
  std::vector<entry> entries;
  for (const auto& [idx, places] : need) {
    auto it = sources.find(m->Chunks[idx].Hash);
    if (it == sources.end()) continue;
    for (size_t pi = 0; pi < places.size(); pi++) {
      const place& p = places[pi];
      // The same place of the installed file first: its neighbours then
      // merge into one long range, which a file system can share whole.
      const srcRef* pick = nullptr;
      int looked = 0;
      const fs::path live = livePath(p.t);
      for (const srcRef& r : it->second) {
        if (!trusted.contains(r.path)) continue;
        if (!pick) pick = &r;
        if (r.off == p.off && r.path->native() == live.native()) {
          pick = &r;
          break;
        }
        if (++looked == 8) break;
      }
      if (!pick) continue;
      entries.push_back(
          {idx, static_cast<uint32_t>(pi), p.t, p.off, pick->path, pick->off, m->Chunks[idx].Size});
    }
  }
  if (entries.empty()) return {};
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.t != b.t ? a.t < b.t : a.off < b.off; });

  // Neighbouring places from neighbouring bytes of one source become one
  // range, up to a size that still spreads a large file over the tasks.
  constexpr int64_t kMaxRange = 64LL << 20;
  struct range {
    size_t first, count;
    int64_t len;
    bool ok = false;
  };
  std::vector<range> ranges;
  for (size_t i = 0; i < entries.size(); i++) {
    if (!ranges.empty()) {
      range& r = ranges.back();
      const entry& a = entries[r.first];
      const entry& e = entries[i];
      if (e.t == a.t && e.src == a.src && e.off == a.off + r.len && e.srcOff == a.srcOff + r.len &&
          r.len < kMaxRange) {
        r.count++;
        r.len += e.len;
        continue;
      }
    }
    ranges.push_back({i, 1, entries[i].len});
  }

  VORN_TRY(
      parallel(ctx, static_cast<int>(platform::cpuCount()), ranges.size(), [&](size_t i) -> Status {
        range& r = ranges[i];
        const entry& e = entries[r.first];
        auto f = cache.open(*e.src);
        if (!f) return {};
        // A failure here (the source shorter now, say) leaves the range to
        // the hashed copy below, which fails the run if the staged file
        // cannot be written.
        auto way = copyInto(e.t, e.off, **f, e.srcOff, r.len, true);
        if (!way) return {};
        r.ok = true;
        done.fetch_add(r.len);
        if (hooks.Copied) hooks.Copied(*way, r.len);
        return {};
      }));

  // A source whose stamp moved while it was copied from gave bytes that no
  // hash covers: its ranges are done again the slow way, or downloaded.
  std::unordered_map<const fs::path*, bool> still;
  for (range& r : ranges) {
    if (!r.ok) continue;
    const fs::path* src = entries[r.first].src;
    auto [it, fresh] = still.try_emplace(src, false);
    if (fresh) it->second = stampOf(*src) == trusted.at(src);
    if (!it->second) {
      r.ok = false;
      done.fetch_sub(r.len);
    }
  }

  constexpr uint32_t kFilled = UINT32_MAX;
  for (const range& r : ranges) {
    if (!r.ok) continue;
    for (size_t i = r.first; i < r.first + r.count; i++) {
      need.at(entries[i].chunk)[entries[i].placeIdx].t = kFilled;
    }
  }
  for (const entry& e : entries) {
    if (need.at(e.chunk).empty()) continue;
    if (need.eraseIf(e.chunk, [](const place& p) { return p.t == kFilled; }) == 0) {
      copied.fetch_add(m->Chunks[e.chunk].Size);
    }
  }
  return {};
}

Status run::copyHashed(const Context& ctx, fileCache& cache) {
  struct item {
    uint32_t chunk;
    const std::vector<srcRef>* refs;
  };
  std::vector<item> work;
  for (const auto& [idx, places] : need) {
    auto it = sources.find(m->Chunks[idx].Hash);
    if (it == sources.end() || it->second.empty()) continue;
    work.push_back({idx, &it->second});
  }
  if (work.empty()) return {};

  // Tasks then read each source file roughly front to back.
  std::sort(work.begin(), work.end(), [](const item& a, const item& b) {
    const srcRef& x = a.refs->front();
    const srcRef& y = b.refs->front();
    if (int c = x.path->native().compare(y.path->native()); c != 0) return c < 0;
    return x.off < y.off;
  });

  BufferPool pool(static_cast<size_t>(m->Chunker.Max));
  std::vector<uint8_t> copiedFlags(work.size(), 0);  // one element per item: no sharing

  auto st =
      parallel(ctx, static_cast<int>(platform::cpuCount()), work.size(), [&](size_t i) -> Status {
        const item& w = work[i];
        const manifest::Chunk& c = m->Chunks[w.chunk];
        auto lease = pool.get();
        auto bytes = lease.bytes().first(c.Size);
        for (const srcRef& ref : *w.refs) {
          auto f = cache.open(*ref.path);
          if (!f) continue;
          auto got = readFullAt(**f, bytes, ref.off);
          if (!got || *got != bytes.size()) continue;
          if (manifest::Sum(bytes) != c.Hash) continue;
          VORN_TRY(writePlaces(w.chunk, bytes));
          done.fetch_add(c.Size * std::ssize(need.at(w.chunk)));
          copied.fetch_add(c.Size);
          copiedFlags[i] = 1;
          return {};
        }
        return {};  // no good copy: left for the download
      });

  for (size_t i = 0; i < work.size(); i++) {
    if (copiedFlags[i]) need.erase(work[i].chunk);
  }
  return st;
}

}  // namespace vorn::install
