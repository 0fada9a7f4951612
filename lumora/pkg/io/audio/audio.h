// Audio readers: a stream of audio chunks pulled one at a time. End of stream is `io::ErrEOF`.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "lumora/base/read.h"
#include "lumora/pkg/io/reader.h"

namespace lumora::wave {
class Audio;
}

namespace lumora::audio {

using AudioPtr = std::shared_ptr<wave::Audio>;
using ReadResult = ::lumora::ReadResult<AudioPtr>;

using Reader = BasicReader<ReadResult>;
using ReaderPtr = std::shared_ptr<Reader>;
// A plain function as a Reader.
using ReaderFunc = BasicReaderFunc<ReadResult>;

inline ReaderPtr NewReaderFunc(std::function<ReadResult()> fn) {
  return std::make_shared<ReaderFunc>(std::move(fn));
}

using TransformFunc = std::function<ReaderPtr(ReaderPtr)>;

}  // namespace lumora::audio
