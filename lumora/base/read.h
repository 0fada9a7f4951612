// The reader triple.
//
// Every reader's `Read` returns a value, a release function and an error. The consumer calls the
// release function once it no longer needs the value. Readers that hand out shared or fresh values
// return `NoRelease`, a release function that does nothing; the default is that function, so a
// `ReadResult` is never left with an empty release.
#pragma once

#include <functional>
#include <utility>

#include "lumora/base/error.h"

namespace lumora {

using Release = std::function<void()>;

// A release function that does nothing.
inline void NoRelease() {}

template <typename T>
struct ReadResult {
  T value{};
  Release release = NoRelease;
  Error err;
};

}  // namespace lumora

namespace lumora {

// A reader of one kind of value: `Read` returns the next value with its release function and
// error. The generic, video and audio readers are this interface over their own result types.
template <typename Result>
class BasicReader {
 public:
  using result_type = Result;
  virtual ~BasicReader() = default;
  virtual Result Read() = 0;
};

// A plain function as a reader.
template <typename Result>
class BasicReaderFunc final : public BasicReader<Result> {
 public:
  explicit BasicReaderFunc(std::function<Result()> fn) : fn_(std::move(fn)) {}
  Result Read() override { return fn_(); }

 private:
  std::function<Result()> fn_;
};

}  // namespace lumora
