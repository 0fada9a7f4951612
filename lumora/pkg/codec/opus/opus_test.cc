/*
 * Runs real libopus encoders over synthetic sources and checks the packets by decoding them again.
 * `sine` supplies a tone in any of four layouts, while `decode` and `frequency` turn packets back
 * into a pitch that can be measured. The parameterised test joins them for chunks shorter and
 * longer than a frame. The other tests cover refused settings, mismatched chunks, errors around
 * `Close`, silence and the RTP descriptor.
 */
#include "lumora/pkg/codec/opus/opus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/wave/audio.h"
#include "lumora/rtp/codecs/opus.h"

namespace lumora::opus {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

prop::Media media(int64_t rate, int64_t channels) {
  prop::Media m;
  m.Audio.SampleRate = rate;
  m.Audio.ChannelCount = channels;
  // The Opus builder reads only the rate and the channel count, so this value has no effect on
  // these tests.
  m.Audio.Latency = 10ms;
  return m;
}

enum class Layout { Int16Interleaved, Int16NonInterleaved, Float32Interleaved, Float32Planar };

// Chunks of `len` samples of a 440 Hz sine at half of full scale, channel c shifted by c/4 of a
// period, in `layout`; each chunk counts as read in `reads`.
audio::ReaderPtr sine(Layout layout, int64_t rate, int64_t channels, int64_t len,
                      std::shared_ptr<int> reads = std::make_shared<int>(0)) {
  // Position in the tone, kept behind a pointer because the lambda captures by value and could not
  // change a plain counter.
  auto n = std::make_shared<int64_t>(0);
  return audio::NewReaderFunc([=]() -> audio::ReadResult {
    ++*reads;
    const wave::ChunkInfo info{len, channels, rate};
    // Adding `*n` carries the phase over from chunk to chunk, so the tone has no jumps at chunk
    // borders. At time 0 channel 0 is at 0 and channel 1 at its peak of 0.5.
    auto value = [&](int64_t i, int64_t ch) {
      const double t = static_cast<double>(*n + i) / static_cast<double>(rate);
      return 0.5 * std::sin(2 * std::numbers::pi * 440 * t + std::numbers::pi / 2 * ch);
    };
    wave::AudioPtr out;
    switch (layout) {
      case Layout::Int16Interleaved: {
        auto c = wave::NewInt16Interleaved(info);
        for (int64_t i = 0; i < len; ++i) {
          for (int64_t ch = 0; ch < channels; ++ch) {
            // With 2 channels, sample 3 of channel 1 lands at 3 * 2 + 1 = 7. The peak of 0.5
            // becomes 16384 after rounding.
            c->Data[i * channels + ch] = static_cast<int16_t>(std::lround(value(i, ch) * 32767));
          }
        }
        out = c;
        break;
      }
      case Layout::Int16NonInterleaved: {
        auto c = wave::NewInt16NonInterleaved(info);
        for (int64_t i = 0; i < len; ++i) {
          for (int64_t ch = 0; ch < channels; ++ch) {
            c->Data[ch][i] = static_cast<int16_t>(std::lround(value(i, ch) * 32767));
          }
        }
        out = c;
        break;
      }
      case Layout::Float32Interleaved: {
        auto c = wave::NewFloat32Interleaved(info);
        for (int64_t i = 0; i < len; ++i) {
          for (int64_t ch = 0; ch < channels; ++ch) {
            c->Data[i * channels + ch] = static_cast<float>(value(i, ch));
          }
        }
        out = c;
        break;
      }
      case Layout::Float32Planar: {
        auto c = wave::NewFloat32NonInterleaved(info);
        for (int64_t i = 0; i < len; ++i) {
          for (int64_t ch = 0; ch < channels; ++ch)
            c->Data[ch][i] = static_cast<float>(value(i, ch));
        }
        out = c;
        break;
      }
    }
    *n += len;
    return {out, NoRelease, {}};
  });
}

// Decodes `packets` with libopus at `rate`; the samples of channel 0 of every packet.
std::vector<std::vector<float>> decode(const std::vector<std::vector<uint8_t>>& packets, int rate,
                                       int channels) {
  int rc = 0;
  // One decoder takes all packets in order, because Opus decoding carries state from one packet to
  // the next.
  OpusDecoder* dec = opus_decoder_create(rate, channels, &rc);
  EXPECT_EQ(rc, OPUS_OK);
  std::vector<std::vector<float>> out;
  // Room for 100 ms, more than the longest Opus frame tested here (60 ms). At 48000 Hz in stereo
  // that is 4800 * 2 = 9600 floats.
  std::vector<float> pcm(static_cast<size_t>(rate / 10 * channels));
  for (const auto& p : packets) {
    // Both the capacity passed in and the count returned are per channel, unlike the size of
    // `pcm`.
    const int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(),
                                    rate / 10, 0);
    EXPECT_GT(n, 0);
    std::vector<float> ch0;
    for (int i = 0; i < n; ++i) ch0.push_back(pcm[static_cast<size_t>(i * channels)]);
    out.push_back(std::move(ch0));
  }
  opus_decoder_destroy(dec);
  return out;
}

// The frequency of `s` from its rising zero crossings.
double frequency(const std::vector<float>& s, int rate) {
  int first = -1, last = -1, crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    // The strict test on one side only means that a sample of exactly zero is counted once.
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  // A single crossing spans no period and would make the divisor 0.
  if (crossings < 2) return 0;
  return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

struct EncodeCase {
  std::string name;
  Layout layout;
  int64_t rate;
  int64_t channels;
  int64_t chunk;  // samples per chunk read
  std::chrono::nanoseconds frame;
};

// Needs no set-up; it exists to give `TEST_P` its parameter type.
class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// Whatever the chunk length and layout, every packet decodes to one frame of the set duration,
// and the decoded sound is the 440 Hz tone that went in.
TEST_P(EncodeTest, PacketsCoverOneFrameEachAndCarryTheTone) {
  const EncodeCase& c = GetParam();
  Params p;
  p.BitRate = 64000;
  p.FrameDuration = c.frame;
  Expected<codec::ReadCloserPtr> enc =
      p.BuildAudioEncoder(sine(c.layout, c.rate, c.channels, c.chunk), media(c.rate, c.channels));
  ASSERT_TRUE(enc) << enc.error().str();
  auto fixed = std::dynamic_pointer_cast<codec::FixedDurationEncoder>(*enc);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->UnitDuration(), c.frame);

  // Frames of 20 ms give 50 packets and 2.5 ms give 400. For 60 ms the division rounds down to 16,
  // which is 960 ms.
  const int frames = static_cast<int>(1s / c.frame);  // one second
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < frames; ++i) {
    codec::ReadResult r = (*enc)->Read();
    ASSERT_FALSE(r.err) << r.err.str();
    ASSERT_FALSE(r.value.empty());
    ASSERT_LE(r.value.size(), 1275u);
    packets.push_back(std::move(r.value));
    r.release();
  }
  // The encoder's own frame arithmetic, but per channel: 16000 Hz for 60 ms is 960 samples.
  const int frameSamples = static_cast<int>(c.rate * c.frame.count() / 1'000'000'000);
  std::vector<float> all;
  for (const auto& d : decode(packets, static_cast<int>(c.rate), static_cast<int>(c.channels))) {
    EXPECT_EQ(d.size(), static_cast<size_t>(frameSamples));
    all.insert(all.end(), d.begin(), d.end());
  }
  // Past the codec's start-up, the tone is there at its level.
  std::vector<float> steady(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
  // The tolerance accepts 435.6 to 444.4 Hz, measured over some 210 to 220 periods in the second
  // half of the sound.
  EXPECT_NEAR(frequency(steady, static_cast<int>(c.rate)), 440, 440 * 0.01);
  float peak = 0;
  for (float v : steady) peak = std::max(peak, std::abs(v));
  // The margin allows for lossy coding. A wrong scale in the sample conversion would show here
  // even with the pitch intact.
  EXPECT_NEAR(peak, 0.5, 0.1);
  // An `Error` tests false when there is none, so this expects success.
  EXPECT_FALSE((*enc)->Close());
}

// The sizes exercise both gathering and splitting. Two chunks of 480 fill a 960-sample frame, and
// six of 160 fill the 60 ms one. Chunks of 333 leave a remainder, as do chunks of 2000, which hold
// four 480-sample frames and 80 samples more. At 8000 Hz a chunk of 160 splits into eight frames
// of 20.
INSTANTIATE_TEST_SUITE_P(
    Layouts, EncodeTest,
    ::testing::Values(
        EncodeCase{"Int16Stereo10msChunks20msFrames", Layout::Int16Interleaved, 48000, 2, 480,
                   20ms},
        EncodeCase{"Int16PlanarMonoOddChunks", Layout::Int16NonInterleaved, 48000, 1, 333, 20ms},
        EncodeCase{"FloatStereoLongChunks10msFrames", Layout::Float32Interleaved, 48000, 2, 2000,
                   10ms},
        EncodeCase{"FloatPlanarStereo16kHz60ms", Layout::Float32Planar, 16000, 2, 160, 60ms},
        EncodeCase{"Int16Mono8kHz2500us", Layout::Int16Interleaved, 8000, 1, 160, 2500us}),
    [](const auto& info) { return info.param.name; });

TEST(ParamsTest, BadParametersAndInputAreRefusedWithWhatIsWrong) {
  struct Case {
    std::string name;
    std::function<void(Params&, prop::Media&)> change;
    std::string want;
  };
  // Each case spoils one setting of a valid set-up, so the message can be traced to it. The bit
  // rates 499 and 512001 lie one step outside the limits.
  const Case cases[] = {
      {"bit rate too low", [](Params& p, prop::Media&) { p.BitRate = 499; }, "bit rate 499"},
      {"bit rate too high", [](Params& p, prop::Media&) { p.BitRate = 512001; }, "bit rate 512001"},
      {"negative bit rate", [](Params& p, prop::Media&) { p.BitRate = -1; }, "bit rate -1"},
      {"frame of 15 ms", [](Params& p, prop::Media&) { p.FrameDuration = 15ms; },
       "frame duration 15000000ns"},
      {"complexity 11", [](Params& p, prop::Media&) { p.Complexity = 11; }, "complexity 11"},
      {"loss 101%", [](Params& p, prop::Media&) { p.PacketLossPercentage = 101; },
       "packet loss percentage 101"},
      {"44.1 kHz", [](Params&, prop::Media& m) { m.Audio.SampleRate = 44100; },
       "sample rate 44100 Hz is not supported"},
      {"no rate", [](Params&, prop::Media& m) { m.Audio.SampleRate = 0; },
       "sample rate 0 Hz is not supported"},
      {"3 channels", [](Params&, prop::Media& m) { m.Audio.ChannelCount = 3; },
       "3 channels are not supported"},
      {"no channels", [](Params&, prop::Media& m) { m.Audio.ChannelCount = 0; },
       "0 channels are not supported"},
  };
  for (const Case& c : cases) {
    // Made afresh for each case so that one change does not carry over into the next.
    Params p;
    prop::Media m = media(48000, 2);
    c.change(p, m);
    auto reads = std::make_shared<int>(0);
    Expected<codec::ReadCloserPtr> enc =
        p.BuildAudioEncoder(sine(Layout::Int16Interleaved, 48000, 2, 480, reads), m);
    ASSERT_FALSE(enc) << c.name;
    EXPECT_THAT(enc.error().str(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(enc.error().str(), ::testing::StartsWith("opus: ")) << c.name;
    EXPECT_EQ(*reads, 0) << c.name << ": nothing read";
  }
  Params ok;
  ok.BitRate = 0;  // the encoder's choice
  EXPECT_FALSE(Validate(ok));
}

TEST(EncoderTest, SetBitRateChecksItsRangeAndForceKeyFrameDoesNothing) {
  Params p;
  auto enc = p.BuildAudioEncoder(sine(Layout::Int16Interleaved, 48000, 2, 960), media(48000, 2));
  ASSERT_TRUE(enc);
  EXPECT_THAT((*enc)->SetBitRate(100).str(), HasSubstr("bit rate 100 bit/s is out of range"));
  // The refused rate above leaves the encoder running: it still takes a valid rate and goes on to
  // deliver a packet.
  EXPECT_FALSE((*enc)->SetBitRate(32000));
  EXPECT_FALSE((*enc)->ForceKeyFrame());
  codec::ReadResult r = (*enc)->Read();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value.empty());
}

// These errors appear at the first `Read` and not while building, because the builder never looks
// at a chunk.
TEST(EncoderTest, ChunksThatDoNotMatchTheEncoderAreErrors) {
  struct Case {
    std::string name;
    wave::AudioPtr chunk;
    std::string want;
  };
  auto shortData = wave::NewInt16Interleaved({480, 2, 48000});
  // The chunk still claims 480 samples in each of 2 channels, so 960 values are expected and only
  // 100 are there.
  shortData->Data.resize(100);
  auto shortPlane = wave::NewFloat32NonInterleaved({480, 2, 48000});
  // Only the second plane is cut, so a check of the first plane alone would miss it.
  shortPlane->Data[1].resize(10);
  const Case cases[] = {
      {"mono chunk", wave::NewInt16Interleaved({480, 1, 48000}), "chunk of 1 channels at 48000"},
      {"other rate", wave::NewInt16Interleaved({480, 2, 16000}), "at 16000 Hz"},
      {"short data", shortData, "fewer samples than it claims"},
      {"short plane", shortPlane, "fewer samples than it claims"},
      {"no chunk", nullptr, "got no chunk"},
  };
  for (const Case& c : cases) {
    Params p;
    // Capturing by reference works because `c` belongs to `cases`, which outlives the encoder made
    // in each iteration.
    auto enc = p.BuildAudioEncoder(audio::NewReaderFunc([&]() -> audio::ReadResult {
                                     return {c.chunk, NoRelease, {}};
                                   }),
                                   media(48000, 2));
    ASSERT_TRUE(enc);
    codec::ReadResult r = (*enc)->Read();
    EXPECT_THAT(r.err.str(), HasSubstr(c.want)) << c.name;
    EXPECT_TRUE(r.value.empty());
  }
}

// A distinct error value, which lets the next test tell the source's own error from one made by
// the encoder.
LUMORA_SENTINEL(errSource, "source failed");

TEST(EncoderTest, SourceErrorsPassAndCloseEndsTheStream) {
  Params p;
  auto enc = p.BuildAudioEncoder(audio::NewReaderFunc([]() -> audio::ReadResult {
                                   return {nullptr, NoRelease, errSource};
                                 }),
                                 media(48000, 2));
  ASSERT_TRUE(enc);
  // The source's error is looked at before its chunk; otherwise the null chunk would be reported
  // instead.
  EXPECT_EQ((*enc)->Read().err, errSource);
  EXPECT_FALSE((*enc)->Close());
  // The source would still fail with `errSource`, so getting end of stream shows that `Read`
  // checks for closing before it asks the source.
  EXPECT_EQ((*enc)->Read().err, io::ErrEOF);
  EXPECT_FALSE((*enc)->Close());
  // The rate is within range, so the error can come only from the closed state.
  EXPECT_EQ((*enc)->SetBitRate(32000), io::ErrEOF);
}

// Silence with discontinuous transmission comes out as tiny packets, which are still returned so
// that each keeps its place in time.
TEST(EncoderTest, DTXMakesTinyPacketsOfSilence) {
  Params p;
  p.DTX = true;
  auto enc =
      p.BuildAudioEncoder(audio::NewReaderFunc([]() -> audio::ReadResult {
                            // At 48000 Hz, 960 samples are 20 ms, the default frame, so each
                            // `Read` uses one chunk. Nothing is written to the chunk: the test
                            // relies on new ones holding zeros.
                            return {wave::NewInt16Interleaved({960, 2, 48000}), NoRelease, {}};
                          }),
                          media(48000, 2));
  ASSERT_TRUE(enc);
  size_t tiny = 0;
  for (int i = 0; i < 50; ++i) {
    codec::ReadResult r = (*enc)->Read();
    ASSERT_FALSE(r.err);
    ASSERT_FALSE(r.value.empty());
    if (r.value.size() <= 2) ++tiny;
  }
  // Not all 50 packets are expected to be tiny, since libopus sends ordinary packets before it
  // treats the input as silent and refreshes them at intervals.
  EXPECT_GT(tiny, 30u);
}

TEST(RTPCodecTest, DescribesOpusAt48kHzStereo) {
  codec::RTPCodecPtr c = Params().RTPCodec();
  EXPECT_EQ(c->MimeType, "audio/opus");
  EXPECT_EQ(c->Name, "opus");
  EXPECT_EQ(c->ClockRate, 48000u);
  EXPECT_EQ(c->Channels, 2);
  EXPECT_EQ(c->SDPFmtpLine, "minptime=10;useinbandfec=1");
  EXPECT_EQ(c->PayloadType, 111);
  EXPECT_EQ(c->Type, webrtc::RTPCodecTypeAudio);
  EXPECT_NE(dynamic_cast<rtp::codecs::OpusPayloader*>(c->Payloader.get()), nullptr);
  // Compares pointers: a second call must give another object, not a shared one.
  EXPECT_NE(Params().RTPCodec(), c);
}

}  // namespace
}  // namespace lumora::opus
