/*
 * Picks a rung for each receiver from its budget and carries the move out while other threads go
 * on writing samples. `Ladder::Update` asks the viewer's `RungChooser` for a target, starts that
 * rung if need be and hangs a new `tap` on its fan-out as `pending_`; the first sample through
 * that tap makes it `current_` inside `Viewer::write`. Two locks divide the state: `control_`
 * covers the ladder and `taps_`, `mu_` covers one viewer's writes and its switch. Where both are
 * taken, `control_` comes first. Taps that lost their place are marked `retired` and taken off
 * later by `sweep`.
 */
#include "lumora/webrtc/ladder.h"

#include <algorithm>
#include <utility>

namespace lumora::webrtc {
namespace {

LUMORA_SENTINEL(errMoved, "the receiver has moved to another rung");

}  // namespace

RungChooser::RungChooser(std::vector<int64_t> rates, LadderOptions options, size_t start)
    : rates_(std::move(rates)),
      options_(options),
      rung_(std::min(start, rates_.empty() ? 0 : rates_.size() - 1)) {}

size_t RungChooser::Choose(int64_t budget, Clock::time_point now) {
  if (rates_.size() < 2) return rung_;
  // With rates of 1,000,000, 500,000 and 250,000 and a margin of 0.85, a budget of 450,000 is
  // under 850,000, so the top is left; 450,000 x 0.85 = 382,500 does not cover rung 1, so the loop
  // ends on rung 2.
  if (static_cast<double>(budget) < static_cast<double>(rates_[rung_]) * options_.DownMargin &&
      rung_ + 1 < rates_.size()) {
    size_t to = rung_ + 1;
    while (to + 1 < rates_.size() &&
           static_cast<double>(rates_[to]) > static_cast<double>(budget) * options_.DownMargin) {
      ++to;
    }
    // Rungs left for want of bandwidth wait before they are tried again, twice as long as the
    // last time when they were left this soon after a move up to them (they did not fit).
    for (size_t r = rung_; r < to; ++r) {
      const bool failed = upAt_[r] && now - *upAt_[r] <= options_.FailWindow;
      // A zero `backoff_` means the rung was never left before, so even a failure then waits the
      // plain `Backoff`: there is nothing to double.
      backoff_[r] = failed && backoff_[r] != Clock::duration::zero()
                        ? std::min<Clock::duration>(2 * backoff_[r], options_.MaxBackoff)
                        : Clock::duration(options_.Backoff);
      blockedUntil_[r] = now + backoff_[r];
      upAt_[r].reset();
    }
    rung_ = to;
    upSince_.reset();
    return rung_;
  }
  if (rung_ == 0) return rung_;
  const size_t up = rung_ - 1;
  if (static_cast<double>(budget) < static_cast<double>(rates_[up]) * options_.UpMargin) {
    upSince_.reset();
    return rung_;
  }
  if (!upSince_) upSince_ = now;
  // The hold goes on counting while the rung is blocked, so the first call after the block ends
  // can move at once if the hold is already full.
  if (now - *upSince_ >= options_.UpHold && now >= blockedUntil_[up]) {
    // Leaving upwards clears the mark, so a later fall through this rung is not taken for its
    // failure.
    upAt_[rung_].reset();
    rung_ = up;
    upAt_[up] = now;
    upSince_.reset();
  }
  return rung_;
}

class Ladder::Viewer::tap final : public Track {
 public:
  tap(std::shared_ptr<Viewer> v, size_t rung, std::shared_ptr<Fanout> fanout)
      : viewer(std::move(v)), rung(rung), fanout(std::move(fanout)) {}
  Error WriteSample(Sample sample) override { return viewer->write(*this, std::move(sample)); }
  // Only the rung the receiver is on encodes for its key-frame requests.
  bool TakeKeyFrameRequest() override {
    if (viewer->current_.load() != this) return false;
    return viewer->out_->TakeKeyFrameRequest();
  }

  const std::shared_ptr<Viewer> viewer;  // the cycle is broken when the ladder lets go of it
  const size_t rung;
  const std::shared_ptr<Fanout> fanout;
  std::atomic<bool> retired{false};
};

size_t Ladder::Viewer::Target() const {
  std::lock_guard lock(mu_);
  return pending_ != nullptr ? pending_->rung : rung_.load();
}

// `mu_` is held through the write to `out_`, so whoever takes `mu_` next knows that no earlier
// sample is still on its way; `Ladder::Remove` rests on this.
Error Ladder::Viewer::write(tap& from, Sample sample) {
  std::lock_guard lock(mu_);
  if (&from != current_.load()) {
    if (&from != pending_) {
      from.retired.store(true);
      return errMoved;
    }
    // The fan-out starts a receiver at a key frame: the move happens here.
    if (tap* old = current_.load()) old->retired.store(true);
    current_.store(&from);
    rung_.store(from.rung);
    pending_ = nullptr;
  }
  return out_->WriteSample(std::move(sample));
}

Expected<std::shared_ptr<Ladder>> Ladder::New(std::vector<int64_t> rates,
                                              std::vector<RTPCodecPtr> codecs, Source source,
                                              LadderOptions options) {
  if (rates.empty() || rates.size() > kMaxRungs) {
    return Unexpected(Errorf("a ladder has 1 to {} rungs, not {}", kMaxRungs, rates.size()));
  }
  for (size_t i = 0; i < rates.size(); ++i) {
    if (rates[i] <= 0) return Unexpected(Errorf("rung {} has no positive bit rate", i));
    if (i > 0 && rates[i] >= rates[i - 1]) {
      return Unexpected(NewError("a ladder's bit rates go from the highest down"));
    }
  }
  if (!source.Start || !source.Stop) {
    return Unexpected(NewError("a ladder needs a way to start and stop encoding"));
  }
  return std::shared_ptr<Ladder>(
      new Ladder(std::move(rates), std::move(codecs), std::move(source), options));
}

Ladder::Ladder(std::vector<int64_t> rates, std::vector<RTPCodecPtr> codecs, Source source,
               LadderOptions options)
    : rates_(std::move(rates)), source_(std::move(source)), options_(options) {
  for (size_t i = 0; i < rates_.size(); ++i) {
    rungs_.push_back({std::make_shared<Fanout>(codecs)});
  }
}

Ladder::~Ladder() { Stop(); }

Error Ladder::startRung(size_t r, Clock::time_point now) {
  rung& g = rungs_[r];
  if (g.encoding) return {};
  // Set before the start, so the rate is already asked for when the source gets the fan-out.
  g.fanout->SetBitRate(rates_[r]);
  if (Error err = source_.Start(r, g.fanout)) return err;
  g.encoding = true;
  g.lastNeeded = now;
  return {};
}

Error Ladder::Start() {
  std::lock_guard lock(control_);
  if (stopped_) return NewError("the ladder is stopped");
  return startRung(0, Clock::now());
}

void Ladder::Stop() {
  std::vector<std::shared_ptr<Viewer>> viewers;
  {
    std::lock_guard lock(control_);
    if (stopped_) return;
    stopped_ = true;
    // `Remove` takes `control_` itself and erases from `viewers_`, so the list is copied and the
    // lock dropped; `stopped_` is already set, which keeps `Add` from putting in a viewer that the
    // copy lacks.
    viewers = viewers_;
  }
  for (const std::shared_ptr<Viewer>& v : viewers) Remove(v);
  std::lock_guard lock(control_);
  for (size_t r = 0; r < rungs_.size(); ++r) {
    if (rungs_[r].encoding) source_.Stop(r, rungs_[r].fanout);
    rungs_[r].encoding = false;
  }
}

bool Ladder::Encoding(size_t r) const {
  std::lock_guard lock(control_);
  return r < rungs_.size() && rungs_[r].encoding;
}

std::shared_ptr<Ladder::Viewer> Ladder::Add(TrackPtr out) {
  auto v = std::shared_ptr<Viewer>(new Viewer(std::move(out), RungChooser(rates_, options_, 0)));
  std::lock_guard lock(control_);
  if (stopped_) return v;
  auto t = std::make_shared<Viewer::tap>(v, 0, rungs_[0].fanout);
  // The tap is made current before the fan-out knows it; otherwise a first write could find it
  // neither current nor pending and be refused.
  v->current_.store(t.get());
  v->taps_.push_back(t);
  viewers_.push_back(v);
  rungs_[0].fanout->Add(t);
  return v;
}

void Ladder::Remove(const std::shared_ptr<Viewer>& v) {
  if (!v) return;
  std::lock_guard lock(control_);
  std::erase(viewers_, v);
  {
    std::lock_guard vl(v->mu_);
    for (const auto& t : v->taps_) t->retired.store(true);
    v->current_.store(nullptr);
    v->pending_ = nullptr;
  }
  for (const auto& t : v->taps_) t->fanout->Remove(t);
  v->taps_.clear();
}

void Ladder::sweep(const std::shared_ptr<Viewer>& v) {
  std::erase_if(v->taps_, [](const std::shared_ptr<Viewer::tap>& t) {
    if (!t->retired.load()) return false;
    t->fanout->Remove(t);
    return true;
  });
}

Error Ladder::Update(const std::shared_ptr<Viewer>& v, int64_t budget, Clock::time_point now) {
  std::lock_guard lock(control_);
  if (stopped_ || std::find(viewers_.begin(), viewers_.end(), v) == viewers_.end()) return {};
  const size_t was = v->Target();
  const size_t target = v->chooser_.Choose(budget, now);
  if (target != was) {
    if (target != v->Rung()) {
      if (Error err = startRung(target, now)) {
        // The chooser has already moved to `target`; a new one at `was` keeps it in step with
        // `Target()`, with its holds and waits cleared.
        v->chooser_ = RungChooser(rates_, options_, was);
        return err;
      }
    }
    std::shared_ptr<Viewer::tap> added;
    {
      std::lock_guard vl(v->mu_);
      if (v->pending_ != nullptr) v->pending_->retired.store(true);
      v->pending_ = nullptr;
      // Compared again under `mu_`, as a write may have finished the pending move since the check
      // above: a viewer called back from rung 2 to 0 may by now be on 2 and need a tap for 0.
      if (target != v->rung_.load()) {
        added = std::make_shared<Viewer::tap>(v, target, rungs_[target].fanout);
        v->pending_ = added.get();
      }
    }
    if (added) {
      v->taps_.push_back(added);
      rungs_[target].fanout->Add(added);
    }
  }
  rungs_[v->Rung()].lastNeeded = now;
  rungs_[v->Target()].lastNeeded = now;
  sweep(v);
  return {};
}

void Ladder::StopIdle(Clock::time_point now) {
  std::lock_guard lock(control_);
  if (stopped_) return;
  // Writes retire taps without `control_`, so a viewer that gets no more `Update` calls has its
  // old tap taken off here.
  for (const std::shared_ptr<Viewer>& v : viewers_) sweep(v);
  for (size_t r = 1; r < rungs_.size(); ++r) {
    rung& g = rungs_[r];
    if (!g.encoding) continue;
    const bool needed = std::any_of(viewers_.begin(), viewers_.end(), [&](const auto& v) {
      return v->Rung() == r || v->Target() == r;
    });
    if (needed) {
      g.lastNeeded = now;
    } else if (now - g.lastNeeded >= options_.Idle) {
      source_.Stop(r, g.fanout);
      g.encoding = false;
    }
  }
}

}  // namespace lumora::webrtc
