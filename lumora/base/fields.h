// Reading the colon-separated values of the device variables (LUMORA_VIRTUAL_CAMERA,
// LUMORA_VIRTUAL_MICROPHONE): "MODE:A:B:C:PATH", where the last field is a path that may itself
// hold colons. These only take text apart; each caller names what is wrong in its own words.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <span>
#include <string_view>

namespace lumora::base {

// Splits the first `fields.size()` fields, each ended by a colon, off `value` into `fields` and
// returns what follows the last of those colons (possibly empty). nullopt when `value` has fewer
// colons than that; `fields` is then left partly written.
[[nodiscard]] std::optional<std::string_view> SplitFields(std::string_view value,
                                                          std::span<std::string_view> fields);

// A whole number in decimal digits (a leading '-' for a negative one) filling all of `s`. Leaves
// `*out` as it was and returns false for anything else, a number out of T's range included.
template <std::integral T>
[[nodiscard]] bool ParseWhole(std::string_view s, T* out) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// A non-negative decimal number of digits and at most one point, such as "30", "29.97" or ".5",
// filling all of `s` (at most 16 characters). No sign, exponent, "inf" or "nan".
[[nodiscard]] bool ParseDecimal(std::string_view s, double* out);

}  // namespace lumora::base
