// Cutting speed of the content-defined chunker on random data with the
// publisher's default parameters: bytes per second on one core, and on two.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "chunker/chunker.h"

namespace {

const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> b(256 << 20);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      for (int k = 0; k < 8; k++) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
  }();
  return d;
}

void BM_Cut(benchmark::State& state) {
  const auto& d = data();
  const auto p = vorn::chunker::kDefaultParams;
  size_t chunks = 0;
  for (auto _ : state) {
    std::span<const uint8_t> rest(d);
    while (!rest.empty()) {
      auto n = static_cast<size_t>(p.Cut(rest));
      rest = rest.subspan(n);
      chunks++;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.counters["avg_chunk_KiB"] = benchmark::Counter(
      static_cast<double>(state.iterations() * d.size()) / static_cast<double>(chunks) / 1024.0,
      benchmark::Counter::kAvgThreads);
}

}  // namespace

BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);

BENCHMARK_MAIN();
