#include "tools/lumora-rtp/report.h"

#include <utility>

#include "lumora/rtp/rtcp.h"

namespace lumora::rtptool {

uint64_t NTPTime(std::chrono::system_clock::time_point t) {
  // Seconds from 1900 to 1970.
  constexpr uint64_t kEpochOffset = 2'208'988'800ULL;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t secs = static_cast<uint64_t>(ns / 1'000'000'000) + kEpochOffset;
  const uint64_t frac = (static_cast<uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return secs << 32 | frac;
}

StreamReport::StreamReport(uint32_t clockRate, std::string cname)
    : clockRate_(clockRate), cname_(std::move(cname)) {}

void StreamReport::Sent(uint32_t ssrc, uint32_t rtpTime, size_t payloadBytes,
                        Clock::time_point at) {
  std::lock_guard lock(mu_);
  any_ = true;
  ssrc_ = ssrc;
  lastRTPTime_ = rtpTime;
  lastSent_ = at;
  ++packets_;  // both counts wrap, as RFC 3550 says
  octets_ += static_cast<uint32_t>(payloadBytes);
}

std::optional<uint32_t> StreamReport::SSRC() const {
  std::lock_guard lock(mu_);
  if (!any_) return std::nullopt;
  return ssrc_;
}

std::optional<std::vector<uint8_t>> StreamReport::Report(std::chrono::system_clock::time_point wall,
                                                         Clock::time_point now, bool bye) const {
  std::lock_guard lock(mu_);
  if (!any_) return std::nullopt;
  const auto since = now > lastSent_ ? now - lastSent_ : Clock::duration::zero();
  const auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(since).count() *
                     static_cast<int64_t>(clockRate_) / 1'000'000;
  std::vector<rtp::RTCPPacket> parts(bye ? 3 : 2);
  auto& sr = parts[0].emplace<rtp::SenderReport>();
  sr.SSRC = ssrc_;
  sr.NTPTime = NTPTime(wall);
  sr.RTPTime = lastRTPTime_ + static_cast<uint32_t>(ticks);
  sr.PacketCount = packets_;
  sr.OctetCount = octets_;
  parts[1].emplace<rtp::SourceDescription>().Chunks.push_back({ssrc_, {{rtp::kSDESCName, cname_}}});
  if (bye) parts[2].emplace<rtp::Goodbye>().Sources.push_back(ssrc_);
  auto wire = rtp::MarshalRTCP(parts);
  if (!wire) return std::nullopt;  // a CNAME longer than 255 bytes; ours is short
  return std::move(*wire);
}

bool KeyFrameGate::Due(Clock::time_point now) {
  if (!pending_) return false;
  if (last_ && now - *last_ < window_) return false;
  pending_ = false;
  last_ = now;
  return true;
}

std::optional<KeyFrameGate::Clock::time_point> KeyFrameGate::NextDue() const {
  if (!pending_) return std::nullopt;
  if (!last_) return Clock::time_point{};  // the clock's epoch: long past, so due now
  return *last_ + window_;
}

}  // namespace lumora::rtptool
