#include "lumora/webrtc/fanout.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace lumora::webrtc {

// For 0 0 0 1 0x65 the match comes at i = 1; the byte after it, 0x65 & 0x1f, is 5. The bound `i +
// 3` guarantees that byte exists and cannot wrap on an empty unit.
bool IsH264KeyFrame(std::span<const uint8_t> unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      if ((unit[i + 3] & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

class Fanout::track final : public Track {
 public:
  track(std::shared_ptr<Fanout> f, bool video) : f_(std::move(f)), video_(video) {}
  Error WriteSample(Sample sample) override { return f_->write(std::move(sample), video_); }
  bool TakeKeyFrameRequest() override { return f_->takeKeyFrameRequest(); }
  std::optional<int64_t> TakeBitRateRequest() override {
    const int64_t rate = f_->bitRateWanted_.exchange(0);
    return rate > 0 ? std::optional<int64_t>(rate) : std::nullopt;
  }

 private:
  const std::shared_ptr<Fanout> f_;
  const bool video_;
};

Fanout::Fanout(std::vector<RTPCodecPtr> codecs, base::MonoClock clock)
    : codecs_(std::move(codecs)), clock_(std::move(clock)) {}

std::vector<RTPCodecPtr> Fanout::GetRegisteredRTPCodecs(RTPCodecType kind) {
  std::vector<RTPCodecPtr> out;
  for (const RTPCodecPtr& c : codecs_) {
    if (c && c->Type == kind) out.push_back(c);
  }
  return out;
}

Expected<TrackPtr> Fanout::NewTrack(uint8_t, uint32_t, std::string, std::string label) {
  return TrackPtr(
      std::make_shared<track>(shared_from_this(), TrackKind(label) == RTPCodecTypeVideo));
}

void Fanout::Add(TrackPtr receiver) {
  if (!receiver) return;
  {
    std::lock_guard lock(mu_);
    receivers_.push_back({std::move(receiver), true});
  }
  // Set after the receiver is listed: a key frame asked for earlier could pass before the receiver
  // was there to get it.
  keyFrameWanted_.store(true);
}

void Fanout::Remove(const TrackPtr& receiver) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(receivers_, [&](const struct receiver& r) { return r.out == receiver; });
  }
  // A write that copied the list before the removal may still be writing to it.
  std::lock_guard wait(writing_);
}

size_t Fanout::Receivers() const {
  std::lock_guard lock(mu_);
  return receivers_.size();
}

bool Fanout::takeKeyFrameRequest() {
  std::vector<TrackPtr> outs;
  {
    std::lock_guard lock(mu_);
    for (const receiver& r : receivers_) outs.push_back(r.out);
  }
  // Each receiver's own flag is taken outside the lock: it is the receiver's code.
  std::vector<TrackPtr> asked;
  for (const TrackPtr& t : outs) {
    if (t->TakeKeyFrameRequest()) asked.push_back(t);
  }
  const base::MonoTime now = clock_();
  std::lock_guard lock(mu_);
  bool force = keyFrameWanted_.exchange(false);
  const bool intervalOver = !forcedBefore_ || now - lastForced_ >= kRepairInterval;
  std::vector<receiver*> charged;
  for (receiver& r : receivers_) {
    if (std::find(asked.begin(), asked.end(), r.out) != asked.end()) {
      // One that was quiet for long lost its picture afresh: its back-off starts again.
      if (now - r.lastAsked >= kMaxBackoff) r.backoff = std::chrono::milliseconds(0);
      r.asking = true;
      r.lastAsked = now;
    }
    if (!r.asking) continue;
    if (r.waitingForKeyFrame) {
      // Joining: its first key frame comes at once, and costs it nothing. It starts at the next
      // key frame whatever comes of this one.
      force = true;
      r.asking = false;
    } else if (!r.askedBefore || (intervalOver && now >= r.nextForced)) {
      // Its first loss of the picture is repaired at once too.
      r.askedBefore = true;
      force = true;
      charged.push_back(&r);
    }
  }
  for (receiver* r : charged) {
    r->backoff = r->backoff.count() == 0 ? kRepairInterval : std::min(2 * r->backoff, kMaxBackoff);
    r->nextForced = now + r->backoff;
  }
  if (force) {
    forcedBefore_ = true;
    lastForced_ = now;
  }
  return force;
}

Error Fanout::write(Sample sample, bool video) {
  std::lock_guard writing(writing_);
  samples_.fetch_add(1);
  // Any audio sample starts a receiver.
  const bool key = !video || IsH264KeyFrame(sample.Data);
  std::vector<TrackPtr> outs;
  {
    std::lock_guard lock(mu_);
    for (receiver& r : receivers_) {
      if (r.waitingForKeyFrame && !key) continue;
      r.waitingForKeyFrame = false;
      // A key frame serves every request made before it, whoever it was forced for.
      if (video && key) r.asking = false;
      outs.push_back(r.out);
    }
  }
  std::vector<TrackPtr> failed;
  for (size_t i = 0; i < outs.size(); ++i) {
    Sample copy = i + 1 == outs.size() ? std::move(sample) : sample;
    if (outs[i]->WriteSample(std::move(copy))) failed.push_back(outs[i]);
  }
  if (!failed.empty()) {
    std::lock_guard lock(mu_);
    std::erase_if(receivers_, [&](const receiver& r) {
      return std::find(failed.begin(), failed.end(), r.out) != failed.end();
    });
  }
  return {};
}

}  // namespace lumora::webrtc
