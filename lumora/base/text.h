// Small pieces of ASCII text handling that parsers of protocol text (SDP, URLs, HTTP headers,
// options) share. ASCII only, whatever the locale: protocol text is not natural language.
#pragma once

#include <string>
#include <string_view>

namespace lumora::base {

// `s` with the letters A-Z made lower case; every other byte as it is.
[[nodiscard]] inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `s` without the ASCII white space (space, tab, CR, LF, VT, FF) at either end.
[[nodiscard]] inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// `s` without the spaces and tabs at either end (the optional white space around HTTP header
// values and their parameters).
[[nodiscard]] inline std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlank = " \t";
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace lumora::base
