// The Opus encoder beside libopus called directly, on 48 kHz stereo 16-bit frames of 10 and 20 ms.
//
// BM_Encoder reads chunks of one frame through our encoder (the chunk's samples gathered into its
// frame buffer, opus_encode, the packet handed out in a buffer of its own); BM_OpusEncodeDirect
// calls opus_encode on the same samples with the same settings (VoIP, 64 kbit/s, complexity 10).
// One iteration is one frame, so the time per iteration is the time per frame. The input is two
// seconds of a tone sweep with a little noise, played in a loop.
#include "lumora/pkg/codec/opus/opus.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/wave/audio.h"

namespace {

using namespace lumora;

constexpr int kRate = 48000, kChannels = 2;
constexpr int kBitRate = 64000, kComplexity = 10;

// Two seconds of interleaved stereo samples.
const std::vector<int16_t>& Signal() {
  static const std::vector<int16_t> s = [] {
    std::vector<int16_t> out(2 * kRate * kChannels);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> noise(-0.02, 0.02);
    double phase = 0;
    for (int i = 0; i < 2 * kRate; ++i) {
      const double hz = 200 + 1800.0 * i / (2 * kRate);
      phase += 2 * std::numbers::pi * hz / kRate;
      for (int c = 0; c < kChannels; ++c) {
        const double v = 0.4 * std::sin(phase + c) + noise(rng);
        out[static_cast<size_t>(i * kChannels + c)] = static_cast<int16_t>(std::lround(v * 32767));
      }
    }
    return out;
  }();
  return s;
}

// The signal cut into chunks of `frame` samples per channel, ready before timing starts.
std::vector<wave::AudioPtr> Chunks(int frame) {
  const std::vector<int16_t>& s = Signal();
  std::vector<wave::AudioPtr> out;
  const size_t values = static_cast<size_t>(frame * kChannels);
  for (size_t at = 0; at + values <= s.size(); at += values) {
    auto c = wave::NewInt16Interleaved({frame, kChannels, kRate});
    std::copy(s.begin() + static_cast<std::ptrdiff_t>(at),
              s.begin() + static_cast<std::ptrdiff_t>(at + values), c->Data.begin());
    out.push_back(c);
  }
  return out;
}

void BM_Encoder(benchmark::State& state) {
  const int ms = static_cast<int>(state.range(0));
  const int frame = kRate / 1000 * ms;
  const std::vector<wave::AudioPtr> chunks = Chunks(frame);
  size_t next = 0;
  audio::ReaderPtr reader = audio::NewReaderFunc([&]() -> audio::ReadResult {
    wave::AudioPtr c = chunks[next];
    next = (next + 1) % chunks.size();
    return {std::move(c), NoRelease, {}};
  });
  opus::Params p;
  p.BitRate = kBitRate;
  p.Complexity = kComplexity;
  p.FrameDuration = std::chrono::milliseconds(ms);
  prop::Media m;
  m.Audio.SampleRate = kRate;
  m.Audio.ChannelCount = kChannels;
  Expected<codec::ReadCloserPtr> enc = p.BuildAudioEncoder(reader, m);
  if (!enc) {
    state.SkipWithError(enc.error().str().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    codec::ReadResult r = (*enc)->Read();
    if (r.err) {
      state.SkipWithError(r.err.str().c_str());
      break;
    }
    bytes += r.value.size();
    benchmark::DoNotOptimize(r.value.data());
    r.release();
  }
  (void)(*enc)->Close();
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_OpusEncodeDirect(benchmark::State& state) {
  const int ms = static_cast<int>(state.range(0));
  const int frame = kRate / 1000 * ms;
  const std::vector<wave::AudioPtr> chunks = Chunks(frame);
  int rc = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_VOIP, &rc);
  if (enc == nullptr || rc != OPUS_OK) {
    state.SkipWithError("opus_encoder_create failed");
    return;
  }
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitRate));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kComplexity));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  std::vector<uint8_t> packet(4000);
  size_t next = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto& c = static_cast<const wave::Int16Interleaved&>(*chunks[next]);
    next = (next + 1) % chunks.size();
    const int n = opus_encode(enc, c.Data.data(), frame, packet.data(),
                              static_cast<opus_int32>(packet.size()));
    if (n < 0) {
      state.SkipWithError(opus_strerror(n));
      break;
    }
    bytes += static_cast<size_t>(n);
    benchmark::DoNotOptimize(packet.data());
  }
  opus_encoder_destroy(enc);
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Encoder)->Arg(10)->Arg(20)->ArgName("ms");
BENCHMARK(BM_OpusEncodeDirect)->Arg(10)->Arg(20)->ArgName("ms");

}  // namespace

BENCHMARK_MAIN();
