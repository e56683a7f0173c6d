// Manifest encode and decode of a large build (1,000,000 chunks by default),
// measured beside the floor of decoding the same bytes: Zstandard
// decompression plus a bare simdjson parse that reads nothing into records.
//
//   manifest_bench [benchmark flags]   times every case and prints decode / floor
//   manifest_bench --peak CASE FILE    runs one case once in this process and
//                                      prints its peak resident memory; CASE is
//                                      encode (writes FILE), decode, whole (decode
//                                      through the whole decompressed text, the
//                                      way every input could take), zstd or floor
//   manifest_bench --compare FILE      times decode and whole on FILE, taking
//                                      turns, and prints the shortest of each
//   manifest_bench --levels [L...] [FILE...]
//                                      prints encoded size, encode time and decode
//                                      time for each Zstandard level L (default
//                                      1 3 6 9 12 15 19), at 19,250 chunks (a
//                                      2 GiB game) and at 1,000,000, or for the
//                                      encoded manifests FILE (such as a real
//                                      build's, from a store)
//
// VORN_BENCH_CHUNKS sets the number of chunks (with --levels: a comma-separated
// list of counts).
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "manifest/decode.h"
#include "manifest/manifest.h"

using namespace vorn;
using namespace vorn::manifest;

namespace {

size_t chunkCount() {
  const char* v = std::getenv("VORN_BENCH_CHUNKS");
  return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

// A build shaped like a large game: default chunker parameters, 64 chunks per
// pack, 50 chunks per file in folders of 100 files, a few chunks shared.
Manifest makeManifest(size_t chunks) {
  Manifest m;
  m.Product = "vorn-bench";
  m.Platform = "win64";
  m.Build = "b-1";
  m.Version = "1.0.0";
  m.Created = *Time::parse("2026-03-01T12:00:00Z");
  m.Chunker = chunker::kDefaultParams;
  m.Launch = {"bin/game.exe", {"-bench"}};
  uint64_t rng = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  m.Chunks.reserve(chunks);
  int64_t off = 0;
  for (size_t i = 0; i < chunks; i++) {
    if (i % 64 == 0) {
      m.Packs.push_back(Sum(asBytes(fmt::format("pack {}", i / 64))));
      off = 0;
    }
    Chunk c;
    c.Hash = Sum(asBytes(fmt::format("chunk {}", i)));
    c.Size = static_cast<uint32_t>(m.Chunker.Min + next() % (m.Chunker.Max - m.Chunker.Min));
    c.Pack = static_cast<uint32_t>(m.Packs.size() - 1);
    c.Off = off;
    c.Method = next() % 4 == 0 ? 0 : 1;
    c.CSize = c.Method == 0 ? c.Size : static_cast<uint32_t>(c.Size / 2 + next() % (c.Size / 4));
    off += c.CSize;
    m.Chunks.push_back(c);
  }
  for (size_t i = 0; i < chunks; i += 50) {
    File f;
    size_t n = m.Files.size();
    f.Path = fmt::format("data/set{:03}/asset_{:06}.pak", n / 100, n);
    for (size_t k = i; k < std::min(chunks, i + 50); k++) {
      f.Chunks.push_back(static_cast<uint32_t>(k));
      f.Size += m.Chunks[k].Size;
    }
    if (n % 10 == 0) {  // some content repeats across files
      f.Chunks.push_back(0);
      f.Size += m.Chunks[0].Size;
    }
    m.Files.push_back(std::move(f));
  }
  return m;
}

// The build and its encoding, made once: at the default level a large
// manifest takes a minute or more to encode, so that one encode is also what
// the encode case reports.
struct Fixture {
  Manifest manifest;
  Manifest::Encoded encoded;
  double encodeSeconds = 0;
  size_t jsonSize = 0;
};

const Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    x.manifest = makeManifest(chunkCount());
    auto start = std::chrono::steady_clock::now();
    auto e = x.manifest.Encode();
    x.encodeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!e) {
      std::fprintf(stderr, "encode: %s\n", e.error().what());
      std::exit(1);
    }
    x.encoded = std::move(*e);
    x.jsonSize = ToJSON(x.manifest).size();
    return x;
  }();
  return f;
}

// Decompression alone, into a buffer with the parser's padding.
std::string zstdOnly(const Bytes& data) {
  unsigned long long n = ZSTD_getFrameContentSize(data.data(), data.size());
  std::string out;
  out.resize(n + simdjson::SIMDJSON_PADDING);
  size_t got = ZSTD_decompress(out.data(), n, data.data(), data.size());
  if (ZSTD_isError(got)) {
    std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(got));
    std::exit(1);
  }
  out.resize(got);
  return out;
}

// The floor: decompress, then let simdjson parse and check the whole text.
size_t floorDecode(const Bytes& data, simdjson::dom::parser& parser) {
  std::string text = zstdOnly(data);
  simdjson::dom::element doc;
  if (auto e = parser.parse(text.data(), text.size(), false).get(doc)) {
    std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(e));
    std::exit(1);
  }
  return text.size();
}

void setCounters(benchmark::State& state) {
  const Fixture& f = fixture();
  state.counters["chunks"] = static_cast<double>(f.manifest.Chunks.size());
  state.counters["json_MB"] = static_cast<double>(f.jsonSize) / 1e6;
  state.counters["vbm_MB"] = static_cast<double>(f.encoded.data.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.jsonSize));
}

void BM_Encode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) state.SetIterationTime(f.encodeSeconds);
  setCounters(state);
}

void BM_Decode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto m = Decode(f.encoded.data, f.encoded.hash);
    if (!m) state.SkipWithError(m.error().what());
    benchmark::DoNotOptimize(m);
  }
  setCounters(state);
}

void BM_Validate(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto st = f.manifest.Validate();
    if (!st) state.SkipWithError(st.error().what());
  }
  setCounters(state);
}

void BM_FloorZstd(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(zstdOnly(f.encoded.data));
  setCounters(state);
}

void BM_FloorZstdSimdjson(benchmark::State& state) {
  const Fixture& f = fixture();
  simdjson::dom::parser parser;  // kept: a bare parse does not pay for its buffers
  for (auto _ : state) benchmark::DoNotOptimize(floorDecode(f.encoded.data, parser));
  setCounters(state);
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorZstd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorZstdSimdjson)->Unit(benchmark::kMillisecond);

// Keeps each case's time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        std::string name = r.benchmark_name();
        name = name.substr(0, name.find('/'));  // without "/min_time:2.000"
        seconds[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Decode as it reads every input: the whole text decompressed, then read.
Result<Manifest> decodeWhole(std::span<const uint8_t> data, const Hash& want) {
  if (!want.IsZero() && Sum(data) != want) return fail("manifest: hash mismatch");
  Manifest m;
  VORN_TRY(detail::ReadWhole(data, m));
  VORN_TRY(m.Validate());
  return m;
}

// Peak resident memory of this process so far, in MiB.
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

Bytes readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int peak(std::string_view which, const char* path) {
  auto start = std::chrono::steady_clock::now();
  double before = 0;
  if (which == "encode") {
    Manifest m = makeManifest(chunkCount());
    before = peakMiB();
    start = std::chrono::steady_clock::now();
    auto e = m.Encode();
    if (!e) return std::fprintf(stderr, "%s\n", e.error().what()), 1;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(e->data.data()),
               static_cast<std::streamsize>(e->data.size()));
  } else {
    Bytes data = readAll(path);
    before = peakMiB();
    start = std::chrono::steady_clock::now();
    if (which == "decode") {
      auto m = Decode(data, Sum(data));
      if (!m) return std::fprintf(stderr, "%s\n", m.error().what()), 1;
      benchmark::DoNotOptimize(m);
    } else if (which == "whole") {
      auto m = decodeWhole(data, Sum(data));
      if (!m) return std::fprintf(stderr, "%s\n", m.error().what()), 1;
      benchmark::DoNotOptimize(m);
    } else if (which == "zstd") {
      benchmark::DoNotOptimize(zstdOnly(data));
    } else if (which == "floor") {
      simdjson::dom::parser parser;
      benchmark::DoNotOptimize(floorDecode(data, parser));
    } else {
      return std::fprintf(stderr, "unknown case %.*s\n", int(which.size()), which.data()), 2;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-7.*s peak %7.1f MiB (%6.1f MiB before the case)  %.3f s\n", int(which.size()),
              which.data(), peakMiB(), before, secs);
  return 0;
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The shortest wall and processor times of repeated runs of `fn`: at least
// one, then more until about `budget` seconds have passed (at most 50), so
// that a fast case is not one disturbed sample. The cases run on one thread,
// so their processor time is what they cost on a busy machine too.
struct Times {
  double wall = 1e300, cpu = 1e300;
};
template <class F>
Times shortest(double budget, F&& fn) {
  Times best;
  double spent = 0;
  for (int i = 0; i < 50 && (i == 0 || spent < budget); i++) {
    auto start = std::chrono::steady_clock::now();
    double cpu = cpuSeconds();
    fn();
    cpu = cpuSeconds() - cpu;
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best.wall = std::min(best.wall, t);
    best.cpu = std::min(best.cpu, cpu);
    spent += t;
  }
  return best;
}

// Size against time per level: what choosing the manifest's level trades.
int levels(std::vector<int> which, const std::vector<const char*>& files) {
  if (which.empty()) which = {1, 3, 6, 9, 12, 15, 19};
  std::vector<std::pair<std::string, size_t>> inputs;  // a file, or a count of chunks
  for (const char* f : files) inputs.emplace_back(f, 0);
  const char* env = std::getenv("VORN_BENCH_CHUNKS");
  for (std::string_view v = env ? env : "19250,1000000"; files.empty() && !v.empty();) {
    size_t comma = std::min(v.find(','), v.size());
    inputs.emplace_back("", std::strtoull(std::string(v.substr(0, comma)).c_str(), nullptr, 10));
    v.remove_prefix(std::min(comma + 1, v.size()));
  }
  for (const auto& [file, count] : inputs) {
    Manifest m;
    if (file.empty()) {
      m = makeManifest(count);
    } else {
      Bytes data = readAll(file.c_str());
      auto d = Decode(data, Hash{});
      if (!d) return std::fprintf(stderr, "%s: %s\n", file.c_str(), d.error().what()), 1;
      m = std::move(*d);
      std::printf("\n%s (%zu bytes as published)", file.c_str(), data.size());
    }
    const size_t n = m.Chunks.size();
    size_t json = ToJSON(m).size();
    std::printf("\n%zu chunks, %zu files: %.2f MB of JSON\n", n, m.Files.size(), json / 1e6);
    std::printf(
        "| level | encoded (MB) | JSON / encoded | over the smallest | encode CPU (s) | encode "
        "wall "
        "(s) | decode CPU (ms) |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    struct Row {
      int level;
      size_t size;
      Times encode, decode;
    };
    std::vector<Row> rows;
    for (int level : which) {
      Result<Manifest::Encoded> e = fail("not run");
      Times enc = shortest(1.0, [&] { e = m.Encode(level); });
      if (!e) return std::fprintf(stderr, "encode: %s\n", e.error().what()), 1;
      Times dec = shortest(1.0, [&] {
        auto d = Decode(e->data, e->hash);
        if (!d || d->Chunks.size() != n) std::fprintf(stderr, "decode failed\n"), std::exit(1);
      });
      rows.push_back({level, e->data.size(), enc, dec});
      std::fprintf(stderr, "  level %d: %zu bytes, encode %.3f s CPU, decode %.1f ms CPU\n", level,
                   e->data.size(), enc.cpu, dec.cpu * 1e3);
    }
    size_t smallest = std::min_element(rows.begin(), rows.end(), [](auto& a, auto& b) {
                        return a.size < b.size;
                      })->size;
    for (const Row& r : rows) {
      std::printf("| %d | %.3f | %.2f | %+.1f %% | %.3f | %.3f | %.1f |\n", r.level, r.size / 1e6,
                  double(json) / double(r.size), 100.0 * (double(r.size) / double(smallest) - 1),
                  r.encode.cpu, r.encode.wall, r.decode.cpu * 1e3);
      std::fflush(stdout);
    }
  }
  return 0;
}

// Decode against the whole-text way on one file, in turns, so that both meet
// the same load.
int compare(const char* path) {
  Bytes data = readAll(path);
  const Hash want = Sum(data);
  Times dec, whole;
  for (int round = 0; round < 10; round++) {
    for (bool streamed : {true, false}) {
      Times t = shortest(0, [&] {
        auto m = streamed ? Decode(data, want) : decodeWhole(data, want);
        if (!m) std::fprintf(stderr, "%s\n", m.error().what()), std::exit(1);
      });
      Times& best = streamed ? dec : whole;
      best.wall = std::min(best.wall, t.wall);
      best.cpu = std::min(best.cpu, t.cpu);
    }
  }
  std::printf("%s: %zu bytes\n", path, data.size());
  std::printf("decode  %7.1f ms wall, %7.1f ms CPU (shortest of 10)\n", dec.wall * 1e3,
              dec.cpu * 1e3);
  std::printf("whole   %7.1f ms wall, %7.1f ms CPU (shortest of 10)\n", whole.wall * 1e3,
              whole.cpu * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--peak") return peak(argv[2], argv[3]);
  if (argc == 3 && std::string_view(argv[1]) == "--compare") return compare(argv[2]);
  if (argc >= 2 && std::string_view(argv[1]) == "--levels") {
    std::vector<int> which;
    std::vector<const char*> files;
    for (int i = 2; i < argc; i++) {
      char* end = nullptr;
      long level = std::strtol(argv[i], &end, 10);
      if (*argv[i] && !*end) {
        which.push_back(static_cast<int>(level));
      } else {
        files.push_back(argv[i]);
      }
    }
    return levels(which, files);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  if (s.count("BM_Decode") && s.count("BM_FloorZstdSimdjson")) {
    std::printf("\ndecode+validate / (zstd + bare simdjson parse) = %.2f  (budget: at most 2)\n",
                s["BM_Decode"] / s["BM_FloorZstdSimdjson"]);
  }
  benchmark::Shutdown();
  return 0;
}
