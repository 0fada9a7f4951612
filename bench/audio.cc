// Audio costs per 10 ms chunk at 48 kHz stereo: decoding raw bytes in host and foreign byte
// order, copying a chunk, and re-chunking 441-sample chunks into 480-sample ones, each beside a
// memcpy of the same bytes. Every benchmark reports allocations per chunk ("allocs"), counted by
// the replaced global operator new of this program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lumora/pkg/io/audio/buffer.h"
#include "lumora/pkg/wave/buffer.h"
#include "lumora/pkg/wave/decoder.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Not inlined, so that GCC does not see malloc and free through them and take that for a
// mismatched new and delete.
[[gnu::noinline]] void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace lumora;

constexpr int64_t kFrames = 480, kChannels = 2;  // 10 ms at 48 kHz, stereo
constexpr wave::ByteOrder kForeign = wave::hostEndian == wave::ByteOrder::LittleEndian
                                         ? wave::ByteOrder::BigEndian
                                         : wave::ByteOrder::LittleEndian;

std::vector<uint8_t> rawChunk(size_t sampleSize) {
  std::vector<uint8_t> raw(static_cast<size_t>(kFrames * kChannels) * sampleSize);
  for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<uint8_t>(k * 31 + 7);
  return raw;
}

// Reports allocations per iteration since `before`.
void reportAllocs(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
}

void BM_Decode(benchmark::State& state, const wave::DecoderBuilder& builder, size_t sampleSize,
               wave::ByteOrder order) {
  const wave::DecoderPtr decoder = builder.NewDecoder().decoder;
  const std::vector<uint8_t> raw = rawChunk(sampleSize);
  const long before = allocations.load();
  for (auto _ : state) {
    Expected<wave::AudioPtr> a = decoder->Decode(order, raw, kChannels);
    benchmark::DoNotOptimize(a);
  }
  reportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK_CAPTURE(BM_Decode, Int16Interleaved_host, wave::Int16InterleavedDecoderBuilder(), 2,
                  wave::hostEndian);
BENCHMARK_CAPTURE(BM_Decode, Int16Interleaved_foreign, wave::Int16InterleavedDecoderBuilder(), 2,
                  kForeign);
BENCHMARK_CAPTURE(BM_Decode, Float32Interleaved_host, wave::Float32InterleavedDecoderBuilder(), 4,
                  wave::hostEndian);
BENCHMARK_CAPTURE(BM_Decode, Float32Interleaved_foreign, wave::Float32InterleavedDecoderBuilder(),
                  4, kForeign);
BENCHMARK_CAPTURE(BM_Decode, Int16NonInterleaved_host, wave::Int16NonInterleavedDecoderBuilder(), 2,
                  wave::hostEndian);
BENCHMARK_CAPTURE(BM_Decode, Int16NonInterleaved_foreign, wave::Int16NonInterleavedDecoderBuilder(),
                  2, kForeign);

// The reference: the same bytes copied into storage that exists already, and into new storage.
void BM_MemcpyReference(benchmark::State& state) {
  const std::vector<uint8_t> raw = rawChunk(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> dst(raw.size());
  const long before = allocations.load();
  for (auto _ : state) {
    std::memcpy(dst.data(), raw.data(), raw.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  reportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_MemcpyReference)->Arg(2)->Arg(4);

void BM_MemcpyIntoNewVectorReference(benchmark::State& state) {
  const std::vector<uint8_t> raw = rawChunk(static_cast<size_t>(state.range(0)));
  const long before = allocations.load();
  for (auto _ : state) {
    std::vector<uint8_t> dst(raw.begin(), raw.end());
    benchmark::DoNotOptimize(dst.data());
  }
  reportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_MemcpyIntoNewVectorReference)->Arg(2)->Arg(4);

// A steady stream copied through one Buffer, as a copying broadcaster reader does.
void BM_StoreCopy(benchmark::State& state) {
  auto src = wave::NewInt16Interleaved({.Len = kFrames, .Channels = kChannels});
  wave::Buffer buffer;
  buffer.StoreCopy(src.get());
  const long before = allocations.load();
  for (auto _ : state) {
    buffer.StoreCopy(src.get());
    benchmark::DoNotOptimize(buffer.Load().get());
  }
  reportAllocs(state, before);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * src->Data.size() * sizeof(int16_t)));
}
BENCHMARK(BM_StoreCopy);

// One 480-sample stereo chunk out of 441-sample source chunks (the source hands out one
// prepared chunk, so what is counted is the re-chunker's own work).
void BM_Rechunk441To480(benchmark::State& state) {
  auto chunk =
      wave::NewInt16Interleaved({.Len = 441, .Channels = kChannels, .SamplingRate = 44100});
  audio::AudioPtr shared = chunk;
  audio::ReaderPtr source = audio::NewReaderFunc([shared] {
    return audio::ReadResult{shared, NoRelease, {}};
  });
  audio::ReaderPtr r = audio::NewBuffer(kFrames)(source);
  const long before = allocations.load();
  for (auto _ : state) {
    audio::ReadResult got = r->Read();
    if (got.err) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got.value.get());
  }
  reportAllocs(state, before);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kFrames * kChannels * sizeof(int16_t)));
}
BENCHMARK(BM_Rechunk441To480);

}  // namespace

BENCHMARK_MAIN();
