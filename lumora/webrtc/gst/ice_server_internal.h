// How webrtcbin takes an ICE server: "stun://HOST:PORT" for its one STUN server, and
// "turn://USER:PASS@HOST:PORT[?transport=tcp]" (or turns://) for each TURN server, the username
// and credential percent-escaped, as webrtcbin unescapes them.
#pragma once

#include <string>
#include <string_view>

#include "lumora/webrtc/gst/ice_server.h"

namespace lumora::gst::internal {

// `server`, checked as `CheckIceServer` does, as webrtcbin takes it. The result holds the
// credentials: it goes to webrtcbin alone.
[[nodiscard]] std::string WebrtcbinURL(const IceServer& server);

// `text` with every byte but the unreserved ones of URLs (letters, digits, "-._~") as %XX.
[[nodiscard]] std::string PercentEscape(std::string_view text);

}  // namespace lumora::gst::internal
