// The bearer token of lumora-whip: where it may come from, and what keeps it out of everything the
// program prints.
//
// A token goes in an HTTP header, so it is one run of visible ASCII characters (RFC 6750's
// b64token is a subset); anything else, a line break above all, is refused rather than sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"

namespace lumora::whiptool {

// The largest token file read.
inline constexpr size_t kMaxTokenFile = 64 * 1024;

// Whether `token` can be sent as it is: not empty, visible ASCII alone. The error never holds the
// token.
[[nodiscard]] Error CheckToken(std::string_view token);

// The token that the file at `path` holds, without one trailing line break ("\n" or "\r\n").
// Errors name the file and say what is wrong: it cannot be read, it is empty, larger than
// kMaxTokenFile, or holds what `CheckToken` refuses.
[[nodiscard]] Expected<std::string> ReadTokenFile(const std::string& path);

// `text` with every occurrence of `secret` replaced by "***", also where it stands escaped as JSON
// ("\/") or as a URL (%XX, either case). An empty `secret` changes nothing.
[[nodiscard]] std::string Mask(std::string_view text, std::string_view secret);

// Text from outside (a reply's body, a header) as it may go to a terminal: runs of white space
// become one space, every other control character and every byte outside ASCII becomes '?', and
// what goes past `max` characters is cut off and marked "...".
[[nodiscard]] std::string Printable(std::string_view text, size_t max);

}  // namespace lumora::whiptool
