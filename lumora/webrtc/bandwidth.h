// How much a receiver's path carries, learnt from what the receiver sends back: the loss
// fraction of its receiver reports, and the bit rate it estimates itself from the delay of the
// packets it receives (REMB). The two are combined as a congestion controller of the GCC kind does:
//
//   - loss: above 10% of the packets lost, the estimate falls to (1 - loss/2) of the rate sent, at
//     most once per 300 ms; below 2%, it grows by 8% a second, but never past 1.5 times the
//     rate actually sent (what has not been tried is not known to fit); between the two it holds;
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

namespace lumora::webrtc {

// Bit rates in bit/s; Min <= Start <= Max is the caller's to keep (the estimator clamps Start).
struct BandwidthLimits {
  int64_t Min = 100'000;
  int64_t Start = 1'000'000;
  int64_t Max = 2'000'000;
};

// What one compound RTCP packet from a receiver says about the path of the sources `ssrcs`: the
// loss fraction of the first reception report block about one of them (0 to 1), and the bit rate
// of a REMB. A packet that does not parse says nothing; no byte past `compound` is read.
struct Feedback {
  std::optional<double> Loss;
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

// The most the path is known to carry, from `e` (bit/s): the estimate once the path loses 2% or
// more of what it is sent (above 10%, no more than what got through), or a REMB that holds the
// receiver below 1.25 times what it is sent.
// INT64_MAX when neither limits it: a path that loses nothing says only that what it was sent got
// through, and so does a REMB near its receiver's own ceiling (about 1.5 times what it gets), so
// more is untried rather than known not to fit.
[[nodiscard]] int64_t KnownLimit(const BandwidthEstimate& e);

class BandwidthEstimator {
 public:
  using Clock = std::chrono::steady_clock;

  BandwidthEstimator(BandwidthLimits limits, Clock::time_point now);

  // The bytes sent so far, all sources of the connection together (a running total).
  void OnSent(uint64_t totalBytes, Clock::time_point now);
  // A receiver report's loss fraction, 0 to 1 (values outside are clamped).
  void OnLoss(double fraction, Clock::time_point now);
  // A REMB's bit rate.
  void OnRemb(int64_t bitRate, Clock::time_point now);
  // Both parts of `f`, loss first.
  void OnFeedback(const Feedback& f, Clock::time_point now);

  [[nodiscard]] BandwidthEstimate Current(Clock::time_point now) const;

 private:
  int64_t clamp(double v) const;

  BandwidthLimits limits_;
  double lossBased_;
  Clock::time_point lastIncrease_;
  std::optional<Clock::time_point> lastDecrease_;
  double loss_ = 0;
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
