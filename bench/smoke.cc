// A baseline: the cost of making and comparing errors, beside copying a small buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/stream.h"

namespace {

void BM_SentinelCompare(benchmark::State& state) {
  lumora::Error e = lumora::base::ErrEOF;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e == lumora::base::ErrEOF);
  }
}
BENCHMARK(BM_SentinelCompare);

void BM_MemcpyReference(benchmark::State& state) {
  std::vector<char> a(4096), b(4096);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_MemcpyReference);

}  // namespace

BENCHMARK_MAIN();
