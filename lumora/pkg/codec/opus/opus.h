// The Opus encoder on libopus.
//
// Fill in `Params` and hand it to a codec selector (`WithAudioEncoders`), or call
// `BuildAudioEncoder` directly: each encoder built reads audio chunks from a reader and returns one
// Opus packet per `Read`, covering `FrameDuration` of input whatever the length of the chunks it
// reads (it gathers or splits them). Input is mono or stereo at 8, 12, 16, 24 or 48 kHz, which
// Opus codes natively; other rates are refused with an error that names the rates it takes (the
// encoder does not resample). Any of the four chunk layouts is accepted; 16-bit input goes to
// `opus_encode`, float input to `opus_encode_float`.
//
// With discontinuous transmission on, silent frames come out as packets of one or two bytes; they
// are returned like any other packet, so that every packet keeps its place in time.
//
// The RTP descriptor is `audio/opus/48000/2`, payload type 111, format line
// "minptime=10;useinbandfec=1" (codec.h), one packet per RTP packet.
#pragma once

#include <chrono>
#include <cstdint>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/prop/media.h"

namespace lumora::opus {

// What the encoder is tuned for (libopus's OPUS_APPLICATION_*).
enum class Application {
  VoIP,      // speech intelligibility
  Audio,     // faithfulness to the input, music
  LowDelay,  // the lowest delay, no speech modes
};

// The bit rates libopus takes, in bit/s.
inline constexpr int64_t kMinBitRate = 500;
inline constexpr int64_t kMaxBitRate = 512000;

// The builder. `BitRate` (bit/s, 500 to 512000; 0 lets libopus choose from the rate and channel
// count) comes from `codec::BaseParams`; `KeyFrameInterval` means nothing to Opus and is ignored.
// Copied into every encoder it builds: later changes do not reach an encoder already built.
struct Params : codec::BaseParams, codec::AudioEncoderBuilder {
  // 2.5, 5, 10, 20, 40 or 60 ms.
  std::chrono::nanoseconds FrameDuration = std::chrono::milliseconds(20);
  opus::Application Application = Application::VoIP;
  int Complexity = 10;           // 0 (fastest) to 10 (best)
  bool FEC = false;              // in-band forward error correction
  int PacketLossPercentage = 0;  // expected loss, 0 to 100; FEC only pays off above 0
  bool DTX = false;              // discontinuous transmission

  // Starts an encoder over `reader` for chunks of `media.Audio.ChannelCount` channels at
  // `media.Audio.SampleRate`. Fails, leaving nothing behind, on a parameter out of range, an
  // unsupported rate or channel count, or a libopus error; the error says which.
  [[nodiscard]] Expected<codec::ReadCloserPtr> BuildAudioEncoder(
      audio::ReaderPtr reader, const prop::Media& media) const override;
  // A new Opus descriptor at 48 kHz with 2 channels on every call.
  [[nodiscard]] codec::RTPCodecPtr RTPCodec() const override;
};

// The error of the first parameter of `p` that libopus would refuse, or no error.
[[nodiscard]] Error Validate(const Params& p);

}  // namespace lumora::opus
