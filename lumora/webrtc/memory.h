// An in-memory peer connection for tests: it serves the codecs it was given, makes tracks that
// record every sample written to them, and can be told to fail.
//
// Thread-safe throughout: a feeding thread may write while the test inspects and waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/webrtc/peer_connection.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora::webrtc {

// A track that keeps every sample written to it, in order.
class MemoryTrack final : public Track {
 public:
  MemoryTrack(uint8_t payloadType, uint32_t ssrc, std::string id, std::string label);

  // Records the sample and returns no error, or, once `FailWrites` was called, records nothing
  // and returns that error.
  Error WriteSample(Sample sample) override;

  // From now on every write fails with `err`.
  void FailWrites(Error err);

  // Acts as a receiver's key-frame request: the next `TakeKeyFrameRequest` returns true.
  void RequestKeyFrame();
  bool TakeKeyFrameRequest() override;
  // Acts as a request for `bitRate`: the next `TakeBitRateRequest` returns it.
  void RequestBitRate(int64_t bitRate);
  std::optional<int64_t> TakeBitRateRequest() override;

  [[nodiscard]] std::vector<Sample> Samples() const;
  // Waits until at least `n` samples were recorded; false when `timeout` passed first.
  [[nodiscard]] bool WaitForSamples(size_t n, std::chrono::milliseconds timeout) const;
  // The number of writes attempted, failed ones included.
  [[nodiscard]] size_t Writes() const;

  const uint8_t PayloadType;
  const uint32_t SSRC;
  const std::string ID;
  const std::string Label;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Sample> samples_;
  size_t writes_ = 0;
  Error fail_;
  std::atomic<bool> keyFrameRequested_{false};
  std::atomic<int64_t> bitRateRequested_{0};  // 0: none
};

// A connection with a fixed list of registered codecs.
class MemoryPeerConnection final : public PeerConnection {
 public:
  explicit MemoryPeerConnection(std::vector<RTPCodecPtr> codecs);

  // The given codecs whose `Type` is `kind`, in the order given (null records left out).
  [[nodiscard]] std::vector<RTPCodecPtr> GetRegisteredRTPCodecs(RTPCodecType kind) override;
  // A new `MemoryTrack`, remembered in `Tracks`; or the error set by `FailNewTrack`.
  [[nodiscard]] Expected<TrackPtr> NewTrack(uint8_t payloadType, uint32_t ssrc, std::string id,
                                            std::string label) override;

  // From now on `NewTrack` fails with `err` (an empty error makes it succeed again).
  void FailNewTrack(Error err);
  // The tracks made so far, in order.
  [[nodiscard]] std::vector<std::shared_ptr<MemoryTrack>> Tracks() const;

 private:
  const std::vector<RTPCodecPtr> codecs_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<MemoryTrack>> tracks_;
  Error fail_;
};

}  // namespace lumora::webrtc
