// Audio readers: a stream of audio chunks pulled one at a time.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "lumora/base/read.h"

namespace lumora::wave {
class Audio;
}

namespace lumora::audio {

using AudioPtr = std::shared_ptr<wave::Audio>;
using ReadResult = ::lumora::ReadResult<AudioPtr>;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read() = 0;
};
using ReaderPtr = std::shared_ptr<Reader>;

// A plain function as a Reader.
class ReaderFunc final : public Reader {
 public:
  explicit ReaderFunc(std::function<ReadResult()> fn) : fn_(std::move(fn)) {}
  ReadResult Read() override { return fn_(); }

 private:
  std::function<ReadResult()> fn_;
};

inline ReaderPtr NewReaderFunc(std::function<ReadResult()> fn) {
  return std::make_shared<ReaderFunc>(std::move(fn));
}

using TransformFunc = std::function<ReaderPtr(ReaderPtr)>;

}  // namespace lumora::audio
