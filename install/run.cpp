#include "install/run.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"

namespace vorn::install {

BufferPool::Lease BufferPool::get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return Lease(this, std::move(b));
    }
  }
  return Lease(this, std::make_unique_for_overwrite<uint8_t[]>(size_));
}

void BufferPool::put(std::unique_ptr<uint8_t[]> b) {
  std::lock_guard lk(mu_);
  free_.push_back(std::move(b));
}

Status parallel(const Context& ctx, int workers, size_t n,
                const std::function<Status(size_t)>& work) {
  auto [child, cancel] = withCancel(ctx);
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> first;
  size_t tasks = (workers <= 0 || n == 0) ? 0 : std::min(static_cast<size_t>(workers), n);
  {
    std::vector<std::jthread> pool;
    pool.reserve(tasks);
    for (size_t t = 0; t < tasks; t++) {
      pool.emplace_back([&, child = child, cancel = cancel] {
        for (;;) {
          size_t i = next.fetch_add(1);
          if (i >= n || child.done()) return;
          auto st = work(i);
          if (!st) {
            std::lock_guard lk(mu);
            if (!first) {
              first = st.error();
              cancel();
            }
            return;
          }
        }
      });
    }
  }  // joins every task
  std::optional<Error> out = first;
  if (!out) out = child.err();
  cancel();
  if (out) return fail(*out);
  return {};
}

vorn::Result<size_t> readFullAt(const platform::File& f, std::span<uint8_t> buf, int64_t off) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = f.readAt(buf.subspan(have), off + static_cast<int64_t>(have));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  return have;
}

namespace {

// Where a run of chunks stands as its bytes arrive.
struct chunkFeed {
  manifest::Hasher* h;
  const manifest::Manifest* m;
  const manifest::File* f;
  size_t k, k1;
  int64_t left;  // bytes of chunk k still to come
  Flags* flags;
  std::atomic<int64_t>* counter;

  void next() {
    // Empty chunks finish at once.
    while (k < k1 && left == 0) {
      const manifest::Chunk& c = m->Chunks[f->Chunks[k]];
      (*flags)[k] = h->Finish() == c.Hash;
      if (counter) counter->fetch_add(c.Size, std::memory_order_relaxed);
      k++;
      left = k < k1 ? m->Chunks[f->Chunks[k]].Size : 0;
    }
  }
  static void feed(void* ctx, std::span<const uint8_t> bytes) {
    auto& s = *static_cast<chunkFeed*>(ctx);
    while (!bytes.empty() && s.k < s.k1) {
      auto take =
          static_cast<size_t>(std::min<int64_t>(s.left, static_cast<int64_t>(bytes.size())));
      s.h->Write(bytes.first(take));
      bytes = bytes.subspan(take);
      s.left -= static_cast<int64_t>(take);
      s.next();
    }
  }
};

}  // namespace

bool ChunkReader::hash(const platform::File& fh, const manifest::Manifest& m,
                       const manifest::File& f, size_t k0, size_t k1, int64_t off, Flags& flags,
                       std::atomic<int64_t>* counter) {
  int64_t len = 0;
  for (size_t j = k0; j < k1; j++) len += m.Chunks[f.Chunks[j]].Size;
  chunkFeed s{&h_, &m, &f, k0, k1, k0 < k1 ? m.Chunks[f.Chunks[k0]].Size : 0, &flags, counter};
  s.next();
  if (!fh.scan(off, len, buf_, &chunkFeed::feed, &s)) {
    (void)h_.Finish();  // the next range starts afresh
    return false;
  }
  return true;
}

std::optional<Flags> verifyChunks(const fs::path& path, const manifest::Manifest& m,
                                  const manifest::File& f, std::atomic<int64_t>* counter,
                                  std::span<uint8_t> buf) {
  auto fh = platform::File::open(path, platform::OpenMode::Read);
  if (!fh) return std::nullopt;
  auto size = fh->size();
  if (!size || *size != f.Size) return std::nullopt;
  Flags flags(f.Chunks.size(), 0);
  ChunkReader(buf).hash(*fh, m, f, 0, f.Chunks.size(), 0, flags, counter);
  return flags;
}

Status makeParents(const fs::path& root, std::span<const manifest::File* const> files,
                   std::unordered_set<std::string_view>* made) {
  std::unordered_set<std::string_view> dirs;
  for (const manifest::File* f : files) dirs.insert(folderOf(f->Path));
  for (std::string_view d : dirs) {
    fs::path p = under(root, d);
    bool fresh = false;
    if (made && !d.empty()) {
      auto fi = platform::lstat(p);
      fresh = !fi && is(fi.error(), platform::ErrNotExist);
    }
    VORN_TRY(platform::mkdirAll(p));
    if (fresh) made->insert(d);
  }
  return {};
}

std::vector<const manifest::File*> droppedFiles(const manifest::Manifest* prev,
                                                const manifest::Manifest& target) {
  std::vector<const manifest::File*> dropped;
  if (!prev || prev == &target) return dropped;
  // Sorted digests of the target's lower-cased paths, each with its file: a
  // set of the paths themselves would hold every path again.
  std::vector<std::pair<size_t, uint32_t>> keep;
  keep.reserve(target.Files.size());
  for (size_t i = 0; i < target.Files.size(); i++) {
    keep.emplace_back(std::hash<std::string>{}(toLower(target.Files[i].Path)),
                      static_cast<uint32_t>(i));
  }
  std::sort(keep.begin(), keep.end());
  for (const auto& f : prev->Files) {
    std::string lower = toLower(f.Path);
    const size_t digest = std::hash<std::string>{}(lower);
    auto at = std::lower_bound(keep.begin(), keep.end(), std::pair<size_t, uint32_t>{digest, 0});
    bool kept = false;
    for (; !kept && at != keep.end() && at->first == digest; ++at) {
      kept = toLower(target.Files[at->second].Path) == lower;
    }
    if (!kept) dropped.push_back(&f);
  }
  return dropped;
}

int removedFiles(const manifest::Manifest* prev, const manifest::Manifest& target) {
  return static_cast<int>(droppedFiles(prev, target).size());
}

Reporter::Reporter(std::function<void()> tick, std::chrono::milliseconds every)
    : tick_(std::move(tick)) {
  thread_ = std::thread([this, every] {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, every, [this] { return stopping_; })) {
      lk.unlock();
      tick_();
      lk.lock();
    }
  });
}

void Reporter::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  tick_();  // the last report shows the final phase and counters
}

void earlyFlush::start(std::function<Status()> flush, int64_t every) {
  flush_ = std::move(flush);
  every_ = every;
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || pending_.load() >= every_; });
      if (stopping_) return;  // the flush at the end covers what is pending
      pending_.store(0);
      lk.unlock();
      Status st = flush_();
      lk.lock();
      if (!st) {
        failed_ = st.error();
        return;
      }
    }
  });
}

void earlyFlush::wrote(int64_t bytes) {
  if (every_ <= 0) return;
  int64_t before = pending_.fetch_add(bytes);
  if (before < every_ && before + bytes >= every_) {
    // Under the lock: the flusher checks the count under it before it waits.
    std::lock_guard lk(mu_);
    cv_.notify_one();
  }
}

Status earlyFlush::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  if (failed_) return fail(*failed_);
  return {};
}

void run::setPhase(Phase p, int64_t tot) {
  done.store(0);
  total.store(tot);
  phase.store(p);
}

Progress run::snapshot() const {
  Progress p;
  p.Phase = phase.load();
  p.Done = done.load();
  p.Total = total.load();
  p.Net = net.load();
  p.NetTotal = netTotal.load();
  return p;
}

std::unique_ptr<Reporter> run::reportProgress() {
  if (!o.Progress) return nullptr;
  return std::make_unique<Reporter>([this] { o.Progress(snapshot()); }, kReportEvery);
}

void stagedHandles::init(std::vector<int64_t> left, std::function<fs::path(uint32_t)> pathOf,
                         bool syncOnClose, size_t idle, Prepare prepare) {
  std::lock_guard lk(mu_);
  prepare_ = std::move(prepare);
  prepared_.assign(left.size(), prepare_ ? 0 : 1);
  writeBack_.resize(left.size());
  for (size_t t = 0; t < left.size(); t++) writeBack_[t] = left[t] >= kWriteBackMin;
  unflushed_ = std::make_unique<std::atomic<int64_t>[]>(left.size());
  left_ = std::move(left);
  pathOf_ = std::move(pathOf);
  syncOnClose_ = syncOnClose;
  maxIdle_ = idle;
}

Status stagedHandles::closeFile(platform::File f) const {
  if (syncOnClose_) {
    if (auto st = f.sync(); !st) {
      (void)f.close();  // the flush's failure is the one to tell
      return st;
    }
  }
  return f.close();
}

Status stagedHandles::with(uint32_t t, int64_t bytes,
                           const std::function<Status(const platform::File&)>& fn) {
  entry* e = nullptr;
  {
    // The stripe's lock keeps one handle per file; creating a file costs
    // more than writing a small one, so it is not done under mu_.
    std::lock_guard ol(openers_[t % kStripes]);
    {
      std::lock_guard lk(mu_);
      if (auto it = open_.find(t); it != open_.end()) {
        e = &it->second;  // element addresses survive rehashing
        if (e->idle) {
          idle_.erase(e->pos);
          e->idle = false;
        }
        e->users++;
      }
    }
    if (!e) {
      auto f = VORN_TRY(platform::File::open(pathOf_(t), platform::OpenMode::ReadWrite, 0644));
      if (!prepared_[t]) {
        VORN_TRY(prepare_(t, f));
        prepared_[t] = 1;
      }
      std::lock_guard lk(mu_);
      e = &open_.emplace(t, entry{std::move(f), 0, false, {}}).first->second;
      e->users++;
    }
  }
  Status st = fn(e->fh);
  // The disk starts on a large file while the rest of it is still coming,
  // so that the flush at the end finds little left to write. The handle is
  // still ours here.
  if (st && !syncOnClose_ && writeBack_[t] && bytes > 0) {
    int64_t n = unflushed_[t].fetch_add(bytes) + bytes;
    if (n >= kWriteBackMin && unflushed_[t].compare_exchange_strong(n, 0)) e->fh.startWriteBack();
  }
  std::optional<platform::File> done, evicted;
  {
    std::lock_guard lk(mu_);
    if (st) left_[t] -= bytes;
    if (--e->users == 0) {
      if (left_[t] <= 0 || !st) {
        done = std::move(e->fh);
        open_.erase(t);
      } else {
        idle_.push_front(t);
        e->pos = idle_.begin();
        e->idle = true;
        if (idle_.size() > maxIdle_) {
          auto old = open_.find(idle_.back());
          idle_.pop_back();
          evicted = std::move(old->second.fh);
          open_.erase(old);
        }
      }
    }
  }
  // Closing, and flushing where that is done per file, happens outside the
  // lock so that other files are written meanwhile.
  if (evicted) VORN_TRY(evicted->close());
  if (done) {
    if (!st) return st;  // a failed write: the handle just goes
    // Where flushes of the whole file system come (see earlyFlush), the disk
    // starts on each large file as soon as it is complete, while the others
    // are written. Small files are left to those flushes, which write them
    // in batches: a request per small file cost more than it saved.
    if (!syncOnClose_ && writeBack_[t]) done->startWriteBack();
    VORN_TRY(closeFile(std::move(*done)));
  }
  return st;
}

Status stagedHandles::closeAll() {
  std::unordered_map<uint32_t, entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(open_);
    idle_.clear();
  }
  Status first;
  for (auto& [t, e] : all) {
    auto st = closeFile(std::move(e.fh));
    if (!st && first) first = st;
  }
  return first;
}

size_t stagedHandles::openCount() {
  std::lock_guard lk(mu_);
  return open_.size();
}

void needTable::seal() {
  // A counting sort by chunk: linear, stable, and with no buffer beyond the
  // table itself and one count per chunk number.
  chunks_.clear();
  first_.clear();
  count_.clear();
  places_.clear();
  uint32_t top = 0;
  for (const pending& a : adding_) top = std::max(top, a.chunk);
  std::vector<uint32_t> at(adding_.empty() ? 0 : size_t{top} + 2, 0);
  for (const pending& a : adding_) at[size_t{a.chunk} + 1]++;
  size_t distinct = 0;
  for (size_t c = 1; c < at.size(); c++) distinct += at[c] != 0;
  chunks_.reserve(distinct);
  first_.reserve(distinct);
  count_.reserve(distinct);
  for (size_t c = 0; c + 1 < at.size(); c++) {
    // at[c] becomes where chunk c's places start.
    at[c + 1] += at[c];
    if (uint32_t n = at[c + 1] - at[c]) {
      chunks_.push_back(static_cast<uint32_t>(c));
      first_.push_back(at[c]);
      count_.push_back(n);
    }
  }
  places_.resize(adding_.size());
  for (const pending& a : adding_) places_[at[a.chunk]++] = {a.t, a.off};
  live_ = chunks_.size();
  adding_ = {};
}

std::span<place> needTable::at(uint32_t chunk) {
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), chunk);
  if (it == chunks_.end() || *it != chunk) return {};
  auto i = static_cast<size_t>(it - chunks_.begin());
  return std::span(places_).subspan(first_[i], count_[i]);
}

size_t needTable::eraseIf(uint32_t chunk, const std::function<bool(const place&)>& pred) {
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), chunk);
  if (it == chunks_.end() || *it != chunk) return 0;
  auto i = static_cast<size_t>(it - chunks_.begin());
  if (count_[i] == 0) return 0;
  auto run = std::span(places_).subspan(first_[i], count_[i]);
  auto kept = std::remove_if(run.begin(), run.end(), pred);
  count_[i] = static_cast<uint32_t>(kept - run.begin());
  if (count_[i] == 0) live_--;
  return count_[i];
}

// Cleanup on every way out; on success syncTargets has already closed
// everything and told its errors, so these find nothing left to do.
void run::closeTargets() {
  (void)early.stop();
  (void)handles.closeAll();
  (void)flushAnchor.close();
}

Status run::writePlaces(uint32_t chunk, std::span<const uint8_t> data) {
  for (const place& p : need.at(chunk)) {
    VORN_TRY(withTarget(p.t, static_cast<int64_t>(data.size()),
                        [&](const platform::File& f) { return f.writeAt(data, p.off); }));
  }
  return {};
}

vorn::Result<platform::CopyWay> run::copyInto(uint32_t t, int64_t off, const platform::File& src,
                                              int64_t srcOff, int64_t len, bool fast) {
  platform::CopyWay way{};
  VORN_TRY(handles.with(t, len, [&](const platform::File& dst) -> Status {
    way = VORN_TRY(platform::copyRange(src, srcOff, dst, off, len, fast));
    // Copied bytes (shared blocks leave none) head for the disk now rather
    // than all at the final flush.
    dst.startWriteBack(off, len);
    return {};
  }));
  early.wrote(len);
  return way;
}

void run::dropPlan() {
  need = {};
  sources = {};
  trusted = {};
  prevUnchanged = {};
  paths = {};
}

const fs::path* run::keepPath(fs::path p) {
  return &paths.emplace_back(std::move(p));
}

}  // namespace vorn::install
