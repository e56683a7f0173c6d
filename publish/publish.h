// The publishing side: turns a build folder into packs, a manifest and a
// signed channel file inside a local store folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "chunker/chunker.h"
#include "manifest/channel.h"
#include "manifest/hash.h"

namespace vorn::publish {

namespace fs = std::filesystem;

// Zstandard level for chunks: fast enough to keep up with the chunker on
// every core, within a few percent of the ratio of much slower levels on
// game data.
constexpr int kDefaultLevel = 3;

// New chunks are appended to packs of about this size. Large enough that a
// fresh install needs few files, small enough that a pack is written and
// renamed into place long before a publish of a big build ends.
constexpr int64_t kDefaultPackTarget = 64LL << 20;

struct Options {
  fs::path Store;  // local store folder
  manifest::PrivateKey Key;
  std::string Product;
  std::string Channel;
  std::string Platform;
  std::string Build;
  std::string Version;
  std::string Exe;  // manifest path of the launch program
  std::vector<std::string> Args;
  std::string Notes;
  chunker::Params Params = chunker::kDefaultParams;
  int Level = kDefaultLevel;
  fs::path Source;  // the build folder

  int64_t PackTarget = kDefaultPackTarget;
  unsigned Threads = 0;  // 0: one per logical processor
  Time Now{};            // zero: the current time
};

struct Summary {
  int64_t Files = 0;
  int64_t Bytes = 0;      // install size
  int64_t Chunks = 0;     // entries of the chunk table
  int64_t NewChunks = 0;  // chunks written to new packs
  int64_t NewPacks = 0;
  int64_t NewPackBytes = 0;
  int64_t Stored = 0;  // download size of a fresh install
  manifest::Hash Manifest;
  uint64_t Seq = 0;
  // Store objects that could not be used for reuse (and were skipped).
  std::vector<std::string> Warnings;
};

// Publishes `o.Source` as the new build of o.Platform on o.Channel. Writes
// packs, then the manifest, then the channel file, each atomically, so a
// failure at any point leaves the channel as it was.
Result<Summary> Publish(const Options& o);

// Key files hold one line: the 64-byte private key as unpadded base64url.
// WriteNewKey refuses to replace an existing file and leaves it owner-only.
Result<manifest::PrivateKey> ReadKey(const fs::path& p);
Status WriteNewKey(const fs::path& p, const manifest::PrivateKey& key);

}  // namespace vorn::publish
