/*
 * Turns command-line options and environment variables into a checked list of ICE servers, and
 * carries such servers to and from `Link` headers. Options are first collected as raw text by
 * TakeIceOption, one argv entry at a time; IceConfig::Make then validates the combination and
 * parses each URL, so number and URL errors surface there. ForPeer runs later, once per peer, and
 * fills in credentials from the stored secret for the entries that Make marked as shared.
 * LinkHeader and ParseLinkHeaders are independent of that state: one quotes what the other splits
 * and unquotes.
 */
#include "tools/webrtc/ice.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lumora/base/text.h"

namespace lumora::webrtctool {
namespace {

// Bounds what is held in memory when the path names something large or endless.
constexpr size_t kMaxSecretFile = 64 * 1024;
constexpr int64_t kMaxTTLSeconds = 30 * 86'400;
// The longest --peer-timeout, an hour.
constexpr int kMaxPeerTimeoutSeconds = 3600;

// The value of option `name` at argv[i] ("--name VALUE" or "--name=VALUE"), advancing i past it;
// null when argv[i] is another option or `missing` when it has no value.
char* valueOf(int argc, char** argv, int& i, std::string_view name, bool& missing) {
  const std::string_view a = argv[i];
  if (a == name) {
    if (i + 1 >= argc) {
      missing = true;
      return nullptr;
    }
    return argv[++i];
  }
  // The '=' must follow the name directly, so "--turn-secret-file=x" is not taken for
  // "--turn-secret", and the order of the tests in TakeIceOption does not matter.
  if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
    // Points into argv itself, not at a copy, which is what lets hide overwrite the value in
    // place.
    return argv[i] + name.size() + 1;
  }
  return nullptr;
}

// Keeps the length and the terminating zero, so argv stays well formed. The value has to be copied
// before this call.
void hide(char* value) { std::memset(value, 'x', std::strlen(value)); }

Expected<std::string> readSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Unexpected(
        Errorf("cannot read the TURN secret file {}: {}", path, std::strerror(errno)));
  }
  std::string out;
  char buf[4096];
  // The last chunk is usually short: read then fails but gcount is still positive. A file of 5000
  // bytes comes as 4096 and 904, and the next pass reads nothing and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each append, so a file of exactly 64 KiB passes and reading stops at the first
    // chunk beyond it.
    if (out.size() > kMaxSecretFile) {
      return Unexpected(
          Errorf("the TURN secret file {} is larger than {} KiB", path, kMaxSecretFile / 1024));
    }
  }
  if (in.bad()) return Unexpected(Errorf("cannot read the TURN secret file {}", path));
  // Its first line.
  const size_t eol = out.find('\n');
  if (eol != std::string::npos) out.resize(eol);
  // A file with CRLF line ends would otherwise leave a '\r' in the secret and change every HMAC
  // made with it.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

// A quoted-string of HTTP: '"' and '\' escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Splits `s` at `sep` outside <...> and quoted strings.
std::vector<std::string_view> splitOutside(std::string_view s, char sep) {
  // The pieces are views into `s`, which must outlive them. Empty pieces are kept and there is
  // always at least one; an unterminated quote or '<' simply makes the rest the last piece.
  std::vector<std::string_view> out;
  bool inQuote = false, inAngle = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inQuote) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not close the quote. A backslash at the
        // very end moves i to the size, which ends the loop.
        ++i;
      } else if (c == '"') {
        inQuote = false;
      }
    } else if (c == '"') {
      inQuote = true;
    } else if (c == '<') {
      inAngle = true;
    } else if (c == '>') {
      inAngle = false;
    } else if (c == sep && !inAngle) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// A parameter's value: a token, or a quoted string unescaped.
std::string unquote(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // Takes the next character literally, but only when it lies before the closing quote: "a\"b"
    // gives a"b, while in "\" the lone backslash is kept.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

bool TakeIceOption(int argc, char** argv, int& i, IceOptions& o, bool& missing) {
  if (std::string_view(argv[i]) == "--ice-relay-only") {
    o.relayOnly = true;
    return true;
  }
  if (char* v = valueOf(argc, argv, i, "--ice-server", missing)) {
    o.servers.emplace_back(v);
    // An '@' marks a URL that carries credentials; a plain server URL stays readable in the
    // process list.
    if (std::strchr(v, '@') != nullptr) hide(v);
    return true;
  }
  if (char* v = valueOf(argc, argv, i, "--ice-username", missing)) {
    o.username = v;
    return true;
  }
  if (char* v = valueOf(argc, argv, i, "--ice-credential", missing)) {
    o.credential = v;
    hide(v);
    return true;
  }
  if (char* v = valueOf(argc, argv, i, "--turn-secret", missing)) {
    o.turnSecret = v;
    hide(v);
    return true;
  }
  if (char* v = valueOf(argc, argv, i, "--turn-secret-file", missing)) {
    o.turnSecretFile = v;
    return true;
  }
  if (char* v = valueOf(argc, argv, i, "--turn-ttl", missing)) {
    o.turnTTL = v;
    return true;
  }
  if (char* v = valueOf(argc, argv, i, "--peer-timeout", missing)) {
    o.peerTimeout = v;
    return true;
  }
  // True here means that an option was recognised but had no value, so the caller does not also
  // treat it as unknown.
  return missing;
}

TurnCredentials MakeTurnCredentials(std::string_view secret, std::string_view name,
                                    int64_t expiry) {
  TurnCredentials c;
  c.username = fmt::format("{}:{}", expiry, name);
  GHmac* mac =
      g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(secret.data()), secret.size());
  g_hmac_update(mac, reinterpret_cast<const guchar*>(c.username.data()),
                static_cast<gssize>(c.username.size()));
  guint8 digest[20];
  // In and out: the buffer's capacity going in, the digest's length coming out (20 for SHA-1,
  // which makes 28 characters of base64).
  gsize n = sizeof digest;
  g_hmac_get_digest(mac, digest, &n);
  g_hmac_unref(mac);
  gchar* text = g_base64_encode(digest, n);
  c.credential = text;
  g_free(text);
  return c;
}

Expected<IceConfig> IceConfig::Make(const IceOptions& o, bool serversFromPeer) {
  IceConfig config;
  config.relayOnly_ = o.relayOnly;
  std::vector<std::string> urls = o.servers;
  // The variable is a fallback for the whole list: a single --ice-server makes it ignored, and the
  // two are not merged.
  if (urls.empty()) {
    if (const char* env = std::getenv(kIceServersVariable); env != nullptr) {
      std::string_view rest = env;
      while (!(rest = base::TrimSpace(rest)).empty()) {
        size_t end = 0;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        urls.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
    }
  }
  const auto fromEnv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, unlike an empty option, which is kept as given.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  const std::optional<std::string> username =
      o.username ? o.username : fromEnv(kIceUsernameVariable);
  const std::optional<std::string> credential =
      o.credential ? o.credential : fromEnv(kIceCredentialVariable);
  // Looks at the options alone, so --ice-username is refused without --ice-credential even when
  // the variable holds a credential. This keeps a pair from being mixed from two sources.
  if (o.username.has_value() != o.credential.has_value()) {
    return Unexpected(NewError("--ice-username and --ice-credential go together"));
  }

  if (o.turnSecret && o.turnSecretFile) {
    return Unexpected(NewError("give --turn-secret or --turn-secret-file, not both"));
  }
  // A secret from the command line wins over the variable. An empty one is an error here, since an
  // empty secret_ means below that shared-secret mode is off.
  if (o.turnSecretFile) {
    Expected<std::string> s = readSecretFile(*o.turnSecretFile);
    if (!s) return Unexpected(s.error());
    config.secret_ = std::move(*s);
    if (config.secret_.empty()) {
      return Unexpected(Errorf("the TURN secret file {} is empty", *o.turnSecretFile));
    }
  } else if (o.turnSecret) {
    config.secret_ = *o.turnSecret;
    if (config.secret_.empty()) return Unexpected(NewError("the --turn-secret is empty"));
  } else if (std::optional<std::string> env = fromEnv(kTurnSecretVariable)) {
    config.secret_ = std::move(*env);
  }
  const bool shared = !config.secret_.empty();
  // The variables count too: LUMORA_ICE_USERNAME together with --turn-secret is refused.
  if (shared && (username || credential)) {
    return Unexpected(
        NewError("give a TURN secret or a TURN username and credential (--ice-username, "
                 "--ice-credential or their variables), not both"));
  }
  if (o.turnTTL) {
    const std::string& v = *o.turnTTL;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so "1h" is caught by *end; overflow
    // shows only in errno, which is why it is cleared first. An empty string leaves end at the
    // terminator and needs its own test.
    if (v.empty() || *end != '\0' || errno != 0 || n < 60 || n > kMaxTTLSeconds) {
      return Unexpected(
          Errorf("--turn-ttl wants a number of seconds from 60 to {}", kMaxTTLSeconds));
    }
    config.ttl_ = std::chrono::seconds(n);
  }
  if (o.peerTimeout) {
    const std::string& v = *o.peerTimeout;
    char* end = nullptr;
    errno = 0;
    const double s = std::strtod(v.c_str(), &end);
    // strtod also reads "nan" and "inf", and a NaN passes both range comparisons, hence isfinite.
    // Fractions are allowed: "2.5" becomes 2500 ms.
    if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(s) || s < 1 ||
        s > kMaxPeerTimeoutSeconds) {
      return Unexpected(
          Errorf("--peer-timeout wants a number of seconds from 1 to {}", kMaxPeerTimeoutSeconds));
    }
    config.peerTimeout_ = std::chrono::milliseconds(std::llround(s * 1000));
  }

  for (const std::string& url : urls) {
    Expected<gst::IceServer> s =
        gst::ParseIceServer(url, username.value_or(""), credential.value_or(""));
    bool fromSecret = false;
    // With a secret in use the username and credential passed above are empty, so "turn:t.example"
    // fails the first parse. Placeholders tell that case from a malformed URL: if the second parse
    // fails too, `s` still holds the first error. A URL with its own credentials passes at once
    // and never becomes shared.
    if (!s && shared) {
      // A TURN server without credentials of its own: the secret makes them for each peer.
      Expected<gst::IceServer> t = gst::ParseIceServer(url, "-", "-");
      if (t && t->IsTurn()) {
        s = std::move(t);
        // The placeholders must not reach a peer; ForPeer writes real values in their place.
        s->username.clear();
        s->credential.clear();
        fromSecret = true;
      }
    }
    if (!s) return Unexpected(s.error());
    config.servers_.push_back(Entry{std::move(*s), fromSecret});
  }
  // Refuses a secret that no entry would use, be it that the servers are all STUN or that each
  // TURN URL has its own credentials.
  if (shared && std::none_of(config.servers_.begin(), config.servers_.end(),
                             [](const Entry& e) { return e.shared; })) {
    return Unexpected(NewError("a TURN secret needs a TURN server (--ice-server turn:HOST)"));
  }
  // The peer's servers excuse an empty list only. Once servers are configured here, one of them
  // must be TURN, even with `serversFromPeer`.
  if (config.relayOnly_ && (!serversFromPeer || !config.servers_.empty()) &&
      std::none_of(config.servers_.begin(), config.servers_.end(),
                   [](const Entry& e) { return e.server.IsTurn(); })) {
    return Unexpected(NewError("--ice-relay-only needs a TURN server (--ice-server turn:HOST)"));
  }
  return config;
}

std::vector<gst::IceServer> IceConfig::ForPeer(std::string_view name,
                                               std::chrono::system_clock::time_point now) const {
  std::vector<gst::IceServer> out;
  // The end of validity, not its start: at 1700000000 with a TTL of 3600 the username begins with
  // 1700003600.
  const int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + ttl_).count();
  for (const Entry& e : servers_) {
    // Credentials are written into the copy in `out`, so the stored entry stays blank and each
    // call starts afresh.
    out.push_back(e.server);
    if (!e.shared) continue;
    TurnCredentials c = MakeTurnCredentials(secret_, name, expiry);
    out.back().username = std::move(c.username);
    out.back().credential = std::move(c.credential);
  }
  return out;
}

std::string LinkHeader(const gst::IceServer& s) {
  std::string out = fmt::format("<{}>; rel=\"ice-server\"", s.URL());
  if (s.IsTurn()) {
    out += fmt::format("; username={}; credential={}; credential-type=\"password\"",
                       quoted(s.username), quoted(s.credential));
  }
  return out;
}

LinkedServers ParseLinkHeaders(const std::vector<std::string>& values) {
  LinkedServers out;
  size_t more = 0;  // skipped links beyond the reasons kept
  // Keeps the first 16 reasons and merely counts the rest, so a hostile or broken reply yields at
  // most 17 strings.
  const auto skip = [&](std::string why) {
    if (out.skipped.size() < kMaxLinkedServers) {
      out.skipped.push_back(std::move(why));
    } else {
      ++more;
    }
  };
  for (const std::string& value : values) {
    for (std::string_view link : splitOutside(value, ',')) {
      link = base::TrimSpace(link);
      if (link.empty()) continue;
      if (link.front() != '<' || link.find('>') == std::string_view::npos) {
        skip("a link without <URL>");
        continue;
      }
      const size_t close = link.find('>');
      const std::string_view url = link.substr(1, close - 1);
      bool ice = false;
      std::string username, credential, type = "password";
      // The piece before the first ';' is normally empty and falls out at the test for '='.
      for (std::string_view p : splitOutside(link.substr(close + 1), ';')) {
        p = base::TrimSpace(p);
        const size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name = base::AsciiLower(base::TrimSpace(p.substr(0, eq)));
        std::string v = unquote(p.substr(eq + 1));
        if (name == "rel") {
          std::string_view rels = v;
          // A rel may list several types separated by white space: "preload ice-server" counts as
          // an ICE server.
          while (!(rels = base::TrimSpace(rels)).empty()) {
            size_t end = 0;
            while (end < rels.size() && !std::isspace(static_cast<unsigned char>(rels[end]))) ++end;
            if (base::AsciiLower(rels.substr(0, end)) == "ice-server") ice = true;
            rels.remove_prefix(end);
          }
        } else if (name == "username") {
          username = std::move(v);
        } else if (name == "credential") {
          credential = std::move(v);
        } else if (name == "credential-type") {
          type = base::AsciiLower(v);
        }
      }
      // Links with another rel, such as "next", are ordinary in a reply and are passed over
      // without a reason. A missing credential-type passes the next test, as `type` starts as
      // "password".
      if (!ice) continue;
      if (type != "password") {
        skip("an ICE server whose credential-type is not password");
        continue;
      }
      // Tested before parsing, so links past the limit cost no further URL work.
      if (out.servers.size() >= kMaxLinkedServers) {
        skip(fmt::format("ICE servers beyond the first {}", kMaxLinkedServers));
        continue;
      }
      Expected<gst::IceServer> s = gst::ParseIceServer(url, username, credential);
      if (!s) {
        skip(s.error().str());
        continue;
      }
      out.servers.push_back(std::move(*s));
    }
  }
  if (more > 0) out.skipped.push_back(fmt::format("{} more links", more));
  return out;
}

}  // namespace lumora::webrtctool
