// The start-up registration of the raw decoders, seen from a program that names none of them.
//
// The registrar lives in register.cc, which defines no symbol of its own: nothing in this test
// binary can refer to it, so a linker pulling objects out of the static archive on demand would
// drop it. The decoders are found here only because the package is linked whole. (Linking
// lumora_wave_objects without WHOLE_ARCHIVE makes the first test below fail.)
#include <gtest/gtest.h>

#include <vector>

#include "lumora/pkg/wave/decoder.h"

namespace lumora::wave {
namespace {

TEST(RegisterTest, TheFourRawDecodersAreRegisteredBeforeMain) {
  const std::vector<uint8_t> raw = {1, 0, 2, 0, 3, 0, 4, 0};
  const struct {
    const char* format;
    int64_t wantLen;
  } cases[] = {
      {"Int16Interleaved", 2},
      {"Int16NonInterleaved", 2},
      {"Float32Interleaved", 1},
      {"Float32NonInterleaved", 1},
  };
  for (const auto& c : cases) {
    Expected<DecoderPtr> d = LookupDecoder(c.format);
    ASSERT_TRUE(d) << d.error().message();
    Expected<AudioPtr> a = (*d)->Decode(ByteOrder::LittleEndian, raw, 2);
    ASSERT_TRUE(a) << c.format;
    EXPECT_EQ((*a)->ChunkInfo().Len, c.wantLen) << c.format;
  }
}

TEST(RegisterTest, UnknownFormatIsNotFound) {
  Expected<DecoderPtr> d = LookupDecoder("Float64Interleaved");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "Float64Interleaved has not been registered");
}

TEST(RegisterTest, NewFormatsCanBeRegisteredOnce) {
  int built = 0;
  const DecoderBuilderFunc int24([&built] {
    ++built;
    auto format = std::make_shared<const RawFormat>(3, false, true);
    auto decoder = std::make_shared<DecoderFunc>(
        [](ByteOrder, std::span<const uint8_t> chunk, int64_t channels) -> Expected<AudioPtr> {
          Expected<ChunkInfo> info = calculateChunkInfo(chunk, channels, 3);
          if (!info) return Unexpected(info.error());
          return AudioPtr(NewInt16Interleaved(*info));
        });
    return DecoderAndFormat{decoder, format};
  });
  ASSERT_FALSE(RegisterDecoder(int24));
  EXPECT_EQ(built, 1);
  Expected<DecoderPtr> d = LookupDecoder("Int24Interleaved");
  ASSERT_TRUE(d);
  const std::vector<uint8_t> raw(12);
  Expected<AudioPtr> a = (*d)->Decode(hostEndian, raw, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->ChunkInfo().Len, 2);
  EXPECT_EQ(RegisterDecoder(int24).message(), "Int24Interleaved has already been registered");
}

}  // namespace
}  // namespace lumora::wave
