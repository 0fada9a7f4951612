// One encoding for many receivers: a peer connection whose track hands every sample written to
// it on to any number of other tracks (for instance one per viewer, each a real connection).
//
// Bind a capture track to a `Fanout` once; then `Add` and `Remove` receivers as they come and go.
// A receiver of video gets samples from the first key frame after it was added (H.264 Annex B: a
// unit with an IDR slice), and adding one asks the encoder for a key frame at once; a receiver of
// audio gets every sample from the next on. Whether the samples are video or audio is the kind of
// the track they are written to (`TrackKind` of its label). One fan-out carries one kind: audio
// beside video takes a fan-out of its own, its receivers the viewers' audio tracks. A receiver
// whose write fails is dropped; the fan-out itself never fails a write, so the encoding outlives
// every receiver.
//
// Receivers' own key-frame requests (PLI, FIR) reach the encoder coalesced, since one key frame
// serves every receiver and each costs all of them picture quality at the same bit rate:
// - a receiver's first key frame, as it joins, and its first request are forced at once;
// - beyond those, at most one key frame is forced for requests per `kRepairInterval`; a request
//   inside it is kept and served when it ends, never lost;
// - a receiver that keeps asking backs off: after a key frame forced for it, its next request is
//   not served by a forced one before `kRepairInterval`, then twice that, and so on up to
//   `kMaxBackoff`; its back-off starts again once it has not asked for `kMaxBackoff`. Its link
//   loses whatever is sent, key frames first (they are the largest), so more key frames would not
//   repair it but would cost everyone else: one such receiver forces at most about one key frame
//   per `kMaxBackoff`, beside the encoder's periodic ones;
// - any key frame that is written (periodic or forced) serves every request kept until then.
//
// Made by `std::make_shared` only. Thread-safe. No lock of the fan-out is held while a receiver is
// written to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lumora/base/clock.h"
#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/webrtc/peer_connection.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora::webrtc {

// True when the Annex B unit holds an IDR slice (NAL unit type 5).
[[nodiscard]] bool IsH264KeyFrame(std::span<const uint8_t> unit);

class Fanout final : public PeerConnection, public std::enable_shared_from_this<Fanout> {
 public:
  // At most one key frame forced for receivers' requests in this time (first requests aside).
  static constexpr std::chrono::milliseconds kRepairInterval{400};
  // The longest a receiver that keeps asking waits for a key frame forced for it.
  static constexpr std::chrono::milliseconds kMaxBackoff{3200};

  // `clock` measures the intervals above (a test passes its own).
  explicit Fanout(std::vector<RTPCodecPtr> codecs, base::MonoClock clock = base::SteadyNow);

  [[nodiscard]] std::vector<RTPCodecPtr> GetRegisteredRTPCodecs(RTPCodecType kind) override;
  // A track that writes to every receiver. Each call makes one; all share the receivers.
  [[nodiscard]] Expected<TrackPtr> NewTrack(uint8_t payloadType, uint32_t ssrc, std::string id,
                                            std::string label) override;

  void Add(TrackPtr receiver);
  // Stops writing to `receiver`; once this returns no write to it starts.
  void Remove(const TrackPtr& receiver);
  [[nodiscard]] size_t Receivers() const;
  // Asks the encoder that feeds the fan-out for `bitRate` (bit/s): its tracks' next
  // `TakeBitRateRequest` returns it, once. Receivers' own bit-rate requests are not passed on:
  // the encoding is theirs together.
  void SetBitRate(int64_t bitRate) { bitRateWanted_.store(bitRate); }
  // Samples written to the fan-out so far, whether or not anyone received them.
  [[nodiscard]] uint64_t Samples() const { return samples_.load(); }

 private:
  class track;
  struct receiver {
    TrackPtr out;
    bool waitingForKeyFrame = true;
    bool asking = false;       // a request not yet served by a key frame
    bool askedBefore = false;  // its first request was forced at once
    base::MonoTime lastAsked{};
    std::chrono::milliseconds backoff{0};  // after the last key frame forced for it
    base::MonoTime nextForced{};           // no key frame forced for it before this
  };
  Error write(Sample sample, bool video);
  bool takeKeyFrameRequest();

  const std::vector<RTPCodecPtr> codecs_;
  const base::MonoClock clock_;
  mutable std::mutex mu_;
  std::vector<receiver> receivers_;
  std::atomic<bool> keyFrameWanted_{false};
  bool forcedBefore_ = false;  // under mu_, as is
  base::MonoTime lastForced_{};
  std::atomic<int64_t> bitRateWanted_{0};  // 0: no request
  std::atomic<uint64_t> samples_{0};
  // Serialises writes, so that `Remove` can wait for one that is running.
  std::mutex writing_;
};

}  // namespace lumora::webrtc
