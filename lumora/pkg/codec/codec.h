// The contract between the capture front end and every encoder.
//
// An encoder is a `ReadCloser`: each `Read` pulls frames from the reader it was built over and
// returns one encoded unit (for video, one encoded picture). Builders make encoders for a track
// and describe, through `RTPCodec`, the codec they produce; the codec selector picks a builder by
// that descriptor's `Name`.
//
// Encoded units are handed out as `std::vector<uint8_t>` that the consumer owns: an encoder moves
// its fresh buffer out (no copy on the way to the consumer), and the consumer may keep, move or
// pass the bytes on without tying itself to the encoder's lifetime. The release function of the
// reader triple is kept for the system-wide convention; encoders that hand out fresh buffers
// return `NoRelease`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/read.h"
#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/io/video/video.h"
#include "lumora/pkg/prop/media.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora::codec {

// One encoded unit. On error `value` is empty and `release` does nothing.
using ReadResult = ::lumora::ReadResult<std::vector<uint8_t>>;

// A running encoder.
//
// Open after a successful build, closed after `Close`. `Read` after `Close` reports
// `io::ErrEOF`; a second `Close` does nothing and returns no error. The consumer calls the release
// function of a unit once it has consumed the bytes and before its next `Read`. Whether `Read` and
// `Close` may be called from different threads is up to the encoder (the x264 encoder locks).
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Stops the encoder and releases its native resources.
  virtual Error Close() = 0;
  // Asks that the next encoded unit be a key frame.
  virtual Error ForceKeyFrame() = 0;
  // The next encoded unit. An error is final: the consumer closes the encoder.
  [[nodiscard]] virtual ReadResult Read() = 0;
  // Changes the target bit rate (bit/s) of the running encoder.
  virtual Error SetBitRate(int64_t bitRate) = 0;
};
using ReadCloserPtr = std::shared_ptr<ReadCloser>;

// An encoder whose every encoded unit covers the same stretch of input time, whatever the length
// of the chunks it reads (an audio encoder that re-frames its input). RTP timestamps of its units
// advance by this duration rather than by the track's chunk length. Implemented beside
// `ReadCloser`; ask with `std::dynamic_pointer_cast`.
class FixedDurationEncoder {
 public:
  virtual ~FixedDurationEncoder() = default;
  [[nodiscard]] virtual std::chrono::nanoseconds UnitDuration() const = 0;
};

// The input time one encoded unit of `encoder` covers when it is a `FixedDurationEncoder`,
// otherwise `chunk` (one unit per chunk read).
[[nodiscard]] std::chrono::nanoseconds UnitDurationOr(const ReadCloserPtr& encoder,
                                                      std::chrono::nanoseconds chunk);

// Parameters that every encoder shares; embedded first in each encoder's parameter record.
struct BaseParams {
  int64_t BitRate = 0;           // target bit rate in bit/s
  int64_t KeyFrameInterval = 0;  // most frames between two key frames; 0 = the encoder's default

  friend bool operator==(const BaseParams&, const BaseParams&) = default;
};

// Our descriptor of a codec: the stack's record, whose fields (`Name`, `ClockRate`, `PayloadType`,
// `Payloader`, ...) read as its own, and which can be passed wherever the stack wants its record.
// Made on the heap and shared by reference; nobody changes it after it is made.
struct RTPCodec : webrtc::RTPCodec {
  explicit RTPCodec(webrtc::RTPCodec record) : webrtc::RTPCodec(std::move(record)) {}
};
using RTPCodecPtr = std::shared_ptr<const RTPCodec>;

// Makes video encoders. A builder is immutable once handed to a selector and may be used by
// several tracks on several threads at once, hence the const operations.
class VideoEncoderBuilder {
 public:
  virtual ~VideoEncoderBuilder() = default;
  // Starts an encoder over `reader`, which it takes over and reads for its whole life. `media` is
  // the property set detected on the track's current frames. On failure nothing is left running.
  [[nodiscard]] virtual Expected<ReadCloserPtr> BuildVideoEncoder(
      video::ReaderPtr reader, const prop::Media& media) const = 0;
  // A new descriptor of the codec this builder produces, on every call.
  [[nodiscard]] virtual RTPCodecPtr RTPCodec() const = 0;
};
using VideoEncoderBuilderPtr = std::shared_ptr<const VideoEncoderBuilder>;

// The audio twin of `VideoEncoderBuilder`.
class AudioEncoderBuilder {
 public:
  virtual ~AudioEncoderBuilder() = default;
  [[nodiscard]] virtual Expected<ReadCloserPtr> BuildAudioEncoder(
      audio::ReaderPtr reader, const prop::Media& media) const = 0;
  [[nodiscard]] virtual RTPCodecPtr RTPCodec() const = 0;
};
using AudioEncoderBuilderPtr = std::shared_ptr<const AudioEncoderBuilder>;

// The name of H.264 in codec selection (`Track::NewEncodedReader(codec::NameH264)`), the `Name` of
// `NewRTPH264Codec`'s descriptor.
inline constexpr char NameH264[] = "H264";

inline constexpr uint8_t DefaultPayloadTypeH264 = 102;

// The format lines announced for H.264: packetization mode 1, level 3.1 (the x264 encoder stays
// at or below it up to 1280x720 at 30 frames per second with presets up to medium: slower ones
// keep enough reference frames to need level 4 at that size), and the profile that the encoder
// sends: High, the x264 encoder's default, or Constrained Baseline, which every WebRTC peer
// decodes.
inline constexpr const char* kH264FmtpLine =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f";
inline constexpr const char* kH264FmtpLineConstrainedBaseline =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

inline constexpr uint8_t DefaultPayloadTypeOpus = 111;

// The format line announced for Opus: packets of at least 10 ms, and in-band forward error
// correction understood by the receiver.
inline constexpr const char* kOpusFmtpLine = "minptime=10;useinbandfec=1";

// The H.264 descriptor: video, "H264", `clockrate`, no channels, the format line `fmtp` (High
// unless told otherwise), payload type `DefaultPayloadTypeH264` and an `H264Payloader`. A new
// record on every call.
[[nodiscard]] RTPCodecPtr NewRTPH264Codec(uint32_t clockrate, std::string fmtp = kH264FmtpLine);

// The Opus descriptor: audio, "opus" (MIME type audio/opus), `clockrate` and `channels` (RTP
// announces Opus as 48000 Hz with 2 channels whatever it carries), the format line above, payload
// type `DefaultPayloadTypeOpus` and an `OpusPayloader`. A new record on every call.
[[nodiscard]] RTPCodecPtr NewRTPOpusCodec(uint32_t clockrate, uint16_t channels);

}  // namespace lumora::codec
