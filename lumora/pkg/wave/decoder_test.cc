/*
 * Checks the four raw-layout decoders through their builders, first against samples worked out by
 * hand and then against reads of each sample on its own. The table of builders drives the tests
 * that have to hold for every layout, while the other tables pair one input with the chunk or
 * error message it has to give. Chunks are flattened frame by frame before they are compared, so
 * one expected list serves both interleaved and non-interleaved storage. The
 * duplicate-registration test also needs the start-up registration to have run in this binary.
 */
#include "lumora/pkg/wave/decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

namespace lumora::wave {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr ByteOrder kLE = ByteOrder::LittleEndian;
constexpr ByteOrder kBE = ByteOrder::BigEndian;

// The format is dropped here; the decoder holds its own shared reference to it, so it stays
// usable.
DecoderPtr decoderOf(const DecoderBuilder& b) { return b.NewDecoder().decoder; }

struct NamedBuilder {
  const char* format;
  const DecoderBuilder& builder;
};
// Each builder is a function-local static made on first call, so these references stay valid and
// the table can be filled during start-up whatever the initialization order.
const NamedBuilder kBuilders[] = {
    {"Int16Interleaved", Int16InterleavedDecoderBuilder()},
    {"Int16NonInterleaved", Int16NonInterleavedDecoderBuilder()},
    {"Float32Interleaved", Float32InterleavedDecoderBuilder()},
    {"Float32NonInterleaved", Float32NonInterleavedDecoderBuilder()},
};

// Every sample of a chunk on the common scale, frame after frame.
std::vector<int64_t> samples(const Audio& a) {
  std::vector<int64_t> out;
  const ChunkInfo info = a.ChunkInfo();
  for (int64_t i = 0; i < info.Len; ++i) {
    // Channels run in the inner loop, so a planar chunk with blocks 1, 2 and 3, 4 comes out as 1,
    // 3, 2, 4.
    for (int64_t ch = 0; ch < info.Channels; ++ch) out.push_back(a.At(i, ch).Int());
  }
  return out;
}

// The common scale does not tell the kinds apart: `i16(-32768)` and `f32(-0.5f)` are both
// -2147483648. Lists built with these helpers therefore compare values only; the sample-by-sample
// test below checks the kind through `As`.
int64_t i16(int v) { return Int16Sample{static_cast<int16_t>(v)}.Int(); }
int64_t f32(float v) { return Float32Sample{v}.Int(); }

// The first two rows feed the same bytes in both orders: 1, 0 is 1 in little-endian order and 256
// in big-endian order.
TEST(DecoderTest, DecodesEachLayoutInEitherByteOrder) {
  const struct {
    const char* name;
    const DecoderBuilder& builder;
    ByteOrder order;
    Bytes raw;
    int64_t channels;
    // Samples per channel, not in total: 8 bytes of 16-bit samples in 2 channels make 8 / (2 × 2)
    // = 2.
    int64_t wantLen;
    std::vector<int64_t> want;  // frame after frame
  } cases[] = {
      {"i16 interleaved LE",
       Int16InterleavedDecoderBuilder(),
       kLE,
       {1, 0, 2, 0},
       2,
       1,
       {i16(1), i16(2)}},
      {"i16 interleaved BE",
       Int16InterleavedDecoderBuilder(),
       kBE,
       {1, 0, 2, 0},
       2,
       1,
       {i16(256), i16(512)}},
      {"i16 interleaved negative",
       Int16InterleavedDecoderBuilder(),
       kLE,
       {0xff, 0xff, 0, 0x80},
       1,
       2,
       {i16(-1), i16(-32768)}},
      // Non-interleaved: channel 0 takes bytes 0-3, channel 1 bytes 4-7.
      {"i16 planar LE",
       Int16NonInterleavedDecoderBuilder(),
       kLE,
       {1, 0, 2, 0, 3, 0, 4, 0},
       2,
       2,
       {i16(1), i16(3), i16(2), i16(4)}},
      {"i16 planar BE",
       Int16NonInterleavedDecoderBuilder(),
       kBE,
       {0, 1, 0, 2, 0, 3, 0, 4},
       2,
       2,
       {i16(1), i16(3), i16(2), i16(4)}},
      {"f32 interleaved LE",
       Float32InterleavedDecoderBuilder(),
       kLE,
       {0, 0, 0x80, 0x3f, 0, 0, 0, 0xbf},
       2,
       1,
       {f32(1.0f), f32(-0.5f)}},
      {"f32 interleaved BE",
       Float32InterleavedDecoderBuilder(),
       kBE,
       {0x3f, 0x80, 0, 0, 0xbf, 0, 0, 0},
       1,
       2,
       {f32(1.0f), f32(-0.5f)}},
      {"f32 planar LE",
       Float32NonInterleavedDecoderBuilder(),
       kLE,
       {0, 0, 0x80, 0x3e, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x3f, 0, 0, 0, 0xbf},
       2,
       2,
       {f32(0.25f), f32(0.5f), f32(1.0f), f32(-0.5f)}},
      {"f32 planar BE",
       Float32NonInterleavedDecoderBuilder(),
       kBE,
       {0x3e, 0x80, 0, 0, 0x3f, 0x80, 0, 0, 0x3f, 0, 0, 0, 0xbf, 0, 0, 0},
       2,
       2,
       {f32(0.25f), f32(0.5f), f32(1.0f), f32(-0.5f)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<AudioPtr> got = decoderOf(c.builder)->Decode(c.order, c.raw, c.channels);
    // Stops the test on an error, since the lines below dereference the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->ChunkInfo(), (ChunkInfo{.Len = c.wantLen, .Channels = c.channels}));
    EXPECT_EQ(samples(**got), c.want);
  }
}

// The block copy and byte swap of the decoders agree with reading every sample on its own.
TEST(DecoderTest, ForeignAndHostOrderAgreeWithSampleBySampleReads) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // 3 × 37 = 111 samples is an odd count, so a copy working in groups of two or more has a
  // remainder to handle. Unequal channel and sample counts also make swapped indices show up.
  constexpr int64_t kChannels = 3, kLen = 37;
  for (const NamedBuilder& nb : kBuilders) {
    const DecoderAndFormat df = nb.builder.NewDecoder();
    // A cast to a reference throws when the format is of another class, so the test cannot go on
    // with wrong layout data. The reference points into `df`, which outlives the loops.
    const auto& format = dynamic_cast<const RawFormat&>(*df.format);
    const auto ss = static_cast<size_t>(format.SampleSize);
    Bytes raw(static_cast<size_t>(kChannels * kLen) * ss);
    for (uint8_t& b : raw) b = static_cast<uint8_t>(rng());
    // Floats with NaN bit patterns are compared by bits below, so any byte is fine.
    for (ByteOrder order : {kLE, kBE}) {
      SCOPED_TRACE(std::string(nb.format) + (order == kLE ? " LE" : " BE"));
      Expected<AudioPtr> got = df.decoder->Decode(order, raw, kChannels);
      ASSERT_TRUE(got);
      for (int64_t i = 0; i < kLen; ++i) {
        for (int64_t ch = 0; ch < kChannels; ++ch) {
          // Byte offset of the sample in the raw input. For 16-bit samples with i = 1 and ch = 2,
          // interleaved gives (1 × 3 + 2) × 2 = 10 and non-interleaved gives (2 × 37 + 1) × 2 =
          // 150.
          const size_t at = format.Interleaved ? static_cast<size_t>(i * kChannels + ch) * ss
                                               : static_cast<size_t>(ch * kLen + i) * ss;
          // `As` returns a pointer into the sample, so the sample is kept in a local while it is
          // read.
          const Sample s = (*got)->At(i, ch);
          if (format.IsFloat) {
            const uint32_t want = Uint32(order, std::span<const uint8_t, 4>(&raw[at], 4));
            ASSERT_EQ(std::bit_cast<uint32_t>(s.As<Float32Sample>()->value), want);
          } else {
            const uint16_t want = Uint16(order, std::span<const uint8_t, 2>(&raw[at], 2));
            // The cast reinterprets the unsigned read as signed, so 0xFFFF is expected as -1.
            ASSERT_EQ(s.As<Int16Sample>()->value, static_cast<int16_t>(want));
          }
        }
      }
    }
  }
}

// Zero bytes count as a whole number of frames, so an empty chunk is a valid input that keeps its
// channel count instead of an error.
TEST(DecoderTest, EmptyChunkDecodesToLenZeroEverywhere) {
  for (const NamedBuilder& nb : kBuilders) {
    for (ByteOrder order : {kLE, kBE}) {
      SCOPED_TRACE(nb.format);
      Expected<AudioPtr> got = decoderOf(nb.builder)->Decode(order, {}, 2);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ((*got)->ChunkInfo(), (ChunkInfo{.Len = 0, .Channels = 2}));
      EXPECT_TRUE(samples(**got).empty());
    }
  }
}

TEST(DecoderTest, RefusesBadLengthsAndChannelCounts) {
  // Named vectors, because the table rows hold references to them. Their zero contents do not
  // matter: each row is refused for its length or channel count.
  const Bytes six(6), eight(8);
  // The expected length is the next multiple of the frame size: 2 channels of 2 bytes make 4-byte
  // frames, so 6 bytes round up to 8. Eight bytes are no whole frame of 65536 channels either, so
  // that row also shows the channel limit being reported ahead of the length.
  const struct {
    const DecoderBuilder& builder;
    const Bytes& raw;
    int64_t channels;
    std::string want;
  } cases[] = {
      {Int16InterleavedDecoderBuilder(), six, 2, "expected chunk to have a length of 8, but got 6"},
      {Int16NonInterleavedDecoderBuilder(), six, 4,
       "expected chunk to have a length of 8, but got 6"},
      {Float32InterleavedDecoderBuilder(), six, 1,
       "expected chunk to have a length of 8, but got 6"},
      {Float32NonInterleavedDecoderBuilder(), eight, 3,
       "expected chunk to have a length of 12, but got 8"},
      {Int16InterleavedDecoderBuilder(), eight, 0, "channels has to be greater than 0"},
      {Float32NonInterleavedDecoderBuilder(), eight, -3, "channels has to be greater than 0"},
      {Int16NonInterleavedDecoderBuilder(), eight, 65536, "channels has to be at most 65535"},
      {Float32InterleavedDecoderBuilder(), eight, INT64_MAX, "channels has to be at most 65535"},
  };
  for (const auto& c : cases) {
    Expected<AudioPtr> got = decoderOf(c.builder)->Decode(hostEndian, c.raw, c.channels);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DecoderTest, ChunkInfoValidation) {
  const Bytes six(6);
  // In the two "too large" rows the frame size itself still fits in 64 bits, for example 2 ×
  // 4611686018427387903 = 9223372036854775806. They have to be refused all the same, with a
  // message of their own rather than an expected length.
  const struct {
    const Bytes& raw;
    int64_t channels, sampleSize;
    std::string want;
  } cases[] = {
      {six, 2, 0, "sample size has to be greater than 0"},
      {six, 0, 0, "channels has to be greater than 0"},  // channels are checked first
      {six, 2, INT64_MAX / 2, "a frame of 2 channels of 4611686018427387903 bytes is too large"},
      {six, 1, INT64_MAX - 3, "a frame of 1 channels of 9223372036854775804 bytes is too large"},
      {six, 1, 4, "expected chunk to have a length of 8, but got 6"},
  };
  for (const auto& c : cases) {
    Expected<ChunkInfo> got = calculateChunkInfo(c.raw, c.channels, c.sampleSize);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Six bytes are exactly one frame of 3 channels × 2 bytes.
  Expected<ChunkInfo> ok = calculateChunkInfo(six, 3, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ChunkInfo{.Len = 1, .Channels = 3, .SamplingRate = 0}));
}

TEST(DecoderTest, RawFormatText) {
  // The 3-byte row has no builder here: the text follows from the three fields alone, with 3 bytes
  // written as 24 bits.
  const struct {
    RawFormat f;
    const char* want;
  } cases[] = {
      {{2, false, true}, "Int16Interleaved"},     {{2, false, false}, "Int16NonInterleaved"},
      {{4, true, true}, "Float32Interleaved"},    {{4, true, false}, "Float32NonInterleaved"},
      {{3, false, false}, "Int24NonInterleaved"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.String(), c.want);
  // Registration uses this text as the key, so a builder whose format reads differently would be
  // entered under another name.
  for (const NamedBuilder& nb : kBuilders) {
    EXPECT_EQ(nb.builder.NewDecoder().format->String(), nb.format);
  }
}

TEST(DecoderTest, EachBuilderCallMakesAFreshDecoderAndFormat) {
  // Both results are held until the end, so differing addresses really mean differing objects and
  // not reused memory.
  const DecoderAndFormat a = Int16InterleavedDecoderBuilder().NewDecoder();
  const DecoderAndFormat b = Int16InterleavedDecoderBuilder().NewDecoder();
  EXPECT_NE(a.decoder, b.decoder);
  EXPECT_NE(a.format, b.format);
}

// The refused call still builds a new decoder, so comparing pointers shows which one the registry
// kept. The registry is left as it was for other tests.
TEST(DecoderTest, SecondRegistrationFailsAndKeepsTheFirst) {
  Expected<DecoderPtr> before = LookupDecoder("Int16Interleaved");
  ASSERT_TRUE(before);
  EXPECT_EQ(RegisterDecoder(Int16InterleavedDecoderBuilder()).message(),
            "Int16Interleaved has already been registered");
  Expected<DecoderPtr> after = LookupDecoder("Int16Interleaved");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

TEST(DecoderTest, ByteOrderReads) {
  const uint8_t b[4] = {0x12, 0x34, 0x56, 0x78};
  // In little-endian order the first byte is the lowest: 0x12 + (0x34 << 8) = 0x3412.
  EXPECT_EQ(Uint16(kLE, std::span<const uint8_t, 2>(b, 2)), 0x3412);
  EXPECT_EQ(Uint16(kBE, std::span<const uint8_t, 2>(b, 2)), 0x1234);
  EXPECT_EQ(Uint32(kLE, std::span<const uint8_t, 4>(b, 4)), 0x78563412u);
  EXPECT_EQ(Uint32(kBE, std::span<const uint8_t, 4>(b, 4)), 0x12345678u);
}

}  // namespace
}  // namespace lumora::wave
