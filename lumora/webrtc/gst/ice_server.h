// The STUN and TURN servers that a peer connection's ICE uses, named by their URLs: "stun:HOST",
// "stun:HOST:PORT", "turn:HOST[:PORT][?transport=udp|tcp]" and "turns:HOST[:PORT][?transport=tcp]"
// (the URL forms of STUN and TURN; "stun://HOST:PORT" and "turn://..." are read too). A host is a
// name, an IPv4 address or an IPv6 address in brackets; the port defaults to 3478 (5349 for turns).
// TURN needs a username and a credential, given beside the URL or in it as "turn:USER:PASS@HOST"
// (percent-escaped where they hold ':', '@' or '%').
//
// Credentials are secrets: no error, log line or `URL()` shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"

namespace lumora::gst {

struct IceServer {
  enum class Scheme { Stun, Turn, Turns };
  // The transport to reach a TURN server over; `Default` leaves the URL without one (UDP for
  // turn, TCP for turns).
  enum class Transport { Default, Udp, Tcp };

  Scheme scheme = Scheme::Stun;
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;
  Transport transport = Transport::Default;
  std::string username;    // TURN only
  std::string credential;  // TURN only

  // The URL without credentials, in the form that names it to peers ("turn:h:3478?transport=udp",
  // an IPv6 host in brackets).
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] bool IsTurn() const { return scheme != Scheme::Stun; }
};

// Reads `url`. Credentials in the URL win over `username` and `credential`, which a TURN URL
// without them takes (a STUN URL ignores them). Errors say what is wrong and show the URL without
// its credentials: an unknown scheme, a bad host or port, a query other than `transport`, a TURN
// server without a username and a credential, credentials on a STUN URL, control characters in a
// credential.
[[nodiscard]] Expected<IceServer> ParseIceServer(std::string_view url,
                                                 std::string_view username = {},
                                                 std::string_view credential = {});

// Whether `server` is one that `ParseIceServer` could have made; the error is of the same kind.
[[nodiscard]] Error CheckIceServer(const IceServer& server);

}  // namespace lumora::gst
