// The STUN and TURN servers of lumora-whep and lumora-whip: their options, TURN's time-limited
// credentials from a shared secret, and the `Link` headers that tell a WHIP or WHEP peer about
// them.
//
// Options, the same in both programs ("--name VALUE" or "--name=VALUE"):
//   --ice-server URL           a STUN or TURN server (gst::ParseIceServer's forms; repeatable);
//                              without one, the URLs in LUMORA_ICE_SERVERS (white space between)
//   --ice-username NAME        the username and credential of the TURN servers whose URL has none
//   --ice-credential PASS      (also LUMORA_ICE_USERNAME and LUMORA_ICE_CREDENTIAL)
//   --turn-secret-file PATH    the secret of the TURN servers' shared-secret mode (coturn's
//   --turn-secret SECRET       use-auth-secret): the TURN servers without credentials of their own
//                              get a username "EXPIRY:NAME" and a credential
//                              base64(HMAC-SHA1(secret, username)) for each peer, valid for
//                              --turn-ttl SECONDS (default a day); also LUMORA_TURN_SECRET
//   --ice-relay-only           the program's own connections go through TURN alone
//   --peer-timeout SECONDS     a connected peer from which nothing (not even an answer to ICE's
//                              connection checks) has come for this long is gone (default 30);
//                              shorter ends a vanished peer's session sooner, longer rides out
//                              longer outages
// Credentials and the secret are never printed: not in errors, the help text or a log. Given on
// the command line they are visible in the process list until the program overwrites them, as it
// does at once; the environment or the file keeps them out of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/webrtc/gst/ice_server.h"
#include "lumora/webrtc/gst/peer_connection.h"

namespace lumora::webrtctool {

inline constexpr const char* kIceServersVariable = "LUMORA_ICE_SERVERS";
inline constexpr const char* kIceUsernameVariable = "LUMORA_ICE_USERNAME";
inline constexpr const char* kIceCredentialVariable = "LUMORA_ICE_CREDENTIAL";
inline constexpr const char* kTurnSecretVariable = "LUMORA_TURN_SECRET";
inline constexpr std::chrono::seconds kDefaultTurnTTL{86'400};

// The usage line and the help text of the options above.
inline constexpr const char* kIceUsage =
    "[--ice-server URL]... [--ice-username NAME --ice-credential PASS]\n"
    "       [--turn-secret-file PATH | --turn-secret S] [--turn-ttl SECONDS] [--ice-relay-only]\n"
    "       [--peer-timeout SECONDS]";
inline constexpr const char* kIceHelp =
    "  --ice-server URL      a STUN or TURN server: stun:HOST[:PORT], "
    "turn:HOST[:PORT][?transport=\n"
    "                        udp|tcp], turns:HOST[:PORT] (repeatable; else LUMORA_ICE_SERVERS)\n"
    "  --ice-username NAME, --ice-credential PASS   the credentials of TURN servers whose URL has\n"
    "                        none (or USER:PASS@ in the URL; also LUMORA_ICE_USERNAME and\n"
    "                        LUMORA_ICE_CREDENTIAL, which keep them out of the process list)\n"
    "  --turn-secret-file PATH   the TURN servers' shared secret (use-auth-secret): time-limited\n"
    "                        credentials for each peer (also LUMORA_TURN_SECRET, or --turn-secret "
    "S)\n"
    "  --turn-ttl SECONDS    how long those credentials last (default 86400)\n"
    "  --ice-relay-only      connect through a TURN server only\n"
    "  --peer-timeout SECONDS   a peer unheard this long (not even answering ICE checks) is gone\n"
    "                        (default 30)\n";

// The ICE options as the command line gives them.
struct IceOptions {
  std::vector<std::string> servers;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::optional<std::string> turnSecret;
  std::optional<std::string> turnSecretFile;
  std::optional<std::string> turnTTL;
  bool relayOnly = false;
  std::optional<std::string> peerTimeout;
};

// Takes argv[i] when it is one of the options above, advancing `i` past its value: true then.
// `missing` is set when the option has no value. A credential, a secret or a URL with credentials
// is overwritten in argv once copied.
[[nodiscard]] bool TakeIceOption(int argc, char** argv, int& i, IceOptions& options, bool& missing);

// A username and a credential of TURN's shared-secret mode: "EXPIRY:NAME" (EXPIRY in seconds
// since 1970) and base64(HMAC-SHA1(secret, username)).
struct TurnCredentials {
  std::string username;
  std::string credential;
};
[[nodiscard]] TurnCredentials MakeTurnCredentials(std::string_view secret, std::string_view name,
                                                  int64_t expiry);

// The servers that the options (and the environment) name, checked.
class IceConfig {
 public:
  // Errors name the option and never show a credential or the secret. `serversFromPeer`: the
  // program may learn TURN servers from its peer, so that relay-only needs none of its own.
  [[nodiscard]] static Expected<IceConfig> Make(const IceOptions& options,
                                                bool serversFromPeer = false);

  // The servers for one peer: those that take shared-secret credentials get new ones for `name`,
  // valid for the TTL from `now`.
  [[nodiscard]] std::vector<gst::IceServer> ForPeer(
      std::string_view name,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  [[nodiscard]] bool empty() const { return servers_.empty(); }
  [[nodiscard]] bool relayOnly() const { return relayOnly_; }
  // For `gst::Config::consentTimeout`.
  [[nodiscard]] std::chrono::milliseconds peerTimeout() const { return peerTimeout_; }

 private:
  struct Entry {
    gst::IceServer server;
    bool shared = false;  // its credentials come from the secret
  };
  std::vector<Entry> servers_;
  std::string secret_;
  std::chrono::seconds ttl_ = kDefaultTurnTTL;
  bool relayOnly_ = false;
  std::chrono::milliseconds peerTimeout_ = gst::Config{}.consentTimeout;
};

// One `Link` header value that names `server` to a peer: `<URL>; rel="ice-server"`, and for TURN
// `username`, `credential` and `credential-type="password"`.
[[nodiscard]] std::string LinkHeader(const gst::IceServer& server);

// The ICE servers of a reply's `Link` headers (each value may hold several links, comma
// separated): the links whose rel is "ice-server" and whose credential type is a password.
// Links that do not read as a server are skipped, and `skipped` says why, without credentials.
struct LinkedServers {
  std::vector<gst::IceServer> servers;
  std::vector<std::string> skipped;
};
// At most this many servers are taken from one reply.
inline constexpr size_t kMaxLinkedServers = 16;
[[nodiscard]] LinkedServers ParseLinkHeaders(const std::vector<std::string>& values);

}  // namespace lumora::webrtctool
