/*
 * Exercises the generic broadcaster, which lets several readers share the items of one source
 * through a ring. The sources number their reads, so the value a reader gets tells which source
 * read produced it, and the read count shows whether an item was shared or fetched again. The
 * table-driven scenarios run on one thread and step through lag, errors and counter wrap-around;
 * later tests use blocked sources and threads to check waiting, wake-up and that source reads do
 * not overlap. Sources are captured by reference or pointer and must outlive the reads made
 * through the broadcaster.
 */
#include "lumora/pkg/io/broadcast.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumora::io {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A source whose n-th read returns the value n, or an error on the reads listed in `failAt`.
struct CountingSource {
  std::atomic<int64_t> reads{0};
  std::vector<int64_t> failAt;
  Error failure = NewError("source failed");

  ReaderPtr reader() {
    return NewReaderFunc([this] {
      // Failed reads use up a number too: with failAt = {1} the results are 0, the error, then 2.
      const int64_t n = reads.fetch_add(1);
      for (int64_t k : failAt) {
        if (k == n) return ReadResult{Value{}, NoRelease, failure};
      }
      return ReadResult{Value{n}, NoRelease, {}};
    });
  }
};

// Returns -1 for an empty value, a number the sources here do not produce. The cast needs an exact
// int64_t: std::any_cast throws std::bad_any_cast for a stored int, which is why the lambdas below
// convert their int counters first.
int64_t ValueOf(const ReadResult& r) {
  if (!r.value.has_value()) return -1;
  return std::any_cast<int64_t>(r.value);
}

TEST(BroadcasterConfigTest, ZeroAndAbsentFieldsFallBackToDefaults) {
  struct Case {
    const char* name;
    std::optional<BroadcasterConfig> config;
    uint32_t size;
    std::chrono::nanoseconds poll;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 32, milliseconds(33)},
      {"zeros", BroadcasterConfig{}, 32, milliseconds(33)},
      {"size only", BroadcasterConfig{.BufferSize = 4}, 4, milliseconds(33)},
      {"poll only", BroadcasterConfig{.PollDuration = milliseconds(5)}, 32, milliseconds(5)},
      {"negative poll", BroadcasterConfig{.PollDuration = milliseconds(-1)}, 32, milliseconds(33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No source is needed, since only the ring's settings are inspected. BufferSize 4 alone must
    // leave the 33 ms poll, and a poll of -1 ms counts as absent just like zero.
    BroadcasterPtr b = NewBroadcaster(nullptr, c.config);
    EXPECT_EQ(b->ring().size(), c.size);
    EXPECT_EQ(b->ring().pollDuration(), c.poll);
  }
  EXPECT_EQ(defaultBroadcasterRingPollDuration.count(), 33'000'000);
}

// One scripted read: reader `reader` reads and must get the value `want` (-1: no value) and, when
// `fails`, the source's error.
struct Step {
  int reader;
  int64_t want;
  bool fails = false;
};

struct RingScenario {
  const char* name;
  BroadcasterConfig config;
  uint32_t firstCount;  // where the item counter starts
  int warmup;           // items read by a throw-away reader before the readers are made
  int readers;
  std::vector<int64_t> failAt;
  std::vector<Step> steps;
  int64_t sourceReads;  // expected source reads at the end
  // Equals firstCount + sourceReads - 1 in 32-bit arithmetic: starting at 4294967294 with 4 reads
  // gives 4294967297, which wraps to 1.
  uint32_t lastCount;   // expected number of the newest item at the end
};

class RingScenarioTest : public testing::TestWithParam<RingScenario> {};

TEST_P(RingScenarioTest, ReadersSeeTheScriptedItems) {
  const RingScenario& s = GetParam();
  CountingSource source;
  source.failAt = s.failAt;
  BroadcasterPtr b = newBroadcasterStartingAt(source.reader(), s.config, s.firstCount);
  // Moves the ring forward before the scripted readers exist; they must then start at the next
  // item, not at stored ones. With warmup 5 the first scripted read gives 5. The assertion expects
  // values without gaps, so failAt must not name a read below warmup.
  ReaderPtr warm = b->NewReader(nullptr);
  for (int i = 0; i < s.warmup; ++i) ASSERT_EQ(ValueOf(warm->Read()), i);

  std::vector<ReaderPtr> readers;
  for (int i = 0; i < s.readers; ++i) readers.push_back(b->NewReader(nullptr));
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << ", reader " << step.reader);
    ReadResult r = readers[step.reader]->Read();
    EXPECT_EQ(ValueOf(r), step.want);
    if (step.fails) {
      EXPECT_EQ(r.err, source.failure);
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
    }
    ASSERT_TRUE(r.release);
  }
  EXPECT_EQ(source.reads.load(), s.sourceReads);
  EXPECT_EQ(b->ring().lastCount(), s.lastCount);
}

constexpr uint32_t kMax = 4294967295u;

// In the ten-behind script, reader 1 stops after item 0 while reader 0 goes on to 9. Four slots
// then hold 6 to 9, so reader 1 jumps to 6 and later produces item 10 itself. The last script does
// this across the wrap: starting at kMax - 3, items 4 to 7 carry the numbers 0 to 3, so the oldest
// held item has a smaller number than the one reader 1 read last, and a plain comparison of
// numbers would mislead.
INSTANTIATE_TEST_SUITE_P(
    Broadcaster, RingScenarioTest,
    testing::Values(
        RingScenario{
            "ReaderMadeAfterFiveItemsStartsAtTheNextOne", {}, 0, 5, 1, {}, {{0, 5}, {0, 6}}, 7, 6},
        RingScenario{"TwoAlternatingReadersShareEachItem",
                     {},
                     0,
                     0,
                     2,
                     {},
                     {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}},
                     3,
                     2},
        RingScenario{"ReaderTenBehindResumesAtTheOldestHeld",
                     {.BufferSize = 4},
                     0,
                     0,
                     2,
                     {},
                     {{1, 0},
                      {0, 0},
                      {0, 1},
                      {0, 2},
                      {0, 3},
                      {0, 4},
                      {0, 5},
                      {0, 6},
                      {0, 7},
                      {0, 8},
                      {0, 9},
                      {1, 6},
                      {1, 7},
                      {1, 8},
                      {1, 9},
                      {1, 10},
                      {0, 10}},
                     11,
                     10},
        RingScenario{"SourceErrorReachesEachReaderOnceWithItsItem",
                     {},
                     0,
                     0,
                     2,
                     {1},
                     {{0, 0}, {0, -1, true}, {1, 0}, {1, -1, true}, {1, 2}, {0, 2}},
                     3,
                     2},
        RingScenario{"CounterWrapsToZeroWithoutDisturbingReaders",
                     {},
                     kMax - 1,
                     0,
                     2,
                     {},
                     {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}, {1, 2}, {1, 3}, {0, 3}},
                     4,
                     1},
        RingScenario{"LaggingReaderResumesAcrossTheWrap",
                     {.BufferSize = 4},
                     kMax - 3,
                     0,
                     2,
                     {},
                     {{1, 0},
                      {0, 0},
                      {0, 1},
                      {0, 2},
                      {0, 3},
                      {0, 4},
                      {0, 5},
                      {0, 6},
                      {0, 7},
                      {1, 4},
                      {1, 5},
                      {1, 6},
                      {1, 7},
                      {1, 8}},
                     9,
                     4}),
    [](const testing::TestParamInfo<RingScenario>& info) { return std::string(info.param.name); });

TEST(BroadcasterRingTest, SlotPositionsContinueThroughTheWrap) {
  CountingSource source;
  BroadcasterPtr b = newBroadcasterStartingAt(source.reader(), std::nullopt, kMax - 1);
  ReaderPtr r = b->NewReader(nullptr);
  // The ring has the default 32 slots. The item numbers 4294967294, 4294967295, 0 and 1 leave the
  // remainders 30, 31, 0 and 1, and since 32 divides 2^32 the sequence does not jump at the wrap.
  // With a plain remainder, a size of 5 would put kMax and 0 both in slot 0.
  std::vector<uint32_t> slots;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ValueOf(r->Read()), i);
    slots.push_back(b->ring().index(b->ring().lastCount()));
  }
  EXPECT_EQ(slots, (std::vector<uint32_t>{30, 31, 0, 1}));
}

TEST(BroadcasterTest, WaiterForAnItemBeingProducedGetsThatItem) {
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> go = proceed.get_future().share();
  std::atomic<int> reads{0};
  ReaderPtr source = NewReaderFunc([&] {
    const int n = reads.fetch_add(1);
    // Only the first read signals and blocks. A second set_value on the same promise would throw
    // std::future_error, and an unwanted second read has to run through so that it shows up as
    // value 1 and a count of 2.
    if (n == 0) {
      entered.set_value();
      go.wait();
    }
    return ReadResult{Value{int64_t{n}}, NoRelease, {}};
  });
  BroadcasterPtr b = NewBroadcaster(source, BroadcasterConfig{.PollDuration = microseconds(100)});
  ReaderPtr producer = b->NewReader(nullptr);
  ReaderPtr waiter = b->NewReader(nullptr);

  // std::launch::async is needed: a deferred call would not start until get(), and the wait for
  // `entered` below would hang. That wait ensures the producer is already inside the source before
  // the waiter starts.
  auto produced = std::async(std::launch::async, [&] { return ValueOf(producer->Read()); });
  entered.get_future().wait();
  auto waited = std::async(std::launch::async, [&] { return ValueOf(waiter->Read()); });
  // The waiter must still be polling: the item it wants is not published yet.
  EXPECT_EQ(waited.wait_for(milliseconds(20)), std::future_status::timeout);
  // Has to come before both get() calls, since the producer stays blocked in the source until
  // then.
  proceed.set_value();
  EXPECT_EQ(produced.get(), 0);
  EXPECT_EQ(waited.get(), 0);
  EXPECT_EQ(reads.load(), 1);
}

// With a poll interval of a minute, only the producer's wake-up can end the waits in time.
TEST(BroadcasterTest, WaitersAreWokenWhenTheItemIsPublished) {
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> go = proceed.get_future().share();
  std::atomic<int> reads{0};
  ReaderPtr source = NewReaderFunc([&] {
    const int n = reads.fetch_add(1);
    if (n == 0) {
      entered.set_value();
      go.wait();
    }
    return ReadResult{Value{int64_t{n}}, NoRelease, {}};
  });
  BroadcasterPtr b =
      NewBroadcaster(source, BroadcasterConfig{.PollDuration = std::chrono::minutes(1)});
  ReaderPtr producer = b->NewReader(nullptr);
  std::vector<ReaderPtr> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(b->NewReader(nullptr));

  auto produced = std::async(std::launch::async, [&] { return ValueOf(producer->Read()); });
  entered.get_future().wait();
  std::vector<std::future<int64_t>> waited;
  for (ReaderPtr& w : waiters) {
    waited.push_back(std::async(std::launch::async, [&w] { return ValueOf(w->Read()); }));
  }
  // Give the waiters time to fall asleep, so the wake-up, not the first look, ends their wait.
  std::this_thread::sleep_for(milliseconds(50));
  proceed.set_value();
  EXPECT_EQ(produced.get(), 0);
  for (auto& w : waited) {
    // Twenty seconds lies well under the one-minute poll, so a missed wake-up fails here instead
    // of being hidden by the next poll.
    ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(w.get(), 0);
  }
  EXPECT_EQ(reads.load(), 1);
}

TEST(BroadcasterTest, ReplaceSourceRefusesNullAndKeepsTheOldSource) {
  CountingSource source;
  BroadcasterPtr b = NewBroadcaster(source.reader(), std::nullopt);
  ReaderPtr old = b->Source();
  EXPECT_EQ(b->ReplaceSource(nullptr), errEmptySource);
  EXPECT_EQ(errEmptySource.message(), "Source can't be nil");
  EXPECT_EQ(b->Source(), old);
  EXPECT_EQ(ValueOf(b->NewReader(nullptr)->Read()), 0);
  EXPECT_EQ(source.reads.load(), 1);
}

TEST(BroadcasterTest, ReplacedSourceServesTheNextItemOnly) {
  CountingSource first;
  CountingSource second;
  BroadcasterPtr b = NewBroadcaster(first.reader(), std::nullopt);
  ReaderPtr ahead = b->NewReader(nullptr);
  ReaderPtr behind = b->NewReader(nullptr);
  ASSERT_EQ(ValueOf(ahead->Read()), 0);
  ASSERT_EQ(ValueOf(ahead->Read()), 1);
  // Items 0 and 1 are already in the ring when the source changes. The reader behind still gets
  // them from the first source, then the second source's 0 that the other reader fetched, without
  // another read of either source.
  ASSERT_FALSE(b->ReplaceSource(second.reader()));
  EXPECT_EQ(ValueOf(ahead->Read()), 0);  // the second source's first value
  EXPECT_EQ(ValueOf(behind->Read()), 0);
  EXPECT_EQ(ValueOf(behind->Read()), 1);
  EXPECT_EQ(ValueOf(behind->Read()), 0);
  EXPECT_EQ(first.reads.load(), 2);
  EXPECT_EQ(second.reads.load(), 1);
}

TEST(BroadcasterTest, WithoutSourceReadsFailAndConsumeNothing) {
  BroadcasterPtr b = NewBroadcaster(nullptr, std::nullopt);
  EXPECT_EQ(b->Source(), nullptr);
  ReaderPtr r = b->NewReader(nullptr);
  // Reading twice shows that the failure is not stored as an item and that the reader does not
  // move: once a source is set, this same reader gets value 0.
  for (int i = 0; i < 2; ++i) {
    ReadResult res = r->Read();
    EXPECT_EQ(res.err, errNoSource);
    EXPECT_FALSE(res.value.has_value());
  }
  // Item numbers start at 0, so the number before the first one wraps to kMax.
  EXPECT_EQ(b->ring().lastCount(), kMax);  // still no item
  CountingSource source;
  ASSERT_FALSE(b->ReplaceSource(source.reader()));
  ReadResult res = r->Read();
  EXPECT_FALSE(res.err);
  EXPECT_EQ(ValueOf(res), 0);
}

TEST(BroadcasterTest, ThrowingSourceBecomesAnErrorItemAndReleasesTheRing) {
  std::atomic<int> reads{0};
  ReaderPtr source = NewReaderFunc([&]() -> ReadResult {
    if (reads.fetch_add(1) == 0) throw std::runtime_error("device gone");
    return {Value{int64_t{7}}, NoRelease, {}};
  });
  BroadcasterPtr b = NewBroadcaster(source, std::nullopt);
  ReaderPtr a = b->NewReader(nullptr);
  ReaderPtr c = b->NewReader(nullptr);
  // The reader that triggers the throw gets an ordinary error result, with the exception's what()
  // text after the prefix. The later reads of 7 show that the ring can produce again after the
  // exception.
  ReadResult first = a->Read();
  EXPECT_EQ(first.err.message(), "broadcaster: source read failed: device gone");
  ReadResult second = c->Read();
  EXPECT_EQ(second.err, first.err);  // the same stored item, not a second source read
  EXPECT_EQ(ValueOf(a->Read()), 7);
  EXPECT_EQ(ValueOf(c->Read()), 7);
  EXPECT_EQ(reads.load(), 2);
}

TEST(BroadcasterTest, ReadersShareTheValueAndCopyFunctionsRunOnEveryItem) {
  Error failure = NewError("bad frame");
  int n = 0;
  ReaderPtr source = NewReaderFunc([&]() -> ReadResult {
    if (n++ == 1) return {Value{}, NoRelease, failure};
    return {Value{std::make_shared<int>(n)}, NoRelease, {}};
  });
  BroadcasterPtr b = NewBroadcaster(source, std::nullopt);
  ReaderPtr a = b->NewReader(nullptr);
  ReaderPtr c = b->NewReader(nullptr);
  int copies = 0;
  ReaderPtr copying = b->NewReader([&](const Value& v) -> Value {
    ++copies;
    // The copy function is also called for failed items, whose value is empty here; casting an
    // empty std::any to a value would throw, so this check comes first.
    if (!v.has_value()) return Value{std::string("empty")};
    return Value{std::make_shared<int>(*std::any_cast<std::shared_ptr<int>>(v))};
  });

  auto first = std::any_cast<std::shared_ptr<int>>(a->Read().value);
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(c->Read().value), first);
  auto copied = std::any_cast<std::shared_ptr<int>>(copying->Read().value);
  EXPECT_NE(copied, first);
  EXPECT_EQ(*copied, *first);

  ReadResult failed = copying->Read();
  EXPECT_EQ(failed.err, failure);
  EXPECT_EQ(std::any_cast<std::string>(failed.value), "empty");
  EXPECT_EQ(copies, 2);
}

// Run under ThreadSanitizer too: 8 readers on 8 threads over one source.
TEST(BroadcasterConcurrencyTest, EightReadersOnEightThreads) {
  constexpr int64_t kItems = 10'000;
  std::atomic<int64_t> reads{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  ReaderPtr source = NewReaderFunc([&]() -> ReadResult {
    // exchange returns the previous flag, so it yields true only while another call is between
    // this line and the reset below; overlapped then stays set for the final check.
    if (inside.exchange(true)) overlapped = true;
    const int64_t n = reads.fetch_add(1);
    inside = false;
    if (n >= kItems) return {Value{}, NoRelease, ErrEOF};
    return {Value{n}, NoRelease, {}};
  });
  BroadcasterPtr b = NewBroadcaster(source, BroadcasterConfig{.PollDuration = microseconds(1)});

  struct Seen {
    int64_t received = 0;
    int64_t last = -1;
    bool increasing = true;
    bool endedWithEOF = false;
  };
  std::vector<Seen> seen(8);
  std::vector<ReaderPtr> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(b->NewReader(nullptr));
  {
    // The jthread destructors join at the end of this block, so the checks below read seen without
    // a race. Each thread writes only its own element.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        Seen& s = seen[i];
        for (;;) {
          ReadResult r = readers[i]->Read();
          if (r.err) {
            s.endedWithEOF = r.err == ErrEOF;
            return;
          }
          const int64_t v = std::any_cast<int64_t>(r.value);
          if (v <= s.last) s.increasing = false;
          s.last = v;
          ++s.received;
        }
      });
    }
  }
  EXPECT_FALSE(overlapped.load());
  // Each reader stops at the end-of-stream item, so none asks the source for a later one.
  EXPECT_EQ(reads.load(), kItems + 1);  // once per item, the end-of-stream item included
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i].increasing);
    EXPECT_TRUE(seen[i].endedWithEOF);
    // A slow reader may skip items, so the number received is not fixed. The last value is: the
    // ring of 32 can hold the end-of-stream item and the 31 before it, so 9999 is still there for
    // a reader that fell behind.
    EXPECT_EQ(seen[i].last, kItems - 1);
    EXPECT_GT(seen[i].received, 0);
  }
}

}  // namespace
}  // namespace lumora::io
