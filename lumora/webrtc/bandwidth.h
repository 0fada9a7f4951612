// How much a receiver's path carries, learnt from what the receiver sends back: the loss
// fraction of its receiver reports, and the bit rate it estimates itself from the delay of the
// packets it receives (REMB). The two are combined as a congestion controller of the GCC kind does:
//
//   - loss: above 10% of the packets lost, the estimate falls to (1 - loss/2) of the rate sent, at
//     most once per 300 ms; below 2%, it grows by 8% a second, but never past 1.5 times the
//     rate actually sent (what has not been tried is not known to fit); between the two it holds.
//     The loss is counted from the reports' running totals over at least a second and 100 packets
//     (or 3 s and 20; or as soon as a quarter of 50 or more is lost): a receiver reports as often
//     as it sends NACKs, and the fraction of a report about a dozen packets says 0% or 25% of a
//     path that loses 3%;
//   - delay: the estimate is never above the receiver's latest REMB, as long as one came in the
//     last 5 s (the receiver's delay-based estimate sees a queue building before any loss).
//
// A receiver that sends neither gets the start rate. Every estimate is clamped to the limits.
// Time is passed in, so the logic runs the same in tests; the estimator is a plain value, not
// thread-safe: its owner locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumora::webrtc {

// Bit rates in bit/s; Min <= Start <= Max is the caller's to keep (the estimator clamps Start).
struct BandwidthLimits {
  int64_t Min = 100'000;
  int64_t Start = 1'000'000;
  int64_t Max = 2'000'000;
};

// A reception report block's running totals about one source: the packets lost so far (signed, as
// duplicates can make it negative) and the extended highest sequence number received.
struct Reception {
  uint32_t SSRC = 0;
  int32_t TotalLost = 0;
  uint32_t LastSequence = 0;
};

// What one compound RTCP packet from a receiver says about the path of the sources `ssrcs`: the
// reception report blocks about them (at most one per source), and the bit rate of a REMB. A
// packet that does not parse says nothing; no byte past `compound` is read.
struct Feedback {
  std::vector<Reception> Reports;
  std::optional<int64_t> Remb;
};
[[nodiscard]] Feedback ReadFeedback(std::span<const uint8_t> compound,
                                    std::span<const uint32_t> ssrcs);

// What the estimator holds at one moment (bit/s; `Loss` 0 to 1, the latest report's).
struct BandwidthEstimate {
  int64_t BitRate = 0;    // the estimate: what the path is expected to carry
  int64_t LossBased = 0;  // the loss controller's part
  int64_t Remb = 0;       // the receiver's latest REMB while it counts; 0 otherwise
  double Loss = 0;
  int64_t Sent = 0;  // the rate sent over the last report interval
};

// The most the path is known to carry, from `e` (bit/s): the estimate once the path loses more than
// 10% of what it is sent (and no more than what got through), or a REMB that holds the receiver
// below 1.25 times what it is sent.
// INT64_MAX when neither limits it: a path that loses a few percent at random (which retransmission
// repairs) or nothing says only that what it was sent got through, and so does a REMB near its
// receiver's own ceiling (about 1.5 times what it gets), so more is untried rather than known not
// to fit. A path that is full loses more than that as soon as it is sent more than it carries.
[[nodiscard]] int64_t KnownLimit(const BandwidthEstimate& e);

class BandwidthEstimator {
 public:
  using Clock = std::chrono::steady_clock;

  BandwidthEstimator(BandwidthLimits limits, Clock::time_point now);

  // The bytes sent so far, all sources of the connection together (a running total).
  void OnSent(uint64_t totalBytes, Clock::time_point now);
  // The loss fraction over an interval, 0 to 1 (values outside are clamped).
  void OnLoss(double fraction, Clock::time_point now);
  // Reception report blocks: their running totals are summed over the sources until the interval
  // is long enough, whose loss fraction then goes to `OnLoss`.
  void OnReports(std::span<const Reception> reports, Clock::time_point now);
  // A REMB's bit rate.
  void OnRemb(int64_t bitRate, Clock::time_point now);
  // Both parts of `f`, the reports first.
  void OnFeedback(const Feedback& f, Clock::time_point now);

  [[nodiscard]] BandwidthEstimate Current(Clock::time_point now) const;

 private:
  int64_t clamp(double v) const;

  BandwidthLimits limits_;
  double lossBased_;
  Clock::time_point lastIncrease_;
  std::optional<Clock::time_point> lastDecrease_;
  double loss_ = 0;
  // Each source's totals at its last report (a few sources; more are not followed), and what the
  // current loss interval has summed since it began.
  struct counted {
    uint32_t ssrc;
    int32_t lost;
    uint32_t sequence;
  };
  std::vector<counted> counted_;
  int64_t expected_ = 0;
  int64_t lost_ = 0;
  std::optional<Clock::time_point> lossSince_;
  int64_t remb_ = 0;
  std::optional<Clock::time_point> rembAt_;
  // The sent rate: bytes and time at the start of the current interval, and the last interval's
  // rate.
  uint64_t sentBytes_ = 0;
  Clock::time_point sentAt_;
  bool sentKnown_ = false;
  int64_t sentRate_ = 0;
};

}  // namespace lumora::webrtc
