/*
 * Finds the first encoder that builds for a list of codec names, and puts together the selector
 * that holds the candidate builders. Codec records are reduced to their names first; one shared
 * loop then walks names and builders for both media kinds, with two Build overloads bridging the
 * different builder interfaces. Options drop null builders before a selector sees them, which is
 * why the loop dereferences builders without a check.
 */
#include "lumora/codec.h"

#include <fmt/format.h>

#include <utility>

namespace lumora {

namespace {

Expected<codec::ReadCloserPtr> Build(const codec::VideoEncoderBuilder& b, video::ReaderPtr r,
                                     const prop::Media& p) {
  return b.BuildVideoEncoder(std::move(r), p);
}

Expected<codec::ReadCloserPtr> Build(const codec::AudioEncoderBuilder& b, audio::ReaderPtr r,
                                     const prop::Media& p) {
  return b.BuildAudioEncoder(std::move(r), p);
}

template <typename BuilderPtr, typename ReaderPtr>
SelectedCodec selectByNames(const std::vector<BuilderPtr>& builders, const ReaderPtr& reader,
                            const prop::Media& inputProp,
                            const std::vector<std::string>& codecNames) {
  std::vector<std::string> reasons;
  // Names are the outer loop, so the caller's preference beats the builders' order: for names A, B
  // and builders of B, A, the builder of A is tried first. A name listed twice has its failing
  // builders tried and reported twice.
  for (const std::string& name : codecNames) {
    for (const BuilderPtr& builder : builders) {
      codec::RTPCodecPtr descriptor = builder->RTPCodec();
      if (descriptor == nullptr || descriptor->Name != name) continue;
      // The reader pointer is copied into each attempt, so a failed build leaves it usable for the
      // next.
      Expected<codec::ReadCloserPtr> encoder = Build(*builder, reader, inputProp);
      if (encoder && *encoder != nullptr) {
        // Asked again after the build, so a descriptor that changes while building is returned in
        // its new state. The earlier one stands in if this call gives null.
        codec::RTPCodecPtr chosen = builder->RTPCodec();
        return {std::move(*encoder), chosen ? std::move(chosen) : std::move(descriptor), {}};
      }
      // A builder that reports success without an encoder has failed all the same.
      reasons.push_back(
          fmt::format("{}: {}", descriptor->Name,
                      encoder ? "builder returned no encoder" : encoder.error().message()));
    }
  }
  return {nullptr, nullptr, NewError(fmt::format("{}", fmt::join(reasons, "\n\n")))};
}

std::vector<std::string> namesOf(const std::vector<webrtc::RTPCodecPtr>& codecs) {
  std::vector<std::string> names;
  names.reserve(codecs.size());
  for (const webrtc::RTPCodecPtr& c : codecs) {
    if (c != nullptr) names.push_back(c->Name);
  }
  return names;
}

template <typename T>
std::vector<T> withoutNulls(std::vector<T> v) {
  std::erase(v, nullptr);
  return v;
}

}  // namespace

SelectedCodec CodecSelector::selectVideoCodecByNames(
    video::ReaderPtr reader, const prop::Media& inputProp,
    const std::vector<std::string>& codecNames) const {
  return selectByNames(videoEncoders, reader, inputProp, codecNames);
}

SelectedCodec CodecSelector::selectVideoCodec(
    video::ReaderPtr reader, const prop::Media& inputProp,
    const std::vector<webrtc::RTPCodecPtr>& codecs) const {
  return selectVideoCodecByNames(std::move(reader), inputProp, namesOf(codecs));
}

SelectedCodec CodecSelector::selectAudioCodecByNames(
    audio::ReaderPtr reader, const prop::Media& inputProp,
    const std::vector<std::string>& codecNames) const {
  return selectByNames(audioEncoders, reader, inputProp, codecNames);
}

SelectedCodec CodecSelector::selectAudioCodec(
    audio::ReaderPtr reader, const prop::Media& inputProp,
    const std::vector<webrtc::RTPCodecPtr>& codecs) const {
  return selectAudioCodecByNames(std::move(reader), inputProp, namesOf(codecs));
}

CodecSelectorOption WithVideoEncoders(std::vector<codec::VideoEncoderBuilderPtr> encoders) {
  // The option keeps its own list and copies it whenever it is applied, so one option can
  // configure several selectors.
  return [encoders = withoutNulls(std::move(encoders))](CodecSelector& s) {
    s.videoEncoders = encoders;
  };
}

CodecSelectorOption WithAudioEncoders(std::vector<codec::AudioEncoderBuilderPtr> encoders) {
  return [encoders = withoutNulls(std::move(encoders))](CodecSelector& s) {
    s.audioEncoders = encoders;
  };
}

CodecSelectorPtr NewCodecSelector(std::vector<CodecSelectorOption> opts) {
  auto selector = std::make_shared<CodecSelector>();
  for (const CodecSelectorOption& opt : opts) {
    // Calling an empty std::function would throw, so an empty option is skipped.
    if (opt) opt(*selector);
  }
  return selector;
}

}  // namespace lumora
