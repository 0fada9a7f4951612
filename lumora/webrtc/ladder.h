// An encoding ladder: one source encoded at up to three bit rates (rungs), each encoding shared by
// every receiver on its rung through a `Fanout`, so the cost of encoding never grows with the
// number of receivers. The top rung is encoded all the time; a lower one only while some receiver
// is on it or moving to it (and `idle` after the last has left it).
//
// Each receiver sits on one rung; its bandwidth budget (`Update`) decides, through a
// `RungChooser`, on which. A move takes effect at the first key frame of the new rung (one is asked
// for at once): until then the receiver keeps getting the old rung, so it never sees a frame it
// cannot decode nor two streams mixed.
//
// How a rung gets encoded is the caller's: `Source::Start` feeds the rung's fan-out (for instance
// by binding the capture track to it, `Track::Bind`), which asks its encoder for the rung's bit
// rate through `TakeBitRateRequest`; `Source::Stop` ends that feed. The ladder calls them from
// `Start`, `Update`, `StopIdle` and `Stop`, with no lock held that a write takes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/webrtc/fanout.h"
#include "lumora/webrtc/peer_connection.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora::webrtc {

inline constexpr size_t kMaxRungs = 3;

struct LadderOptions {
  // A rung is left when the budget falls below its bit rate times this (a budget near a rung's
  // rate is what the rung itself gets through),
  double DownMargin = 0.85;
  // and a higher rung is taken when the budget is at least its bit rate times this,
  double UpMargin = 1.25;
  // for this long without a break.
  std::chrono::milliseconds UpHold{3'000};
  // A rung left downwards is not tried again for `Backoff`; one left this soon after a move up to
  // it did not fit, and waits twice as long as the last time, up to `MaxBackoff`.
  std::chrono::milliseconds FailWindow{10'000};
  std::chrono::milliseconds Backoff{15'000};
  std::chrono::milliseconds MaxBackoff{120'000};
  // A lower rung that no receiver needs is encoded this much longer.
  std::chrono::milliseconds Idle{5'000};
};

// Chooses a receiver's rung from its budget, with hysteresis. Rungs are numbered from the top (0,
// the highest bit rate). Down at once: a budget below the current rung's rate times `DownMargin`
// moves to the highest rung whose rate is at most that share of the budget, or the lowest. Up one
// rung at a time, as `LadderOptions` says: a receiver whose path shows no limit (a budget above
// every rung) keeps trying the rung above its own, backing off from one that fails, as a lower rung
// sends too little to learn whether a higher one fits. A plain value; its owner locks.
class RungChooser {
 public:
  using Clock = std::chrono::steady_clock;
  // `rates` in bit/s, highest first.
  RungChooser(std::vector<int64_t> rates, LadderOptions options, size_t start = 0);

  // The rung to be on, given the budget (bit/s) at `now`.
  size_t Choose(int64_t budget, Clock::time_point now);
  [[nodiscard]] size_t Rung() const { return rung_; }

 private:
  std::vector<int64_t> rates_;
  LadderOptions options_;
  size_t rung_;
  std::optional<Clock::time_point> upSince_;
  std::array<std::optional<Clock::time_point>, kMaxRungs> upAt_{};
  std::array<Clock::time_point, kMaxRungs> blockedUntil_{};
  std::array<Clock::duration, kMaxRungs> backoff_{};
};

class Ladder : public std::enable_shared_from_this<Ladder> {
 public:
  using Clock = std::chrono::steady_clock;
  // `index` is the rung's number from the top, `rung` its fan-out.
  struct Source {
    std::function<Error(size_t index, PeerConnectionPtr rung)> Start;
    std::function<void(size_t index, PeerConnectionPtr rung)> Stop;
  };
  class Viewer;

  // One to `kMaxRungs` bit rates, each positive, highest first, else an error saying which rule
  // they break. `codecs` are what each rung's fan-out registers.
  [[nodiscard]] static Expected<std::shared_ptr<Ladder>> New(std::vector<int64_t> rates,
                                                             std::vector<RTPCodecPtr> codecs,
                                                             Source source,
                                                             LadderOptions options = {});
  ~Ladder();
  Ladder(const Ladder&) = delete;
  Ladder& operator=(const Ladder&) = delete;

  // Starts the top rung's encoding; its error, when it cannot.
  [[nodiscard]] Error Start();
  // Ends every rung's encoding and takes the receivers off them. Also done on destruction.
  void Stop();

  // A receiver (a viewer's video track), put on the top rung.
  [[nodiscard]] std::shared_ptr<Viewer> Add(TrackPtr out);
  // Takes the receiver off the ladder; once this returns no write to it starts.
  void Remove(const std::shared_ptr<Viewer>& viewer);
  // The receiver's latest budget in bit/s (`RungChooser::Choose`). A move starts the new rung's
  // encoding when it is not running (an error then: the receiver stays where it is).
  Error Update(const std::shared_ptr<Viewer>& viewer, int64_t budget, Clock::time_point now);
  // Stops the encodings of lower rungs that no receiver has needed for `LadderOptions::Idle`.
  void StopIdle(Clock::time_point now);

  [[nodiscard]] size_t Rungs() const { return rates_.size(); }
  [[nodiscard]] int64_t BitRate(size_t rung) const { return rates_.at(rung); }
  // Whether the rung is being encoded.
  [[nodiscard]] bool Encoding(size_t rung) const;

 private:
  struct rung {
    std::shared_ptr<Fanout> fanout;
    bool encoding = false;
    Clock::time_point lastNeeded{};
  };
  Ladder(std::vector<int64_t> rates, std::vector<RTPCodecPtr> codecs, Source source,
         LadderOptions options);
  // With `control_` held.
  Error startRung(size_t r, Clock::time_point now);
  void sweep(const std::shared_ptr<Viewer>& v);

  const std::vector<int64_t> rates_;
  const Source source_;
  const LadderOptions options_;
  // Serialises the ladder's changes (moves, starts and stops of rungs); no write takes it.
  mutable std::mutex control_;
  std::vector<rung> rungs_;
  std::vector<std::shared_ptr<Viewer>> viewers_;
  bool stopped_ = false;
};

// A receiver on the ladder. Its rung is what it is being sent; its target, where it moves to.
class Ladder::Viewer {
 public:
  [[nodiscard]] size_t Rung() const { return rung_.load(); }
  [[nodiscard]] size_t Target() const;

 private:
  friend class Ladder;
  class tap;
  Viewer(TrackPtr out, RungChooser chooser) : out_(std::move(out)), chooser_(std::move(chooser)) {}
  Error write(tap& from, Sample sample);

  const TrackPtr out_;
  RungChooser chooser_;  // under the ladder's control_
  // The taps that the fan-outs write through: the one of the rung the receiver is on, the one of
  // the rung it moves to, and given-up ones that their fan-outs may still hold (each refuses its
  // next write, so its fan-out drops it); under the ladder's control_.
  std::vector<std::shared_ptr<tap>> taps_;
  mutable std::mutex mu_;  // serialises writes to `out_` and the move at a key frame
  std::atomic<tap*> current_{nullptr};
  std::atomic<size_t> rung_{0};
  tap* pending_ = nullptr;  // under mu_
};

}  // namespace lumora::webrtc
