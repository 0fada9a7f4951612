/*
 * Reads a STUN or TURN server URL into an `IceServer`, checks such servers, and writes them out
 * again as a URL or in the form webrtcbin takes. Parsing splits the text, fills in the default
 * port and ends in the same checks that a server filled in by hand goes through, so one set of
 * rules holds for both. The helpers report a fault as a short phrase that quotes none of the
 * input; the public functions put the masked URL in front of it. Credentials are held decoded, and
 * escaped again only for webrtcbin.
 */
#include "lumora/webrtc/gst/ice_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cctype>
#include <optional>

#include "lumora/base/text.h"
#include "lumora/webrtc/gst/ice_server_internal.h"

namespace lumora::gst {
namespace {

constexpr uint16_t kDefaultPort = 3478;
constexpr uint16_t kDefaultTlsPort = 5349;

// The URL as an error may show it: the credentials, if any, masked, control characters as '?'.
std::string shown(std::string_view url) {
  std::string out;
  // The last '@' counts, so a password that holds a raw '@' is masked to its end.
  const size_t at = url.rfind('@');
  if (at != std::string_view::npos) {
    // Only a scheme of ours stays in front of the mask: anything else may be a username.
    size_t start = 0;
    for (std::string_view scheme : {"stun:", "turn:", "turns:"}) {
      if (base::AsciiLower(url.substr(0, scheme.size())) == scheme) start = scheme.size();
    }
    if (start > 0 && url.substr(start).starts_with("//")) start += 2;
    out = fmt::format("{}***{}", url.substr(0, start), url.substr(at));
  } else {
    out = std::string(url);
  }
  // Cut only after masking: a cut made first could drop an '@' beyond 200 bytes, and the
  // credentials before it would then be shown.
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string_view schemeName(IceServer::Scheme s) {
  switch (s) {
    case IceServer::Scheme::Stun:
      return "stun";
    case IceServer::Scheme::Turn:
      return "turn";
    case IceServer::Scheme::Turns:
      return "turns";
  }
  return "stun";
}

// Gives nothing when a '%' is not followed by two hex digits, as in "a%4". A '+' stays a '+'.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    // Both digits were checked above, so `stoi` cannot throw here; "%40" becomes '@'.
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Takes the bare address, without brackets; "::1" passes and a plain IPv4 address does not.
bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A host name (letters, digits, '-', '.', '_'), an IPv4 address or an IPv6 address.
Error checkHost(const std::string& host) {
  if (host.empty()) return NewError("it names no host");
  // No host name holds a ':', so one means an IPv6 address. An IPv4 address is not told apart from
  // a name and goes through the character test below.
  if (host.find(':') != std::string::npos) {
    return isIPv6(host) ? Error() : NewError("its host is not an IPv6 address");
  }
  if (host.size() > 253) return NewError("its host name is too long");
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
      return NewError("its host is not a host name or an IP address");
    }
  }
  return {};
}

// Looks at decoded text, so a line break written as "%0A" is caught too. Bytes from 0x80 up pass,
// which lets UTF-8 through; compared as a signed char they would be negative and refused.
Error checkCredential(std::string_view s, std::string_view what) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Errorf("its {} holds a control character", what);
  }
  return {};
}

Error checkServer(const IceServer& s) {
  if (Error err = checkHost(s.host)) return err;
  // Parsing never leaves a 0 here; this is for a server filled in by hand.
  if (s.port == 0) return NewError("its port is 0");
  if (!s.IsTurn()) {
    if (s.transport != IceServer::Transport::Default) {
      return NewError("a STUN server takes no transport");
    }
    if (!s.username.empty() || !s.credential.empty()) {
      return NewError("a STUN server takes no credentials");
    }
    return {};
  }
  // `turns` with the default transport or with TCP passes.
  if (s.scheme == IceServer::Scheme::Turns && s.transport == IceServer::Transport::Udp) {
    return NewError("TURN over DTLS (turns with transport=udp) is not supported");
  }
  if (s.username.empty() || s.credential.empty()) {
    return NewError("a TURN server needs a username and a credential");
  }
  if (Error err = checkCredential(s.username, "username")) return err;
  return checkCredential(s.credential, "credential");
}

// Takes the URL apart in a fixed order: scheme, credentials, query, then host and port.
// Credentials go before the rest because a raw '?' or ':' in a password would otherwise be taken
// for the start of the query or the port.
Expected<IceServer> parse(std::string_view url, std::string_view username,
                          std::string_view credential) {
  IceServer s;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return Unexpected(NewError("it has no scheme"));
  const std::string scheme = base::AsciiLower(url.substr(0, colon));
  if (scheme == "stun") {
    s.scheme = IceServer::Scheme::Stun;
  } else if (scheme == "turn") {
    s.scheme = IceServer::Scheme::Turn;
  } else if (scheme == "turns") {
    s.scheme = IceServer::Scheme::Turns;
  } else if (scheme == "stuns") {
    return Unexpected(NewError("STUN over TLS (stuns) is not supported"));
  } else {
    return Unexpected(NewError("its scheme is none of stun, turn, turns"));
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);

  bool ownCredentials = false;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (!s.IsTurn()) return Unexpected(NewError("a STUN server takes no credentials"));
    const std::string_view info = rest.substr(0, at);
    // The first ':' ends the username: "bob:p:w@x@host" gives "bob" and "p:w@x". A ':' inside a
    // username has to be written "%3A", which works because decoding comes after the split.
    const size_t sep = info.find(':');
    if (sep == std::string_view::npos) {
      return Unexpected(NewError("its credentials are not of the form USER:PASS@"));
    }
    std::optional<std::string> user = percentDecode(info.substr(0, sep));
    std::optional<std::string> pass = percentDecode(info.substr(sep + 1));
    if (!user || !pass) return Unexpected(NewError("its credentials hold a bad %-escape"));
    s.username = std::move(*user);
    s.credential = std::move(*pass);
    ownCredentials = true;
    rest = rest.substr(at + 1);
  }

  std::string_view query;
  // Kept apart from `query` so that a bare '?' at the end, with nothing after it, is refused as
  // well.
  bool hasQuery = false;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    hasQuery = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view portText;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Unexpected(NewError("its '[' has no ']'"));
    s.host = std::string(rest.substr(1, close - 1));
    // Checked here because the brackets are gone afterwards: `checkHost` would accept "[example]"
    // as the plain name "example".
    if (!isIPv6(s.host)) return Unexpected(NewError("its host is not an IPv6 address"));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return Unexpected(NewError("something follows its IPv6 address"));
    }
    if (!rest.empty()) portText = rest.substr(1);
    if (!rest.empty() && portText.empty()) return Unexpected(NewError("its port is empty"));
  } else {
    const size_t c = rest.find(':');
    // A second ':' cannot belong to HOST:PORT. Without this test "::1" would be cut at its first
    // ':'.
    if (c != std::string_view::npos && rest.find(':', c + 1) != std::string_view::npos) {
      return Unexpected(NewError("an IPv6 address goes in brackets"));
    }
    s.host = base::AsciiLower(rest.substr(0, c));
    if (c != std::string_view::npos) {
      portText = rest.substr(c + 1);
      if (portText.empty()) return Unexpected(NewError("its port is empty"));
    }
  }
  if (!portText.empty()) {
    unsigned port = 0;
    // The size test before each multiplication keeps `port` from overflowing: it is at most 65535
    // there, so the result is at most 655359. "99999" leaves the loop and fails the range test
    // below; a sixth digit after it would fail inside.
    for (char c : portText) {
      if (c < '0' || c > '9' || port > 65535) {
        return Unexpected(NewError("its port is not a number from 1 to 65535"));
      }
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port < 1 || port > 65535) {
      return Unexpected(NewError("its port is not a number from 1 to 65535"));
    }
    s.port = static_cast<uint16_t>(port);
  } else {
    // "turns:h" gets 5349, "turn:h" and "stun:h" 3478, whatever the transport.
    s.port = s.scheme == IceServer::Scheme::Turns ? kDefaultTlsPort : kDefaultPort;
  }

  if (hasQuery) {
    if (!s.IsTurn()) return Unexpected(NewError("a STUN URL takes no query"));
    // The whole query must match, in upper or lower case; a second parameter is refused.
    const std::string q = base::AsciiLower(query);
    if (q == "transport=udp") {
      s.transport = IceServer::Transport::Udp;
    } else if (q == "transport=tcp") {
      s.transport = IceServer::Transport::Tcp;
    } else {
      return Unexpected(NewError("its query is neither transport=udp nor transport=tcp"));
    }
  }
  // Credentials in the URL win over the arguments, even empty ones: ":@" is refused later, not
  // filled in from them. The arguments are taken literally, with no %-decoding, and are ignored
  // for STUN.
  if (s.IsTurn() && !ownCredentials) {
    s.username = std::string(username);
    s.credential = std::string(credential);
  }
  // Catches what the splitting lets by, such as an empty host or a TURN server without
  // credentials.
  if (Error err = checkServer(s)) return Unexpected(err);
  return s;
}

}  // namespace

// Leaves the username and credential out, and writes the port even when it is the default. An IPv6
// host gets its brackets back, so the text can be parsed again.
std::string IceServer::URL() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string out =
      fmt::format("{}:{}{}{}:{}", schemeName(scheme), v6 ? "[" : "", host, v6 ? "]" : "", port);
  if (transport == Transport::Udp) out += "?transport=udp";
  if (transport == Transport::Tcp) out += "?transport=tcp";
  return out;
}

Expected<IceServer> ParseIceServer(std::string_view url, std::string_view username,
                                   std::string_view credential) {
  Expected<IceServer> s = parse(url, username, credential);
  if (!s) return Unexpected(Errorf("the ICE server \"{}\": {}", shown(url), s.error()));
  return s;
}

Error CheckIceServer(const IceServer& server) {
  if (Error err = checkServer(server)) {
    return Errorf("the ICE server \"{}\": {}", shown(server.URL()), err);
  }
  return {};
}

namespace internal {

// Works byte by byte, so a UTF-8 character becomes several escapes; "a:b" becomes "a%3Ab".
std::string PercentEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// Checks nothing itself, so the server should have passed the checks before. Escaping keeps a ':'
// or '@' in the credentials from being read as a separator.
std::string WebrtcbinURL(const IceServer& s) {
  const bool v6 = s.host.find(':') != std::string::npos;
  const std::string hostPort =
      fmt::format("{}{}{}:{}", v6 ? "[" : "", s.host, v6 ? "]" : "", s.port);
  if (!s.IsTurn()) return "stun://" + hostPort;
  std::string out = fmt::format("{}://{}:{}@{}", schemeName(s.scheme), PercentEscape(s.username),
                                PercentEscape(s.credential), hostPort);
  if (s.transport == IceServer::Transport::Udp) out += "?transport=udp";
  if (s.transport == IceServer::Transport::Tcp) out += "?transport=tcp";
  return out;
}

}  // namespace internal
}  // namespace lumora::gst
