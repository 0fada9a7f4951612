// The RTCP side of lumora-rtp's streams: what each stream has sent, told to its receivers in
// sender reports, and the pacing of the key frames that receivers ask for.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumora::rtptool {

// The NTP form (32.32 fixed point seconds since 1900) of a wall-clock time.
[[nodiscard]] uint64_t NTPTime(std::chrono::system_clock::time_point t);

// What one stream has sent: the sending thread notes each packet, the RTCP thread reads a sender
// report from it. Safe to use from both.
class StreamReport {
 public:
  using Clock = std::chrono::steady_clock;
  // `clockRate`: the stream's RTP clock (90000, 48000); `cname`: the canonical name that ties the
  // streams of one sender together (the same for its video and audio).
  StreamReport(uint32_t clockRate, std::string cname);

  // One packet sent: its SSRC and timestamp, its payload size, when it went.
  void Sent(uint32_t ssrc, uint32_t rtpTime, size_t payloadBytes, Clock::time_point at);

  // The SSRC of the packets sent so far; nothing before the first.
  [[nodiscard]] std::optional<uint32_t> SSRC() const;

  // A compound packet, a sender report and an SDES with the CNAME, for the moment `wall` (of the
  // wall clock) that is `now` (of the steady clock): the RTP time is the last packet's advanced by
  // the time since it was sent. Nothing before the first packet. With `bye`, a BYE follows.
  [[nodiscard]] std::optional<std::vector<uint8_t>> Report(
      std::chrono::system_clock::time_point wall, Clock::time_point now, bool bye = false) const;

 private:
  const uint32_t clockRate_;
  const std::string cname_;
  mutable std::mutex mu_;
  bool any_ = false;
  uint32_t ssrc_ = 0;
  uint32_t lastRTPTime_ = 0;
  Clock::time_point lastSent_{};
  uint32_t packets_ = 0;
  uint32_t octets_ = 0;
};

// Paces key frames that receivers ask for: at most one forced key frame per `window`. A request
// within the window of the last forced one is not dropped but kept, and is due when the window
// ends, so the receiver that asked gets its key frame however its request fell. Not synchronised.
class KeyFrameGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeyFrameGate(Clock::duration window) : window_(window) {}

  void Request() { pending_ = true; }
  // Whether a key frame is to be forced at `now`; when so, the request is taken and the window
  // starts again.
  [[nodiscard]] bool Due(Clock::time_point now);
  // When the request kept is due; nothing when none is.
  [[nodiscard]] std::optional<Clock::time_point> NextDue() const;

 private:
  Clock::duration window_;
  bool pending_ = false;
  std::optional<Clock::time_point> last_;
};

}  // namespace lumora::rtptool
