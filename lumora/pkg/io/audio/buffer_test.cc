#include "lumora/pkg/io/audio/buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <vector>

#include "lumora/pkg/io/audio/broadcast.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::audio {
namespace {

// A source that hands out scripted results and counts its reads and releases.
struct Script {
  std::deque<ReadResult> results;
  int reads = 0;
  int releases = 0;

  ReaderPtr reader() {
    return NewReaderFunc([this]() -> ReadResult {
      ++reads;
      if (results.empty()) return {nullptr, NoRelease, base::ErrEOF};
      ReadResult r = std::move(results.front());
      results.pop_front();
      if (r.value != nullptr) r.release = [this] { ++releases; };
      return r;
    });
  }
  void push(AudioPtr chunk) { results.push_back({std::move(chunk), NoRelease, {}}); }
};

// An interleaved chunk whose values count up from `first`: frame i, channel ch holds
// first + i × channels + ch.
template <typename Layout = wave::Int16Interleaved>
std::shared_ptr<Layout> counting(int64_t len, int64_t channels, int first, int64_t rate = 48000) {
  auto c = std::make_shared<Layout>();
  c->Size = {.Len = len, .Channels = channels, .SamplingRate = rate};
  c->Data.resize(static_cast<size_t>(len * channels));
  std::iota(c->Data.begin(), c->Data.end(), first);
  return c;
}

// Checks that `got` is an interleaved chunk of `len` samples of `channels` counting up from
// `first`.
template <typename Layout = wave::Int16Interleaved>
void expectCounting(const ReadResult& got, int64_t len, int64_t channels, int first) {
  ASSERT_FALSE(got.err) << got.err.message();
  const auto* c = dynamic_cast<const Layout*>(got.value.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Size.Len, len);
  EXPECT_EQ(c->Size.Channels, channels);
  ASSERT_EQ(c->Data.size(), static_cast<size_t>(len * channels));
  for (size_t k = 0; k < c->Data.size(); ++k) {
    ASSERT_EQ(c->Data[k], static_cast<typename decltype(c->Data)::value_type>(first + k))
        << "value " << k;
  }
}

TEST(NewBufferTest, Cuts441SampleChunksInto480) {
  Script src;
  for (int k = 0; k < 4; ++k) src.push(counting(441, 2, k * 882));
  ReaderPtr r = NewBuffer(480)(src.reader());

  expectCounting(r->Read(), 480, 2, 0);
  EXPECT_EQ(src.reads, 2);  // 882 buffered, 402 left
  expectCounting(r->Read(), 480, 2, 960);
  EXPECT_EQ(src.reads, 3);  // 402 + 441 = 843, 363 left
  expectCounting(r->Read(), 480, 2, 1920);
  EXPECT_EQ(src.reads, 4);  // 363 + 441 = 804, 324 left
  EXPECT_EQ(src.releases, 4);
  // 324 left and the source is at its end: its error comes back, the samples stay.
  EXPECT_EQ(r->Read().err, base::ErrEOF);
  src.push(counting(156, 2, 4 * 882));
  expectCounting(r->Read(), 480, 2, 2880);
}

TEST(NewBufferTest, LongChunkIsSpreadOverSeveralReads) {
  Script src;
  src.push(counting<wave::Float32Interleaved>(960, 2, 0));
  ReaderPtr r = NewBuffer(480)(src.reader());
  expectCounting<wave::Float32Interleaved>(r->Read(), 480, 2, 0);
  expectCounting<wave::Float32Interleaved>(r->Read(), 480, 2, 960);
  EXPECT_EQ(src.reads, 1);
}

TEST(NewBufferTest, ChannelOrLayoutChangeDropsBufferedSamples) {
  const struct {
    const char* name;
    AudioPtr next;
    bool isFloat;
    int64_t channels;
  } cases[] = {
      {"mono after stereo", counting(500, 1, 10000), false, 1},
      {"float after int16", counting<wave::Float32Interleaved>(250, 2, 10000), true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script src;
    src.push(counting(300, 2, 0));
    src.push(c.next);
    ReaderPtr r = NewBuffer(240)(src.reader());
    // 300 stereo samples: the first 240 go out, 60 stay and are dropped by the change.
    expectCounting(r->Read(), 240, 2, 0);
    if (c.isFloat) {
      expectCounting<wave::Float32Interleaved>(r->Read(), 240, c.channels, 10000);
    } else {
      expectCounting(r->Read(), 240, c.channels, 10000);
    }
  }
}

TEST(NewBufferTest, RefusedChunksLeaveTheBufferAsItWas) {
  auto shortData = counting(10, 2, 0);
  shortData->Data.resize(19);
  const struct {
    const char* name;
    AudioPtr bad;
    std::string want;
  } cases[] = {
      {"float non-interleaved", wave::NewFloat32NonInterleaved({.Len = 4, .Channels = 2}),
       "unsupported audio format"},
      {"int16 non-interleaved", wave::NewInt16NonInterleaved({.Len = 4, .Channels = 2}),
       "unsupported audio format"},
      {"no chunk", nullptr, "unsupported audio format"},
      {"zero channels", counting(10, 0, 0), "channels has to be greater than 0"},
      {"data shorter than size", shortData,
       "chunk holds 19 values, fewer than its 10 samples of 2 channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script src;
    src.push(counting(300, 2, 0));
    src.push(c.bad);
    src.push(counting(200, 2, 600));
    ReaderPtr r = NewBuffer(480)(src.reader());
    ReadResult bad = r->Read();
    EXPECT_EQ(bad.value, nullptr);
    EXPECT_EQ(bad.err.message(), c.want);
    expectCounting(r->Read(), 480, 2, 0);
  }
}

TEST(NewBufferTest, UnsupportedFormatIsThePackageSentinel) {
  Script src;
  src.push(wave::NewFloat32NonInterleaved({.Len = 4, .Channels = 2}));
  EXPECT_EQ(NewBuffer(480)(src.reader())->Read().err, errUnsupportedAudioFormat);
}

// Only the samples a chunk's Size covers are taken, never trailing values of its Data.
TEST(NewBufferTest, ExtraDataBeyondSizeIsNotAppended) {
  Script src;
  auto padded = counting(300, 2, 0);
  padded->Data.resize(1000, -1);
  src.push(padded);
  src.push(counting(180, 2, 600));
  expectCounting(NewBuffer(480)(src.reader())->Read(), 480, 2, 0);
}

TEST(NewBufferTest, SamplingRateComesFromTheChunkThatStartedTheBuffer) {
  Script src;
  src.push(counting(100, 2, 0, 44100));
  src.push(counting(100, 2, 200, 48000));
  ReadResult got = NewBuffer(200)(src.reader())->Read();
  expectCounting(got, 200, 2, 0);
  EXPECT_EQ(got.value->ChunkInfo().SamplingRate, 44100);
}

TEST(NewBufferTest, ZeroNegativeAndHugeSizes) {
  Script src;
  src.push(counting(10, 2, 0));
  ReaderPtr zero = NewBuffer(0)(src.reader());
  for (int k = 0; k < 3; ++k) expectCounting(zero->Read(), 0, 2, 0);
  EXPECT_EQ(src.reads, 1);

  Script other;
  other.push(counting(10, 2, 0));
  ReadResult neg = NewBuffer(-5)(other.reader())->Read();
  EXPECT_EQ(neg.err.message(), "samples per chunk have to be at least 0, got -5");
  EXPECT_EQ(other.reads, 0);

  // More samples than memory could hold: refused when the buffer would be made.
  Script huge;
  huge.push(counting(10, 2, 0));
  EXPECT_EQ(NewBuffer(INT64_MAX)(huge.reader())->Read().err.message(),
            "a chunk of 9223372036854775807 samples of 2 channels is too large");
  // Merely very large: buffering goes on until the source ends.
  Script large;
  for (int k = 0; k < 3; ++k) large.push(counting(10, 2, 20 * k));
  EXPECT_EQ(NewBuffer(int64_t{1} << 40)(large.reader())->Read().err, base::ErrEOF);
}

// A copying broadcaster reader reuses one buffer: after a 960-sample chunk, its copy of a
// 441-sample chunk must not carry the earlier chunk's tail into the re-chunker.
TEST(NewBufferTest, ReChunksCopiesWithoutStaleSamples) {
  Script src;
  src.push(counting(960, 2, 0));
  for (int k = 0; k < 3; ++k) src.push(counting(441, 2, 1920 + k * 882));
  BroadcasterPtr b = NewBroadcaster(src.reader());
  ReaderPtr r = NewBuffer(480)(b->NewReader(/*copyChunk=*/true));
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    expectCounting(r->Read(), 480, 2, k * 960);
  }
}

}  // namespace
}  // namespace lumora::audio
