// The codec selector: the encoder builders a request makes available to its tracks.
//
// A track asks the selector for an encoder under one or more codec names; the selector tries the
// names in order and, for each, its builders in order, and returns the first encoder that builds
// together with its builder's codec descriptor. When nothing builds, the error lists why each
// matching builder failed, one "<codec name>: <error text>" line per failed build, separated by a
// blank line ("\n\n"); builders whose codec has another name add nothing, so with no matching
// builder at all the error's text is empty.
//
// A selector is configured once by the options given to `NewCodecSelector` and is read-only
// afterwards: any number of tracks may use it from any threads at once. Builders are called on the
// thread of the track operation that asks for an encoder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/io/video/video.h"
#include "lumora/pkg/prop/media.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora {

class CodecSelector;
using CodecSelectorPtr = std::shared_ptr<const CodecSelector>;

// Changes a selector under construction.
using CodecSelectorOption = std::function<void(CodecSelector&)>;

// The outcome of a selection: on success a running encoder, which the caller owns and must close,
// and the chosen builder's descriptor; otherwise both are null and `err` says why.
struct SelectedCodec {
  codec::ReadCloserPtr encoder;
  codec::RTPCodecPtr codec;
  Error err;
};

class CodecSelector {
 public:
  CodecSelector() = default;

  // Encoders over `reader` (the track's frames, whose current properties are `inputProp`) for the
  // first of `codecNames` that a builder serves: names are tried in order, and for each name the
  // builders in order; names are compared byte for byte ("h264" is not "H264"). Every attempt
  // gets the same reader and properties.
  [[nodiscard]] SelectedCodec selectVideoCodecByNames(
      video::ReaderPtr reader, const prop::Media& inputProp,
      const std::vector<std::string>& codecNames) const;
  // As above with the names of `codecs`, in order; nothing else of the records is looked at.
  // Null records are skipped.
  [[nodiscard]] SelectedCodec selectVideoCodec(
      video::ReaderPtr reader, const prop::Media& inputProp,
      const std::vector<webrtc::RTPCodecPtr>& codecs) const;

  // The audio twins, over the audio builders.
  [[nodiscard]] SelectedCodec selectAudioCodecByNames(
      audio::ReaderPtr reader, const prop::Media& inputProp,
      const std::vector<std::string>& codecNames) const;
  [[nodiscard]] SelectedCodec selectAudioCodec(
      audio::ReaderPtr reader, const prop::Media& inputProp,
      const std::vector<webrtc::RTPCodecPtr>& codecs) const;

 private:
  friend CodecSelectorOption WithVideoEncoders(std::vector<codec::VideoEncoderBuilderPtr>);
  friend CodecSelectorOption WithAudioEncoders(std::vector<codec::AudioEncoderBuilderPtr>);

  std::vector<codec::VideoEncoderBuilderPtr> videoEncoders;
  std::vector<codec::AudioEncoderBuilderPtr> audioEncoders;
};

// Sets the video builders to exactly `encoders`, in order of preference, replacing any list set
// before. Null entries are dropped.
[[nodiscard]] CodecSelectorOption WithVideoEncoders(
    std::vector<codec::VideoEncoderBuilderPtr> encoders);
template <typename... Builders>
[[nodiscard]] CodecSelectorOption WithVideoEncoders(Builders... encoders) {
  return WithVideoEncoders(std::vector<codec::VideoEncoderBuilderPtr>{std::move(encoders)...});
}

// The same for the audio builders.
[[nodiscard]] CodecSelectorOption WithAudioEncoders(
    std::vector<codec::AudioEncoderBuilderPtr> encoders);
template <typename... Builders>
[[nodiscard]] CodecSelectorOption WithAudioEncoders(Builders... encoders) {
  return WithAudioEncoders(std::vector<codec::AudioEncoderBuilderPtr>{std::move(encoders)...});
}

// A selector with no builders, changed by `opts` in the order given.
[[nodiscard]] CodecSelectorPtr NewCodecSelector(std::vector<CodecSelectorOption> opts);
template <typename... Options>
[[nodiscard]] CodecSelectorPtr NewCodecSelector(Options... opts) {
  return NewCodecSelector(std::vector<CodecSelectorOption>{std::move(opts)...});
}

}  // namespace lumora
