/*
 * Reads a bearer token from a file, checks that it can be sent, and rewrites text so that it can
 * be shown. `ReadTokenFile` trims the line break first and then hands what is left to
 * `CheckToken`, so a file is held to the same rule as a token passed in directly. `Mask` and
 * `Printable` don't call each other and build new strings. No state is kept between calls.
 */
#include "tools/lumora-whip/token.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lumora::whiptool {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { (void)std::fclose(f); }
};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percentEncoded(std::string_view s, const char* digits) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The unsigned byte keeps both indexes within 0 to 15: 0xC3 gives digits 12 and 3, "%C3".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

void replaceAll(std::string& text, const std::string& what, std::string_view with) {
  // An empty string is found at every position, so the loop would never end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    // Steps over the replacement, so text just put in is not searched again.
    at += with.size();
  }
}

}  // namespace

Error CheckToken(std::string_view token) {
  if (token.empty()) return NewError("the token is empty");
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f) {
      return NewError(
          "the token holds a character that cannot go in an HTTP header (white space, a line "
          "break, another control character or a byte outside ASCII)");
    }
  }
  return {};
}

Expected<std::string> ReadTokenFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    return Unexpected(Errorf("cannot open the token file {}: {}", path, std::strerror(errno)));
  }
  // One byte more than the limit tells a file of exactly 65536 bytes, which passes, from a larger
  // one without asking for its size.
  std::string token(kMaxTokenFile + 1, '\0');
  const size_t n = std::fread(token.data(), 1, token.size(), f.get());
  if (std::ferror(f.get())) {
    return Unexpected(Errorf("cannot read the token file {}: {}", path, std::strerror(errno)));
  }
  if (n > kMaxTokenFile) {
    return Unexpected(
        Errorf("the token file {} is larger than {} KiB", path, kMaxTokenFile / 1024));
  }
  token.resize(n);
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  if (token.empty()) return Unexpected(Errorf("the token file {} is empty", path));
  if (Error err = CheckToken(token)) return Unexpected(Errorf("the token file {}: {}", path, err));
  return token;
}

std::string Mask(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  std::string json;
  for (char c : secret) {
    if (c == '/') json += '\\';
    json += c;
  }
  std::vector<std::string> forms = {std::string(secret), json,
                                    percentEncoded(secret, "0123456789ABCDEF"),
                                    percentEncoded(secret, "0123456789abcdef")};
  // The longest first: a form that holds another is masked whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // For the secret "/ab" the JSON form "\/ab" holds the plain one; masking the plain one first
  // would leave "\***".
  for (const std::string& form : forms) replaceAll(out, form, "***");
  return out;
}

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  bool space = false;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // White space is only noted here and written before the next visible character, so none
      // leads or trails the result.
      space = !out.empty();
      continue;
    }
    // The pending space counts towards `max`, the "..." does not: "ab cd" with 3 stops at "c" and
    // gives "ab...".
    if (out.size() + (space ? 1 : 0) >= max) {
      out += "...";
      return out;
    }
    if (space) out += ' ';
    space = false;
    out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  return out;
}

}  // namespace lumora::whiptool
