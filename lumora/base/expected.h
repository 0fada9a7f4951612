// A value or an error: `Expected<T>` is std::expected<T, Error> where the standard library has it.
//
// libstdc++ 12 hides std::expected from clang 14, so there this header supplies a small stand-in
// with the same interface subset; code written against that subset builds with both:
//   Expected<int> f() { if (bad) return Unexpected(NewError("bad")); return 42; }
//   auto r = f(); if (!r) return r.error(); use(*r);
#pragma once

#include <type_traits>
#include <utility>
#include <variant>
#if __has_include(<expected>)
#include <expected>
#endif

#include "lumora/base/error.h"
#include "lumora/base/panic.h"

namespace lumora {

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

template <typename T>
using Expected = std::expected<T, Error>;
inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

#else

struct UnexpectedError {
  Error error;
};
inline UnexpectedError Unexpected(Error e) { return UnexpectedError{std::move(e)}; }

template <typename T>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = Error;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <typename U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Expected>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, UnexpectedError>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Expected(UnexpectedError u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  T& value() & {
    if (!has_value()) Panic("Expected::value() without a value");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!has_value()) Panic("Expected::value() without a value");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!has_value()) Panic("Expected::value() without a value");
    return std::get<0>(std::move(v_));
  }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(v_); }
  Error& error() & { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

#endif

}  // namespace lumora
