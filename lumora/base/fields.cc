/*
 * Takes colon-separated text apart and parses plain decimals, reporting failure by return value
 * alone.
 */
#include "lumora/base/fields.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace lumora::base {

std::optional<std::string_view> SplitFields(std::string_view value,
                                            std::span<std::string_view> fields) {
  for (std::string_view& field : fields) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    field = value.substr(0, colon);
    // With two fields, "a:b:c:d" gives "a" and "b" and leaves "c:d".
    value = value.substr(colon + 1);
  }
  return value;
}

bool ParseDecimal(std::string_view s, double* out) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  const std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The character check lets "1.2.3" and "." through; strtod stops before their end, so they fail
  // here.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace lumora::base
