// The peer-connection side of the WebRTC stack, as far as the library uses it: a connection lists
// the codecs it accepts and makes tracks, and a track takes encoded frames.
//
// These are interfaces of our own. An adapter to a real WebRTC stack implements them beside this
// file; the capture tracks see only these types. `memory.h` has an in-memory implementation that
// records what it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora::webrtc {

// One encoded frame for a track: its bytes, and how many ticks of the codec's clock it covers
// (the RTP timestamp advances by that much after it).
struct Sample {
  std::vector<uint8_t> Data;
  uint32_t Samples = 0;
};

// A local media track of a connection, fed one encoded frame at a time.
//
// `WriteSample` may be called from any thread, but one thread at a time feeds a given track. An
// error means the track takes no more frames; the caller stops feeding it.
class Track {
 public:
  virtual ~Track() = default;
  virtual Error WriteSample(Sample sample) = 0;
  // True, once, when the receiver has asked for a key frame (an RTCP PLI or FIR) since the last
  // call; whoever feeds the track then asks its encoder for one. Never blocks, takes no lock that
  // a write holds. A track that never hears of such requests keeps this default.
  [[nodiscard]] virtual bool TakeKeyFrameRequest() { return false; }
  // The bit rate (bit/s) that the track wants its frames encoded at, once, when it has changed
  // since the last call; whoever feeds the track then sets its encoder to it. Never blocks, as
  // `TakeKeyFrameRequest`. A track that wants no particular rate keeps this default.
  [[nodiscard]] virtual std::optional<int64_t> TakeBitRateRequest() { return std::nullopt; }
};
using TrackPtr = std::shared_ptr<Track>;

// A peer connection. Thread-safe: tracks of several bindings may be made at once.
//
// Connections are compared by identity: the library keys its bindings by the connection object.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The codec records registered for `kind`, in registration order; empty when none are.
  [[nodiscard]] virtual std::vector<RTPCodecPtr> GetRegisteredRTPCodecs(RTPCodecType kind) = 0;
  // A new track sending with `payloadType` under `ssrc`; `id` names the track and `label` its
  // stream (the library passes the codec's MIME type). Adding it to the session is the caller's
  // business.
  [[nodiscard]] virtual Expected<TrackPtr> NewTrack(uint8_t payloadType, uint32_t ssrc,
                                                    std::string id, std::string label) = 0;
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// The kind of track that `NewTrack` is asked for, read from its `label`, which the library makes
// the codec's MIME type: audio for "audio/...", video otherwise.
[[nodiscard]] inline RTPCodecType TrackKind(std::string_view label) {
  return label.starts_with("audio/") ? RTPCodecTypeAudio : RTPCodecTypeVideo;
}

}  // namespace lumora::webrtc
