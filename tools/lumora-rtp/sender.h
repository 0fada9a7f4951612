// The parts of lumora-rtp beside its main function: where the packets go, the session description
// that tells a receiver what they carry, and the UDP socket that sends them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"

namespace lumora::rtptool {

// A resolved destination: the socket address and its numeric host text ("127.0.0.1", "::1").
struct Destination {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  int family = 0;  // AF_INET or AF_INET6
  std::string host;
  uint16_t port = 0;

  // The same host at `p`.
  [[nodiscard]] Destination WithPort(uint16_t p) const;
};

// Parses "host:port" or "[v6-host]:port" and resolves the host (a name resolves to its first
// address). The port is decimal, 1 to 65535. Errors name what is wrong with `text`.
[[nodiscard]] Expected<Destination> ParseDestination(std::string_view text);

// What the session description says about the stream.
struct StreamDescription {
  std::string encodingName;  // "H264"
  uint32_t clockRate = 0;
  uint8_t payloadType = 0;
  std::string fmtp;             // the codec's format line; no a=fmtp line when empty
  std::string media = "video";  // the kind of the m= line
  uint16_t channels = 0;        // given in the a=rtpmap line when above 0 ("opus/48000/2")
  uint16_t port = 0;            // 0: the destination's port
  bool rtcpMux = false;         // RTCP on the RTP port (a=rtcp-mux); else on the port after it
};

// A session description (RFC 4566) for RTP/AVP streams sent to `dest`, one m= section per stream
// in the order given, in the form a receiver such as ffmpeg opens to listen on that address and
// those ports. Lines end with "\r\n". The text depends only on its arguments.
[[nodiscard]] std::string SessionDescription(const Destination& dest,
                                             const std::vector<StreamDescription>& streams);
// The same for one stream.
[[nodiscard]] std::string SessionDescription(const Destination& dest, const StreamDescription& s);

// Writes `text` to `path`. A regular file, or a missing one, is replaced whole: the text goes to a
// new temporary file beside it (a fresh name, never one that exists), which is renamed over
// `path`, so a reader never sees half a file and a failure leaves the old file as it was. Any
// other kind of file is written in place and never replaced: a symbolic link (the file it names
// is written, truncated first when regular), a FIFO, a device such as /dev/stdout. A directory,
// a socket or a dangling link is refused with an error that names the path.
[[nodiscard]] Error WriteFileAtomically(const std::string& path, std::string_view text);

// A UDP socket connected to one destination. Move-only; closes its socket.
class UDPSender {
 public:
  // Bound to the local `localPort` (0: one the system chooses), in the destination's family.
  [[nodiscard]] static Expected<UDPSender> Open(const Destination& dest, uint16_t localPort = 0);
  UDPSender(UDPSender&& o) noexcept;
  UDPSender& operator=(UDPSender&&) = delete;
  UDPSender(const UDPSender&) = delete;
  ~UDPSender();

  // Sends one datagram. A refusal reported by the peer's host (nobody listening yet, an ICMP
  // "port unreachable" from an earlier datagram) is not an error: UDP makes no promise of
  // delivery, and a receiver may start later. Other failures are errors.
  [[nodiscard]] Error Send(std::span<const uint8_t> datagram);

  // One datagram from the destination (a connected socket takes no other) into `buf`, without
  // waiting: its size, cut to `buf`'s; nothing when none is waiting. A refusal reported for an
  // earlier send is nothing too.
  [[nodiscard]] Expected<std::optional<size_t>> Receive(std::span<uint8_t> buf);

  [[nodiscard]] uint16_t LocalPort() const;
  // The descriptor, to wait on with poll(2).
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit UDPSender(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The sockets of one stream: RTP from a local port P to the destination's port, and RTCP, both
// ways, from P+1 to the destination's port+1 (RFC 3550's pair), or on the RTP socket itself with
// `mux` (RFC 5761). Fails when the destination's port+1 does not exist, or when no free pair of
// local ports is found in a few tries.
struct StreamSockets {
  UDPSender rtp;
  std::optional<UDPSender> rtcpOwn;  // none with mux
  UDPSender& rtcp() { return rtcpOwn ? *rtcpOwn : rtp; }
};
[[nodiscard]] Expected<StreamSockets> OpenStream(const Destination& dest, bool mux);

}  // namespace lumora::rtptool
