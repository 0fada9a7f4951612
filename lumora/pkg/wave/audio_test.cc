/*
 * Checks the four chunk layouts against one set of rules, with each layout described as a row of
 * closures that make a chunk, write a sample and read the backing array directly. Values go in
 * through the typed setter and are compared with the raw element as well as with `At`, so an index
 * mistake shared by setter and getter still shows. The death tests then ask for places outside the
 * chunk, make `Size` and `Data` disagree, or request impossible sizes, and match the message the
 * process stops with.
 */
#include "lumora/pkg/wave/audio.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lumora::wave {
namespace {

constexpr ChunkInfo kSize{.Len = 3, .Channels = 2, .SamplingRate = 48000};

// One layout seen through its constructor, setter and raw storage.
struct Layout {
  std::string name;
  std::function<AudioPtr(ChunkInfo)> make;
  // Takes an int16_t for every layout so one loop can drive all four; the float rows widen it,
  // which is exact for any 16-bit value.
  std::function<void(Audio&, int64_t, int64_t, int16_t)> set;
  // The raw element that (i, ch) lives in, read from Data directly.
  std::function<double(const Audio&, int64_t, int64_t)> raw;
  // A reference, since the test compares addresses: a chunk has to return this very format object.
  const SampleFormat& format;
};

std::vector<Layout> layouts() {
  return {
      {"Int16Interleaved", [](ChunkInfo s) { return NewInt16Interleaved(s); },
       [](Audio& a, int64_t i, int64_t ch, int16_t v) {
         dynamic_cast<Int16Interleaved&>(a).SetInt16(i, ch, Int16Sample{v});
       },
       [](const Audio& a, int64_t i, int64_t ch) -> double {
         const auto& c = dynamic_cast<const Int16Interleaved&>(a);
         // With 2 channels, place (2, 1) is element 2 * 2 + 1 = 5, the last of six. `at` throws if
         // the constructor allocated fewer.
         return c.Data.at(i * c.Size.Channels + ch);
       },
       Int16SampleFormat()},
      {"Int16NonInterleaved", [](ChunkInfo s) { return NewInt16NonInterleaved(s); },
       [](Audio& a, int64_t i, int64_t ch, int16_t v) {
         dynamic_cast<Int16NonInterleaved&>(a).SetInt16(i, ch, Int16Sample{v});
       },
       [](const Audio& a, int64_t i, int64_t ch) -> double {
         return dynamic_cast<const Int16NonInterleaved&>(a).Data.at(ch).at(i);
       },
       Int16SampleFormat()},
      {"Float32Interleaved", [](ChunkInfo s) { return NewFloat32Interleaved(s); },
       [](Audio& a, int64_t i, int64_t ch, int16_t v) {
         dynamic_cast<Float32Interleaved&>(a).SetFloat32(i, ch, Float32Sample{float(v)});
       },
       [](const Audio& a, int64_t i, int64_t ch) -> double {
         const auto& c = dynamic_cast<const Float32Interleaved&>(a);
         return c.Data.at(i * c.Size.Channels + ch);
       },
       Float32SampleFormat()},
      {"Float32NonInterleaved", [](ChunkInfo s) { return NewFloat32NonInterleaved(s); },
       [](Audio& a, int64_t i, int64_t ch, int16_t v) {
         dynamic_cast<Float32NonInterleaved&>(a).SetFloat32(i, ch, Float32Sample{float(v)});
       },
       [](const Audio& a, int64_t i, int64_t ch) -> double {
         return dynamic_cast<const Float32NonInterleaved&>(a).Data.at(ch).at(i);
       },
       Float32SampleFormat()},
  };
}

TEST(AudioTest, ConstructorsAllocateZeroedStorageAndSettersWriteWhereAtReads) {
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    AudioPtr a = l.make(kSize);
    EXPECT_EQ(a->ChunkInfo(), kSize);
    EXPECT_EQ(&a->SampleFormat(), &l.format);
    for (int64_t i = 0; i < kSize.Len; ++i) {
      for (int64_t ch = 0; ch < kSize.Channels; ++ch) {
        // Reading just before each write also catches an earlier setter call that spilled into a
        // later place.
        EXPECT_EQ(a->At(i, ch).Int(), 0);
        // Gives every place its own non-zero value, from 1 at (0, 0) to 22 at (2, 1), so swapped
        // indices cannot cancel out.
        l.set(*a, i, ch, static_cast<int16_t>(10 * i + ch + 1));
      }
    }
    // A separate pass after all the writes, so a value overwritten by a later one is noticed.
    for (int64_t i = 0; i < kSize.Len; ++i) {
      for (int64_t ch = 0; ch < kSize.Channels; ++ch) {
        EXPECT_EQ(l.raw(*a, i, ch), 10 * i + ch + 1) << i << "," << ch;
        EXPECT_EQ(a->SampleFormat().Convert(a->At(i, ch)), a->At(i, ch));
      }
    }
  }
}

TEST(AudioTest, EmptyAndZeroChannelChunksHaveNoSamples) {
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(l.make({.Len = 0, .Channels = 2})->ChunkInfo().Len, 0);
    EXPECT_EQ(l.make({.Len = 5, .Channels = 0})->ChunkInfo().Channels, 0);
  }
}

using AudioDeathTest = ::testing::Test;

TEST(AudioDeathTest, PlacesOutsideTheChunkStopTheProcess) {
  // {3, 0} and {0, 2} are the first places past each end. In an interleaved chunk {0, 2} would
  // land on element 2, which exists but belongs to frame 1, so checking against `Data` alone would
  // miss it.
  const struct {
    int64_t i, ch;
  } outside[] = {{-1, 0}, {3, 0}, {0, -1}, {0, 2}, {INT64_MAX, INT64_MAX}};
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    AudioPtr a = l.make(kSize);
    for (const auto& o : outside) {
      EXPECT_DEATH((void)a->At(o.i, o.ch), "outside the chunk") << o.i << "," << o.ch;
      EXPECT_DEATH(l.set(*a, o.i, o.ch, 1), "outside the chunk") << o.i << "," << o.ch;
    }
    // Zero channels: no place exists.
    AudioPtr none = l.make({.Len = 3, .Channels = 0});
    EXPECT_DEATH((void)none->At(0, 0), "outside the chunk");
  }
}

TEST(AudioDeathTest, SizeClaimingMoreThanDataHoldsIsNotReadPast) {
  auto i16 = NewInt16Interleaved(kSize);
  i16->Size.Len = 4;  // Data still holds 3 frames.
  // Frame 3 passes the check against `Size`, but its element 3 * 2 + 1 = 7 lies beyond the six
  // stored.
  EXPECT_DEATH((void)i16->At(3, 1), "outside the chunk");
  auto f32 = NewFloat32NonInterleaved(kSize);
  f32->Data[1].resize(1);
  // Only channel 1 was cut short, so channel 0 must stay readable to its end.
  EXPECT_EQ(f32->At(2, 0).Int(), 0);
  EXPECT_DEATH((void)f32->At(2, 1), "outside the chunk");
  f32->Data.resize(1);
  EXPECT_DEATH((void)f32->At(0, 1), "outside the chunk");
}

TEST(AudioDeathTest, ConstructorsRefuseImpossibleSizes) {
  EXPECT_DEATH((void)NewInt16Interleaved({.Len = -1, .Channels = 2}), "cannot make a chunk");
  EXPECT_DEATH((void)NewFloat32NonInterleaved({.Len = 2, .Channels = -1}), "cannot make a chunk");
  // The value count, about 1.5 times INT64_MAX, does not fit in int64_t.
  EXPECT_DEATH((void)NewFloat32Interleaved({.Len = INT64_MAX / 2, .Channels = 3}),
               "cannot make a chunk");
}

}  // namespace
}  // namespace lumora::wave
