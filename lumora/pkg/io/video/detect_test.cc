/*
 * Drives the change-detecting reader with a hand-moved clock and a synthetic source, then checks
 * the collected reports. Each test advances the fixture's time between reads, so rates are exact
 * and no test sleeps. The source, clock and callback all point back into the fixture, which
 * therefore has to outlive the readers it makes.
 */
#include "lumora/pkg/io/video/detect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "lumora/pkg/image/image.h"

namespace lumora::video {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that moves only when told, and a source whose frame size can be changed.
struct Fixture {
  base::MonoTime now{};
  image::Rectangle size = image::Rect(0, 0, 640, 480);
  Error failNext;
  std::vector<prop::Media> reports;

  ReaderPtr Make(base::Duration interval) {
    ReaderPtr source = NewReaderFunc([this]() -> ReadResult {
      // The exchange clears the error, so one setting fails exactly one read.
      if (failNext) return {nullptr, NoRelease, std::exchange(failNext, Error())};
      return {image::NewGray(size), NoRelease, {}};
    });
    TransformFunc t = DetectChanges(
        interval, [this](prop::Media m) { reports.push_back(m); }, [this] { return now; });
    // The transform can go out of scope here, because the reader has its own copies of the
    // callback and clock.
    return t(source);
  }
};

TEST(DetectChangesTest, IntervalZeroReportsEveryFrameWithTheRateSinceThePrevious) {
  Fixture f;
  ReaderPtr r = f.Make(nanoseconds(0));
  ASSERT_FALSE(r->Read().err);
  // One frame in 100 ms gives 10; the next gap of 50 ms gives 20.
  f.now += milliseconds(100);
  ASSERT_FALSE(r->Read().err);
  f.now += milliseconds(50);
  ASSERT_FALSE(r->Read().err);
  ASSERT_EQ(f.reports.size(), 3u);
  EXPECT_EQ(f.reports[0].Video.Width, 640);
  EXPECT_EQ(f.reports[0].Video.Height, 480);
  EXPECT_EQ(f.reports[0].Video.FrameRate, 0.0f);
  EXPECT_FLOAT_EQ(f.reports[1].Video.FrameRate, 10.0f);
  EXPECT_FLOAT_EQ(f.reports[2].Video.FrameRate, 20.0f);
  // Only the three video fields are ever set.
  prop::Media expected;
  expected.Video = f.reports[2].Video;
  EXPECT_EQ(f.reports[2], expected);
}

TEST(DetectChangesTest, OneSecondIntervalAt30FramesPerSecond) {
  Fixture f;
  ReaderPtr r = f.Make(std::chrono::seconds(1));
  // Integer division gives 33,333,333 ns. Thirty of these fall 10 ns short of a second, so
  // intervals close at i = 31 and i = 62, each with 31 frames over about 1.033 s. The next would
  // close at i = 93, past the end of the loop.
  const nanoseconds frame(1'000'000'000 / 30);
  for (int i = 0; i < 70; ++i) {
    ASSERT_FALSE(r->Read().err);
    f.now += frame;
  }
  ASSERT_EQ(f.reports.size(), 3u);  // the first frame, then about once a second
  EXPECT_EQ(f.reports[0].Video.FrameRate, 0.0f);
  EXPECT_NEAR(f.reports[1].Video.FrameRate, 30.0, 0.01);
  EXPECT_NEAR(f.reports[2].Video.FrameRate, 30.0, 0.01);
}

TEST(DetectChangesTest, ASizeChangeReportsAtOnceWithTheLastRate) {
  Fixture f;
  ReaderPtr r = f.Make(std::chrono::seconds(10));
  ASSERT_FALSE(r->Read().err);
  f.now += milliseconds(10);
  ASSERT_FALSE(r->Read().err);
  ASSERT_EQ(f.reports.size(), 1u);
  // Off the origin on purpose: the size is 325 - 5 = 320 by 245 - 5 = 240. The clock stands still,
  // so the report can come only from the size change, and the rate is still the 0 of the first
  // frame.
  f.size = image::Rect(5, 5, 325, 245);
  ASSERT_FALSE(r->Read().err);
  ASSERT_EQ(f.reports.size(), 2u);
  EXPECT_EQ(f.reports[1].Video.Width, 320);
  EXPECT_EQ(f.reports[1].Video.Height, 240);
  EXPECT_EQ(f.reports[1].Video.FrameRate, 0.0f);
}

TEST(DetectChangesTest, ErrorsPassThroughAndAreNotCounted) {
  Fixture f;
  ReaderPtr r = f.Make(nanoseconds(0));
  ASSERT_FALSE(r->Read().err);  // closes the first interval; frames = 1
  Error failure = NewError("no frame");
  f.failNext = failure;
  f.now += milliseconds(100);
  ReadResult res = r->Read();
  EXPECT_EQ(res.err, failure);
  EXPECT_EQ(res.value, nullptr);
  // Even a failed read carries a callable release function.
  ASSERT_TRUE(res.release);
  EXPECT_EQ(f.reports.size(), 1u);
  f.now += milliseconds(100);
  ASSERT_FALSE(r->Read().err);
  ASSERT_EQ(f.reports.size(), 2u);
  EXPECT_FLOAT_EQ(f.reports[1].Video.FrameRate, 5.0f);  // one frame in 200 ms
}

TEST(DetectChangesTest, EachApplicationStartsAfresh) {
  Fixture f;
  ReaderPtr a = f.Make(nanoseconds(0));
  ASSERT_FALSE(a->Read().err);
  f.now += milliseconds(100);
  // The second reader shares the fixture's clock and report list but has no earlier measurement,
  // so it reports 0 where the first would have reported 10.
  ReaderPtr b = f.Make(nanoseconds(0));
  ASSERT_FALSE(b->Read().err);
  ASSERT_EQ(f.reports.size(), 2u);
  EXPECT_EQ(f.reports[1].Video.FrameRate, 0.0f);
}

}  // namespace
}  // namespace lumora::video
