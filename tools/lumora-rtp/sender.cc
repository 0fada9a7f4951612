/*
 * Turns a "host:port" text into a socket address, describes streams sent there as SDP, writes text
 * to a file and opens the connected UDP sockets that carry the packets. A parsed destination feeds
 * both the description and the sockets, so its text, port and address fields have to agree.
 * Failures come back as error values that name the address, path or port concerned. A descriptor
 * belongs to one sender object, whose destructor closes it; the retry loop for port pairs depends
 * on that.
 */
#include "tools/lumora-rtp/sender.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace lumora::rtptool {

// Splits the text and checks the port before it resolves the host, so malformed text is refused
// without a name lookup.
Expected<Destination> ParseDestination(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The length test comes before the index, so "[::1]" with nothing after the bracket is refused
    // and not read past its end. "[::1]:5004" gives the host "::1" and the port "5004".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Unexpected(Errorf("address \"{}\": want [host]:port", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Unexpected(Errorf("address \"{}\": want host:port", text));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was at the last colon, so "::1:5004" leaves "::1" as host; its colons show that
    // brackets are missing, since the text could also be one whole address.
    if (host.find(':') != std::string_view::npos) {
      return Unexpected(Errorf("address \"{}\": an IPv6 host goes in brackets, [host]:port", text));
    }
  }
  if (host.empty()) return Unexpected(Errorf("address \"{}\": no host", text));
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit and still succeeds, so "5004x" is
  // caught by comparing `end`. A number too large for `unsigned` is caught by `ec`.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return Unexpected(Errorf("address \"{}\": port must be a number from 1 to 65535", text));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string hostText(host);
  const std::string portText(port);
  const int rc = getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &found);
  if (rc != 0) return Unexpected(Errorf("address \"{}\": {}", text, gai_strerror(rc)));
  Destination d;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The first address that fits is taken; when none does, addrLen stays 0, which is the test
    // after the loop.
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && a->ai_addrlen <= sizeof(d.addr)) {
      std::memcpy(&d.addr, a->ai_addr, a->ai_addrlen);
      d.addrLen = a->ai_addrlen;
      d.family = a->ai_family;
      break;
    }
  }
  freeaddrinfo(found);
  if (d.addrLen == 0) return Unexpected(Errorf("address \"{}\": no IPv4 or IPv6 address", text));
  char numeric[NI_MAXHOST];
  // NI_NUMERICHOST prints the address itself without a reverse lookup, so the session description
  // carries the address that packets go to, not the name that was typed.
  const int nrc = getnameinfo(reinterpret_cast<const sockaddr*>(&d.addr), d.addrLen, numeric,
                              sizeof(numeric), nullptr, 0, NI_NUMERICHOST);
  if (nrc != 0) return Unexpected(Errorf("address \"{}\": {}", text, gai_strerror(nrc)));
  d.host = numeric;
  d.port = static_cast<uint16_t>(value);
  return d;
}

// One c= line stands before the m= sections and covers them all, so streams differ by port and not
// by address. Payload type 111 with "opus", 48000 and 2 channels gives "a=rtpmap:111
// opus/48000/2".
std::string SessionDescription(const Destination& dest,
                               const std::vector<StreamDescription>& streams) {
  const char* ip = dest.family == AF_INET6 ? "IP6" : "IP4";
  std::string sdp;
  sdp += "v=0\r\n";
  sdp += fmt::format("o=- 0 0 IN {} {}\r\n", ip, dest.host);
  sdp += "s=lumora-rtp\r\n";
  sdp += fmt::format("c=IN {} {}\r\n", ip, dest.host);
  sdp += "t=0 0\r\n";
  for (const StreamDescription& s : streams) {
    sdp += fmt::format("m={} {} RTP/AVP {}\r\n", s.media, s.port != 0 ? s.port : dest.port,
                       s.payloadType);
    sdp += fmt::format("a=rtpmap:{} {}/{}", s.payloadType, s.encodingName, s.clockRate);
    if (s.channels > 0) sdp += fmt::format("/{}", s.channels);
    sdp += "\r\n";
    if (!s.fmtp.empty()) sdp += fmt::format("a=fmtp:{} {}\r\n", s.payloadType, s.fmtp);
    if (s.rtcpMux) sdp += "a=rtcp-mux\r\n";
  }
  return sdp;
}

std::string SessionDescription(const Destination& dest, const StreamDescription& s) {
  return SessionDescription(dest, std::vector<StreamDescription>{s});
}

namespace {

// write may take part of the text, as pipes and terminals do, so what was taken is cut off the
// front and the rest tried again.
Error writeAll(int fd, const std::string& name, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write {}: {}", name, std::strerror(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes into the file that `path` names, following links, creating nothing.
Error writeInPlace(const std::string& path, std::string_view text) {
  // Without O_CREAT a dangling link fails here. O_NOCTTY keeps a terminal given as `path` from
  // becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Errorf("stat {}: {}", path, std::strerror(errno));
  } else if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    err = Errorf("truncate {}: {}", path, std::strerror(errno));
  }
  if (!err) err = writeAll(fd, path, text);
  // A failed close is reported when nothing failed before it, so the first error is the one
  // returned.
  if (::close(fd) != 0 && !err) err = Errorf("close {}: {}", path, std::strerror(errno));
  return err;
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view text) {
  struct stat st {};
  // lstat looks at a link itself, not at its target. With stat, a link to a regular file would
  // reach the rename below and be replaced.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Errorf("write {}: is a directory", path);
    if (S_ISSOCK(st.st_mode)) return Errorf("write {}: is a socket", path);
    if (!S_ISREG(st.st_mode)) return writeInPlace(path, text);
  } else if (errno != ENOENT) {
    return Errorf("stat {}: {}", path, std::strerror(errno));
  }

  // A fresh name beside `path` (mkostemp opens it exclusively), with the mode that creating the
  // file would give it: 0666 less the umask.
  std::string tmp = path + ".XXXXXX";
  // The temporary file lies in the directory of `path` because rename cannot cross file systems.
  // mkostemp puts the chosen name into `tmp`, which the later steps use.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("create a temporary file for {}: {}", path, std::strerror(errno));
  // The umask can be read only by setting it, so it is put back at once; it belongs to the whole
  // process. A umask of 022 turns mkostemp's 0600 into 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Error err;
  if (::fchmod(fd, 0666 & ~mask) != 0) err = Errorf("chmod {}: {}", tmp, std::strerror(errno));
  if (!err) err = writeAll(fd, tmp, text);
  if (::close(fd) != 0 && !err) err = Errorf("close {}: {}", tmp, std::strerror(errno));
  // The rename follows the close, so a write error reported late still leaves the old file in
  // place.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Errorf("rename {} to {}: {}", tmp, path, std::strerror(errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Changes the port in two places: the socket address, in network byte order, is what connect uses,
// and `port` is what messages and the session description show.
Destination Destination::WithPort(uint16_t p) const {
  Destination d = *this;
  d.port = p;
  if (d.family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&d.addr)->sin6_port = htons(p);
  } else {
    reinterpret_cast<sockaddr_in*>(&d.addr)->sin_port = htons(p);
  }
  return d;
}

Expected<UDPSender> UDPSender::Open(const Destination& dest, uint16_t localPort) {
  const int fd = ::socket(dest.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Errorf("socket: {}", std::strerror(errno)));
  if (localPort != 0) {
    sockaddr_storage local{};
    socklen_t len = 0;
    if (dest.family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&local);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(localPort);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&local);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(localPort);
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), len) != 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Unexpected(Errorf("bind to local port {}: {}", localPort, std::strerror(e)));
    }
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, lets the kernel report refusals on
  // this socket and, when no port was bound, picks the local port that LocalPort reads.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dest.addr), dest.addrLen) != 0) {
    const int e = errno;
    ::close(fd);
    return Unexpected(Errorf("connect to {} port {}: {}", dest.host, dest.port, std::strerror(e)));
  }
  return UDPSender(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor is closed once.
UDPSender::UDPSender(UDPSender&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UDPSender::~UDPSender() {
  if (fd_ >= 0) ::close(fd_);
}

Error UDPSender::Send(std::span<const uint8_t> datagram) {
  // A refusal is the pending error of an earlier datagram and this one was not sent: one more try
  // sends it (or it is dropped when the peer's host refuses it too).
  int refusals = 0;
  for (;;) {
    const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) {
      if (++refusals < 2) continue;
      return {};
    }
    return Errorf("send: {}", std::strerror(errno));
  }
}

Expected<std::optional<size_t>> UDPSender::Receive(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    // MSG_TRUNC makes recv return the datagram's full length, so it is cut to the buffer: 2000
    // bytes into a buffer of 1500 give 1500. An empty datagram gives 0, which differs from
    // nothing.
    if (n >= 0) return std::optional<size_t>(std::min(static_cast<size_t>(n), buf.size()));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) {
      return std::optional<size_t>();
    }
    return Unexpected(Errorf("receive: {}", std::strerror(errno)));
  }
}

// Gives 0 when the socket cannot be asked; OpenStream counts that as a failed try.
uint16_t UDPSender::LocalPort() const {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

Expected<StreamSockets> OpenStream(const Destination& dest, bool mux) {
  if (mux) {
    Expected<UDPSender> rtp = UDPSender::Open(dest);
    if (!rtp) return Unexpected(rtp.error());
    return StreamSockets{std::move(*rtp), std::nullopt};
  }
  // Checked first because 65535 + 1 would become port 0 in the cast below.
  if (dest.port == 65535) {
    return Unexpected(
        Errorf("port {}: RTCP goes to the port after it, and there is none (ask for "
               "--rtcp-mux, or choose a lower port)",
               dest.port));
  }
  const Destination rtcpDest = dest.WithPort(static_cast<uint16_t>(dest.port + 1));
  // A port the system chooses for RTP, then the one after it for RTCP; another try when that one
  // is taken (or there is none after it).
  constexpr int kTries = 32;
  Error last;
  for (int i = 0; i < kTries; ++i) {
    Expected<UDPSender> rtp = UDPSender::Open(dest);
    if (!rtp) return Unexpected(rtp.error());
    const uint16_t p = rtp->LocalPort();
    // Leaving the iteration destroys `rtp`, which frees its port before the next try.
    if (p == 0 || p == 65535) continue;
    Expected<UDPSender> rtcp = UDPSender::Open(rtcpDest, static_cast<uint16_t>(p + 1));
    if (rtcp) return StreamSockets{std::move(*rtp), std::move(*rtcp)};
    // Whatever kept the RTCP socket from opening, a taken port or something else, costs one try;
    // the last reason goes into the final error.
    last = rtcp.error();
  }
  return Unexpected(Errorf("no free pair of local ports for RTP and RTCP in {} tries{}{}", kTries,
                           last ? ": " : "", last ? last.str() : ""));
}

}  // namespace lumora::rtptool
