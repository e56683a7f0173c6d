#include "publish/publish.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "store/store.h"

namespace vorn::publish {

namespace {

using manifest::Hash;

// Product and channel names become one folder or file name of the store.
Status checkStoreName(std::string_view what, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || !manifest::CheckPath(name) ||
      !isValidUtf8(name)) {
    return fail(fmt::format("publish: {} {} is not a valid store name", what, quote(name)));
  }
  return {};
}

struct SourceFile {
  std::string path;  // manifest path
  fs::path full;
  bool exec = false;
};

// Every regular file below `root`, sorted by path. Links and special files
// are refused: what a link points to is not part of the build.
Result<std::vector<SourceFile>> listFiles(const fs::path& root) {
  auto info = platform::stat(root);
  if (!info) return fail(wrap(info.error(), "publish: "));
  if (!info->isDir) return fail(fmt::format("publish: {} is not a directory", root.string()));

  std::vector<SourceFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    auto fi = platform::lstat(p);
    if (!fi) return fail(wrap(fi.error(), "publish: "));
    if (fi->isSymlink) return fail(fmt::format("publish: {} is a symbolic link", quote(rel)));
    if (fi->isDir) continue;
    if (!fi->isRegular) return fail(fmt::format("publish: {} is not a regular file", quote(rel)));
    if (auto st = manifest::CheckPath(rel); !st) return fail(wrap(st.error(), "publish: "));
    if (!isValidUtf8(rel)) {
      return fail(fmt::format("publish: file name {} is not valid UTF-8", quote(rel)));
    }
    out.push_back({std::move(rel), p, fi->executable});
  }
  if (ec) return fail(fmt::format("publish: reading {}: {}", root.string(), ec.message()));

  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.path < b.path; });
  // The launcher treats paths that differ only in letter case as one file.
  std::unordered_map<std::string, size_t> folded;
  for (size_t i = 0; i < out.size(); i++) {
    auto [at, fresh] = folded.try_emplace(toLower(out[i].path), i);
    if (!fresh) {
      return fail(fmt::format("publish: {} and {} differ only in letter case",
                              quote(out[at->second].path), quote(out[i].path)));
    }
  }
  return out;
}

// Where a chunk already lies in the store.
struct Location {
  Hash pack;
  int64_t off = 0;
  uint32_t csize = 0;
  uint8_t method = 0;
  uint32_t size = 0;
};

fs::path storePath(const fs::path& store, std::string_view name) {
  return (store / platform::pathFromUtf8(name)).lexically_normal();
}

// The chunks of every manifest the product already has. A manifest that does
// not decode, or a pack that is missing or too short, only costs reuse: its
// chunks are stored again.
Result<std::unordered_map<Hash, Location>> loadIndex(const fs::path& store,
                                                     const std::string& product,
                                                     std::vector<std::string>& warnings) {
  std::unordered_map<Hash, Location> index;
  fs::path dir = storePath(store, store::ManifestDir(product));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return index;
  std::vector<fs::path> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == store::kManifestExt) names.push_back(it->path());
  }
  if (ec) return fail(fmt::format("publish: reading {}: {}", dir.string(), ec.message()));
  std::sort(names.begin(), names.end());

  std::map<Hash, int64_t> packEnds;  // the bytes each pack must have
  for (const fs::path& p : names) {
    auto want = Hash::Parse(p.stem().string());
    if (!want) continue;  // not a manifest of the store's naming
    auto data = platform::readFile(p);
    if (!data) return fail(wrap(data.error(), "publish: "));
    auto m = manifest::Decode(*data, *want);
    if (!m) {
      warnings.push_back(fmt::format("skipping {}: {}", p.string(), m.error().text()));
      continue;
    }
    for (const manifest::Chunk& c : m->Chunks) {
      const Hash& pack = m->Packs[c.Pack];
      if (index.try_emplace(c.Hash, Location{pack, c.Off, c.CSize, c.Method, c.Size}).second) {
        auto& end = packEnds[pack];
        end = std::max(end, c.Off + static_cast<int64_t>(c.CSize));
      }
    }
  }

  std::unordered_set<Hash> broken;
  for (auto& [pack, end] : packEnds) {
    fs::path p = storePath(store, store::PackPath(product, pack));
    auto fi = platform::stat(p);
    if (!fi || !fi->isRegular || fi->size < end) {
      warnings.push_back(fmt::format("not reusing chunks of {}: {}", p.string(),
                                     fi ? "too short" : fi.error().text()));
      broken.insert(pack);
    }
  }
  if (!broken.empty())
    std::erase_if(index, [&](auto& kv) { return broken.contains(kv.second.pack); });
  return index;
}

// Appends stored chunks to packs of about the target size. Workers write
// their chunks at offsets they reserve, at the same time; a full pack is
// handed to a sealing thread that hashes it, flushes it and renames it from
// its temporary name to the hash of its bytes.
class PackWriter {
 public:
  PackWriter(fs::path store, std::string product, int64_t target)
      : store_(std::move(store)), product_(std::move(product)), target_(target) {
    sealer_ = std::jthread([this] { sealLoop(); });
  }

  ~PackWriter() {
    stop();
    for (auto& p : packs_) {
      if (!p->sealed) {
        (void)p->file.close();  // an unsealed pack is deleted next: its close cannot matter
        std::error_code ec;
        fs::remove(p->tmp, ec);
      }
    }
  }

  struct Placed {
    uint32_t serial;
    int64_t off;
  };

  Result<Placed> append(std::span<const uint8_t> data) {
    const auto n = static_cast<int64_t>(data.size());
    Pack* p;
    int64_t off;
    {
      std::lock_guard lock(mu_);
      if (err_) return fail(*err_);
      if (cur_ && cur_->size > 0 && cur_->size + n > target_) closeCurrent();
      if (!cur_) VORN_TRY(openPack());
      p = cur_;
      off = p->size;
      p->size += n;
      p->pending++;
      bytes_ += n;
    }
    auto st = p->file.writeAt(data, off);
    std::lock_guard lock(mu_);
    if (--p->pending == 0 && p->full) queueSeal(p);
    if (!st) return fail(wrap(st.error(), "publish: writing a pack: "));
    return Placed{p->serial, off};
  }

  // Seals the last pack and waits for every seal. Call after the last append.
  Status finish() {
    stop();
    if (err_) return fail(*err_);
    return {};
  }

  Hash hashOf(uint32_t serial) const { return packs_[serial]->hash; }
  int64_t packs() const { return static_cast<int64_t>(packs_.size()); }
  int64_t bytes() const { return bytes_; }

 private:
  struct Pack {
    platform::File file;
    fs::path tmp;
    int64_t size = 0;
    uint32_t serial = 0;
    int pending = 0;  // writes under way
    bool full = false;
    bool sealed = false;
    Hash hash;
  };

  Status openPack() {
    fs::path dir = storePath(store_, store::PackDir(product_));
    VORN_TRY(platform::mkdirAll(dir));
    std::random_device rd;
    auto p = std::make_unique<Pack>();
    p->tmp = dir / fmt::format(".new-{:08x}{:08x}.tmp", rd(), rd());
    p->file = VORN_TRY(platform::File::open(p->tmp, platform::OpenMode::CreateNew));
    p->serial = static_cast<uint32_t>(packs_.size());
    cur_ = packs_.emplace_back(std::move(p)).get();
    return {};
  }

  void closeCurrent() {
    cur_->full = true;
    if (cur_->pending == 0) queueSeal(cur_);
    cur_ = nullptr;
  }

  void queueSeal(Pack* p) {
    toSeal_.push_back(p);
    wake_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (cur_) closeCurrent();
      stopping_ = true;
      wake_.notify_all();
    }
    sealer_.join();
  }

  void sealLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !toSeal_.empty(); });
      if (toSeal_.empty()) return;  // stopping, and nothing left
      Pack* p = toSeal_.front();
      toSeal_.pop_front();
      lock.unlock();
      auto st = seal(*p);
      lock.lock();
      if (!st && !err_) err_ = st.error();
    }
  }

  Status seal(Pack& p) {
    Status st = hashPack(p);
    if (st) st = p.file.sync();
    if (st) st = p.file.close();
    fs::path final = storePath(store_, store::PackPath(product_, p.hash));
    if (st) st = platform::mkdirAll(final.parent_path());
    if (st) st = platform::replaceFile(p.tmp, final);
    if (st) st = platform::syncDir(final.parent_path());
    if (!st) return fail(wrap(st.error(), "publish: writing a pack: "));
    p.sealed = true;
    return {};
  }

  // Reads the pack back (from the page cache, as a rule) to name it.
  Status hashPack(Pack& p) {
    auto f = VORN_TRY(platform::File::open(p.tmp, platform::OpenMode::Read));
    manifest::Hasher h;
    Bytes buf(1 << 20);
    for (int64_t off = 0; off < p.size;) {
      auto n = VORN_TRY(f.readAt(buf, off));
      if (n == 0) return fail(fmt::format("{}: shorter than written", p.tmp.string()));
      h.Write(std::span(buf).first(n));
      off += static_cast<int64_t>(n);
    }
    p.hash = h.Finish();
    return {};
  }

  fs::path store_;
  std::string product_;
  int64_t target_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Pack>> packs_;  // by serial
  Pack* cur_ = nullptr;
  std::deque<Pack*> toSeal_;
  bool stopping_ = false;
  std::optional<Error> err_;
  int64_t bytes_ = 0;
  std::jthread sealer_;  // last: started after, and joined before, the fields above go
};

// A chunk cut from a file, on its way to a worker.
struct Slot {
  Hash hash;
  uint32_t size = 0;
};
struct Job {
  Slot* slot = nullptr;
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  int64_t cost = 0;  // bytes counted against the budget
  bool pooled = false;

  std::span<uint8_t> data() { return {buf.get(), len}; }
};

// Chunks go from the cutting thread to the workers through this queue. It
// bounds the bytes in flight, so memory stays flat in the build's size, and
// recycles the buffers of large chunks: fresh pages for every chunk would
// cost more in page faults than the copy itself.
class JobQueue {
 public:
  JobQueue(int64_t budget, size_t maxLen) : budget_(budget), maxLen_(maxLen) {}

  // A job with room for `len` bytes. Blocks while the budget is spent;
  // nothing once the queue is aborted.
  std::optional<Job> reserve(size_t len) {
    Job j;
    j.len = len;
    j.pooled = len >= kPooledFrom;
    j.cost = static_cast<int64_t>(j.pooled ? maxLen_ : len);
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return aborted_ || inFlight_ == 0 || inFlight_ + j.cost <= budget_; });
    if (aborted_) return std::nullopt;
    inFlight_ += j.cost;
    if (j.pooled && !pool_.empty()) {
      j.buf = std::move(pool_.back());
      pool_.pop_back();
    }
    lock.unlock();
    if (!j.buf) j.buf = std::make_unique_for_overwrite<uint8_t[]>(j.pooled ? maxLen_ : len);
    return j;
  }

  void push(Job job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

  std::optional<Job> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return aborted_ || closed_ || !jobs_.empty(); });
    if (aborted_ || jobs_.empty()) return std::nullopt;
    Job j = std::move(jobs_.front());
    jobs_.pop_front();
    return j;
  }

  void release(Job job) {
    std::lock_guard lock(mu_);
    inFlight_ -= job.cost;
    if (job.pooled) pool_.push_back(std::move(job.buf));
    space_.notify_all();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

  void abort(Error e) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(e);
    aborted_ = true;
    ready_.notify_all();
    space_.notify_all();
  }

  std::optional<Error> err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  static constexpr size_t kPooledFrom = 64 << 10;

  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Job> jobs_;
  std::vector<std::unique_ptr<uint8_t[]>> pool_;
  int64_t budget_;
  size_t maxLen_;
  int64_t inFlight_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  std::optional<Error> err_;
};

// What this publish stores anew: chunk hash -> place in a new pack.
struct NewChunk {
  uint32_t serial = 0;
  int64_t off = 0;
  uint32_t csize = 0;
  uint8_t method = 0;
  uint32_t size = 0;
};

class Chunks {
 public:
  Chunks(const std::unordered_map<Hash, Location>& old, PackWriter& packs, int level)
      : old_(old), packs_(packs), level_(level) {}

  // Hashes a chunk and, unless the store or this publish already has it,
  // compresses it and appends it to a pack.
  Status store(std::span<const uint8_t> data, Slot& slot, ZSTD_CCtx* cctx,
               std::span<uint8_t> cbuf) {
    slot.hash = manifest::Sum(data);
    slot.size = static_cast<uint32_t>(data.size());
    {
      std::lock_guard lock(mu_);
      if (old_.contains(slot.hash) || !fresh_.try_emplace(slot.hash).second) return {};
    }
    std::span<const uint8_t> out = data;
    uint8_t method = manifest::Stored;
    size_t n = ZSTD_compressCCtx(cctx, cbuf.data(), cbuf.size(), data.data(), data.size(), level_);
    if (ZSTD_isError(n)) {
      return fail(fmt::format("publish: compressing a chunk: {}", ZSTD_getErrorName(n)));
    }
    if (n < data.size()) {
      out = std::span<const uint8_t>(cbuf.data(), n);
      method = manifest::Zstd;
    }
    auto at = VORN_TRY(packs_.append(out));
    std::lock_guard lock(mu_);
    fresh_[slot.hash] = {at.serial, at.off, static_cast<uint32_t>(out.size()), method, slot.size};
    return {};
  }

  const std::unordered_map<Hash, NewChunk>& fresh() const { return fresh_; }

 private:
  const std::unordered_map<Hash, Location>& old_;
  PackWriter& packs_;
  int level_;
  std::mutex mu_;
  std::unordered_map<Hash, NewChunk> fresh_;
};

struct FileChunks {
  std::deque<Slot> slots;  // in content order; a deque keeps them in place
  int64_t size = 0;
};

// Cutting threads take whole files and hand their chunks to `threads`
// workers that hash, compress and store them. Several files are cut at once
// so that a build of small files keeps every worker busy; a large file is cut
// by one thread but its chunks are compressed by all.
Result<std::vector<FileChunks>> cutAll(const std::vector<SourceFile>& files,
                                       const chunker::Params& params, unsigned threads,
                                       Chunks& chunks) {
  const int64_t maxLen = params.Max;
  JobQueue queue(static_cast<int64_t>(2 * threads + 2) * maxLen, static_cast<size_t>(maxLen));

  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      ZSTD_CCtx* cctx = ZSTD_createCCtx();
      // Buffers are left uninitialised: pages are paid for when first written.
      const size_t cap = ZSTD_compressBound(static_cast<size_t>(maxLen));
      auto cbuf = std::make_unique_for_overwrite<uint8_t[]>(cap);
      while (auto job = queue.pop()) {
        auto st = chunks.store(job->data(), *job->slot, cctx, std::span(cbuf.get(), cap));
        queue.release(std::move(*job));
        if (!st) queue.abort(st.error());
      }
      ZSTD_freeCCtx(cctx);
    });
  }

  std::vector<FileChunks> out(files.size());
  // The window always holds Max bytes ahead of the cut (or the rest of the
  // file), so cuts land where cutting the whole file at once would put them.
  const int64_t piece = std::max<int64_t>(2 * maxLen, 1 << 16);
  auto cutFile = [&](size_t i, std::span<uint8_t> buf) -> Status {
    auto f = platform::File::open(files[i].full, platform::OpenMode::Read);
    if (!f) return fail(wrap(f.error(), "publish: "));
    int64_t start = 0, end = 0, off = 0;
    bool eof = false;
    for (;;) {
      while (!eof && end - start < maxLen) {
        if (static_cast<int64_t>(buf.size()) - end < piece) {
          std::memmove(buf.data(), buf.data() + start, static_cast<size_t>(end - start));
          end -= start;
          start = 0;
        }
        auto n = f->readAt(buf.subspan(static_cast<size_t>(end), static_cast<size_t>(piece)), off);
        if (!n) return fail(wrap(n.error(), "publish: "));
        if (*n == 0) eof = true;
        end += static_cast<int64_t>(*n);
        off += static_cast<int64_t>(*n);
      }
      if (start == end) break;
      int64_t len =
          params.Cut(buf.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)));
      auto job = queue.reserve(static_cast<size_t>(len));
      if (!job) return {};  // a worker failed
      std::memcpy(job->buf.get(), buf.data() + start, static_cast<size_t>(len));
      job->slot = &out[i].slots.emplace_back();
      queue.push(std::move(*job));
      start += len;
    }
    out[i].size = off;
    return {};
  };

  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> cutters;
    for (size_t t = 0; t < std::min<size_t>(threads, files.size()); t++) {
      cutters.emplace_back([&] {
        const auto cap = static_cast<size_t>(maxLen + piece);
        auto buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
        for (size_t i; (i = next++) < files.size() && !queue.err();) {
          if (auto st = cutFile(i, std::span(buf.get(), cap)); !st) {
            queue.abort(st.error());
            return;
          }
        }
      });
    }
  }
  queue.close();
  workers.clear();  // joins
  if (auto e = queue.err()) return fail(*e);
  return out;
}

Result<manifest::Channel> previousChannel(const Options& o, const fs::path& path) {
  auto data = platform::readFile(path);
  if (!data) {
    if (!is(data.error(), platform::ErrNotExist)) return fail(wrap(data.error(), "publish: "));
    manifest::Channel c;
    c.Product = o.Product;
    c.Name = o.Channel;
    return c;
  }
  // Starting the sequence again would make every launcher refuse the channel,
  // so a previous file that cannot be read under this key stops the publish.
  auto c = manifest::OpenChannel(*data, {manifest::PublicOf(o.Key)});
  if (!c) {
    return fail(Error::wrapped(
        fmt::format("publish: previous channel file {} does not open under this key: {}",
                    path.string(), c.error().text()),
        c.error()));
  }
  if (c->Product != o.Product || c->Name != o.Channel) {
    return fail(fmt::format("publish: previous channel file {} is for {} channel {}", path.string(),
                            quote(c->Product), quote(c->Name)));
  }
  return c;
}

Status checkOptions(const Options& o) {
  VORN_TRY(checkStoreName("product", o.Product));
  VORN_TRY(checkStoreName("channel", o.Channel));
  if (o.Platform.empty()) return fail("publish: no platform given");
  if (o.Exe.empty()) return fail("publish: no launch program given");
  if (o.Key.size() != 64) return fail("publish: the private key must be 64 bytes");
  for (std::string_view s : {std::string_view(o.Platform), std::string_view(o.Build),
                             std::string_view(o.Version), std::string_view(o.Notes)}) {
    if (!isValidUtf8(s)) return fail(fmt::format("publish: {} is not valid UTF-8", quote(s)));
  }
  for (const auto& a : o.Args) {
    if (!isValidUtf8(a))
      return fail(fmt::format("publish: argument {} is not valid UTF-8", quote(a)));
  }
  if (auto st = o.Params.Validate(); !st) return fail(wrap(st.error(), "publish: "));
  if (o.Level < ZSTD_minCLevel() || o.Level > ZSTD_maxCLevel()) {
    return fail(fmt::format("publish: level {} is outside {}..{}", o.Level, ZSTD_minCLevel(),
                            ZSTD_maxCLevel()));
  }
  if (o.PackTarget <= 0) return fail("publish: pack size must be positive");
  return {};
}

}  // namespace

Result<Summary> Publish(const Options& o) {
  VORN_TRY(checkOptions(o));
  Summary sum;

  // Everything that can refuse the publish is checked before the first write.
  fs::path channelPath = storePath(o.Store, store::ChannelPath(o.Product, o.Channel));
  manifest::Channel channel = VORN_TRY(previousChannel(o, channelPath));
  auto files = VORN_TRY(listFiles(o.Source));
  if (std::none_of(files.begin(), files.end(), [&](auto& f) { return f.path == o.Exe; })) {
    return fail(fmt::format("publish: launch program {} is not a file of {}", quote(o.Exe),
                            o.Source.string()));
  }
  auto index = VORN_TRY(loadIndex(o.Store, o.Product, sum.Warnings));

  PackWriter packs(o.Store, o.Product, o.PackTarget);
  Chunks chunks(index, packs, o.Level);
  unsigned threads = o.Threads ? o.Threads : platform::cpuCount();
  auto cut = VORN_TRY(cutAll(files, o.Params, threads, chunks));
  VORN_TRY(packs.finish());

  Time now = o.Now == Time{} ? Time::now() : o.Now;
  manifest::Manifest m;
  m.Product = o.Product;
  m.Platform = o.Platform;
  m.Build = o.Build;
  m.Version = o.Version;
  m.Created = now;
  m.Chunker = o.Params;
  m.Launch = {o.Exe, o.Args};

  // Chunks and packs in order of first use, so equal input gives an equal table.
  std::unordered_map<Hash, uint32_t> chunkAt;
  std::unordered_map<Hash, uint32_t> packAt;
  auto packIndex = [&](const Hash& h) {
    auto [it, added] = packAt.try_emplace(h, static_cast<uint32_t>(m.Packs.size()));
    if (added) m.Packs.push_back(h);
    return it->second;
  };
  const auto& fresh = chunks.fresh();
  for (size_t i = 0; i < files.size(); i++) {
    manifest::File f;
    f.Path = files[i].path;
    f.Size = cut[i].size;
    f.Exec = files[i].exec || f.Path == o.Exe;
    for (const Slot& s : cut[i].slots) {
      auto [it, added] = chunkAt.try_emplace(s.hash, static_cast<uint32_t>(m.Chunks.size()));
      if (added) {
        manifest::Chunk c;
        c.Hash = s.hash;
        c.Size = s.size;
        if (auto nc = fresh.find(s.hash); nc != fresh.end()) {
          c.Pack = packIndex(packs.hashOf(nc->second.serial));
          c.Off = nc->second.off;
          c.CSize = nc->second.csize;
          c.Method = nc->second.method;
        } else {
          const Location& l = index.at(s.hash);
          c.Pack = packIndex(l.pack);
          c.Off = l.off;
          c.CSize = l.csize;
          c.Method = l.method;
        }
        m.Chunks.push_back(c);
      }
      f.Chunks.push_back(it->second);
    }
    m.Files.push_back(std::move(f));
  }
  if (auto st = m.Validate(); !st) return fail(wrap(st.error(), "publish: "));
  auto enc = m.Encode();
  if (!enc) return fail(wrap(enc.error(), "publish: encoding the manifest: "));

  fs::path manifestPath = storePath(o.Store, store::ManifestPath(o.Product, enc->hash));
  VORN_TRY(platform::mkdirAll(manifestPath.parent_path()));
  VORN_TRY(platform::writeFileAtomic(manifestPath, enc->data));

  channel.Seq++;
  channel.Published = now;
  channel.Builds[o.Platform] =
      manifest::Entry{o.Build, o.Version, enc->hash, m.InstallSize(), m.StoredSize(), now, o.Notes};
  auto signedFile = channel.Sign(o.Key);
  if (!signedFile) return fail(wrap(signedFile.error(), "publish: signing the channel: "));
  // A file launchers would refuse must never replace one they accept.
  if (auto back = manifest::OpenChannel(*signedFile, {manifest::PublicOf(o.Key)}); !back) {
    return fail(wrap(back.error(), "publish: the signed channel does not verify: "));
  }
  // Nor one larger than launchers read.
  if (std::ssize(*signedFile) > store::kMaxChannelBytes) {
    return fail(fmt::format(
        "publish: the channel file would be {}, over the {} launchers read; shorten the notes",
        fmtBytes(std::ssize(*signedFile)), fmtBytes(store::kMaxChannelBytes)));
  }
  VORN_TRY(platform::mkdirAll(channelPath.parent_path()));
  VORN_TRY(platform::writeFileAtomic(channelPath, *signedFile));

  sum.Files = static_cast<int64_t>(m.Files.size());
  sum.Bytes = m.InstallSize();
  sum.Chunks = static_cast<int64_t>(m.Chunks.size());
  sum.NewChunks = static_cast<int64_t>(fresh.size());
  sum.NewPacks = packs.packs();
  sum.NewPackBytes = packs.bytes();
  sum.Stored = m.StoredSize();
  sum.Manifest = enc->hash;
  sum.Seq = channel.Seq;
  return sum;
}

Result<manifest::PrivateKey> ReadKey(const fs::path& p) {
  auto data = platform::readFile(p);
  if (!data) return fail(wrap(data.error(), "key: "));
  auto key = base64UrlDecode(trim(asText(*data)));
  if (!key || key->size() != 64) {
    return fail(fmt::format("key: {} does not hold a base64url ed25519 private key", p.string()));
  }
  // A key whose halves do not belong together would sign channels that no
  // launcher trusting its public half accepts.
  manifest::Channel probe;
  auto signedProbe = probe.Sign(*key);
  if (!signedProbe || !manifest::OpenChannel(*signedProbe, {manifest::PublicOf(*key)})) {
    return fail(fmt::format("key: {}: the public half does not match the private key", p.string()));
  }
  return *key;
}

Status WriteNewKey(const fs::path& p, const manifest::PrivateKey& key) {
  auto f = platform::File::open(p, platform::OpenMode::CreateNew, 0600);
  if (!f) {
    if (is(f.error(), platform::ErrExist)) {
      return fail(fmt::format("keygen: {} already exists; not replacing it", p.string()));
    }
    return fail(wrap(f.error(), "keygen: "));
  }
  std::string line = base64UrlEncode(key) + "\n";
  auto st = f->writeAt(asBytes(line), 0);
  if (st) st = f->sync();
  if (st) st = f->close();
  if (!st) {
    (void)f->close();  // the half-written key is deleted next; the write's error is the one to tell
    std::error_code ec;
    fs::remove(p, ec);
    return fail(wrap(st.error(), "keygen: "));
  }
  return {};
}

}  // namespace vorn::publish
