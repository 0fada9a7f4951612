/*
 * Turns a host:port text into a socket address, describes the streams sent there as SDP text,
 * stores that text in a file and sends datagrams over UDP. The Destination that parsing fills in
 * feeds both the description, through its numeric host and port, and the socket, through its raw
 * address and family. Failures come back as error values that carry the system's reason where
 * there is one. The sender owns one descriptor, with -1 meaning none, and is connected when
 * opened, so sending needs no address.
 */
#include "tools/lumora-rtp/sender.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace lumora::rtptool {

Expected<Destination> ParseDestination(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The length test comes before the index, so "[::1]" without a port is refused instead of read
    // past its end. "[::1]:5004" gives host "::1" and port "5004".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Unexpected(Errorf("address \"{}\": want [host]:port", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon lets the check below catch a bare IPv6 address: "::1:5004"
    // leaves host "::1", which still holds a colon.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Unexpected(Errorf("address \"{}\": want host:port", text));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Unexpected(Errorf("address \"{}\": an IPv6 host goes in brackets, [host]:port", text));
    }
  }
  if (host.empty()) return Unexpected(Errorf("address \"{}\": no host", text));
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" is caught by the end test, and a number too
  // large for unsigned by ec. Zero and 65536 upwards fail the range tests.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return Unexpected(Errorf("address \"{}\": port must be a number from 1 to 65535", text));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // getaddrinfo needs terminated strings, which a string_view into the address does not give.
  const std::string hostText(host);
  const std::string portText(port);
  const int rc = getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &found);
  if (rc != 0) return Unexpected(Errorf("address \"{}\": {}", text, gai_strerror(rc)));
  Destination d;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The address is copied out, because the list is freed right after the loop. If no entry
    // qualifies, addrLen stays 0 and the check below reports it.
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
  // The description carries this numeric form, not the name the user typed, so a receiver has
  // nothing to resolve.
  const int nrc = getnameinfo(reinterpret_cast<const sockaddr*>(&d.addr), d.addrLen, numeric,
                              sizeof(numeric), nullptr, 0, NI_NUMERICHOST);
  if (nrc != 0) return Unexpected(Errorf("address \"{}\": {}", text, gai_strerror(nrc)));
  d.host = numeric;
  d.port = static_cast<uint16_t>(value);
  return d;
}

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
    // A stream without a port of its own uses the destination's. With destination port 5004, a
    // video stream with port 0 is announced on 5004 and an audio stream with port 5006 on 5006.
    sdp += fmt::format("m={} {} RTP/AVP {}\r\n", s.media, s.port != 0 ? s.port : dest.port,
                       s.payloadType);
    sdp += fmt::format("a=rtpmap:{} {}/{}", s.payloadType, s.encodingName, s.clockRate);
    if (s.channels > 0) sdp += fmt::format("/{}", s.channels);
    sdp += "\r\n";
    if (!s.fmtp.empty()) sdp += fmt::format("a=fmtp:{} {}\r\n", s.payloadType, s.fmtp);
  }
  return sdp;
}

std::string SessionDescription(const Destination& dest, const StreamDescription& s) {
  return SessionDescription(dest, std::vector<StreamDescription>{s});
}

namespace {

// write may take only part of the text: if 4 of 10 bytes go out, the next round offers the other
// 6. An interrupted call is repeated with nothing removed.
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
  // Without O_CREAT a dangling link fails here instead of creating its target. O_NOCTTY keeps a
  // terminal given as the path from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    // Without the truncation a shorter text would leave the old file's tail behind it. Pipes and
    // devices have no length to cut, so they skip it.
    err = Errorf("stat {}: {}", path, std::strerror(errno));
  } else if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    err = Errorf("truncate {}: {}", path, std::strerror(errno));
  }
  if (!err) err = writeAll(fd, path, text);
  if (::close(fd) != 0 && !err) err = Errorf("close {}: {}", path, std::strerror(errno));
  return err;
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view text) {
  struct stat st {};
  // lstat looks at a link itself, so a link takes the in-place route; renaming over it would
  // replace the link, not the file it names.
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
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("create a temporary file for {}: {}", path, std::strerror(errno));
  // The umask can be read only by setting it, so the next line puts it back at once. With a mask
  // of 022 the file gets 0666 & ~022 = 0644, where mkostemp alone would leave 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Error err;
  if (::fchmod(fd, 0666 & ~mask) != 0) err = Errorf("chmod {}: {}", tmp, std::strerror(errno));
  if (!err) err = writeAll(fd, tmp, text);
  // Closed before the rename, so that an error reported only at close still keeps the old file.
  if (::close(fd) != 0 && !err) err = Errorf("close {}: {}", tmp, std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Errorf("rename {} to {}: {}", tmp, path, std::strerror(errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

Expected<UDPSender> UDPSender::Open(const Destination& dest) {
  const int fd = ::socket(dest.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Errorf("socket: {}", std::strerror(errno)));
  // Connecting a UDP socket sends nothing; it fixes the peer, and lets the kernel report that
  // peer's refusals to Send as ECONNREFUSED.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dest.addr), dest.addrLen) != 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(fd);
    return Unexpected(Errorf("connect to {} port {}: {}", dest.host, dest.port, std::strerror(e)));
  }
  return UDPSender(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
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
    // A datagram goes out whole or not at all, so there is no remainder to send, unlike in
    // writeAll.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) {
      if (++refusals < 2) continue;
      return {};
    }
    return Errorf("send: {}", std::strerror(errno));
  }
}

}  // namespace lumora::rtptool
