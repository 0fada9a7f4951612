// Errors as values.
//
// `Error` is a small value type: an empty `Error` means success, any other carries a message.
// Errors are compared by identity, not by text: a copy of an error compares equal to the
// original, two errors made separately never do, even with the same text. Errors that a package
// returns from several places are sentinels, declared once with `LUMORA_SENTINEL` (or as a
// constant-initialised `Error` over a static `ErrorDef`), so they are safe to use from any other
// file's start-up code.
//
//   if (Error err = DoThing(); err) return err;
//   if (err == io::ErrEOF) ...
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lumora {

// The static identity of a sentinel error. Define one per sentinel at namespace scope as
// `inline constexpr ErrorDef`, and the sentinel itself as `inline constinit const Error`.
struct ErrorDef {
  std::string_view text;
};

class Error {
 public:
  // Success.
  constexpr Error() noexcept = default;
  // The sentinel that `def` identifies.
  constexpr explicit Error(const ErrorDef& def) noexcept : def_(&def) {}

  // An error with its own identity and the given text.
  static Error New(std::string text);

  // True when this is an error (not success): `if (err) ...`.
  constexpr explicit operator bool() const noexcept { return def_ != nullptr || text_ != nullptr; }
  constexpr bool ok() const noexcept { return !static_cast<bool>(*this); }

  // The message; empty for success.
  std::string_view message() const noexcept {
    if (def_ != nullptr) return def_->text;
    if (text_ != nullptr) return *text_;
    return {};
  }
  std::string str() const { return std::string(message()); }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.def_ == b.def_ && a.text_ == b.text_;
  }

 private:
  const ErrorDef* def_ = nullptr;
  std::shared_ptr<const std::string> text_;
};

// A new error with the given text.
[[nodiscard]] inline Error NewError(std::string text) { return Error::New(std::move(text)); }

// A new error with a formatted text, in fmt syntax: Errorf("frame length ({}) too short", n).
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lumora

// Declares a sentinel error `name` with the given text in the current namespace:
//   LUMORA_SENTINEL(errNotFound, "failed to find the best driver that fits the constraints");
#define LUMORA_SENTINEL(name, text)                             \
  inline constexpr ::lumora::ErrorDef name##_def_{text};       \
  inline constinit const ::lumora::Error name { name##_def_ }

template <>
struct fmt::formatter<lumora::Error> : fmt::formatter<std::string_view> {
  auto format(const lumora::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
