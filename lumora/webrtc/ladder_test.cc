/*
 * Checks the choice of a rung and the moves between rungs, first apart and then together. The
 * chooser tests feed budgets at made-up times, so holds and waits of many seconds pass without
 * sleeping. The ladder tests put a plain track into each rung's fan-out in place of an encoder,
 * write tagged units to it and read what reached each receiver from a `MemoryTrack`. The last test
 * does the same from several threads and judges only the finished recordings, as the order of
 * events differs from run to run.
 */
#include "lumora/webrtc/ladder.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "lumora/webrtc/memory.h"

namespace lumora::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = RungChooser::Clock;

// Well after the clock's epoch, which is what `blockedUntil_` starts as, so a rung that was never
// left counts as free. `Ladder::Start` reads the real clock instead, but that sets the time of
// rung 0 only, which `StopIdle` skips.
const Clock::time_point t0 = Clock::time_point() + 1000s;
// With the default margins the top is left below 850,000 and rung 1 below 425,000; going up takes
// 625,000 for rung 1 and 1,250,000 for the top.
const std::vector<int64_t> kRates{1'000'000, 500'000, 250'000};

// One chooser lives through all the steps, so each result depends on the ones before it and a step
// cannot be moved or dropped alone.
TEST(RungChooser, DownAtOnceUpOneRungAfterAHoldAndBacksOffFromARungThatFailed) {
  RungChooser c(kRates, LadderOptions{.Backoff = 10s, .MaxBackoff = 80s});
  struct Step {
    Clock::duration at;
    int64_t budget;
    size_t want;
    const char* why;
  } steps[] = {
      {0s, 1'200'000, 0, "starts on top"},
      {1s, 900'000, 0, "under the top rung's rate, but not by 15%"},
      {1s, 849'999, 1, "by more: down"},
      {2s, 100'000, 2, "nothing fits: the lowest"},
      {3s, 2'000'000, 2, "plenty, but not yet held"},
      {6s, 2'000'000, 2, "held 3 s, but rung 1 was left at 2 s for want of bandwidth: 10 s"},
      {12s, 2'000'000, 1, "tried again"},
      {13s, 2'000'000, 1, "the hold starts again"},
      {16s, 2'000'000, 0, "held, and the top waited its 10 s: up"},
      {18s, 450'000, 2, "down two rungs at once; the top failed 2 s after the move: 20 s"},
      {19s, 600'000, 2, "600k is under 1.25 x 500k"},
      {20s, 625'000, 2, "625k fits with margin, from now"},
      {27s, 625'000, 2, "rung 1 was left at 18 s (no failure: it was left upwards): 10 s"},
      {28s, 625'000, 1, "tried again"},
      {29s, 1'300'000, 1, "the hold for the top starts"},
      {32s, 1'300'000, 1, "held 3 s, but the top is blocked until 38 s"},
      {38s, 1'300'000, 0, "free"},
      {39s, 800'000, 1, "the top fails again: blocked twice as long, until 79 s"},
      {40s, 1'300'000, 1, "the hold starts"},
      {78s, 1'300'000, 1, "still blocked"},
      {79s, 1'300'000, 0, "free"},
      {100s, 800'000, 1, "a fall after 21 s on the top rung is no failure: 10 s again"},
      {101s, 1'300'000, 1, "the hold starts"},
      {109s, 1'300'000, 1, "held, but blocked until 110 s"},
      {110s, 1'300'000, 0, "free"},
  };
  // The top rung's waits run 10 s (left at 1 s), 20 s (left at 18 s, 2 s after the move up), 40 s
  // (left at 39 s, 1 s after it) and 10 s again (left at 100 s, outside the 10 s `FailWindow`).
  // The 80 s limit is not reached.
  for (const Step& s : steps) {
    EXPECT_EQ(c.Choose(s.budget, t0 + s.at), s.want)
        << s.why << " (at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count()
        << " s)";
  }
}

TEST(RungChooser, APathWithoutALimitKeepsTryingTheRungAboveAndBacksOffWhenItFails) {
  RungChooser c(kRates, LadderOptions{.Backoff = 10s}, 2);
  const int64_t kNoLimit = INT64_MAX;
  EXPECT_EQ(c.Choose(300'000, t0), 2u) << "fits rung 2, not rung 1";
  EXPECT_EQ(c.Choose(kNoLimit, t0 + 1s), 2u);
  EXPECT_EQ(c.Choose(kNoLimit, t0 + 4s), 1u) << "tried after the hold";
  EXPECT_EQ(c.Choose(kNoLimit, t0 + 4500ms), 1u);
  // 300,000 is under 425,000 only 1 s after the move up, which is a failure, but rung 1 has no
  // earlier wait to double, so it is blocked for the plain 10 s, until 15 s.
  EXPECT_EQ(c.Choose(300'000, t0 + 5s), 2u) << "it does not carry rung 1";
  EXPECT_EQ(c.Choose(kNoLimit, t0 + 8s), 2u);
  EXPECT_EQ(c.Choose(kNoLimit, t0 + 11s), 2u) << "held, but rung 1 is blocked 10 s";
  EXPECT_EQ(c.Choose(kNoLimit, t0 + 15s), 1u);
  EXPECT_EQ(c.Choose(kNoLimit, t0 + 16s), 1u);
  // The hold for the top began at 16 s, and the top was never left, so nothing blocks it.
  EXPECT_EQ(c.Choose(kNoLimit, t0 + 19s), 0u) << "and on up";
}

TEST(RungChooser, OneRungStaysPut) {
  RungChooser c({500'000}, LadderOptions{});
  EXPECT_EQ(c.Choose(1, t0), 0u);
  EXPECT_EQ(c.Choose(10'000'000, t0 + 10s), 0u);
}

TEST(Ladder, RefusesRatesThatAreNoLadder) {
  // A working source, so that only the rates can be the reason for a refusal in the loop.
  Ladder::Source source{[](size_t, PeerConnectionPtr) { return Error(); },
                        [](size_t, PeerConnectionPtr) {}};
  for (const std::vector<int64_t>& rates :
       std::vector<std::vector<int64_t>>{{}, {4, 3, 2, 1}, {500, 1000}, {1000, 1000}, {1000, 0}}) {
    EXPECT_FALSE(Ladder::New(rates, {}, source)) << rates.size() << " rates";
  }
  EXPECT_FALSE(Ladder::New(kRates, {}, {}));
}

// An Annex B unit: a key frame or a delta frame, tagged with its rung and a number.
Sample Unit(bool key, uint8_t rung, uint8_t n) {
  // The layout that the last test relies on: four bytes of start code, the H.264 header byte at
  // index 4 (0x65 key, 0x41 delta), the rung at 5 and the number at 6.
  if (key) return {{0, 0, 0, 1, 0x65, rung, n}, 3000};
  return {{0, 0, 0, 1, 0x41, rung, n}, 3000};
}

// Encoders stand-ins: each rung's source is a track of the rung's fan-out that the test writes.
struct Encoders {
  std::map<PeerConnection*, TrackPtr> running;
  // In order of starting, so `back()` is the key in `running` of the rung that an `Update` has
  // just started.
  std::vector<PeerConnection*> started;
  Ladder::Source Source() {
    // Both functions keep `this`, and the ladder's destructor may still call `Stop`, so an
    // `Encoders` has to be declared before its ladder.
    return {[this](size_t, PeerConnectionPtr rung) -> Error {
              Expected<TrackPtr> t = rung->NewTrack(102, 1, "camera", "video/H264");
              if (!t) return t.error();
              running[rung.get()] = *t;
              started.push_back(rung.get());
              return {};
            },
            [this](size_t, PeerConnectionPtr rung) { running.erase(rung.get()); }};
  }
};

TEST(Ladder, AReceiverMovesAtTheNewRungsKeyFrameAndLowerRungsRunOnlyWhileNeeded) {
  Encoders enc;
  LadderOptions options;
  Expected<std::shared_ptr<Ladder>> made = Ladder::New(kRates, {}, enc.Source(), options);
  ASSERT_TRUE(made);
  std::shared_ptr<Ladder> ladder = *made;
  // An `Error` tests true when there is one, so ASSERT_FALSE means success here and below.
  ASSERT_FALSE(ladder->Start());
  ASSERT_EQ(enc.running.size(), 1u) << "the top rung only";
  TrackPtr top = enc.running.begin()->second;
  EXPECT_EQ(top->TakeBitRateRequest(), 1'000'000);

  auto out = std::make_shared<MemoryTrack>(102, 9, "viewer", "video/H264");
  auto other = std::make_shared<MemoryTrack>(102, 8, "viewer", "video/H264");
  std::shared_ptr<Ladder::Viewer> v = ladder->Add(out);
  std::shared_ptr<Ladder::Viewer> stays = ladder->Add(other);
  EXPECT_TRUE(top->TakeKeyFrameRequest()) << "a receiver joins at a key frame";
  ASSERT_FALSE(top->WriteSample(Unit(true, 0, 1)));

  // 300,000 x 0.85 = 255,000 covers 250,000 but not 500,000, so the move skips rung 1. Rungs 0 and
  // 1 are both blocked for the default 15 s from `t0`.
  ASSERT_FALSE(ladder->Update(v, 300'000, t0));
  EXPECT_EQ(v->Target(), 2u);
  EXPECT_EQ(v->Rung(), 0u) << "not before the new rung's key frame";
  ASSERT_EQ(enc.running.size(), 2u) << "the quarter rung started for it";
  TrackPtr low = enc.running[enc.started.back()];
  EXPECT_EQ(low->TakeBitRateRequest(), 250'000);
  EXPECT_TRUE(low->TakeKeyFrameRequest()) << "the move asks the new rung for a key frame";
  ASSERT_FALSE(low->WriteSample(Unit(false, 2, 1)));  // encoded before the request was seen
  ASSERT_FALSE(top->WriteSample(Unit(false, 0, 2)));
  ASSERT_FALSE(low->WriteSample(Unit(true, 2, 2)));
  EXPECT_EQ(v->Rung(), 2u);
  // The viewer's old tap refuses this sample, yet the write to the rung succeeds and the other
  // receiver gets it.
  ASSERT_FALSE(top->WriteSample(Unit(false, 0, 3)));
  ASSERT_FALSE(low->WriteSample(Unit(false, 2, 3)));
  std::vector<std::vector<uint8_t>> got;
  for (const Sample& s : out->Samples()) got.push_back(s.Data);
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{Unit(true, 0, 1).Data, Unit(false, 0, 2).Data,
                                                    Unit(true, 2, 2).Data, Unit(false, 2, 3).Data}))
      << "the top rung up to the low one's key frame, then the low one alone";
  EXPECT_EQ(other->Samples().size(), 3u) << "the other receiver stays on top";

  // The receiver's key-frame requests go to the rung it is on.
  out->RequestKeyFrame();
  EXPECT_FALSE(top->TakeKeyFrameRequest());
  EXPECT_TRUE(low->TakeKeyFrameRequest());

  // Back up (after the hold and the wait), then the low rung stops once idle.
  ASSERT_FALSE(ladder->Update(v, 2'000'000, t0 + 1s));
  // The hold that began at 1 s is full, but rung 1 stays blocked until 15 s.
  ASSERT_FALSE(ladder->Update(v, 2'000'000, t0 + 4s));
  EXPECT_EQ(v->Target(), 2u) << "rung 1 was left for want of bandwidth: it waits";
  ASSERT_FALSE(ladder->Update(v, 2'000'000, t0 + 16s));
  EXPECT_EQ(v->Target(), 1u) << "one rung at a time";
  ASSERT_EQ(enc.running.size(), 3u);
  TrackPtr half = enc.running[enc.started.back()];
  ASSERT_FALSE(half->WriteSample(Unit(true, 1, 1)));
  EXPECT_EQ(v->Rung(), 1u);
  ladder->StopIdle(t0 + 17s);
  EXPECT_TRUE(ladder->Encoding(2)) << "idle for less than 5 s";
  // The `Update` at 16 s was the last to need rung 2, as the viewer was still being sent it then;
  // 21 - 16 = 5 s reaches `Idle`, while the call at 17 s came after 1 s.
  ladder->StopIdle(t0 + 21s);
  EXPECT_FALSE(ladder->Encoding(2));
  EXPECT_TRUE(ladder->Encoding(1));
  EXPECT_EQ(enc.running.size(), 2u);

  ladder->Remove(v);
  const size_t before = out->Samples().size();
  ASSERT_FALSE(half->WriteSample(Unit(false, 1, 2)));
  EXPECT_EQ(out->Samples().size(), before) << "nothing after Remove";
  // The call at 21 s still found the viewer on rung 1 and noted that time, so the rung has now
  // been idle for 19 s.
  ladder->StopIdle(t0 + 40s);
  EXPECT_FALSE(ladder->Encoding(1));
  EXPECT_TRUE(ladder->Encoding(0)) << "the top rung is always encoded";

  ladder->Stop();
  EXPECT_TRUE(enc.running.empty());
  const size_t otherBefore = other->Samples().size();
  ASSERT_FALSE(top->WriteSample(Unit(true, 0, 9)));
  EXPECT_EQ(other->Samples().size(), otherBefore) << "Stop takes every receiver off";
}

TEST(Ladder, AMoveThatIsCalledOffBeforeItsKeyFrameNeverHappens) {
  Encoders enc;
  std::shared_ptr<Ladder> ladder = *Ladder::New(kRates, {}, enc.Source());
  ASSERT_FALSE(ladder->Start());
  TrackPtr top = enc.running.begin()->second;
  auto out = std::make_shared<MemoryTrack>(102, 9, "viewer", "video/H264");
  std::shared_ptr<Ladder::Viewer> v = ladder->Add(out);
  ASSERT_FALSE(top->WriteSample(Unit(true, 0, 1)));
  // 600,000 is under 850,000, and 600,000 x 0.85 = 510,000 covers rung 1.
  ASSERT_FALSE(ladder->Update(v, 600'000, t0));  // to rung 1
  TrackPtr half = enc.running[enc.started.back()];
  ASSERT_FALSE(ladder->Update(v, 100'000, t0 + 100ms));  // then rung 2 instead
  EXPECT_EQ(v->Target(), 2u);
  // The second `Update` retired the pending tap of rung 1 and swept it off the fan-out, so this
  // key frame has no way to the viewer.
  ASSERT_FALSE(half->WriteSample(Unit(true, 1, 1)));
  EXPECT_EQ(v->Rung(), 0u) << "the called-off rung's key frame moves nobody";
  TrackPtr low = enc.running[enc.started.back()];
  ASSERT_FALSE(low->WriteSample(Unit(true, 2, 1)));
  EXPECT_EQ(v->Rung(), 2u);
  ASSERT_EQ(out->Samples().size(), 2u);
  EXPECT_EQ(out->Samples()[1].Data, Unit(true, 2, 1).Data);

  // A rung that cannot start leaves the receiver where it is.
  Encoders failing;
  auto source = failing.Source();
  auto start = source.Start;
  int starts = 0;
  // The first start, the top rung's, works and each later one fails.
  source.Start = [&](size_t index, PeerConnectionPtr rung) -> Error {
    return ++starts == 1 ? start(index, rung) : NewError("no encoder");
  };
  std::shared_ptr<Ladder> l2 = *Ladder::New(kRates, {}, source);
  ASSERT_FALSE(l2->Start());
  std::shared_ptr<Ladder::Viewer> w =
      l2->Add(std::make_shared<MemoryTrack>(102, 1, "v", "video/H264"));
  EXPECT_TRUE(l2->Update(w, 100'000, t0));
  EXPECT_EQ(w->Target(), 0u);
  EXPECT_FALSE(l2->Encoding(2));
}

// Rungs written from threads of their own while receivers join, leave and move: a receiver's
// stream changes rung only at a key frame of the new one, and nothing reaches it after it left.
TEST(Ladder, MovesUnderConcurrentWritesNeverMixTwoRungs) {
  std::mutex mu;
  std::array<TrackPtr, kMaxRungs> running;  // under mu
  Ladder::Source source{[&](size_t, PeerConnectionPtr rung) -> Error {
                          Expected<TrackPtr> t = rung->NewTrack(102, 1, "camera", "video/H264");
                          if (!t) return t.error();
                          std::lock_guard lock(mu);
                          for (TrackPtr& r : running) {
                            if (!r) {
                              r = *t;
                              break;
                            }
                          }
                          return {};
                        },
                        [&](size_t, PeerConnectionPtr) {}};
  // Without a hold, a single high budget can move a viewer up once the rung's wait is over; the
  // waits themselves keep their defaults.
  std::shared_ptr<Ladder> ladder = *Ladder::New(kRates, {}, source, {.UpHold = 0ms});
  ASSERT_FALSE(ladder->Start());
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (uint8_t r = 0; r < kMaxRungs; ++r) {
    writers.emplace_back([&, r] {
      // `n` wraps from 255 to 0, and 256 is a multiple of 4, so every fourth unit stays a key
      // frame.
      for (uint8_t n = 0; !done.load(); ++n) {
        TrackPtr t;
        {
          // Only the pointer is copied under `mu`; the write comes after, so a source start that
          // needs `mu` does not wait for it.
          std::lock_guard lock(mu);
          // Rungs are started in any order: the tag is the start order, enough to tell them apart.
          t = running[r];
        }
        if (t) (void)t->WriteSample(Unit(n % 4 == 0, r, n));
        std::this_thread::yield();
      }
    });
  }
  struct Watched {
    std::shared_ptr<MemoryTrack> out;
    std::shared_ptr<Ladder::Viewer> v;
  };
  std::vector<Watched> all;
  std::mt19937 random(1);
  const auto start = Clock::now();
  for (int i = 0; i < 300; ++i) {
    // Removed viewers stay in `all`: later updates and removals may pick them, which the ladder
    // must ignore, and their recordings are checked too.
    if (all.size() < 6 || i % 7 == 0) {
      auto out = std::make_shared<MemoryTrack>(102, 9, "viewer", "video/H264");
      all.push_back({out, ladder->Add(out)});
    }
    Watched& w = all[random() % all.size()];
    const int64_t budgets[] = {100'000, 400'000, 700'000, 2'000'000};
    (void)ladder->Update(w.v, budgets[random() % 4], start + i * 100ms);
    if (i % 50 == 49) ladder->Remove(all[random() % all.size()].v);
    ladder->StopIdle(start + i * 100ms);
    std::this_thread::sleep_for(200us);
  }
  // The writers still run while the ladder stops and the counts are taken; a sample that slipped
  // through after `Stop` would make the final size differ from the count.
  ladder->Stop();
  std::vector<size_t> counts;
  for (const Watched& w : all) counts.push_back(w.out->Samples().size());
  done.store(true);
  for (std::thread& t : writers) t.join();
  size_t moves = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<Sample> got = all[i].out->Samples();
    EXPECT_EQ(got.size(), counts[i]) << "written to after Stop";
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].Data.size(), 7u);
      // A change of the tag between neighbouring samples is a move, and the first sample is a
      // start; both have to be key frames.
      if (k == 0 || got[k].Data[5] != got[k - 1].Data[5]) {
        EXPECT_EQ(got[k].Data[4], 0x65) << "viewer " << i << " sample " << k << " starts a rung";
        if (k > 0) ++moves;
      }
    }
  }
  // Without a move the checks above would prove nothing about moving.
  EXPECT_GT(moves, 0u) << "receivers moved";
}

}  // namespace
}  // namespace lumora::webrtc
