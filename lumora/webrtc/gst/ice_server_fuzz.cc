// Takes arbitrary bytes as an ICE server's URL, username and credential (separated by NUL bytes)
// through `ParseIceServer`, and checks that what it accepts passes `CheckIceServer`, reads back
// the same from its `URL()`, and converts to webrtcbin's form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumora/webrtc/gst/ice_server.h"
#include "lumora/webrtc/gst/ice_server_internal.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (std::string_view& p : parts) {
    const size_t nul = in.find('\0');
    p = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  namespace g = lumora::gst;
  lumora::Expected<g::IceServer> s = g::ParseIceServer(parts[0], parts[1], parts[2]);
  if (!s) {
    check(!s.error().str().empty());
    return 0;
  }
  check(!g::CheckIceServer(*s));
  lumora::Expected<g::IceServer> again = g::ParseIceServer(s->URL(), s->username, s->credential);
  check(again.has_value());
  check(again->URL() == s->URL() && again->username == s->username &&
        again->credential == s->credential);
  check(!g::internal::WebrtcbinURL(*s).empty());
  return 0;
}
