// The install engine: resolves a channel to a verified build and brings a
// game folder to it, reusing local chunks and fetching the rest as byte
// ranges of packs, then swaps the rebuilt files in with a way back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "manifest/channel.h"
#include "manifest/manifest.h"
#include "store/store.h"

namespace vorn::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A resolved, verified channel entry and its manifest. Shared read-only.
class Target {
 public:
  std::shared_ptr<const manifest::Channel> Channel;
  manifest::Entry Entry;
  std::shared_ptr<const manifest::Manifest> Manifest;

 private:
  friend struct TargetAccess;
  Bytes raw;  // the manifest file exactly as fetched; hashes to Entry.Manifest
};

// Identity of a channel that names no build for the platform asked for.
extern const Error ErrNoBuild;

// How Resolve retries a read of the channel file or the manifest that may
// succeed a moment later (a 5xx, 408 or 429 answer, a connection that
// dropped or stalled): up to four reads, waiting 2, 4 and 8 times `Base`
// between them, never past the context's deadline.
struct Retry {
  std::function<void(const std::string&)> Log;  // "retrying <store name>: <error>" per retry
  std::chrono::nanoseconds Base{0};             // 250 ms when zero or below
};

// Reads and verifies the channel file of product/channel, picks the build of
// `platform` and fetches and checks its manifest. A channel whose sequence
// number is below `minSeq` is refused. A missing channel fails with
// store::ErrNoChannel, a channel without a build for `platform` with ErrNoBuild.
vorn::Result<Target> Resolve(const Context& ctx, store::Source& src, std::string_view product,
                             std::string_view channel, uint64_t minSeq, std::string_view platform,
                             const std::vector<manifest::PublicKey>& keys, const Retry& retry = {});

// Phases of a run, in the order in which a run passes them.
enum class Phase : uint8_t { Check, Verify, Copy, Download, Apply, Done };

// The name of a phase where reports leave the program: "check", "verify",
// "copy", "download", "apply" or "done".
constexpr std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::Check:
      return "check";
    case Phase::Verify:
      return "verify";
    case Phase::Copy:
      return "copy";
    case Phase::Download:
      return "download";
    case Phase::Apply:
      return "apply";
    case Phase::Done:
      return "done";
  }
  return "?";
}

struct Progress {
  install::Phase Phase = install::Phase::Check;
  int64_t Done = 0;  // in the phase's unit
  int64_t Total = 0;
  int64_t Net = 0;       // pack bytes received in this run
  int64_t NetTotal = 0;  // compressed bytes the download needs; 0 before it
};

struct Options {
  fs::path Dir;  // the game folder; made absolute
  std::shared_ptr<store::Source> Source;
  std::string Product;
  std::string Channel;
  std::string Platform;
  std::vector<manifest::PublicKey> Keys;
  int Workers = 0;              // requests in flight; 8 when below 1
  int64_t RateLimit = 0;        // bytes per second over all requests; none when 0 or below
  bool Repair = false;          // trust no stamp: hash every file
  std::vector<fs::path> Seeds;  // other game folders that may supply chunks
  int64_t MaxGap = 0;           // unneeded bytes one request may read over; 1 MiB when below 1
  int64_t MaxSpan = 0;          // largest range of one request; 32 MiB when below 1
  std::function<void(const Progress&)> Progress;
  std::function<void(const std::string&)> Log;  // one finished line each

  // The first wait between download attempts; later waits double it. Tests
  // shrink it. 250 ms when zero or below.
  std::chrono::nanoseconds RetryBase{0};
};

struct Outcome {
  std::string Build;
  std::string Version;
  bool UpToDate = false;
  int Staged = 0;
  int Removed = 0;
  int64_t Copied = 0;
  int64_t Downloaded = 0;
  std::chrono::nanoseconds Took{0};
};

// Brings o.Dir to the build that o.Channel offers for o.Platform. Blocks.
// A cancelled or failed run before the swap leaves the folder untouched and
// keeps its staged work for the next run of the same build.
vorn::Result<Outcome> Update(const Context& ctx, const Options& o);

}  // namespace vorn::install
