#include "manifest/manifest.h"

#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "manifest/zstd.h"

namespace vorn::manifest {

namespace {

void putHash(std::string& out, const Hash& h) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  for (uint8_t x : h.b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  out += '"';
}

void putString(std::string& out, std::string_view s) {
  out += json::compact(json::Ordered(s));
}

void putChunk(std::string& out, const Chunk& c) {
  out += '[';
  putHash(out, c.Hash);
  fmt::format_to(std::back_inserter(out), ",{},{},{},{},{}]", c.Size, c.Pack, c.Off, c.CSize,
                 +c.Method);
}

// Validate's path rule on a path whose lower-case form is already known.
Status checkPath(std::string_view path, std::string_view lower) {
  bool ok = !path.empty() && path.front() != '/' &&
            path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos &&
            !lower.starts_with(".vorn-launcher/");
  // Every element non-empty and neither "." nor "..": exactly the relative
  // paths that lexical cleaning leaves alone and that stay inside the folder.
  for (size_t start = 0; ok;) {
    size_t end = path.find('/', start);
    std::string_view el = path.substr(start, end == std::string_view::npos ? end : end - start);
    ok = !el.empty() && el != "." && el != "..";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!ok) return fail("manifest: unsafe path " + quote(path));
  return {};
}

}  // namespace

std::string Chunk::MarshalJSON() const {
  std::string out;
  out.reserve(96);
  putChunk(out, *this);
  return out;
}

std::string ToJSON(const Manifest& m) {
  std::string out;
  out.reserve(256 + m.Packs.size() * 68 + m.Chunks.size() * 100 + m.Files.size() * 64);
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{{\"format\":{},\"product\":", m.Format);
  putString(out, m.Product);
  out += ",\"platform\":";
  putString(out, m.Platform);
  out += ",\"build\":";
  putString(out, m.Build);
  out += ",\"version\":";
  putString(out, m.Version);
  out += ",\"created\":";
  putString(out, m.Created.format());
  fmt::format_to(it, ",\"chunker\":{{\"min\":{},\"avg\":{},\"max\":{}}}", m.Chunker.Min,
                 m.Chunker.Avg, m.Chunker.Max);
  out += ",\"launch\":{\"exe\":";
  putString(out, m.Launch.Exe);
  if (!m.Launch.Args.empty()) {
    out += ",\"args\":[";
    for (size_t i = 0; i < m.Launch.Args.size(); i++) {
      if (i) out += ',';
      putString(out, m.Launch.Args[i]);
    }
    out += ']';
  }
  out += "},\"packs\":[";
  for (size_t i = 0; i < m.Packs.size(); i++) {
    if (i) out += ',';
    putHash(out, m.Packs[i]);
  }
  out += "],\"chunks\":[";
  for (size_t i = 0; i < m.Chunks.size(); i++) {
    if (i) out += ',';
    putChunk(out, m.Chunks[i]);
  }
  out += "],\"files\":[";
  for (size_t i = 0; i < m.Files.size(); i++) {
    const File& f = m.Files[i];
    if (i) out += ',';
    out += "{\"p\":";
    putString(out, f.Path);
    fmt::format_to(it, ",\"s\":{}", f.Size);
    if (f.Exec) out += ",\"x\":true";
    out += ",\"c\":[";
    for (size_t k = 0; k < f.Chunks.size(); k++) {
      if (k) out += ',';
      fmt::format_to(it, "{}", f.Chunks[k]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

Result<Manifest::Encoded> Manifest::Encode() const {
  std::string text = ToJSON(*this);
  Encoded e;
  e.data = VORN_TRY(zstd::compress(asBytes(text)));
  e.hash = Sum(e.data);
  return e;
}

Status CheckPath(std::string_view path) {
  return checkPath(path, toLower(path));
}

Status Manifest::Validate() const {
  if (Format != 1) return fail(fmt::format("manifest: format {} not supported", Format));
  if (auto st = Chunker.Validate(); !st) return fail(wrap(st.error(), "manifest: "));

  const int64_t maxSize = Chunker.Max;
  const int64_t maxStored = maxSize + maxSize / 8 + 4096;
  for (size_t i = 0; i < Chunks.size(); i++) {
    const Chunk& c = Chunks[i];
    bool ok = c.Pack < Packs.size() && c.Off >= 0 && c.Method <= 1 &&
              (c.Method != 0 || c.CSize == c.Size) && c.Size <= maxSize && c.CSize <= maxStored;
    if (!ok) return fail(fmt::format("manifest: bad chunk {}", i));
  }

  std::unordered_set<std::string> seen;
  seen.reserve(Files.size());
  for (const File& f : Files) {
    std::string lower = toLower(f.Path);
    VORN_TRY(checkPath(f.Path, lower));
    if (!seen.insert(std::move(lower)).second) {
      return fail("manifest: duplicate path " + quote(f.Path));
    }
    // Unsigned so that a hostile sum wraps instead of overflowing.
    uint64_t total = 0;
    for (uint32_t ci : f.Chunks) {
      if (ci >= Chunks.size()) {
        return fail(fmt::format("manifest: {}: chunk index out of range", f.Path));
      }
      total += Chunks[ci].Size;
    }
    if (static_cast<int64_t>(total) != f.Size) {
      return fail(fmt::format("manifest: {}: chunks add up to {}, size is {}", f.Path,
                              static_cast<int64_t>(total), f.Size));
    }
  }
  return {};
}

int64_t Manifest::InstallSize() const {
  int64_t n = 0;
  for (const File& f : Files) n += f.Size;
  return n;
}

int64_t Manifest::StoredSize() const {
  int64_t n = 0;
  for (const Chunk& c : Chunks) n += c.CSize;
  return n;
}

}  // namespace vorn::manifest
