// The HTTP side of lumora-whep: a small server (libmicrohttpd underneath) with routes and the
// policies that an exposed endpoint needs, so that every endpoint added later gets them too.
//
// One event thread (epoll) reads every connection; a handler marked slow (answering an offer waits
// for ICE gathering) runs on a small pool of workers while its connection is suspended, so it never
// holds up other requests. Slow or idle clients cannot starve the server:
//   - a request's headers and body must arrive within `requestTimeout` of the connection opening
//     or of the previous reply on it (which is also how long a kept-alive connection may idle);
//     a connection that misses it is shut down;
//   - at most `connectionsPerAddress` connections per client address, `maxConnections` in all;
//   - at most `requestsPerConnection` requests on one kept-alive connection;
//   - header block at most `maxHeaderBytes`, at most `maxHeaders` fields (431 beyond);
//   - a body is taken in pieces and never kept beyond `maxBody` bytes (or its route's, when
//     smaller), however it is sent
//     (length, chunked): 413 beyond; a Content-Encoding other than identity is refused (415), as
//     nothing here inflates bodies.
// Every reply that a handler or a policy makes carries the CORS headers once (replies that the
// library makes itself to malformed requests do not). Requests whose Host the server does not
// answer for are refused with 421 (against DNS rebinding); requests of a browser page from an
// origin that is not allowed (the server's own, or `allowOrigins`) with 403, unless they are
// reads (GET, HEAD, OPTIONS). A route marked `authorized` needs `Authorization: Bearer TOKEN` when
// a token is set (401 with `WWW-Authenticate: Bearer` otherwise; compared in constant time).
// Error bodies are fixed texts: they never echo what the client sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/base/error.h"

namespace lumora::whep::http {

struct Request {
  std::string method;
  std::string path;
  // For a route registered with a trailing '/': the rest of the path after it, as sent.
  std::string rest;
  std::string body;
  // It carries the server's bearer token, or the server has none: a route that is not marked
  // `authorized` may still give more to such a request.
  bool authorized = false;
  // The value of header `name` (compared without case), or nothing.
  [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> headers;
};

struct Response {
  int status = 200;
  std::string type;  // Content-Type; empty when there is no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // A plain-text reply; `text` must be the server's own words, never the client's input.
  [[nodiscard]] static Response Text(int status, std::string text);
};

// Called with the request whole (the body within its cap). Must not throw.
using Handler = std::function<Response(const Request&)>;

struct RouteOptions {
  // Runs on a worker, not on the event thread: for handlers that wait (ICE gathering).
  bool slow = false;
  // Needs the bearer token when one is set.
  bool authorized = false;
  // The most a body may hold on this route (413 beyond); 0: the server's `Options::maxBody`.
  size_t maxBody = 0;
};

struct Options {
  std::string host = "127.0.0.1";  // a numeric address or a name to resolve
  int port = 8080;
  // PEM texts; both empty for plain HTTP.
  std::string tlsCert;
  std::string tlsKey;
  // Host names (optionally NAME:PORT) the server answers for besides IP literals and localhost.
  std::vector<std::string> hostNames;
  // Origins whose pages may use the endpoint besides the server's own; "*" allows any.
  std::vector<std::string> allowOrigins;
  // The token that authorized routes need; empty for none. Never logged.
  std::string token;

  size_t maxBody = 64 * 1024;
  std::chrono::milliseconds requestTimeout{5000};
  int connectionsPerAddress = 32;
  int maxConnections = 1000;
  int requestsPerConnection = 100;
  size_t maxHeaderBytes = 16 * 1024;
  int maxHeaders = 64;
  int workers = 4;
  // Slow requests waiting for a worker beyond this are refused with 503.
  int maxQueued = 32;
};

// Whether `host` (an address or name, as given to Options::host) is a loopback address.
[[nodiscard]] bool IsLoopback(std::string_view host);

// Whether `a` and `b` are equal, in time that depends on their lengths alone.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The server. Routes are added before `Start`; `Stop` (or destruction) ends it: no handler runs
// after `Stop` returns. Thread-safe between `Stop` and the event thread.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `path` is either exact ("/whep") or, ending in '/', a prefix whose remainder goes into
  // `Request::rest` ("/whep/"). OPTIONS (CORS preflight) is answered for every path with a route.
  void Route(std::string method, std::string path, Handler handler, RouteOptions options = {});

  // Binds and starts serving; an error when it cannot listen or the certificate is unusable.
  [[nodiscard]] Error Start();
  // Refuses new slow work, waits for the handlers running, closes every connection.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::whep::http
