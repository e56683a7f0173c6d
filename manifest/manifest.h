// The build manifest: every file of a build as chunks inside packs, and its
// encoded ".vbm" form (compact JSON in one Zstandard frame).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/text.h"
#include "base/time.h"
#include "chunker/chunker.h"
#include "manifest/hash.h"

namespace vorn::manifest {

// Decoded output of a manifest is capped, so a hostile one cannot claim more.
constexpr size_t kMaxDecoded = 1ULL << 30;  // 1 GiB

// Zstandard level of Encode: the strongest regular level. A manifest is
// written once and fetched by every player. `manifest_bench --levels` shows
// what the others give: 16 comes within 0.3-0.7 % of this size in 40 % of the
// time, levels 1 to 15 are 5-11 % larger (the bulk of a manifest is hex
// digests, which only the optimal parsers of 16 and up pack tightly).
constexpr int kLevel = 19;

enum Method : uint8_t { Stored = 0, Zstd = 1 };

struct Chunk {
  manifest::Hash Hash;  // SHA-256 of the plain content
  uint32_t Size = 0;    // plain length
  uint32_t Pack = 0;    // index into Manifest::Packs
  int64_t Off = 0;      // offset of the stored bytes in the pack
  uint32_t CSize = 0;   // stored length
  uint8_t Method = 0;   // 0 stored as is, 1 one Zstandard frame

  // ["<hash>",size,pack,off,csize,method]
  std::string MarshalJSON() const;
  // Reads the six-element array form (extra elements ignored); errors are
  // returned without a prefix.
  Status UnmarshalJSON(std::string_view json);

  bool operator==(const Chunk&) const = default;
};

struct File {
  std::string Path;  // "/"-separated, passes CheckPath
  int64_t Size = 0;
  bool Exec = false;
  std::vector<uint32_t> Chunks;  // indices into Manifest::Chunks, in content order

  bool operator==(const File&) const = default;
};

struct Launch {
  std::string Exe;  // a path of the build as CheckPath admits it; empty: not startable
  std::vector<std::string> Args;

  bool operator==(const Launch&) const = default;
};

struct Manifest {
  int Format = 1;
  std::string Product;
  std::string Platform;
  std::string Build;
  std::string Version;
  Time Created;
  chunker::Params Chunker;
  struct Launch Launch;
  std::vector<Hash> Packs;
  std::vector<Chunk> Chunks;
  std::vector<File> Files;

  // Compact JSON in one Zstandard frame at `level`; returns the bytes and
  // their SHA-256 (the manifest's identity). Decode reads every level.
  struct Encoded {
    Bytes data;
    Hash hash;
  };
  Result<Encoded> Encode(int level = kLevel) const;

  // First failing rule, in the documented order.
  Status Validate() const;

  int64_t InstallSize() const;  // sum of file sizes
  int64_t StoredSize() const;   // sum of chunk stored sizes

  bool operator==(const Manifest&) const = default;
};

// Checks `want` (unless zero), decompresses (at most 1 GiB), reads the JSON
// and validates. On a validation failure the manifest is returned inside the
// result's error path only as the error: callers use it only when valid.
Result<Manifest> Decode(std::span<const uint8_t> data, const Hash& want);

// Identity of a manifest body that does not begin as a Zstandard frame.
extern const Error ErrNotZstd;

// Decode for a manifest read as it arrives from `in`: a body that does not
// begin as a Zstandard frame fails at its first bytes (ErrNotZstd), and one
// that decodes to more than 1 GiB as soon as it does; the rest is decoded as
// it comes and hashed as it passes. Every byte read is appended to `raw`. A
// failed read of `in` is returned unchanged.
Result<Manifest> DecodeFrom(ReadCloser& in, const Hash& want, Bytes& raw);

// The compact JSON text of a manifest (what Encode compresses).
std::string ToJSON(const Manifest& m);

// "manifest: unsafe path %q" unless `path` is a clean relative path that
// neither is nor lies inside the launcher's state folder (in any letter case).
Status CheckPath(std::string_view path);

}  // namespace vorn::manifest
