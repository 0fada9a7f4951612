/*
 * Wraps libcurl's URL parser and its multi interface. ParseURL and Resolve both end in fromHandle,
 * which normalises scheme, host and port, and SameOrigin depends on that. Client::New has to
 * succeed first, as it starts libcurl and checks what it can do. Client::Do then builds a fresh
 * easy handle for one request, drives it on the client's multi handle while the callbacks fill a
 * Transfer, and turns the outcome into a Reply or a worded error. The interruption counter is the
 * state shared between threads: Interrupt raises it and wakes the loop in Do.
 */
#include "tools/lumora-whip/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumora/base/text.h"
#include "tools/lumora-whip/token.h"

namespace lumora::whiptool {
namespace {

struct URLHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

// Copies the part out of the string that libcurl allocates and frees that string here. An absent
// part and a failed read both give nullopt, so callers choose their own default.
std::optional<std::string> urlPart(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// The URL that `u` holds, when it is an http or https one with a host.
Expected<URL> fromHandle(CURLU* u) {
  URL out;
  out.scheme = base::AsciiLower(urlPart(u, CURLUPART_SCHEME).value_or(""));
  if (out.scheme != "http" && out.scheme != "https") {
    return Unexpected(
        Errorf("not an http:// or https:// URL (the scheme is \"{}\")", Printable(out.scheme, 20)));
  }
  std::optional<std::string> host = urlPart(u, CURLUPART_HOST);
  if (!host || host->empty()) return Unexpected(NewError("the URL names no host"));
  out.host = base::AsciiLower(*host);
  // The lower-case host goes back into the handle because `text` is read from it further down;
  // otherwise `text` and `host` could differ in case.
  if (out.host != *host && curl_url_set(u, CURLUPART_HOST, out.host.c_str(), 0) != CURLUE_OK) {
    return Unexpected(NewError("the URL's host cannot be written in lower case"));
  }
  std::string port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // The whole string must be a number from 1 to 65535; an empty string fails too, as from_chars
  // finds no digits in it.
  if (ec != std::errc() || end != port.data() + port.size() || out.port == 0 || out.port > 65535) {
    return Unexpected(Errorf("the URL's port \"{}\" is not one", Printable(port, 20)));
  }
  std::optional<std::string> text = urlPart(u, CURLUPART_URL);
  if (!text) return Unexpected(NewError("the URL cannot be put together again"));
  out.text = std::move(*text);
  std::optional<std::string> given = urlPart(u, CURLUPART_PORT);
  out.shown = fmt::format("{}://{}{}{}", out.scheme, out.host, given ? ":" + *given : "",
                          urlPart(u, CURLUPART_PATH).value_or("/"));
  return out;
}

// Whether `text` can be handed to libcurl as a C string of the same meaning.
Error plainText(std::string_view text) {
  // Unsigned, so bytes from 0x80 up compare as large values and pass. A NUL would cut the string
  // short at c_str(), and a CR or LF could end a header line early.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return NewError("the URL holds a control character");
  }
  return {};
}

// Drops trailing zeros: 15000 ms reads "15 s" and 1500 ms reads "1.5 s".
std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  std::string body;
  size_t headerBytes = 0;  // of the reply being read
  // A callback can only stop the transfer with a short count, which libcurl reports as a plain
  // write error; these flags let Do name the real cause.
  bool bodyTooLarge = false;
  bool headersTooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The subtraction cannot wrap, since the body never grows past the limit. With 65000 bytes held,
  // a chunk of 536 still fits and one of 537 is refused.
  if (n > kMaxReplyBody - t->body.size()) {
    t->bodyTooLarge = true;
    return 0;  // anything but n ends the transfer
  }
  t->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Each reply of a redirect chain starts with its status line; only the last one's body is kept.
  if (std::string_view(data, n).starts_with("HTTP/")) {
    t->headerBytes = 0;
    t->body.clear();
  }
  // Comes after the reset, so a status line counts towards its own reply and not the one before.
  if (n > kMaxReplyHeaders - t->headerBytes) {
    t->headersTooLarge = true;
    return 0;
  }
  t->headerBytes += n;
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Expected<URL> ParseURL(std::string_view text) {
  if (Error err = plainText(text)) return Unexpected(err);
  URLHandle u(curl_url());
  if (!u) return Unexpected(NewError("out of memory"));
  const std::string s(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0); rc != CURLUE_OK) {
    return Unexpected(Errorf("\"{}\" is not an http:// or https:// URL: {}", Printable(text, 200),
                             curl_url_strerror(rc)));
  }
  Expected<URL> url = fromHandle(u.get());
  if (!url) return Unexpected(Errorf("\"{}\": {}", Printable(text, 200), url.error()));
  return url;
}

Expected<URL> Resolve(const URL& base, std::string_view reference) {
  if (reference.empty()) return Unexpected(NewError("no Location"));
  if (Error err = plainText(reference)) return Unexpected(Errorf("the Location: {}", err));
  URLHandle u(curl_url());
  if (!u) return Unexpected(NewError("out of memory"));
  const std::string ref(reference);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Unexpected(Errorf("the Location \"{}\" is not a URL: {}", Printable(reference, 200),
                             curl_url_strerror(rc)));
  }
  Expected<URL> url = fromHandle(u.get());
  if (!url) {
    return Unexpected(Errorf("the Location \"{}\": {}", Printable(reference, 200), url.error()));
  }
  return url;
}

// Plain comparison is enough only because fromHandle has lower-cased scheme and host and filled in
// the default port; a URL put together by hand must keep to the same form.
bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

Expected<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  // The global start runs once per process and its result is kept, so after a failure each later
  // call reports the same error.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    return Unexpected(Errorf("libcurl cannot start: {}", curl_easy_strerror(init)));
  }
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  // One byte each for major, minor and patch: 0x55 is 85. This asks the library loaded at run
  // time, which may be older than the headers; CURLOPT_PROTOCOLS_STR, used in Do, needs 7.85.
  if (v == nullptr || v->version_num < 0x075500) {
    return Unexpected(NewError("libcurl 7.85 or later is needed"));
  }
  if ((v->features & CURL_VERSION_SSL) == 0) {
    return Unexpected(NewError("this libcurl has no TLS"));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Unexpected(NewError("libcurl cannot start: out of memory"));
  return std::unique_ptr<Client>(new Client(multi, std::move(options)));
}

Client::Client(CURLM* multi, ClientOptions options) : multi_(multi), options_(std::move(options)) {}

Client::~Client() { curl_multi_cleanup(multi_); }

// The count goes up before the wakeup, so that Do finds the new value once its poll returns. A
// wakeup sent while nothing polls makes the next poll return at once.
void Client::Interrupt() {
  interrupts_.fetch_add(1);
  (void)curl_multi_wakeup(multi_);
}

uint64_t Client::Interrupts() const { return interrupts_.load(); }

// `interruptsSeen` sets which interruptions count. After one Interrupt, a call with 0 fails at
// once (1 > 0), while a call with 1 runs until a second one arrives.
Expected<Client::Reply> Client::Do(const Request& request, uint64_t interruptsSeen) {
  if (interrupts_.load() > interruptsSeen) return Unexpected(ErrInterrupted);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Unexpected(NewError("libcurl: out of memory"));
  CURL* h = easy.get();
  Transfer t;
  char errorText[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // On failure the old list is untouched and still owned by `headers`. On success the result is
    // the list's head, often the pointer already held, so it must be released before reset or
    // reset would free the list in use.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  // No "Expect: 100-continue" round trip before the offer.
  bool listed = addHeader("Expect:");
  if (!request.body.empty()) listed = listed && addHeader("Content-Type: " + request.contentType);
  if (!request.ifMatch.empty()) {
    // The tag may come from an endpoint's reply; a line break in it would start another header
    // line.
    if (Error err = plainText(request.ifMatch)) {
      return Unexpected(NewError("the entity tag holds a control character"));
    }
    listed = listed && addHeader("If-Match: " + request.ifMatch);
  }
  if (!request.token.empty()) {
    if (Error err = CheckToken(request.token)) return Unexpected(err);
    listed = listed && addHeader("Authorization: Bearer " + request.token);
  }
  if (!listed) return Unexpected(NewError("libcurl: out of memory"));

  CURLcode set = CURLE_OK;
  // The first failure sticks and later settings are skipped. curl_easy_setopt is variadic, so
  // values need the exact type that the option expects: hence 1L and the casts.
  auto opt = [&](CURLoption o, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, o, value);
  };
  opt(CURLOPT_ERRORBUFFER, errorText);
  opt(CURLOPT_URL, request.url.text.c_str());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect from https to http then ends in CURLE_UNSUPPORTED_PROTOCOL, which is worded below.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, request.url.scheme == "https" ? "https" : "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  opt(CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Covers the redirects as well. Zero would mean no limit to libcurl.
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  // Set too because libcurl's own connect limit of 300 s would otherwise cut a longer deadline
  // short.
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.deadline.count()));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) opt(CURLOPT_CAINFO, options_.caFile.c_str());
  if (!options_.userAgent.empty()) opt(CURLOPT_USERAGENT, options_.userAgent.c_str());
  // Refuses by the announced length, before the body arrives; onBody catches a body whose length
  // was not announced.
  opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBody));
  opt(CURLOPT_WRITEFUNCTION, onBody);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_HEADERFUNCTION, onHeader);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST" || request.method == "PATCH") {
    opt(CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so `request.body` must stay unchanged until Do
    // returns.
    opt(CURLOPT_POSTFIELDS, request.body.data());
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // PATCH is sent as a POST with only the method word replaced.
    if (request.method == "PATCH") opt(CURLOPT_CUSTOMREQUEST, "PATCH");
  } else {
    opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (set != CURLE_OK) {
    return Unexpected(Errorf("libcurl refused a setting: {}", curl_easy_strerror(set)));
  }

  if (CURLMcode mc = curl_multi_add_handle(multi_, h); mc != CURLM_OK) {
    return Unexpected(Errorf("libcurl: {}", curl_multi_strerror(mc)));
  }
  std::optional<CURLcode> done;
  bool interrupted = false;
  CURLMcode mc = CURLM_OK;
  // Leaves with `done` set, `interrupted` true or `mc` holding an error. The last two return right
  // after the loop, so `*done` is valid from there on.
  while (!done) {
    if (interrupts_.load() > interruptsSeen) {
      interrupted = true;
      break;
    }
    int running = 0;
    mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h) done = m->data.result;
    }
    if (done) break;
    // Wakes for the sockets, libcurl's own timers (the deadline among them) and `Interrupt`.
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  (void)curl_multi_remove_handle(multi_, h);
  if (interrupted) return Unexpected(ErrInterrupted);
  if (mc != CURLM_OK) return Unexpected(Errorf("libcurl: {}", curl_multi_strerror(mc)));

  long status = 0;
  (void)curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string of = status > 0 ? fmt::format(" (HTTP {})", status) : "";
  // Tested before the switch, which would report a callback's refusal as a general write error.
  if (t.bodyTooLarge || *done == CURLE_FILESIZE_EXCEEDED) {
    return Unexpected(Errorf("the reply{} is larger than {} KiB", of, kMaxReplyBody / 1024));
  }
  if (t.headersTooLarge) {
    return Unexpected(
        Errorf("the reply's headers are larger than {} KiB", kMaxReplyHeaders / 1024));
  }
  switch (*done) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return Unexpected(Errorf("no whole reply within {}", seconds(request.deadline)));
    case CURLE_TOO_MANY_REDIRECTS:
      return Unexpected(Errorf("more than {} redirects", kMaxRedirects));
    case CURLE_UNSUPPORTED_PROTOCOL: {
      char* next = nullptr;
      (void)curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      // A 3xx status or a pending redirect URL shows that the scheme was refused on a redirect and
      // not on the first URL.
      if (status / 100 == 3 || next != nullptr) {
        return Unexpected(
            Errorf("a redirect{} from an https URL to another scheme is not followed", of));
      }
      [[fallthrough]];
    }
    default:
      return Unexpected(Errorf("{}", Printable(errorText[0] != '\0' ? std::string_view(errorText)
                                                                    : curl_easy_strerror(*done),
                                               300)));
  }

  Reply reply;
  // An error status such as 404 is still a Reply; judging it is the caller's part.
  reply.status = status;
  reply.body = std::move(t.body);
  curl_header* location = nullptr;
  // Request -1 is the last one of a redirect chain. The value belongs to the easy handle, so it is
  // copied before Do returns.
  if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
      location != nullptr && location->value != nullptr) {
    reply.location = location->value;
  }
  for (auto [name, into] :
       {std::pair{"ETag", &reply.etag}, std::pair{"Content-Type", &reply.type}}) {
    curl_header* found = nullptr;
    if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &found) == CURLHE_OK && found != nullptr &&
        found->value != nullptr) {
      *into = found->value;
    }
  }
  for (size_t i = 0;; ++i) {
    curl_header* link = nullptr;
    if (curl_easy_header(h, "Link", i, CURLH_HEADER, -1, &link) != CURLHE_OK || link == nullptr) {
      break;
    }
    if (link->value != nullptr) reply.links.emplace_back(link->value);
    // `amount` counts the headers of this name: with three, the loop ends after index 2.
    if (i + 1 >= link->amount) break;
  }
  char* effective = nullptr;
  (void)curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // Taken from the final hop, so that a relative Location can be resolved against the server that
  // answered.
  Expected<URL> from = ParseURL(effective != nullptr ? effective : "");
  reply.url = from ? std::move(*from) : request.url;
  return reply;
}

}  // namespace lumora::whiptool
