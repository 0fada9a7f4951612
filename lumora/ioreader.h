// A byte stream made of two functions.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "lumora/base/error.h"
#include "lumora/base/stream.h"

namespace lumora {

// `Read` calls `readFn` and `Close` calls `closeFn`, results unchanged. Both functions must be
// set. As synchronised as the functions are.
class encodedReadCloserImpl final : public base::ByteReadCloser {
 public:
  using ReadFn = std::function<base::IOResult(std::span<uint8_t>)>;
  using CloseFn = std::function<Error()>;

  encodedReadCloserImpl(ReadFn readFn, CloseFn closeFn)
      : readFn(std::move(readFn)), closeFn(std::move(closeFn)) {}

  base::IOResult Read(std::span<uint8_t> buf) override { return readFn(buf); }
  Error Close() override { return closeFn(); }

 private:
  ReadFn readFn;
  CloseFn closeFn;
};

}  // namespace lumora
