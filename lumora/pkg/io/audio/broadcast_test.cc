/*
 * Runs the typed audio broadcaster over small scripted sources and checks what shared and copying
 * readers receive. `Numbered` stores the item number in each chunk and `valueOf` reads it back, so
 * a lost, repeated or reordered item shows up as a wrong number. Readers are created before the
 * first read, since a new reader starts at the next chunk produced. The count of source reads
 * shows that one item serves all readers.
 */
#include "lumora/pkg/io/audio/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lumora/base/stream.h"
#include "lumora/pkg/io/audio/errors.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::audio {
namespace {

using namespace std::chrono_literals;

// A source of mono Int16Interleaved chunks of one sample whose value is the item number; it
// counts its reads.
struct Numbered {
  std::atomic<int> reads{0};
  // The returned reader captures `this`, so the `Numbered` must outlive every broadcaster that
  // reads from it.
  ReaderPtr reader() {
    return NewReaderFunc([this]() -> ReadResult {
      const int n = reads.fetch_add(1);
      auto c = wave::NewInt16Interleaved({.Len = 1, .Channels = 1});
      c->Data[0] = static_cast<int16_t>(n);
      return {c, NoRelease, {}};
    });
  }
};

// A null chunk is reported and becomes -1, which matches no item number, so the calling test goes
// on without dereferencing null.
int valueOf(const ReadResult& r) {
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.value, nullptr);
  if (r.value == nullptr) return -1;
  // The 16-bit sample sits above the low 16 bits of `Int()`, so the shift brings back the number
  // that was stored.
  return static_cast<int>(r.value->At(0, 0).Int() >> 16);
}

TEST(AudioBroadcasterTest, ReadersShareTheSourceChunk) {
  Numbered src;
  BroadcasterPtr b = NewBroadcaster(src.reader());
  ReaderPtr x = b->NewReader(false), y = b->NewReader(false);
  for (int n = 0; n < 3; ++n) {
    ReadResult rx = x->Read(), ry = y->Read();
    EXPECT_EQ(valueOf(rx), n);
    EXPECT_EQ(rx.value, ry.value);  // the same object
    // The release function must be callable even when there is nothing to release.
    ASSERT_TRUE(rx.release);
  }
  // Six reads by two readers cost the source three.
  EXPECT_EQ(src.reads.load(), 3);
}

TEST(AudioBroadcasterTest, CopyingReaderReusesItsOwnChunk) {
  Numbered src;
  BroadcasterPtr b = NewBroadcaster(src.reader());
  ReaderPtr shared = b->NewReader(false), copying = b->NewReader(true);
  ReadResult s0 = shared->Read(), c0 = copying->Read();
  EXPECT_NE(c0.value, s0.value);
  EXPECT_EQ(valueOf(c0), 0);
  AudioPtr first = c0.value;
  ReadResult s1 = shared->Read(), c1 = copying->Read();
  EXPECT_EQ(c1.value, first);  // the same object, with the content of the second item
  EXPECT_EQ(valueOf(c1), 1);
  EXPECT_EQ(valueOf(s0), 0);  // the shared chunk is untouched by the copy
}

TEST(AudioBroadcasterTest, ErrorsAndUncopyableChunksReachReadersAsErrors) {
  // Derives directly from `wave::Audio`, so it is a valid chunk but none of the layouts that a
  // copying reader can copy.
  class Foreign final : public wave::Audio {
   public:
    wave::Sample At(int64_t, int64_t) const override { return {}; }
    wave::ChunkInfo ChunkInfo() const override { return {.Len = 1, .Channels = 1}; }
    const wave::SampleFormat& SampleFormat() const override { return wave::Int16SampleFormat(); }
  };
  const Error boom = NewError("device gone");
  int n = 0;
  // The cases advance per source read, not per reader: item 0 is an error, item 1 a foreign chunk,
  // and everything later the end of the stream.
  BroadcasterPtr b = NewBroadcaster(NewReaderFunc([&]() -> ReadResult {
    switch (n++) {
      case 0:
        return {nullptr, NoRelease, boom};
      case 1:
        return {std::make_shared<Foreign>(), NoRelease, {}};
      default:
        return {nullptr, NoRelease, base::ErrEOF};
    }
  }));
  ReaderPtr shared = b->NewReader(false), copying = b->NewReader(true);
  for (const ReaderPtr& r : {shared, copying}) {
    ReadResult got = r->Read();
    EXPECT_EQ(got.err, boom);
    EXPECT_EQ(got.value, nullptr);
  }
  EXPECT_NE(dynamic_cast<const Foreign*>(shared->Read().value.get()), nullptr);
  ReadResult refused = copying->Read();
  EXPECT_EQ(refused.err, errUnsupportedAudioFormat);
  EXPECT_EQ(refused.value, nullptr);
  // The refused chunk was consumed, so the copying reader moves on to the next item instead of
  // failing on the same one again.
  EXPECT_EQ(copying->Read().err, base::ErrEOF);
}

TEST(AudioBroadcasterTest, ConfigReachesTheRing) {
  Numbered src;
  BroadcasterPtr b = NewBroadcaster(
      src.reader(), BroadcasterConfig{.Core = io::BroadcasterConfig{.BufferSize = 4}});
  ReaderPtr fast = b->NewReader(false), slow = b->NewReader(false);
  EXPECT_EQ(valueOf(slow->Read()), 0);
  // The fast reader also starts at item 0. After its ten reads the four slots hold items 6 to 9,
  // and the slow reader resumes at the oldest of them without an error.
  for (int n = 0; n < 10; ++n) EXPECT_EQ(valueOf(fast->Read()), n);
  // Items 1 to 5 were overwritten in a ring of 4.
  EXPECT_EQ(valueOf(slow->Read()), 6);
}

TEST(AudioBroadcasterTest, NoSourceIsAnError) {
  BroadcasterPtr b = NewBroadcaster(nullptr);
  for (bool copy : {false, true}) {
    ReadResult got = b->NewReader(copy)->Read();
    EXPECT_EQ(got.err, io::errNoSource);
    EXPECT_EQ(got.value, nullptr);
  }
}

// Readers on several threads, half of them copying: each sees every item in order and the
// source is read once per item.
TEST(AudioBroadcasterTest, ConcurrentReaders) {
  // Fewer items than the 256 ring slots, so a thread that lags behind for the whole run still
  // loses nothing.
  constexpr int kReaders = 6, kItems = 200;
  Numbered src;
  BroadcasterPtr b = NewBroadcaster(
      src.reader(),
      BroadcasterConfig{.Core = io::BroadcasterConfig{.BufferSize = 256, .PollDuration = 10us}});
  std::vector<ReaderPtr> readers;
  for (int k = 0; k < kReaders; ++k) readers.push_back(b->NewReader(k % 2 == 1));
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> misordered(kReaders, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kReaders; ++k) {
    // `k` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, k] {
      for (int n = 0; n < kItems; ++n) {
        ReadResult r = readers[k]->Read();
        if (r.err || r.value == nullptr || (r.value->At(0, 0).Int() >> 16) != n) ++misordered[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kReaders; ++k) EXPECT_EQ(misordered[k], 0) << "reader " << k;
  // No reader asks for more than `kItems` items, so the source must have been read exactly that
  // often.
  EXPECT_EQ(src.reads.load(), kItems);
}

}  // namespace
}  // namespace lumora::audio
