// The working record of one Update call and the pieces its phases share.
// Internal to the engine.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/hooks.h"
#include "install/install.h"
#include "install/state.h"
#include "platform/platform.h"

namespace vorn::install {

struct TargetAccess {
  static Bytes& raw(Target& t) { return t.raw; }
  static const Bytes& raw(const Target& t) { return t.raw; }
};

class fileCache;

// Resolve, given the decoded manifest of the installed build and its name:
// when the channel names that build, its manifest is taken as decoded
// instead of decoded again.
vorn::Result<Target> resolveKnowing(const Context& ctx, store::Source& src,
                                    std::string_view product, std::string_view channel,
                                    uint64_t minSeq, std::string_view platform,
                                    const std::vector<manifest::PublicKey>& keys,
                                    std::shared_ptr<const manifest::Manifest> known,
                                    const manifest::Hash& knownHash, const Retry& retry);

// Writable handles of the staged files. A file is opened when a write comes
// and closed as soon as it holds every byte it waits for, so neither open
// files nor their state grow with the build; between writes at most `idle`
// handles of unfinished files stay open, the least recently used closed first.
class stagedHandles {
 public:
  using Prepare = std::function<Status(uint32_t, const platform::File&)>;
  // left[t]: the bytes file t waits for; pathOf(t): where it is. With
  // syncOnClose each file is flushed before its handle closes. The first
  // open of a file calls prepare (sizing it, say) before any write.
  void init(std::vector<int64_t> left, std::function<fs::path(uint32_t)> pathOf, bool syncOnClose,
            size_t idle, Prepare prepare = nullptr);
  // File t needs no preparing at its first open (it was prepared already).
  void prepared(uint32_t t) { prepared_[t] = 1; }
  // Runs fn with a writable handle of file t. When fn succeeds, `bytes` of
  // what t waits for count as written; the handle closes when none are left.
  Status with(uint32_t t, int64_t bytes, const std::function<Status(const platform::File&)>& fn);
  // Closes every handle still open; returns the first failure.
  Status closeAll();
  size_t openCount();

 private:
  struct entry {
    platform::File fh;
    int users = 0;
    bool idle = false;
    std::list<uint32_t>::iterator pos;  // in idle_ when idle
  };
  Status closeFile(platform::File f) const;

  std::mutex mu_;
  // Opening a file (and preparing it the first time) happens under a lock of
  // its own stripe instead of mu_: one opener per file, while the writes of
  // other files go on.
  static constexpr size_t kStripes = 64;
  std::array<std::mutex, kStripes> openers_;
  Prepare prepare_;
  std::vector<uint8_t> prepared_;  // by file; read and set under its stripe's lock
  // Files whose write-back starts while they are written, each time another
  // kWriteBackMin bytes have come, and when they are complete: those waiting
  // for at least kWriteBackMin bytes.
  static constexpr int64_t kWriteBackMin = 1LL << 20;
  std::vector<uint8_t> writeBack_;
  // Of those: bytes written since their write-back last started.
  std::unique_ptr<std::atomic<int64_t>[]> unflushed_;
  std::vector<int64_t> left_;
  std::function<fs::path(uint32_t)> pathOf_;
  bool syncOnClose_ = false;
  size_t maxIdle_ = 0;
  std::unordered_map<uint32_t, entry> open_;
  std::list<uint32_t> idle_;  // most recently used first
};

// Where a chunk goes: file t of the targets, at byte off.
struct place {
  uint32_t t = 0;
  int64_t off = 0;
};

// The places each chunk still missing goes to, in flat arrays sorted by
// chunk: a few bytes per place where a map of lists costs a node, a list and
// their allocations per chunk.
class needTable {
 public:
  // While planning: adds a place; seal() then orders the table. The places
  // of one chunk keep the order in which they were added.
  void add(uint32_t chunk, place p) { adding_.push_back({p.off, p.t, chunk}); }
  // Room for n places, when their number is known before they are added.
  void reserve(size_t n) { adding_.reserve(n); }
  void seal();

  bool empty() const { return live_ == 0; }
  // Chunks with places left.
  size_t size() const { return live_; }
  // The places of a chunk; empty when none are left.
  std::span<place> at(uint32_t chunk);
  std::span<const place> at(uint32_t chunk) const {
    return const_cast<needTable*>(this)->at(chunk);
  }
  // Removes the places of a chunk for which pred is true, keeping the order
  // of the rest; returns how many are left.
  size_t eraseIf(uint32_t chunk, const std::function<bool(const place&)>& pred);
  void erase(uint32_t chunk) {
    (void)eraseIf(chunk, [](const place&) { return true; });  // none are left
  }

  // Iterates (chunk, places) over the chunks with places left, by chunk.
  class iterator {
   public:
    std::pair<uint32_t, std::span<const place>> operator*() const {
      return {t_->chunks_[i_],
              std::span<const place>(t_->places_).subspan(t_->first_[i_], t_->count_[i_])};
    }
    iterator& operator++() {
      i_++;
      skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class needTable;
    iterator(const needTable* t, size_t i) : t_(t), i_(i) { skip(); }
    void skip() {
      while (i_ < t_->chunks_.size() && t_->count_[i_] == 0) i_++;
    }
    const needTable* t_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, chunks_.size()}; }

 private:
  struct pending {  // 16 bytes, where a chunk beside a place would take 24
    int64_t off;
    uint32_t t;
    uint32_t chunk;
  };
  std::vector<pending> adding_;
  std::vector<uint32_t> chunks_;  // sorted, once each
  std::vector<uint32_t> first_;   // chunks_[i]'s places start at places_[first_[i]]
  std::vector<uint32_t> count_;   // and number count_[i]
  std::vector<place> places_;
  size_t live_ = 0;
};

// A local file that may hold a copy of a chunk at byte off.
struct srcRef {
  const fs::path* path = nullptr;  // owned by run::paths
  int64_t off = 0;
};

// One flag per chunk of a file.
using Flags = std::vector<uint8_t>;

struct vres {
  const manifest::File* f = nullptr;
  std::optional<Flags> liveOK;  // none: missing, unreadable or of the wrong size
  std::optional<Flags> stageOK;
  // The installed file's stamp while it was read; none when it was not read
  // or changed in between.
  std::optional<Stamp> seen;
};

// Reads a file in large blocks through one buffer and hashes chunk by chunk
// as the bytes arrive: no allocation per chunk, no copy beyond the read.
class ChunkReader {
 public:
  explicit ChunkReader(std::span<uint8_t> buf) : buf_(buf) {}
  // Hashes chunks [k0, k1) of `f`, the first at byte `off` of `fh`, and sets
  // the flags of those that match. False when a read fails or the file ends
  // early; the flags from that chunk on stay unset.
  bool hash(const platform::File& fh, const manifest::Manifest& m, const manifest::File& f,
            size_t k0, size_t k1, int64_t off, Flags& flags, std::atomic<int64_t>* counter);

 private:
  std::span<uint8_t> buf_;
  manifest::Hasher h_;
};

// Buffers of one size, reused from chunk to chunk across tasks.
class BufferPool {
 public:
  explicit BufferPool(size_t size) : size_(size) {}
  class Lease {
   public:
    Lease(BufferPool* p, std::unique_ptr<uint8_t[]> b) : pool_(p), buf_(std::move(b)) {}
    Lease(Lease&&) noexcept = default;
    ~Lease() {
      if (buf_) pool_->put(std::move(buf_));
    }
    std::span<uint8_t> bytes() const { return {buf_.get(), pool_->size_}; }

   private:
    BufferPool* pool_;
    std::unique_ptr<uint8_t[]> buf_;
  };
  Lease get();
  size_t size() const { return size_; }

 private:
  void put(std::unique_ptr<uint8_t[]> b);
  size_t size_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// Runs work(0..n-1) on min(workers, n) tasks. The first failure stops the
// start of further items and is returned; a cancelled `ctx` returns its error.
Status parallel(const Context& ctx, int workers, size_t n,
                const std::function<Status(size_t)>& work);

// Hashes a whole file chunk by chunk, reading through `buf` (any size). None
// when the file is missing, unreadable or of the wrong size; a read failure
// leaves the flags of that chunk and all later ones unset.
std::optional<Flags> verifyChunks(const fs::path& path, const manifest::Manifest& m,
                                  const manifest::File& f, std::atomic<int64_t>* counter,
                                  std::span<uint8_t> buf);

// Files of `prev` whose path, letter case aside, the target no longer has;
// none when `prev` is null or the target itself.
std::vector<const manifest::File*> droppedFiles(const manifest::Manifest* prev,
                                                const manifest::Manifest& target);
int removedFiles(const manifest::Manifest* prev, const manifest::Manifest& target);

// A manifest path as a path below `root`.
inline fs::path under(const fs::path& root, std::string_view manifestPath) {
  return root / fs::path(std::u8string(manifestPath.begin(), manifestPath.end())).make_preferred();
}

// Creates, once each, the folders below `root` that hold `files`. With
// `made`, adds the folders (as in the manifest's paths) that did not exist
// before: nothing can be in them yet.
Status makeParents(const fs::path& root, std::span<const manifest::File* const> files,
                   std::unordered_set<std::string_view>* made = nullptr);

// The folder part of a manifest path ("" for a file at the top).
inline std::string_view folderOf(std::string_view manifestPath) {
  size_t slash = manifestPath.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : manifestPath.substr(0, slash);
}

// Deletes `folder` and each parent that became empty, up to but not
// including `root`.
void removeEmptyParents(const fs::path& root, fs::path folder);

// Reads until `buf` is full or the file ends; returns how many bytes came.
vorn::Result<size_t> readFullAt(const platform::File& f, std::span<uint8_t> buf, int64_t off);

// Calls the progress callback every interval from one task; stop() makes a
// last call and waits for it.
class Reporter {
 public:
  Reporter() = default;
  Reporter(std::function<void()> tick, std::chrono::milliseconds every);
  Reporter(Reporter&&) = delete;
  ~Reporter() { stop(); }
  void stop();

 private:
  std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Flushes in the background while staged files are written: each time
// another `every` bytes have come, one flush at a time. A flush makes the
// disk (and the host below a virtual disk) store what was written so far,
// which otherwise all waits for the one flush before the swap; meanwhile the
// writing goes on. Only where one flush covers the whole file system.
class earlyFlush {
 public:
  earlyFlush() = default;
  earlyFlush(earlyFlush&&) = delete;
  ~earlyFlush() { (void)stop(); }  // an unwinding run already has its error
  void start(std::function<Status()> flush, int64_t every);
  // Counts written bytes; wakes the flusher when a flush is due.
  void wrote(int64_t bytes);
  // Ends the flushing, after the flush under way if any. The first failure
  // of a flush: its report is not repeated by the next flush of the same
  // file system, so it must not be lost.
  Status stop();

 private:
  std::function<Status()> flush_;
  int64_t every_ = 0;
  std::atomic<int64_t> pending_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<Error> failed_;
  std::thread thread_;
};

// The record of one run, handed from phase to phase.
class run {
 public:
  run(Options opts, Hooks h, std::shared_ptr<const manifest::Manifest> manifest)
      : o(std::move(opts)),
        hooks(std::move(h)),
        m(std::move(manifest)),
        stateFolder(stateDir(o.Dir)),
        stagingFolder(stateFolder / kStagingDir) {}

  Options o;
  Hooks hooks;
  std::shared_ptr<const manifest::Manifest> m;  // the target build
  const fs::path stateFolder;                   // the game folder's state folder
  const fs::path stagingFolder;                 // where rebuilt files wait for the swap

  // The installed build as recorded: its manifest (null when unknown or not
  // matching) and its state (empty when nothing is installed).
  const manifest::Manifest* prev = nullptr;
  State state;
  // Files of the previous build whose stamps say they are untouched: by
  // path, and in the previous build's order with the stamp they have.
  std::unordered_map<std::string_view, const manifest::File*> prevUnchanged;
  std::vector<std::pair<const manifest::File*, Stamp>> untouched;
  // Changed files whose installed copy is the previous build's by a stamp
  // that vouches for it: which of the target's chunks it holds in place is
  // known from the two manifests, so the verify phase does not read it.
  struct knownCopy {
    Flags inPlace;  // per target chunk
    Stamp stamp;    // as recorded, and as found when the run began
  };
  std::unordered_map<const manifest::File*, knownCopy> liveKnown;
  // Stamps of the files known to be right, recorded when the run ends; by
  // index into the target's files (a map of paths would repeat every path).
  std::vector<std::optional<Stamp>> stamps;
  uint32_t indexOf(const manifest::File& f) const {
    return static_cast<uint32_t>(&f - m->Files.data());
  }

  // The files rebuilt in the staging folder; a place's t indexes this.
  std::vector<const manifest::File*> targets;
  stagedHandles handles;
  // Opened on the staging folder before any staged write, where one flush of
  // its file system covers every file written there since.
  platform::File flushAnchor;
  // Declared after the anchor, so that it stops before the anchor closes.
  earlyFlush early;
  // Flushes the staging folder's file system through the anchor.
  Status flushStaged();
  needTable need;
  std::unordered_map<manifest::Hash, std::vector<srcRef>> sources;
  std::atomic<Phase> phase{Phase::Check};
  std::atomic<int64_t> done{0}, total{0}, net{0}, netTotal{0}, copied{0};
  std::deque<fs::path> paths;  // stable storage for srcRef paths
  // Sources whose chunks this run hashed, or whose stamps vouch for them,
  // with the stamp they had then: the copy phase may move their bytes
  // without reading them, and compares the stamp again afterwards.
  std::unordered_map<const fs::path*, Stamp> trusted;
  // A stamp modified after this (ns since 1970) cannot vouch for its file:
  // a write within the same tick of the file system's clock would leave it
  // unchanged.
  int64_t racyAfter = 0;
  bool vouches(const Stamp& s) const { return s.MTime < racyAfter; }

  void setPhase(Phase p, int64_t tot);
  Progress snapshot() const;
  // Starts the reporter; without a Progress callback it does nothing.
  std::unique_ptr<Reporter> reportProgress();
  void closeTargets();
  // Writes a chunk's bytes to every place that needs it.
  Status writePlaces(uint32_t chunk, std::span<const uint8_t> data);
  // Runs fn with a writable handle of staged file t for the length of one
  // write of `bytes` bytes (a phase that writes other than through
  // writePlaces goes through here, so that the file closes once complete).
  Status withTarget(uint32_t t, int64_t bytes,
                    const std::function<Status(const platform::File&)>& fn) {
    VORN_TRY(handles.with(t, bytes, fn));
    early.wrote(bytes);
    return {};
  }
  fs::path livePath(uint32_t t) const { return under(o.Dir, targets[t]->Path); }
  fs::path stagedPath(uint32_t t) const { return under(stagingFolder, targets[t]->Path); }
  // Calls the per-file hook of a test, if any.
  void eachFile(std::string_view step, const std::string& path) const {
    if (hooks.EachFile) hooks.EachFile(step, path);
  }
  // Copies `len` bytes of `src` into staged file t at `off`, inside the
  // system where it can (see platform::copyRange).
  vorn::Result<platform::CopyWay> copyInto(uint32_t t, int64_t off, const platform::File& src,
                                           int64_t srcOff, int64_t len, bool fast);
  // Adds a source path once and returns its stable address.
  const fs::path* keepPath(fs::path p);

  // The phases, in the order in which Update calls them.

  // Sources: finds the untouched files of the previous build.
  void addSources();
  // A file of the target found right (ok null) or right in the chunks that
  // ok flags, with its stamp when read.
  struct lender {
    const manifest::File* f;
    const Flags* ok;
    std::optional<Stamp> stamp;
  };
  // Once the need is known: the chunks it needs that the untouched files,
  // the seed folders and the files `found` can lend.
  void lendSources(const std::vector<lender>& found);
  // What an earlier run left and this one cannot use: a staging folder for
  // another build, and a parked manifest (this run parks its own again).
  void dropLeftovers(const manifest::Hash& target);
  // Carry-over: files the previous build left untouched and the target has
  // unchanged keep their stamps; returns the rest, which must be verified
  // (see liveKnown for those whose installed copy needs no reading).
  std::vector<const manifest::File*> carryOver();
  // Verify: hashes the installed and the staged copy of each file. Returns
  // the files found in some form, in the order of `files`; the others are
  // missing in both places.
  vorn::Result<std::vector<vres>> verify(const Context& ctx,
                                         const std::vector<const manifest::File*>& files);
  // Plan: what is right stays and lends its chunks; the rest is staged.
  // Takes the files verified and what verify returned. Returns the bytes to
  // stage.
  int64_t plan(const std::vector<const manifest::File*>& files, const std::vector<vres>& results);
  // Staging: checks the free space and makes the staging folder; the staged
  // files with nothing to wait for are created here, the others at their
  // first write.
  Status stage(int64_t stagedTotal, const manifest::Hash& target);
  // Sizes a staged file and sets its mode, once, before its first write.
  Status prepareStaged(uint32_t t, const platform::File& fh);
  Status copyLocal(const Context& ctx);
  // The two halves of copyLocal: vouched ranges moved inside the system,
  // then every other chunk read, hashed and written.
  Status copyVouched(const Context& ctx, fileCache& cache);
  Status copyHashed(const Context& ctx, fileCache& cache);
  Status download(const Context& ctx);
  // Frees what the copy and download phases needed, before the swap.
  void dropPlan();
  // Flushes the staged files.
  Status syncTargets();
  // Swaps the staged files in, deletes dropped files and records the state.
  Status apply(Outcome& res, Target& tg);
  // Whether the swap writes the target's manifest to the state folder: not
  // where the installed build is the target already.
  bool newManifest(const Target& tg) const {
    return !prev || state.Manifest != tg.Entry.Manifest;
  }
  // Writes the target's manifest, which the swap needs, next to the state
  // and frees its bytes: it would otherwise be held through the longest
  // phases (megabytes for a large build).
  Status parkManifest(Target& tg);
  bool manifestParked = false;

  // Handles of unfinished staged files kept open between their writes.
  static constexpr size_t kIdleHandles = 64;
  // Bytes written between the early flushes. Measured on a 1 GiB install
  // from a local store, against none: 32 MiB took 0.37 s off the whole run,
  // 64 MiB 0.30 s and 128 MiB 0.26 s, while the disk's flush took as long as
  // what it had to store; where it took a fixed 0.4 s, neither gained.
  static constexpr int64_t kEarlyFlushEvery = 32LL << 20;
  // Progress is reported this often.
  static constexpr std::chrono::milliseconds kReportEvery{200};
};

}  // namespace vorn::install
