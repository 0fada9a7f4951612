// The H.264 encoder on x264.
//
// Fill in `Params` and hand it to a codec selector (or call `BuildVideoEncoder` directly): each
// encoder built reads frames from a video reader, turns them into I420 and returns one encoded
// picture per `Read`, an H.264 Annex B byte sequence (in the profile that `Params::Profile` names
// and the descriptor announces) with the sequence and picture parameter sets ahead of every key
// frame. Concatenated, the pictures make a playable elementary stream.
//
// The stream declares the track's frame rate when its properties state one. Otherwise the encoder
// measures the rate on the first frames before it starts x264 (they are all encoded; the first
// picture comes a few frame intervals later), and a source that delivers frames as fast as they
// are taken is declared at 30 frames per second.
//
// Failures of x264 are negative codes (`cerror`) whose errors are this package's error values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/io/video/video.h"
#include "lumora/pkg/prop/media.h"

namespace lumora::x264 {

// x264 speed presets, fastest first. The value reaches x264 as its decimal text, which x264 reads
// as an index into its preset list; values outside 0 to 9 make every build fail.
enum Preset : int {
  PresetUltrafast = 0,
  PresetSuperfast = 1,
  PresetVeryfast = 2,
  PresetFaster = 3,
  PresetFast = 4,
  PresetMedium = 5,
  PresetSlow = 6,
  PresetSlower = 7,
  PresetVeryslow = 8,
  PresetPlacebo = 9,
};

// The H.264 profile that the stream keeps to. High, the default, compresses best (x264 writes a
// lesser profile when the preset uses none of High's tools: Constrained Baseline for ultrafast).
// Constrained Baseline is what every WebRTC peer decodes; browsers rarely offer High.
// Any other value makes every build fail with "failed to apply profile".
enum Profile : int {
  ProfileHigh = 0,
  ProfileConstrainedBaseline = 1,
};

LUMORA_SENTINEL(errDefaultPreset, "failed to set default preset");
LUMORA_SENTINEL(errApplyProfile, "failed to apply profile");
LUMORA_SENTINEL(errAllocPicture, "failed to alloc picture");
LUMORA_SENTINEL(errOpenEngine, "failed to open x264");
LUMORA_SENTINEL(errEncode, "failed to encode");

// A failure code of the native encoder, -1 to -5 (see shim.h), with its text.
class cerror {
 public:
  constexpr explicit cerror(int code) : code_(code) {}

  constexpr int code() const { return code_; }
  // The text of the code; "unknown error" for a code outside -1 to -5.
  std::string_view text() const;
  // The package error value of the code (`errEncode` for -5, ...); for an unknown code a new error
  // with the text "unknown error".
  Error err() const;
  // The code behind one of this package's error values; nothing for any other error.
  static std::optional<cerror> Of(const Error& err);

 private:
  int code_;
};

// The largest frames an encoder is built for: at most 16384 pixels a side (x264 refuses more), and
// at most 139264 macroblocks of 16x16 pixels a frame, the largest frame of any H.264 level
// (levels 6 to 6.2: 8192x4352, for instance). 4096x2304 (level 5.1) and 16384x16 are fine,
// 16384x16384 is not: x264 would take it and write a stream that no level allows. Sizes that
// x264 refuses by itself (none, odd) are left to it.
inline constexpr int kMaxFrameSide = 16384;
// The most threads an encoder may be given.
inline constexpr int kMaxThreads = 64;
inline constexpr int64_t kMaxFrameMacroblocks = 139264;

// No error when frames of `width` x `height` are within the limits above; otherwise an error that
// names the size and the limit it breaks.
[[nodiscard]] Error CheckFrameSize(int64_t width, int64_t height);

// The builder. `BitRate` (bit/s) and `KeyFrameInterval` (frames; 0 stands for 60) come from
// `codec::BaseParams`. Copied into every encoder it builds: later changes to a `Params` do not
// reach an encoder already built.
struct Params : codec::BaseParams, codec::VideoEncoderBuilder {
  x264::Preset Preset = PresetUltrafast;
  x264::Profile Profile = ProfileHigh;
  // x264's threads, at most kMaxThreads. 1, the default: each frame is encoded on the caller's
  // thread, and the same frames give the same stream on every run. More than one: each frame is
  // cut into that many slices encoded side by side (still one frame in, one picture out), which
  // takes less wall time on large frames; but x264's VBV then weighs each slice's bits against the
  // others' while they are being encoded, so two runs over the same frames give different
  // streams. 0: as many as threadsFor chooses for the frame size and this machine.
  int Threads = 1;

  // Starts an encoder over `reader` for frames of `media.Video`'s size. A size that
  // `CheckFrameSize` refuses fails with its error before x264 sees it; otherwise a failure is the
  // `cerror` of the step that failed ("failed to open x264" for an impossible bit rate, for
  // instance). Leaves nothing behind on failure.
  [[nodiscard]] Expected<codec::ReadCloserPtr> BuildVideoEncoder(
      video::ReaderPtr reader, const prop::Media& media) const override;
  // A new H.264 descriptor at a 90 kHz clock on every call, announcing `Profile`.
  [[nodiscard]] codec::RTPCodecPtr RTPCodec() const override;
};

}  // namespace lumora::x264
