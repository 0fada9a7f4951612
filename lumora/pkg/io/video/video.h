// Video readers: a stream of images pulled one at a time.
//
// `Read` returns the image, a release function and an error. Images handed out by shared readers
// are shared with other consumers and must be treated as read-only. A `TransformFunc` wraps one
// reader in another (scaling, conversion, a stop condition). End of stream is `io::ErrEOF`.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lumora/base/read.h"
#include "lumora/pkg/io/reader.h"

namespace lumora::image {
class Image;
}

namespace lumora::video {

using ImagePtr = std::shared_ptr<image::Image>;
using ReadResult = ::lumora::ReadResult<ImagePtr>;

using Reader = BasicReader<ReadResult>;
using ReaderPtr = std::shared_ptr<Reader>;
// A plain function as a Reader.
using ReaderFunc = BasicReaderFunc<ReadResult>;

inline ReaderPtr NewReaderFunc(std::function<ReadResult()> fn) {
  return std::make_shared<ReaderFunc>(std::move(fn));
}

using TransformFunc = std::function<ReaderPtr(ReaderPtr)>;

// Composes transforms: the first is applied to the reader first (it lies closest to the source),
// the second to its result, and so on. Empty entries are skipped; an empty list is the identity.
inline TransformFunc Merge(std::vector<TransformFunc> transforms) {
  return [transforms = std::move(transforms)](ReaderPtr r) {
    for (const TransformFunc& t : transforms) {
      if (t) r = t(std::move(r));
    }
    return r;
  };
}

}  // namespace lumora::video
