// Reading an install's state: the line reader against the JSON parser, on a
// state of VORN_BENCH_FILES files (17,334 by default, the reference game).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "install/state.h"

using namespace vorn;

namespace {

// The text is built once, on the first call, and kept, so both decoders read the same bytes.
const std::string& stateText() {
  static const std::string text = [] {
    int n = 17334;
    // Text that is not a number makes atoi return 0, which leaves the state without files.
    if (const char* e = std::getenv("VORN_BENCH_FILES")) n = std::atoi(e);
    install::State st;
    st.Product = "bench";
    st.Channel = "stable";
    st.Platform = "linux64";
    st.Build = "1";
    st.Version = "1.0";
    st.Seq = 7;
    for (int i = 0; i < n; i++) {
      // For i = 41 this is data/small/1/asset41.bin with 4137; the LL factor keeps the product,
      // past 32 bits at higher i, in 64.
      st.Files[fmt::format("data/small/{}/asset{}.bin", i % 40, i)] = {
          4096 + i, 1765000000000000000LL + i * 1000003LL};
    }
    return install::encodeState(st);
  }();
  return text;
}

// The decoder is a template argument, so both must have exactly this signature.
template <vorn::Result<install::State> (*Decode)(std::string_view)>
void decodeEach(benchmark::State& state) {
  for (auto _ : state) {
    auto st = Decode(stateText());
    if (!st) state.SkipWithError(st.error().text().c_str());
    // Keeps the compiler from dropping decoding work whose result is not used further.
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stateText().size()));
}

void BM_StateLines(benchmark::State& state) {
  decodeEach<install::decodeState>(state);
}

void BM_StateParsed(benchmark::State& state) {
  decodeEach<install::decodeStateParsed>(state);
}

}  // namespace

BENCHMARK(BM_StateLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateParsed)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
