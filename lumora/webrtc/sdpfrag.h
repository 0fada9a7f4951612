// Trickle ICE fragments, the bodies that WHIP and WHEP sessions exchange by HTTP PATCH once the
// offer and the answer are made (media type `application/trickle-ice-sdpfrag`): the ICE
// credentials of the sender, and for each media section, named by its mid, the candidates found
// since and whether they are the last.
//
//   a=ice-ufrag:EsAw
//   a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1
//   m=audio 9 RTP/AVP 0
//   a=mid:0
//   a=candidate:1387637174 1 udp 2122260223 192.0.2.1 61764 typ host
//   a=end-of-candidates
//
// Parsing takes any bytes (they come from the network): it never reads past them, and anything
// that is not such a fragment is an error that says what is wrong, never echoing the input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"

namespace lumora::webrtc {

inline constexpr std::string_view kTrickleFragmentType = "application/trickle-ice-sdpfrag";

struct FragmentSection {
  std::string mid;
  std::vector<std::string> candidates;  // each "candidate:...", as `CheckCandidate` accepts
  bool endOfCandidates = false;
};

struct Fragment {
  // Empty when the fragment names none; a section's own credentials count as the fragment's.
  std::string ufrag;
  std::string pwd;
  std::vector<FragmentSection> sections;
  // Said at the session level, or by any section.
  bool endOfCandidates = false;
};

// The most sections and candidates one fragment may hold; more is an error.
inline constexpr size_t kMaxFragmentSections = 16;
inline constexpr size_t kMaxFragmentCandidates = 64;

// Reads a fragment: lines ending in CRLF or LF; `a=ice-ufrag`, `a=ice-pwd`, `a=ice-options` and
// `a=end-of-candidates` before the first `m=` line; each `m=` line opens a section, which must
// have an `a=mid`; `a=candidate` and `a=end-of-candidates` inside one. Other attributes are left
// out; a line that is not an attribute or a media line, a candidate outside a section, a section
// without a mid, credentials that differ between sections, or a candidate that `CheckCandidate`
// refuses, are errors.
[[nodiscard]] Expected<Fragment> ParseFragment(std::string_view text);

// The text of `f`, every line ending in CRLF; the parts that are empty are left out.
[[nodiscard]] std::string WriteFragment(const Fragment& f);

// Whether `value` ("candidate:" and what follows, without "a=") is a candidate line:
// foundation, component, transport, priority, address, port, "typ" and a type, then any
// extension pairs, printable ASCII and at most 1024 bytes. Says what is wrong otherwise.
[[nodiscard]] Error CheckCandidate(std::string_view value);

// Whether the transport of a candidate that `CheckCandidate` accepts is UDP.
[[nodiscard]] bool IsUDPCandidate(std::string_view value);

// The values of the `a=NAME:` lines of a session description (or a fragment), in order: what a
// trickling peer reads of its own description to make its fragments (ice-ufrag, ice-pwd, mid).
[[nodiscard]] std::vector<std::string> SDPAttributes(std::string_view sdp, std::string_view name);

}  // namespace lumora::webrtc
