/*
 * Reads and writes trickle ICE fragments and checks the candidate lines inside them.
 * `ParseFragment` walks the text line by line, adds to the section opened by the latest `m=` line,
 * and stops at the first error, so no partly read fragment is returned. Candidates pass through
 * `CheckCandidate` before they are stored. `WriteFragment` turns a fragment back into text that
 * the same parser can read. All functions work on their arguments alone and share no state.
 */
#include "lumora/webrtc/sdpfrag.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace lumora::webrtc {
namespace {

constexpr size_t kMaxCandidateBytes = 1024;
constexpr size_t kMaxTokenBytes = 256;

// Bytes from 0x80 up fail whether `char` is signed or not: as negative values they are below the
// blank, as positive ones above 0x7f. Tabs, NUL and a stray carriage return fail too.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c < 0x7f; });
}

// The length limit `most` lets a caller convert the digits afterwards without overflow.
bool digits(std::string_view s, size_t most) {
  return !s.empty() && s.size() <= most &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A token of the grammar: printable ASCII without blanks.
bool token(std::string_view s) {
  return !s.empty() && s.size() <= kMaxTokenBytes &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because `tolower` is undefined for negative values other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits at blanks, and a run of them counts as one, so no field is empty. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Sets `into` to `value`, or checks that it already holds it.
Error credential(std::string& into, std::string_view value, std::string_view what) {
  if (!token(value)) return Errorf("the {} is not a token", what);
  // An empty `into` means not set yet, which is reliable because the token check refuses empty
  // values. Repeating "EsAw" passes; "a" followed by "b" is an error.
  if (!into.empty() && into != value) return Errorf("the fragment names two different {}s", what);
  into = std::string(value);
  return {};
}

}  // namespace

Error CheckCandidate(std::string_view value) {
  constexpr std::string_view prefix = "candidate:";
  if (!value.starts_with(prefix)) return NewError("a candidate starts with \"candidate:\"");
  // Checked before the scan and the split, so the work on one candidate is bounded. The limit
  // includes the prefix.
  if (value.size() > kMaxCandidateBytes) {
    return Errorf("a candidate is longer than {} bytes", kMaxCandidateBytes);
  }
  if (!printable(value)) return NewError("a candidate holds a byte that is not printable ASCII");
  const std::vector<std::string_view> f = fields(value.substr(prefix.size()));
  // foundation component transport priority address port typ type [name value]...
  if (f.size() < 8) return NewError("a candidate has fewer than eight fields");
  if (f[0].size() > 32) return NewError("a candidate's foundation is longer than 32 characters");
  if (!digits(f[1], 3)) return NewError("a candidate's component is not a number");
  if (!digits(f[3], 10)) return NewError("a candidate's priority is not a number");
  // Five digits at most means `stoul` sees no more than 99999 and cannot throw; 61764 passes and
  // 99999 is refused by the range test.
  if (!digits(f[5], 5) || std::stoul(std::string(f[5])) > 65535) {
    return NewError("a candidate's port is not one");
  }
  if (f[6] != "typ") return NewError("a candidate has no \"typ\" where its type goes");
  // The eight fixed fields are an even number, so whole name and value pairs keep the count even.
  // Eight fields plus a lone "generation" make nine, which is refused.
  if (f.size() % 2 != 0) return NewError("a candidate's extensions do not come in pairs");
  return {};
}

bool IsUDPCandidate(std::string_view value) {
  constexpr std::string_view prefix = "candidate:";
  if (!value.starts_with(prefix)) return false;
  const std::vector<std::string_view> f = fields(value.substr(prefix.size()));
  // The size test keeps the index valid even for a value that `CheckCandidate` has not seen.
  return f.size() > 2 && equalNoCase(f[2], "udp");
}

Expected<Fragment> ParseFragment(std::string_view text) {
  Fragment out;
  size_t candidates = 0;
  size_t at = 0;
  int lineNo = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Blank lines are counted before they are skipped, so the numbers in errors match the input.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!printable(line)) {
      return Unexpected(Errorf("line {} holds a byte that is not printable ASCII", lineNo));
    }
    // Fetched anew for each line, because `emplace_back` may move the sections and leave an older
    // pointer dangling.
    FragmentSection* section = out.sections.empty() ? nullptr : &out.sections.back();
    if (line.starts_with("m=")) {
      // A mid may come anywhere within its section, so its absence shows only when the next
      // section opens or the text ends.
      if (section != nullptr && section->mid.empty()) {
        return Unexpected(Errorf("the media section before line {} has no a=mid", lineNo));
      }
      if (out.sections.size() == kMaxFragmentSections) {
        return Unexpected(
            Errorf("the fragment has more than {} media sections", kMaxFragmentSections));
      }
      out.sections.emplace_back();
      continue;
    }
    if (!line.starts_with("a=")) {
      return Unexpected(
          Errorf("line {} is neither an attribute (a=) nor a media line (m=)", lineNo));
    }
    const std::string_view attr = line.substr(2);
    const size_t colon = attr.find(':');
    // Without a colon, `substr` up to `npos` yields the whole attribute, which is how the bare
    // `end-of-candidates` matches.
    const std::string_view key = attr.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : attr.substr(colon + 1);
    if (key == "ice-ufrag") {
      if (Error err = credential(out.ufrag, value, "ICE username fragment")) {
        return Unexpected(err);
      }
    } else if (key == "ice-pwd") {
      if (Error err = credential(out.pwd, value, "ICE password")) return Unexpected(err);
    } else if (key == "end-of-candidates") {
      out.endOfCandidates = true;
      if (section != nullptr) section->endOfCandidates = true;
    } else if (key == "mid") {
      if (section == nullptr)
        return Unexpected(Errorf("line {}: a mid outside a media section", lineNo));
      if (!token(value) || value.size() > 64) {
        return Unexpected(Errorf("line {}: the mid is not a token", lineNo));
      }
      section->mid = std::string(value);
    } else if (key == "candidate") {
      if (section == nullptr) {
        return Unexpected(Errorf("line {}: a candidate outside a media section", lineNo));
      }
      // The count runs across all sections, not per section.
      if (++candidates > kMaxFragmentCandidates) {
        return Unexpected(
            Errorf("the fragment has more than {} candidates", kMaxFragmentCandidates));
      }
      // Passes `attr` rather than `value`, since the check and the stored text both include
      // "candidate:".
      if (Error err = CheckCandidate(attr)) return Unexpected(Errorf("line {}: {}", lineNo, err));
      section->candidates.emplace_back(attr);
    }
  }
  if (!out.sections.empty() && out.sections.back().mid.empty()) {
    return Unexpected(NewError("the last media section has no a=mid"));
  }
  if (out.sections.empty() && out.ufrag.empty() && !out.endOfCandidates) {
    return Unexpected(
        NewError("the fragment has no credentials, media section or end of candidates"));
  }
  return out;
}

std::string WriteFragment(const Fragment& f) {
  std::string out;
  if (!f.ufrag.empty()) out += fmt::format("a=ice-ufrag:{}\r\n", f.ufrag);
  if (!f.pwd.empty()) out += fmt::format("a=ice-pwd:{}\r\n", f.pwd);
  for (const FragmentSection& s : f.sections) {
    // The media line is the same for every section, as the parser looks only at its "m=" and tells
    // sections apart by mid.
    out += fmt::format("m=audio 9 RTP/AVP 0\r\na=mid:{}\r\n", s.mid);
    for (const std::string& c : s.candidates) out += fmt::format("a={}\r\n", c);
    if (s.endOfCandidates) out += "a=end-of-candidates\r\n";
  }
  // After a section, this line would be read as belonging to that section, so the fragment's own
  // flag is written only when there are none.
  if (f.endOfCandidates && f.sections.empty()) out += "a=end-of-candidates\r\n";
  return out;
}

std::vector<std::string> SDPAttributes(std::string_view sdp, std::string_view name) {
  // The colon is part of the key, so "mid" does not match a longer attribute name that starts with
  // it.
  const std::string key = fmt::format("a={}:", name);
  std::vector<std::string> out;
  for (size_t at = 0; at < sdp.size();) {
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key)) out.emplace_back(line.substr(key.size()));
    at = end + 1;
  }
  return out;
}

}  // namespace lumora::webrtc
