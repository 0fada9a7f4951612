/*
 * Maps native failure codes to the package's error values and back, and starts encoders by handing
 * the reader, the media properties and the parameters to newEncoder. The error values are the one
 * source of the texts: text reads them through err, and Of searches them.
 */
#include "lumora/pkg/codec/x264/x264.h"

#include "lumora/pkg/codec/x264/encoder.h"
#include "lumora/pkg/codec/x264/shim.h"

namespace lumora::x264 {

std::string_view cerror::text() const {
  // This range must match the cases of err's switch: err falls back to text for other codes, so a
  // code inside the range without a case would recurse endlessly.
  if (code_ >= ERR_ENCODE && code_ <= ERR_DEFAULT_PRESET) return err().message();
  return "unknown error";
}

Error cerror::err() const {
  switch (code_) {
    case ERR_DEFAULT_PRESET:
      return errDefaultPreset;
    case ERR_APPLY_PROFILE:
      return errApplyProfile;
    case ERR_ALLOC_PICTURE:
      return errAllocPicture;
    case ERR_OPEN_ENGINE:
      return errOpenEngine;
    case ERR_ENCODE:
      return errEncode;
    default:
      return NewError(std::string(text()));
  }
}

std::optional<cerror> cerror::Of(const Error& err) {
  // The codes are negative, so the walk runs upwards from -5 (ERR_ENCODE) to -1.
  for (int code = ERR_ENCODE; code <= ERR_DEFAULT_PRESET; ++code) {
    if (cerror(code).err() == err) return cerror(code);
  }
  return std::nullopt;
}

Expected<codec::ReadCloserPtr> Params::BuildVideoEncoder(video::ReaderPtr reader,
                                                         const prop::Media& media) const {
  return newEncoder(std::move(reader), media, *this);
}

codec::RTPCodecPtr Params::RTPCodec() const {
  return codec::NewRTPH264Codec(90000, Profile == ProfileConstrainedBaseline
                                           ? codec::kH264FmtpLineConstrainedBaseline
                                           : codec::kH264FmtpLine);
}

}  // namespace lumora::x264
