/*
 * Picks the decode function for a format name and wraps it in a shared const decoder.
 */
#include <memory>

#include "lumora/pkg/frame/decoder.h"

namespace lumora::frame {

Expected<DecoderPtr> NewDecoder(const Format& f) {
  decoderFunc::Func fn;
  if (f == FormatI420) {
    fn = decodeI420;
  } else if (f == FormatNV21) {
    fn = decodeNV21;
  } else if (f == FormatYUY2) {
    fn = decodeYUY2;
  } else if (f == FormatUYVY) {
    fn = decodeUYVY;
  } else if (f == FormatMJPEG) {
    fn = decodeMJPEG;
  } else {
    // Names must match exactly: "yuy2", or "I420 " with a trailing space, ends up here.
    return Unexpected(Errorf("{} is not supported", f));
  }
  return std::make_shared<const decoderFunc>(std::move(fn));
}

}  // namespace lumora::frame
