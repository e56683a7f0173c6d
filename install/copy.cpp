// The copy phase: chunks that some local file already holds are read from
// there, checked against their hash and written into the staged files.
#include <algorithm>
#include <map>

#include "install/run.h"

namespace vorn::install {

namespace {

// One open read-only handle per source file for the whole phase. A failed
// open is not remembered, so a later request tries again.
class fileCache {
 public:
  vorn::Result<const platform::File*> open(const fs::path& p) {
    std::lock_guard lk(mu_);
    auto it = files_.find(p.native());
    if (it != files_.end()) return it->second.get();
    auto f = VORN_TRY(platform::File::open(p, platform::OpenMode::Read));
    auto owned = std::make_unique<platform::File>(std::move(f));
    const platform::File* out = owned.get();
    files_.emplace(p.native(), std::move(owned));
    return out;
  }
  void close() {
    std::lock_guard lk(mu_);
    files_.clear();
  }

 private:
  std::mutex mu_;
  std::map<fs::path::string_type, std::unique_ptr<platform::File>> files_;
};

}  // namespace

Status run::copyLocal(const Context& ctx) {
  struct item {
    uint32_t chunk;
    const std::vector<srcRef>* refs;
  };
  std::vector<item> work;
  int64_t sum = 0;
  for (const auto& [idx, places] : need) {
    auto it = sources.find(m->Chunks[idx].Hash);
    if (it == sources.end() || it->second.empty()) continue;
    work.push_back({idx, &it->second});
    sum += m->Chunks[idx].Size;
  }
  if (work.empty()) return {};

  // Tasks then read each source file roughly front to back.
  std::sort(work.begin(), work.end(), [](const item& a, const item& b) {
    const srcRef& x = a.refs->front();
    const srcRef& y = b.refs->front();
    if (int c = x.path->native().compare(y.path->native()); c != 0) return c < 0;
    return x.off < y.off;
  });

  setPhase(Phase::Copy, sum);
  fileCache cache;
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
          done.fetch_add(c.Size);
          copied.fetch_add(c.Size);
          copiedFlags[i] = 1;
          return {};
        }
        return {};  // no good copy: left for the download
      });

  for (size_t i = 0; i < work.size(); i++) {
    if (copiedFlags[i]) need.erase(work[i].chunk);
  }
  cache.close();
  return st;
}

}  // namespace vorn::install
