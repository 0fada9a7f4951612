// Takes arbitrary bytes as the `Link` header values of a reply (one value a line) through
// `ParseLinkHeaders`, and checks that what it takes is bounded, is a server that
// `gst::CheckIceServer` accepts, and reads back the same through the Link header made for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/webrtc/ice.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  size_t start = 0;
  while (start <= in.size()) {
    const size_t eol = in.find('\n', start);
    values.emplace_back(in.substr(start, eol == std::string_view::npos ? eol : eol - start));
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  namespace wt = lumora::webrtctool;
  const wt::LinkedServers got = wt::ParseLinkHeaders(values);
  check(got.servers.size() <= wt::kMaxLinkedServers);
  check(got.skipped.size() <= wt::kMaxLinkedServers + 1);
  for (const lumora::gst::IceServer& s : got.servers) {
    check(!lumora::gst::CheckIceServer(s));
    const wt::LinkedServers again = wt::ParseLinkHeaders({wt::LinkHeader(s)});
    check(again.servers.size() == 1 && again.skipped.empty());
    check(again.servers[0].URL() == s.URL());
    check(again.servers[0].username == s.username);
    check(again.servers[0].credential == s.credential);
  }
  return 0;
}
