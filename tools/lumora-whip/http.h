// lumora-whip's HTTP side, over libcurl: the URLs it talks to, and one request at a time with a
// bounded reply, a total deadline and an end on demand.
//
// The bearer token is a secret of the endpoint's origin (scheme, host and port). `Client` sends it
// only to the origin of the request's URL: libcurl follows redirects (at most 5; 301 and 302 keep
// the POST, as 307 and 308 do) and drops the `Authorization` header on one to another host, port or
// scheme. A request to an https URL follows no redirect to plain http at all, since the offer
// itself (its DTLS fingerprint) must not cross the network in the clear. TLS certificates are
// verified, against the system's authorities or a CA file of the caller's.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"

namespace lumora::whiptool {

// The most a reply's body may hold (an SDP answer is a few KiB); a larger one is refused without
// being read whole. The headers of each reply are bounded the same way.
inline constexpr size_t kMaxReplyBody = 64 * 1024;
inline constexpr size_t kMaxReplyHeaders = 64 * 1024;
// Redirects followed for one request.
inline constexpr long kMaxRedirects = 5;

// What `Client::Do` returns when `Client::Interrupt` ended the request.
LUMORA_SENTINEL(ErrInterrupted, "interrupted");

// An absolute http or https URL, as libcurl's URL parser reads it.
struct URL {
  std::string text;    // the whole URL, normalised, what a request goes to
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets
  unsigned port = 0;   // the scheme's default when the URL names none
  std::string shown;   // scheme, host, port and path alone (no user info, no query): for messages
};

// Parses an absolute http:// or https:// URL with a host. Errors say what is wrong.
[[nodiscard]] Expected<URL> ParseURL(std::string_view text);
// `reference` (a `Location` header: absolute, or relative to `base`, the normal case) resolved
// against `base`; it must end up an http or https URL.
[[nodiscard]] Expected<URL> Resolve(const URL& base, std::string_view reference);
// Whether `a` and `b` have the same origin: scheme, host and port.
[[nodiscard]] bool SameOrigin(const URL& a, const URL& b);

struct ClientOptions {
  std::string caFile;  // the certificate authorities to trust instead of the system's; empty: those
  std::string userAgent;
};

// One HTTP request at a time, on the calling thread. `Interrupt` may be called from any thread.
class Client {
 public:
  [[nodiscard]] static Expected<std::unique_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Request {
    std::string method;  // "POST", "PATCH", "OPTIONS" or "DELETE"
    URL url;
    std::string body;         // sent when not empty
    std::string contentType;  // of the body
    std::string ifMatch;      // an If-Match header when not empty
    std::string token;        // empty: none; else "Authorization: Bearer" to the URL's origin only
    std::chrono::milliseconds deadline{15'000};  // for all of it: connect, send, the whole reply
  };
  struct Reply {
    long status = 0;
    std::string body;                // at most kMaxReplyBody bytes
    std::string location;            // of the last reply; empty when it had none
    std::string etag;                // of the last reply; empty when it had none
    std::string type;                // its Content-Type; empty when it had none
    std::vector<std::string> links;  // the values of its `Link` headers, in order
    URL url;                         // where the last reply came from, after redirects
  };
  // Sends `request` and takes the whole reply. Fails with `ErrInterrupted` when `Interrupt` has
  // been called more than `interruptsSeen` times (also before anything was sent); otherwise with a
  // message that names the cause: the deadline, a reply over the bounds, a redirect not followed,
  // TLS, the connection.
  [[nodiscard]] Expected<Reply> Do(const Request& request, uint64_t interruptsSeen);

  // Counts one more interruption and ends the request in progress at once, if `Do` was told to
  // end on it.
  void Interrupt();
  // How often `Interrupt` has been called.
  [[nodiscard]] uint64_t Interrupts() const;

 private:
  Client(CURLM* multi, ClientOptions options);

  CURLM* multi_;
  ClientOptions options_;
  std::atomic<uint64_t> interrupts_{0};
};

}  // namespace lumora::whiptool
