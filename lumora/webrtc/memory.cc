/*
 * Stands in for a peer connection in memory: one side writes samples to tracks, and the other
 * reads them back, waits for them or sets an error to be returned. A connection keeps a shared
 * pointer to each track it hands out, so both sides see the same object. Recorded items and the
 * stored error are guarded by each object's own mutex, while key-frame and bit-rate requests are
 * atomics outside it.
 */
#include "lumora/webrtc/memory.h"

#include <utility>

namespace lumora::webrtc {

MemoryTrack::MemoryTrack(uint8_t payloadType, uint32_t ssrc, std::string id, std::string label)
    : PayloadType(payloadType), SSRC(ssrc), ID(std::move(id)), Label(std::move(label)) {}

Error MemoryTrack::WriteSample(Sample sample) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so `Writes` can exceed the number of stored samples.
  ++writes_;
  if (fail_) {
    changed_.notify_all();
    return fail_;
  }
  samples_.push_back(std::move(sample));
  changed_.notify_all();
  return {};
}

void MemoryTrack::FailWrites(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

void MemoryTrack::RequestKeyFrame() { keyFrameRequested_.store(true); }

bool MemoryTrack::TakeKeyFrameRequest() { return keyFrameRequested_.exchange(false); }

void MemoryTrack::RequestBitRate(int64_t bitRate) { bitRateRequested_.store(bitRate); }

std::optional<int64_t> MemoryTrack::TakeBitRateRequest() {
  // Only the latest request survives: after 500000 and then 300000, this yields 300000 once. The
  // exchange also clears a zero or negative rate, which is reported as none.
  const int64_t rate = bitRateRequested_.exchange(0);
  return rate > 0 ? std::optional<int64_t>(rate) : std::nullopt;
}

std::vector<Sample> MemoryTrack::Samples() const {
  std::lock_guard lock(mu_);
  return samples_;
}

bool MemoryTrack::WaitForSamples(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first wait, so samples already recorded return at once.
  return changed_.wait_for(lock, timeout, [&] { return samples_.size() >= n; });
}

size_t MemoryTrack::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

MemoryPeerConnection::MemoryPeerConnection(std::vector<RTPCodecPtr> codecs)
    : codecs_(std::move(codecs)) {}

std::vector<RTPCodecPtr> MemoryPeerConnection::GetRegisteredRTPCodecs(RTPCodecType kind) {
  std::vector<RTPCodecPtr> out;
  // Needs no lock, because `codecs_` is const.
  for (const RTPCodecPtr& c : codecs_) {
    if (c && c->Type == kind) out.push_back(c);
  }
  return out;
}

Expected<TrackPtr> MemoryPeerConnection::NewTrack(uint8_t payloadType, uint32_t ssrc,
                                                  std::string id, std::string label) {
  std::lock_guard lock(mu_);
  if (fail_) return Unexpected(fail_);
  auto t = std::make_shared<MemoryTrack>(payloadType, ssrc, std::move(id), std::move(label));
  tracks_.push_back(t);
  return TrackPtr(t);
}

void MemoryPeerConnection::FailNewTrack(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::vector<std::shared_ptr<MemoryTrack>> MemoryPeerConnection::Tracks() const {
  std::lock_guard lock(mu_);
  return tracks_;
}

}  // namespace lumora::webrtc
