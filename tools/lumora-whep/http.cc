/*
 * Runs an HTTP or HTTPS server on libmicrohttpd: requests are judged on their headers, then their
 * body is gathered and a handler makes the reply. The library's event thread drives each request
 * through several calls, with a Pending holding the state between them. Quick handlers run on that
 * thread; for slow ones the connection is suspended, queued for a worker and resumed once the
 * reply is there. A reaper thread cuts connections whose request is late. One mutex guards what
 * these threads share, but not the routes, so those must be complete before Start.
 */
#include "tools/lumora-whep/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lumora/base/text.h"

namespace lumora::whep::http {

namespace {

using Clock = std::chrono::steady_clock;

bool equalNoCase(std::string_view a, std::string_view b) {
  // tolower is undefined for negative values, so bytes above 127 go through unsigned char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// inet_pton needs a terminated string, hence the copy. It takes four dotted decimal parts, so a
// short form such as "127.1" does not count as an address.
bool isIPv4(std::string_view s) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool isIPv6(std::string_view s) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

// Splits "name[:port]" or "[v6][:port]"; false when it is neither.
bool splitHostPort(std::string_view s, std::string* name, std::optional<int>* port) {
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    // The brackets stay in the name; answersFor later tells an IPv6 address from a host name by
    // them.
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    *name = base::AsciiLower(s.substr(0, close + 1));
    rest = s.substr(close + 1);
  } else {
    const size_t colon = s.find(':');
    // A second colon means an IPv6 address without brackets, such as "::1", where a port could not
    // be told apart.
    if (colon != std::string_view::npos && s.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    *name = base::AsciiLower(s.substr(0, colon));
    // The colon is kept in `rest`, so both branches share the port check below.
    rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
  }
  if (name->empty()) return false;
  port->reset();
  if (rest.empty()) return true;
  // A colon and one to five digits: the length limit keeps `p` at 99999 or less, so the sum cannot
  // overflow before the range check.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int p = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  *port = p;
  return true;
}

struct RouteEntry {
  std::string method;
  std::string path;
  // Set when the path ends in '/' and is longer than "/"; such a route also needs something after
  // its path.
  bool prefix;
  Handler handler;
  RouteOptions options;
};

// A connection's state for the read deadline.
struct Conn {
  int fd = -1;
  // When the request must be in completely; pushed on as each request ends, so it also bounds the
  // idle time between two.
  Clock::time_point deadline;
  bool busy = false;  // a handler works on its request: no deadline
  // The socket was shut down already, so the reaper does not do it again while the library tidies
  // up.
  bool cut = false;
  int requests = 0;
};

// One request on its way through the server.
struct Pending {
  // Reading lasts until the whole body is in, Waiting while the connection is suspended, and Ready
  // once a worker has stored the reply. Workers write the phase, so it is read and changed under
  // the server's mutex.
  enum class Phase { Reading, Waiting, Ready };
  Request req;
  // Points into the server's vector of routes; another route added later could move the entries
  // and leave it dangling.
  const RouteEntry* route = nullptr;
  Phase phase = Phase::Reading;
  bool tooLarge = false;
  // A reply was handed to the library; further calls for this request discard data and add
  // nothing.
  bool answered = false;
  bool closeAfter = false;
  std::string allowOrigin;
  Response reply;
};

}  // namespace

// The first header of that name wins. The view points into this request's headers and is valid no
// longer than they are.
std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalNoCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::Text(int status, std::string text) {
  Response r;
  r.status = status;
  r.type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // Missing characters count as 0 below, so "a" and "a" followed by a zero byte would look equal;
  // starting from the length difference keeps them apart. The loop runs to the longer length
  // without leaving early, so its duration does not tell where the first difference lies.
  unsigned diff = a.size() != b.size() ? 1U : 0U;
  for (size_t i = 0; i < n; ++i) {
    const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0U;
    const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0U;
    diff |= x ^ y;
  }
  return diff == 0;
}

bool IsLoopback(std::string_view host) {
  if (equalNoCase(host, "localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&a6) != 0;
  }
  return false;
}

struct Server::Impl {
  Options o;
  std::vector<RouteEntry> routes;
  bool tls = false;
  bool loopbackReaches = false;  // bound to loopback or to every address
  std::string selfOrigin;        // the listen address as an origin, for refused hosts
  MHD_Daemon* daemon = nullptr;

  // Guards the connections, the job queue, both stop flags, the last log line and the phase of a
  // request. It is not recursive: setBusy locks it, so callers must not hold it.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<MHD_Connection*, Conn> conns;
  // The queue does not own the requests. Their connections are suspended, which keeps both
  // pointers valid until the worker resumes them.
  std::deque<std::pair<MHD_Connection*, Pending*>> jobs;
  bool stopping = false;
  bool stopped = false;
  std::vector<std::thread> workers;
  std::thread reaper;
  std::string lastLog;

  // ---- policies

  bool answersFor(std::string_view host) const {
    // Decides whether a Host value names this server. A name that merely resolves to this machine
    // is not enough, so a web page cannot get in under its own domain by pointing that domain
    // here.
    std::string name;
    std::optional<int> port;
    if (!splitHostPort(host, &name, &port)) return false;
    const int defaultPort = tls ? 443 : 80;
    for (const std::string& h : o.hostNames) {
      std::string hn;
      std::optional<int> hp;
      if (!splitHostPort(h, &hn, &hp) || hn != name) continue;
      // A configured port must match exactly, with an absent port in the request read as 80 or
      // 443. Without one, "cam" on a server at 8080 accepts "cam" and "cam:8080" but not
      // "cam:9000".
      if (hp ? port.value_or(defaultPort) == *hp : (!port || *port == o.port)) return true;
    }
    if (port.value_or(defaultPort) != o.port) return false;
    // An address literal needs no name lookup, so any valid one is accepted. splitHostPort leaves
    // at least "[]", so taking off two characters cannot underflow.
    if (name.front() == '[') return isIPv6(std::string_view(name).substr(1, name.size() - 2));
    if (isIPv4(name)) return true;
    return loopbackReaches && name == "localhost";
  }

  bool originAllowed(std::string_view origin, std::string_view host) const {
    for (const std::string& a : o.allowOrigins) {
      if (a == "*" || equalNoCase(a, origin)) return true;
    }
    // Without an accepted host just the configured list counts. Otherwise an origin built from the
    // Host value is the server's own, under either scheme.
    if (host.empty()) return false;
    return equalNoCase(origin, fmt::format("http://{}", host)) ||
           equalNoCase(origin, fmt::format("https://{}", host));
  }

  bool anyOrigin() const {
    return std::find(o.allowOrigins.begin(), o.allowOrigins.end(), "*") != o.allowOrigins.end();
  }

  // An empty result means that no route has this path, which admit turns into 404. OPTIONS is
  // added because admit answers it even where no route does.
  std::string methodsOf(std::string_view path) const {
    std::string out;
    for (const RouteEntry& r : routes) {
      if (!matches(r, path)) continue;
      if (out.find(r.method) != std::string::npos) continue;
      if (!out.empty()) out += ", ";
      out += r.method;
    }
    return out.empty() ? out : out + ", OPTIONS";
  }

  static bool matches(const RouteEntry& r, std::string_view path) {
    if (!r.prefix) return path == r.path;
    // With a route "/res/", the path "/res/7" matches and "/res/" itself does not, so the
    // handler's `rest` is never empty.
    return path.size() > r.path.size() && path.starts_with(r.path);
  }

  std::string allMethods() const {
    std::string out;
    for (const RouteEntry& r : routes) {
      if (out.find(r.method) != std::string::npos) continue;
      if (!out.empty()) out += ", ";
      out += r.method;
    }
    return out + (out.find("OPTIONS") == std::string::npos ? ", OPTIONS" : "");
  }

  // The reply for a request whose headers are in, when it is refused before its body; also picks
  // the route and the CORS origin.
  std::optional<Response> admit(Pending& p, int headerCount) {
    const Request& q = p.req;
    const std::optional<std::string_view> host = q.Header("Host");
    const bool hostOK = host && answersFor(base::TrimBlanks(*host));
    const std::optional<std::string_view> origin = q.Header("Origin");
    // The CORS origin is chosen before the first refusal, so a permitted page can read the error
    // replies too. A page that is not permitted gets the server's own origin, which does not
    // match, and its browser withholds the reply.
    if (anyOrigin()) {
      p.allowOrigin.assign(1, '*');
    } else if (origin &&
               originAllowed(*origin, hostOK ? base::TrimBlanks(*host) : std::string_view{})) {
      p.allowOrigin = std::string(*origin);
    } else if (hostOK) {
      p.allowOrigin = fmt::format("{}://{}", tls ? "https" : "http", base::TrimBlanks(*host));
    } else {
      p.allowOrigin = selfOrigin;
    }
    // This goes before the host check: collectHeader stops storing at the limit, so the Host
    // header may be among those left out.
    if (headerCount > o.maxHeaders) {
      return Response::Text(431, "too many header fields\n");
    }
    if (!hostOK) return Response::Text(421, "this server does not answer for that host name\n");
    // Reads pass whatever their origin, as the CORS header decides whether the page sees the
    // result. Other methods may change something, so they are refused before a handler runs. A
    // request without Origin passes, since clients that are not browsers commonly send none.
    const bool reads = q.method == "GET" || q.method == "HEAD" || q.method == "OPTIONS";
    if (!reads && origin && !originAllowed(*origin, base::TrimBlanks(*host))) {
      return Response::Text(403, "pages of this origin may not use the endpoint\n");
    }
    const std::string methods = methodsOf(q.path);
    if (methods.empty()) return Response::Text(404, "not found\n");
    // Routes are tried in the order they were added, and the first match is taken.
    for (const RouteEntry& r : routes) {
      if (r.method == q.method && matches(r, q.path)) {
        p.route = &r;
        break;
      }
    }
    if (p.route == nullptr) {
      // Answered ahead of the token check, because browsers send the preflight request without an
      // Authorization header.
      if (q.method == "OPTIONS") {
        Response r;
        r.status = 204;
        r.headers.emplace_back("Allow", methods);
        return r;
      }
      Response r = Response::Text(405, "method not allowed\n");
      r.headers.emplace_back("Allow", methods);
      return r;
    }
    // Set on routes that do not demand a token too, so a handler can tell who asked. With no token
    // configured everyone counts as authorized.
    p.req.authorized = o.token.empty();
    if (!o.token.empty()) {
      const std::optional<std::string_view> auth = q.Header("Authorization");
      std::string_view given;
      if (auth) {
        std::string_view a = base::TrimBlanks(*auth);
        // "Bearer " is seven characters long. With another scheme or nothing after it `given`
        // stays empty, which cannot equal the token, known to be non-empty here.
        if (a.size() > 7 && equalNoCase(a.substr(0, 7), "Bearer "))
          given = base::TrimBlanks(a.substr(7));
      }
      p.req.authorized = ConstantTimeEqual(given, o.token);
    }
    if (p.route->options.authorized && !p.req.authorized) {
      Response r = Response::Text(401, "a valid bearer token is needed\n");
      r.headers.emplace_back("WWW-Authenticate", "Bearer");
      return r;
    }
    // Nothing here decompresses: the size limit would count the compressed bytes, and the handler
    // would get them as they came.
    if (const auto enc = q.Header("Content-Encoding");
        enc && !equalNoCase(base::TrimBlanks(*enc), "identity")) {
      return Response::Text(415, "compressed bodies are not accepted\n");
    }
    // A declared length that is too large is refused before the body arrives. A body sent without
    // one is counted piece by piece in request.
    if (const auto len = q.Header("Content-Length")) {
      const std::string_view v = base::TrimBlanks(*len);
      size_t n = 0;
      bool big = false;
      for (char ch : v) {
        if (ch < '0' || ch > '9') break;
        n = n * 10 + static_cast<size_t>(ch - '0');
        // Compared after every digit, so a long number ends early: with a limit of 1000, a row of
        // nines stops at 9999.
        if (n > bodyLimit(p)) {
          big = true;
          break;
        }
      }
      if (big) return tooLarge(p);
    }
    return std::nullopt;
  }

  // A route can lower the server's limit but not raise it; 0 means that the route sets none.
  size_t bodyLimit(const Pending& p) const {
    return p.route != nullptr && p.route->options.maxBody != 0
               ? std::min(p.route->options.maxBody, o.maxBody)
               : o.maxBody;
  }

  Response tooLarge(const Pending& p) const {
    return Response::Text(413, fmt::format("the body is larger than {} bytes\n", bodyLimit(p)));
  }

  static Response busyReply(std::string text) {
    Response r = Response::Text(503, std::move(text));
    r.headers.emplace_back("Retry-After", "5");
    return r;
  }

  // Queues the reply with the common CORS and cache headers. It does not lock the mutex itself,
  // because request also calls it with the lock held. The body is copied, so `r` may be a
  // temporary or belong to a Pending that is deleted soon after.
  MHD_Result send(MHD_Connection* c, Pending& p, const Response& r) {
    p.answered = true;
    MHD_Response* res = MHD_create_response_from_buffer(
        r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (res == nullptr) return MHD_NO;
    for (const auto& [k, v] : r.headers) MHD_add_response_header(res, k.c_str(), v.c_str());
    if (!r.type.empty()) MHD_add_response_header(res, "Content-Type", r.type.c_str());
    MHD_add_response_header(res, "Access-Control-Allow-Origin", p.allowOrigin.c_str());
    MHD_add_response_header(res, "Access-Control-Allow-Methods", allMethods().c_str());
    MHD_add_response_header(res, "Access-Control-Allow-Headers",
                            "Content-Type, Authorization, If-Match");
    MHD_add_response_header(res, "Access-Control-Expose-Headers",
                            "Location, Link, Retry-After, ETag, Accept-Patch");
    MHD_add_response_header(res, "Vary", "Origin");
    MHD_add_response_header(res, "Cache-Control", "no-store");
    if (p.closeAfter) MHD_add_response_header(res, "Connection", "close");
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
    // Drops our reference; a queued response is kept alive by the library's own.
    MHD_destroy_response(res);
    return ok;
  }

  // ---- callbacks of the library, on its event thread

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char* data, size_t* size, void** ctx) {
    return static_cast<Impl*>(cls)->request(c, url, method, data, size, ctx);
  }

  struct HeaderSink {
    std::vector<std::pair<std::string, std::string>>* out;
    int count = 0;
    int limit = 0;
  };

  static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* sink = static_cast<HeaderSink*>(cls);
    // Counts one past the limit and then stops the listing: with a limit of 50 at most 50 are
    // stored, and a count of 51 tells admit that there were more.
    if (++sink->count > sink->limit) return MHD_NO;
    sink->out->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
  }

  // The library calls this first with the headers alone, then for each piece of the body, then
  // with size 0 at the end, and once more after a resume. The null context marks the first call.
  MHD_Result request(MHD_Connection* c, const char* url, const char* method, const char* data,
                     size_t* size, void** ctx) {
    auto* p = static_cast<Pending*>(*ctx);
    if (p == nullptr) {
      p = new Pending;
      *ctx = p;
      p->req.method = method ? method : "";
      p->req.path = url ? url : "";
      HeaderSink sink{&p->req.headers, 0, o.maxHeaders};
      MHD_get_connection_values(c, MHD_HEADER_KIND, &collectHeader, &sink);
      {
        std::lock_guard lock(mu);
        auto it = conns.find(c);
        // With a limit of 100 requests, the hundredth reply on a connection closes it.
        if (it != conns.end()) p->closeAfter = ++it->second.requests >= o.requestsPerConnection;
      }
      if (std::optional<Response> early = admit(*p, sink.count)) {
        // The body of a refused request may still be on its way; closing avoids having to read
        // through it to find the next request.
        p->closeAfter = true;
        return send(c, *p, *early);
      }
      if (p->route->prefix) p->req.rest = p->req.path.substr(p->route->path.size());
      // Returning without a reply lets the library go on to the body.
      return MHD_YES;
    }
    if (*size > 0) {
      if (!p->answered && !p->tooLarge) {
        // Checked before appending, so the stored body stays within the limit whatever length was
        // declared.
        if (p->req.body.size() + *size <= bodyLimit(*p)) {
          p->req.body.append(data, *size);
        } else {
          p->tooLarge = true;
          // The library takes no reply mid-body: the rest is thrown away as it comes and
          // refused at its end, or cut off at the request's deadline.
          std::string().swap(p->req.body);
        }
      }
      *size = 0;
      // A size of 0 tells the library that the piece was used up; otherwise it would offer the
      // same bytes again.
      return MHD_YES;
    }
    if (p->answered) return MHD_YES;
    Pending::Phase phase;
    {
      std::lock_guard lock(mu);
      phase = p->phase;
    }
    // The worker stored the reply before it set Ready under the lock, so the reply is complete
    // when this is seen.
    if (phase == Pending::Phase::Ready) return send(c, *p, p->reply);
    if (phase == Pending::Phase::Waiting) return MHD_YES;
    if (p->tooLarge) {
      p->closeAfter = true;
      return send(c, *p, tooLarge(*p));
    }
    // The request is in, so its deadline is lifted here; otherwise the reaper could cut the
    // connection while a long handler works.
    setBusy(c, true);
    // A quick handler runs on the event thread, and other connections wait until it returns.
    if (!p->route->options.slow) return send(c, *p, p->route->handler(p->req));
    // Checking `stopping` and adding the job happen under one lock. Otherwise the last worker
    // could find the queue empty and leave just before the job went in, and the connection would
    // stay suspended.
    std::lock_guard lock(mu);
    if (stopping) return send(c, *p, busyReply("the endpoint is shutting down\n"));
    if (jobs.size() >= static_cast<size_t>(o.maxQueued)) {
      return send(c, *p, busyReply("the endpoint is busy, try again shortly\n"));
    }
    // Suspended before a worker can see it, so that its resume always follows.
    MHD_suspend_connection(c);
    p->phase = Pending::Phase::Waiting;
    jobs.emplace_back(c, p);
    // The reaper waits on the same condition variable, so waking one thread could wake it and not
    // a worker.
    cv.notify_all();
    return MHD_YES;
  }

  void setBusy(MHD_Connection* c, bool busy) {
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    it->second.busy = busy;
    // The next request on the connection gets a full time allowance from here.
    if (!busy) it->second.deadline = Clock::now() + o.requestTimeout;
  }

  static void onCompleted(void* cls, MHD_Connection* c, void** ctx, MHD_RequestTerminationCode) {
    // The library calls this when a request ends, whether answered or broken off, so the Pending
    // is freed in this one place.
    delete static_cast<Pending*>(*ctx);
    *ctx = nullptr;
    static_cast<Impl*>(cls)->setBusy(c, false);
  }

  static void onConnection(void* cls, MHD_Connection* c, void**,
                           MHD_ConnectionNotificationCode code) {
    auto* s = static_cast<Impl*>(cls);
    std::lock_guard lock(s->mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      Conn& k = s->conns[c];
      // A descriptor of -1 makes the reaper pass the connection over.
      k.fd = info != nullptr ? info->connect_fd : -1;
      k.deadline = Clock::now() + s->o.requestTimeout;
    } else {
      // The library closes the socket after this: the reaper never shuts down a reused number.
      s->conns.erase(c);
    }
  }

  static void onLog(void* cls, const char* format, va_list ap) {
    auto* s = static_cast<Impl*>(cls);
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    std::lock_guard lock(s->mu);
    // Just the latest message is kept, for Start to put into its error; line ends are cut because
    // it goes at the end of a single line.
    s->lastLog = buf;
    while (!s->lastLog.empty() && (s->lastLog.back() == '\n' || s->lastLog.back() == '\r')) {
      s->lastLog.pop_back();
    }
  }

  // ---- threads of our own

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !jobs.empty(); });
      // `stopping` alone does not end a worker. It first empties the queue, so every suspended
      // connection is answered and resumed.
      if (jobs.empty()) return;
      auto [c, p] = jobs.front();
      jobs.pop_front();
      Response r;
      if (stopping) {
        r = busyReply("the endpoint is shutting down\n");
      } else {
        // The handler runs without the lock, so other workers and the event thread go on. `p`
        // stays valid because its connection is still suspended.
        lock.unlock();
        r = p->route->handler(p->req);
        lock.lock();
      }
      p->reply = std::move(r);
      p->phase = Pending::Phase::Ready;
      // Resumed after the phase is Ready, so the library's next call to request finds the reply.
      MHD_resume_connection(c);
    }
  }

  void reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      // Wakes at least every 200 ms, so a cut comes about that much late at worst when the thread
      // gets to run; Stop and new jobs wake it sooner.
      cv.wait_for(lock, std::chrono::milliseconds(200));
      const Clock::time_point now = Clock::now();
      for (auto& [c, k] : conns) {
        if (k.busy || k.cut || k.fd < 0 || now < k.deadline) continue;
        ::shutdown(k.fd, SHUT_RDWR);
        // The socket is shut down but not closed, since the descriptor belongs to the library.
        // That sees the end of the connection, closes it and has onConnection remove the entry.
        k.cut = true;
      }
    }
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) { impl_->o = std::move(options); }

Server::~Server() { Stop(); }

void Server::Route(std::string method, std::string path, Handler handler, RouteOptions options) {
  // Worked out before `path` is moved from. "/" alone is an exact route, or it would match every
  // longer path.
  const bool prefix = !path.empty() && path.back() == '/' && path.size() > 1;
  impl_->routes.push_back(
      {std::move(method), std::move(path), prefix, std::move(handler), options});
}

Error Server::Start() {
  Impl& s = *impl_;
  s.tls = !s.o.tlsCert.empty() || !s.o.tlsKey.empty();
  // Either half turns TLS on, so giving just one is an error and not a quiet fall back to plain
  // HTTP.
  if (s.tls && (s.o.tlsCert.empty() || s.o.tlsKey.empty())) {
    return NewError("TLS needs both a certificate and its key");
  }
  if (s.tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    return NewError("this build of libmicrohttpd has no TLS");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(s.o.port);
  if (int rc = getaddrinfo(s.o.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Errorf("cannot listen on {}:{}: {}", s.o.host, s.o.port, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  sockaddr_storage addr{};
  // When a name has several addresses the server listens on the first.
  std::memcpy(&addr, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof addr));
  const bool v6 = found->ai_family == AF_INET6;
  bool everyAddress = false;  // "::": IPv4 clients reach it too
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    everyAddress = IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
    s.loopbackReaches = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || everyAddress;
    s.selfOrigin = fmt::format("{}://[{}]:{}", s.tls ? "https" : "http", text, s.o.port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    const uint32_t ip = ntohl(a->sin_addr.s_addr);
    s.loopbackReaches = (ip >> 24) == 127 || ip == 0;
    s.selfOrigin = fmt::format("{}://{}:{}", s.tls ? "https" : "http", text, s.o.port);
  }

  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  // Dual stack goes with "::" alone, where IPv4 clients are expected; a specific IPv6 address gets
  // a socket for IPv6.
  if (v6) flags |= everyAddress ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
  if (s.tls) flags |= MHD_USE_TLS;
  MHD_OptionItem tlsItems[] = {
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.o.tlsKey.c_str())},
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.o.tlsCert.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  // The option array is passed in both cases, so that one call serves plain HTTP too; there it
  // holds just the end mark.
  MHD_OptionItem noItems[] = {{MHD_OPTION_END, 0, nullptr}};
  // The library's own inactivity limit covers what the deadline does not: a client that stops
  // reading its reply, or one whose handler's reply waits to be sent.
  const unsigned idle = static_cast<unsigned>(std::max<int64_t>(
      1, 2 * std::chrono::ceil<std::chrono::seconds>(s.o.requestTimeout).count()));
  // `idle` is twice the request timeout in whole seconds: 500 ms rounds up to 1 and gives 2. It is
  // at least 1 because the library takes 0 as no limit. Requests can arrive as soon as this
  // returns, and slow ones wait in the queue until the workers below exist.
  s.daemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(s.o.port), nullptr, nullptr, &Impl::onRequest, &s,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_TIMEOUT, idle,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(s.o.connectionsPerAddress),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s.o.maxConnections),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.o.maxHeaderBytes, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024U,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &s, MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::onConnection, &s, MHD_OPTION_EXTERNAL_LOGGER, &Impl::onLog, &s, MHD_OPTION_ARRAY,
      s.tls ? tlsItems : noItems, MHD_OPTION_END);
  if (s.daemon == nullptr) {
    std::lock_guard lock(s.mu);
    return Errorf("cannot listen on {}:{}{}{}", s.o.host, s.o.port, s.lastLog.empty() ? "" : ": ",
                  s.lastLog);
  }
  // At least one worker runs, or suspended connections would have nobody to resume them.
  for (int i = 0; i < std::max(1, s.o.workers); ++i) s.workers.emplace_back([&s] { s.work(); });
  s.reaper = std::thread([&s] { s.reap(); });
  return {};
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // A second call, such as the destructor's after an explicit Stop, ends here.
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
  }
  s.cv.notify_all();
  // Every suspended connection is resumed by its worker before the library may stop.
  for (std::thread& t : s.workers) t.join();
  // After a failed Start there are no workers, the reaper is not joinable and the daemon is null,
  // so these steps do nothing.
  if (s.reaper.joinable()) s.reaper.join();
  // Called without the mutex, since the library runs onCompleted and onConnection for the
  // connections still open, and both lock it.
  if (s.daemon != nullptr) MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
}

}  // namespace lumora::whep::http
