// Takes arbitrary bytes as a trickle ICE fragment from a peer. Checks that what is read back is
// what the grammar allows, and that writing it and reading it again gives the same fragment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumora/webrtc/sdpfrag.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const lumora::webrtc::Fragment& a, const lumora::webrtc::Fragment& b) {
  if (a.ufrag != b.ufrag || a.pwd != b.pwd || a.sections.size() != b.sections.size()) return false;
  for (size_t i = 0; i < a.sections.size(); ++i) {
    const auto& x = a.sections[i];
    const auto& y = b.sections[i];
    if (x.mid != y.mid || x.candidates != y.candidates || x.endOfCandidates != y.endOfCandidates) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace w = lumora::webrtc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  lumora::Expected<w::Fragment> f = w::ParseFragment(text);
  if (!f) return 0;
  check(f->sections.size() <= w::kMaxFragmentSections);
  size_t n = 0;
  for (const w::FragmentSection& s : f->sections) {
    check(!s.mid.empty());
    for (const auto& c : s.candidates) check(!w::CheckCandidate(c));
    n += s.candidates.size();
  }
  check(n <= w::kMaxFragmentCandidates);
  lumora::Expected<w::Fragment> again = w::ParseFragment(w::WriteFragment(*f));
  check(again.has_value() || (f->sections.empty() && f->ufrag.empty() && !f->endOfCandidates));
  if (again) check(same(*f, *again));
  return 0;
}
