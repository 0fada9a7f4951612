#include "lumora/pkg/wave/buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lumora::wave::testing {
// Allocations made by this program so far (alloc_count_test.cc).
long allocationCount();
}  // namespace lumora::wave::testing

namespace lumora::wave {
namespace {

// A chunk of the given layout whose every sample is distinct (derived from `seed`).
struct Layout {
  std::string name;
  std::function<AudioPtr(int64_t len, int64_t channels, int seed)> make;
};

template <typename Chunk, typename T, bool kInterleaved>
AudioPtr filled(int64_t len, int64_t channels, int seed) {
  auto c = std::make_shared<Chunk>();
  c->Size = {.Len = len, .Channels = channels, .SamplingRate = 44100};
  int v = seed;
  if constexpr (kInterleaved) {
    for (int64_t k = 0; k < len * channels; ++k) c->Data.push_back(static_cast<T>(v++ % 30000));
  } else {
    c->Data.resize(static_cast<size_t>(channels));
    for (auto& plane : c->Data) {
      for (int64_t i = 0; i < len; ++i) plane.push_back(static_cast<T>(v++ % 30000));
    }
  }
  return c;
}

const Layout kLayouts[] = {
    {"Int16Interleaved", filled<Int16Interleaved, int16_t, true>},
    {"Int16NonInterleaved", filled<Int16NonInterleaved, int16_t, false>},
    {"Float32Interleaved", filled<Float32Interleaved, float, true>},
    {"Float32NonInterleaved", filled<Float32NonInterleaved, float, false>},
};

// The values stored in a chunk's Data, all of them, channel arrays one after another.
std::vector<double> rawValues(const Audio& a) {
  std::vector<double> out;
  auto add = [&out](const auto& v) { out.insert(out.end(), v.begin(), v.end()); };
  if (auto* c = dynamic_cast<const Int16Interleaved*>(&a)) add(c->Data);
  if (auto* c = dynamic_cast<const Float32Interleaved*>(&a)) add(c->Data);
  if (auto* c = dynamic_cast<const Int16NonInterleaved*>(&a)) {
    for (const auto& p : c->Data) add(p);
  }
  if (auto* c = dynamic_cast<const Float32NonInterleaved*>(&a)) {
    for (const auto& p : c->Data) add(p);
  }
  return out;
}

void expectSameChunk(const Audio& got, const Audio& want) {
  ASSERT_EQ(typeid(got), typeid(want));
  ASSERT_EQ(got.ChunkInfo(), want.ChunkInfo());
  EXPECT_EQ(rawValues(got), rawValues(want));
}

TEST(BufferTest, CopiesEveryLayoutWithoutSharingStorage) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    Buffer b;
    EXPECT_EQ(b.Load(), nullptr);
    AudioPtr src = l.make(5, 2, 1);
    EXPECT_TRUE(Buffer::Copyable(src.get()));
    const AudioPtr pristine = l.make(5, 2, 1);
    b.StoreCopy(src.get());
    AudioPtr copy = b.Load();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    expectSameChunk(*copy, *src);
    // Overwrite the source: the copy keeps its values.
    *src = *l.make(5, 2, 99);
    expectSameChunk(*copy, *pristine);
  }
}

// A smaller chunk after a larger one: no allocation, and the copy's Data is cut to the source's,
// so nothing of the larger chunk is left in it.
TEST(BufferTest, SmallerChunkReusesStorageAndLeavesNoStaleValues) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    Buffer b;
    // The counter does see allocations, so the zero below means something.
    const long probe = testing::allocationCount();
    b.StoreCopy(l.make(960, 2, 1).get());
    EXPECT_GT(testing::allocationCount() - probe, 0);
    const AudioPtr first = b.Load();
    const AudioPtr small = l.make(480, 2, 7);
    const long before = testing::allocationCount();
    b.StoreCopy(small.get());
    EXPECT_EQ(testing::allocationCount() - before, 0);
    EXPECT_EQ(b.Load(), first);  // the same record, reused
    EXPECT_EQ(b.Load()->ChunkInfo().Len, 480);
    expectSameChunk(*b.Load(), *small);
    // Growing back within the storage seen so far allocates nothing either.
    const AudioPtr big = l.make(960, 2, 3);
    const long again = testing::allocationCount();
    b.StoreCopy(big.get());
    EXPECT_EQ(testing::allocationCount() - again, 0);
    expectSameChunk(*b.Load(), *big);
  }
}

TEST(BufferTest, FewerChannelsKeepTheirStorageForLater) {
  for (const Layout& l : {kLayouts[1], kLayouts[3]}) {
    SCOPED_TRACE(l.name);
    Buffer b;
    b.StoreCopy(l.make(100, 4, 1).get());
    const AudioPtr mono = l.make(100, 1, 2);
    const AudioPtr quad = l.make(100, 4, 3);
    b.StoreCopy(mono.get());
    expectSameChunk(*b.Load(), *mono);
    const long before = testing::allocationCount();
    b.StoreCopy(quad.get());
    EXPECT_EQ(testing::allocationCount() - before, 0);
    expectSameChunk(*b.Load(), *quad);
  }
}

TEST(BufferTest, SwitchingLayoutsKeepsEachCopyRight) {
  Buffer b;
  for (int round = 0; round < 2; ++round) {
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(l.name);
      const AudioPtr src = l.make(10 + round, 3, round);
      b.StoreCopy(src.get());
      expectSameChunk(*b.Load(), *src);
    }
  }
}

TEST(BufferTest, StoringItsOwnCopyChangesNothing) {
  for (const Layout& l : kLayouts) {
    Buffer b;
    const AudioPtr src = l.make(8, 2, 5);
    b.StoreCopy(src.get());
    b.StoreCopy(b.Load().get());
    expectSameChunk(*b.Load(), *src);
  }
}

// Keeps the copy alive after its buffer is gone.
TEST(BufferTest, CopyOutlivesItsBuffer) {
  AudioPtr copy;
  const AudioPtr src = kLayouts[0].make(4, 2, 1);
  {
    Buffer b;
    b.StoreCopy(src.get());
    copy = b.Load();
  }
  expectSameChunk(*copy, *src);
}

class OtherAudio final : public Audio {
 public:
  Sample At(int64_t, int64_t) const override { return {}; }
  wave::ChunkInfo ChunkInfo() const override { return {}; }
  const wave::SampleFormat& SampleFormat() const override { return Int16SampleFormat(); }
};

TEST(BufferDeathTest, OtherKindsStopTheProcess) {
  Buffer b;
  OtherAudio other;
  EXPECT_FALSE(Buffer::Copyable(&other));
  EXPECT_FALSE(Buffer::Copyable(nullptr));
  EXPECT_DEATH(b.StoreCopy(&other), "Unsupported format");
  EXPECT_DEATH(b.StoreCopy(nullptr), "Unsupported format");
}

}  // namespace
}  // namespace lumora::wave
