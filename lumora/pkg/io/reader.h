// Generic readers: the untyped layer under the video and audio readers.
//
// A value is a `std::any` holding a `std::shared_ptr<image::Image>` (video) or a
// `std::shared_ptr<wave::Audio>` (audio); an empty `std::any` stands for a null value.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <utility>

#include "lumora/base/error.h"
#include "lumora/base/read.h"
#include "lumora/base/stream.h"

namespace lumora::io {

// End of stream, the same object as base::ErrEOF.
using base::ErrEOF;

using Value = std::any;
using ReadResult = ::lumora::ReadResult<Value>;

using Reader = BasicReader<ReadResult>;
using ReaderPtr = std::shared_ptr<Reader>;
// A plain function as a Reader.
using ReaderFunc = BasicReaderFunc<ReadResult>;

inline ReaderPtr NewReaderFunc(std::function<ReadResult()> fn) {
  return std::make_shared<ReaderFunc>(std::move(fn));
}

}  // namespace lumora::io
