/*
 * Runs scripted chunks through DetectChanges and compares the callback's reports with expected
 * property lists. The helpers build a finite source, chunks without samples and the expected
 * properties. The tests cover changes and latency arithmetic, separate state per reader, errors,
 * and null chunks or callbacks.
 */
#include "lumora/pkg/io/audio/detect.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "lumora/base/stream.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::audio {
namespace {

using namespace std::chrono_literals;

ReaderPtr sourceOf(std::deque<AudioPtr> chunks) {
  // The reader function's captures are const, so the queue sits behind a pointer to let each read
  // pop from it.
  auto left = std::make_shared<std::deque<AudioPtr>>(std::move(chunks));
  return NewReaderFunc([left]() -> ReadResult {
    if (left->empty()) return {nullptr, NoRelease, base::ErrEOF};
    AudioPtr c = left->front();
    left->pop_front();
    return {c, NoRelease, {}};
  });
}

// Detection reads only the ChunkInfo, so the samples are left out.
AudioPtr chunk(int64_t len, int64_t channels, int64_t rate) {
  auto c = std::make_shared<wave::Int16Interleaved>();
  c->Size = {.Len = len, .Channels = channels, .SamplingRate = rate};
  return c;
}

prop::Media audioProps(int64_t channels, int64_t rate, std::chrono::nanoseconds latency) {
  prop::Media m;
  m.Audio.ChannelCount = channels;
  m.Audio.SampleRate = rate;
  m.Audio.Latency = latency;
  return m;
}

// The expected latencies follow from Len × 1e9 / rate: 441 samples at 48000 give 9,187,500 ns, and
// one sample at rate 3 is cut to 333,333,333 ns. With rate 0 a longer chunk causes no report, so
// only the channel change adds one.
TEST(DetectChangesTest, ReportsWhatChanges) {
  const struct {
    const char* name;
    std::vector<AudioPtr> chunks;
    std::vector<prop::Media> want;
  } cases[] = {
      {"steady stereo 48 kHz, then a longer chunk",
       {chunk(480, 2, 48000), chunk(480, 2, 48000), chunk(480, 2, 48000), chunk(960, 2, 48000)},
       {audioProps(2, 48000, 10ms), audioProps(2, 48000, 20ms)}},
      {"no sampling rate: latency stays 0",
       {chunk(480, 2, 0), chunk(960, 2, 0), chunk(480, 1, 0)},
       {audioProps(2, 0, 0ns), audioProps(1, 0, 0ns)}},
      {"rate change alone",
       {chunk(441, 1, 44100), chunk(441, 1, 48000)},
       {audioProps(1, 44100, 10ms), audioProps(1, 48000, 9187500ns)}},
      {"integer latency", {chunk(1, 1, 3)}, {audioProps(1, 3, 333333333ns)}},
      {"zero channels and no rate report nothing", {chunk(0, 0, 0)}, {}},
      {"huge length saturates",
       {chunk(INT64_MAX, 1, 1)},
       {audioProps(1, 1, std::chrono::nanoseconds::max())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<prop::Media> got;
    ReaderPtr r = DetectChanges(0ns, [&got](const prop::Media& m) { got.push_back(m); })(
        sourceOf({c.chunks.begin(), c.chunks.end()}));
    // Reads exactly as many times as there are chunks, so the source's end error is never reached.
    for (const AudioPtr& want : c.chunks) {
      ReadResult res = r->Read();
      ASSERT_FALSE(res.err);
      // Compares pointers: the very same chunk object has to come back, not an equal copy.
      EXPECT_EQ(res.value, want);  // passed through unchanged
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DetectChangesTest, ErrorsPassThroughAndEachReaderHasItsOwnState) {
  int reports = 0;
  TransformFunc t = DetectChanges(0ns, [&reports](const prop::Media&) { ++reports; });
  // One transform is applied to two sources with identical chunks; were the state shared, the
  // second reader would see no change and the count would stop at 1.
  ReaderPtr a = t(sourceOf({chunk(480, 2, 48000)}));
  ReaderPtr b = t(sourceOf({chunk(480, 2, 48000)}));
  ASSERT_FALSE(a->Read().err);
  ASSERT_FALSE(b->Read().err);
  EXPECT_EQ(reports, 2);
  ReadResult end = a->Read();
  EXPECT_EQ(end.err, base::ErrEOF);
  EXPECT_EQ(end.value, nullptr);
  // The failed read returned before any comparison, so the count has not moved.
  EXPECT_EQ(reports, 2);
}

TEST(DetectChangesTest, NullChunkAndNoCallbackAreHarmless) {
  ReaderPtr r = DetectChanges(0ns, nullptr)(NewReaderFunc([] { return ReadResult{}; }));
  ReadResult got = r->Read();
  EXPECT_EQ(got.value, nullptr);
  EXPECT_FALSE(got.err);
  // A release function must be present even with a null chunk, so callers can invoke it without
  // checking.
  ASSERT_TRUE(got.release);
  // This chunk does change the properties, so the read gets as far as the callback check; calling
  // an empty std::function would throw.
  ReaderPtr s = DetectChanges(0ns, nullptr)(sourceOf({chunk(480, 2, 48000)}));
  EXPECT_NE(s->Read().value, nullptr);
}

}  // namespace
}  // namespace lumora::audio
