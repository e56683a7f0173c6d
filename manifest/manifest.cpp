#include "manifest/manifest.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "manifest/zstd.h"

namespace vorn::manifest {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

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

// Whether `first`, the first element of a lower-cased path, names the
// launcher's state folder. Windows drops trailing dots and spaces from a name,
// so ".vorn-launcher." and ".vorn-launcher " open the same folder there.
bool isStateFolder(std::string_view first) {
  while (!first.empty() && (first.back() == '.' || first.back() == ' ')) first.remove_suffix(1);
  return first == ".vorn-launcher";
}

// Validate's path rule on a path whose lower-case form is already known. The
// state folder is refused as a file too: installing one there would swap it
// for the folder the launcher keeps its records in.
Status checkPath(std::string_view path, std::string_view lower) {
  bool ok = !path.empty() && path.front() != '/' &&
            path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos &&
            !isStateFolder(lower.substr(0, lower.find('/')));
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

// Per file, whether an earlier file has the same path in any letter case.
// Sorted digests of the lower-case paths find them: a set of the paths
// themselves would hold every path twice over while the manifest is read.
std::vector<uint8_t> repeatedPaths(const std::vector<File>& files) {
  std::vector<uint8_t> again(files.size(), 0);
  struct entry {
    size_t digest;
    uint32_t file;
  };
  std::vector<entry> byDigest(files.size());
  for (size_t i = 0; i < files.size(); i++) {
    byDigest[i] = {std::hash<std::string>{}(toLower(files[i].Path)), static_cast<uint32_t>(i)};
  }
  std::sort(byDigest.begin(), byDigest.end(), [](const entry& a, const entry& b) {
    return a.digest != b.digest ? a.digest < b.digest : a.file < b.file;
  });
  // A run of one digest is nearly always one path; sorted by path and then
  // by file, every file after the first of a path is a repeat.
  std::vector<std::pair<std::string, uint32_t>> run;
  for (size_t i = 0; i < byDigest.size();) {
    size_t j = i + 1;
    while (j < byDigest.size() && byDigest[j].digest == byDigest[i].digest) j++;
    if (j - i > 1) {
      run.clear();
      for (size_t k = i; k < j; k++)
        run.emplace_back(toLower(files[byDigest[k].file].Path), byDigest[k].file);
      std::sort(run.begin(), run.end());  // by path, then by file
      for (size_t k = 1; k < run.size(); k++) {
        if (run[k].first == run[k - 1].first) again[run[k].second] = 1;
      }
    }
    i = j;
  }
  return again;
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

Result<Manifest::Encoded> Manifest::Encode(int level) const {
  std::string text = ToJSON(*this);
  Encoded e;
  e.data = VORN_TRY(zstd::compress(asBytes(text), level));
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
    // The download computes where a chunk ends in its pack as Off + CSize.
    bool ok = c.Pack < Packs.size() && c.Off >= 0 && c.Off <= kMaxInt64 - int64_t{c.CSize} &&
              c.Method <= 1 && (c.Method != 0 || c.CSize == c.Size) && c.Size <= maxSize &&
              c.CSize <= maxStored;
    if (!ok) return fail(fmt::format("manifest: bad chunk {}", i));
  }

  const std::vector<uint8_t> again = repeatedPaths(Files);
  int64_t installSize = 0;
  for (size_t i = 0; i < Files.size(); i++) {
    const File& f = Files[i];
    VORN_TRY(checkPath(f.Path, toLower(f.Path)));
    if (again[i]) return fail("manifest: duplicate path " + quote(f.Path));
    // The engine sums chunk sizes into signed 64-bit offsets, file by file
    // and over the whole build. With chunks of at most 64 MiB an overflow
    // needs 2^37 chunk references, more than any list in memory holds; the
    // checks keep the sums defined whatever the input.
    int64_t total = 0;
    for (uint32_t ci : f.Chunks) {
      if (ci >= Chunks.size()) {
        return fail(fmt::format("manifest: {}: chunk index out of range", f.Path));
      }
      if (total > kMaxInt64 - int64_t{Chunks[ci].Size}) {
        return fail(fmt::format("manifest: {}: chunk sizes overflow", f.Path));
      }
      total += Chunks[ci].Size;
    }
    if (total != f.Size) {
      return fail(
          fmt::format("manifest: {}: chunks add up to {}, size is {}", f.Path, total, f.Size));
    }
    if (installSize > kMaxInt64 - total) {
      return fail(fmt::format("manifest: {}: install size overflows", f.Path));
    }
    installSize += total;
  }

  // The launcher starts this program inside the game folder, so it obeys the
  // rule of every file. Empty means the build cannot be started.
  if (!Launch.Exe.empty() && !checkPath(Launch.Exe, toLower(Launch.Exe))) {
    return fail("manifest: unsafe launch program " + quote(Launch.Exe));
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
