#include "lumora/rtp/packetizer.h"

#include <chrono>
#include <limits>
#include <utility>

#include "lumora/base/panic.h"
#include "lumora/rtp/random.h"

namespace lumora::rtp {
namespace {

// Seconds between 1900-01-01 (the NTP epoch) and 1970-01-01.
constexpr uint64_t ntpEpochOffset = 2208988800ULL;

uint64_t toNtpTime(base::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const uint64_t u = static_cast<uint64_t>(ns.count());
  const uint64_t seconds = u / 1'000'000'000 + ntpEpochOffset;
  const uint64_t fraction = (u % 1'000'000'000 << 32) / 1'000'000'000;
  return seconds << 32 | fraction;
}

class packetizer final : public Packetizer {
 public:
  packetizer(int mtu, uint8_t pt, uint32_t ssrc, PayloaderPtr payloader, SequencerPtr sequencer,
             uint32_t clockRate, base::WallClock clock)
      : MTU(mtu),
        PayloadType(pt),
        SSRC(ssrc),
        Payloader(std::move(payloader)),
        Sequencer(std::move(sequencer)),
        Timestamp(RandomUint32()),
        ClockRate(clockRate),
        timegen(std::move(clock)) {}

  // MTU - 12, without overflow for an absurd MTU (which leaves no room for any payload).
  int payloadMTU() const {
    constexpr int header = static_cast<int>(kHeaderLength);
    return MTU < std::numeric_limits<int>::min() + header ? std::numeric_limits<int>::min()
                                                          : MTU - header;
  }

  void EnableAbsSendTime(int value) override { extensionNumbers.AbsSendTime = value; }

  std::vector<Packet> Packetize(std::span<const uint8_t> payload, uint32_t samples) override {
    std::vector<Packet> packets;
    if (payload.empty()) return packets;

    std::vector<std::vector<uint8_t>> payloads = Payloader->Payload(payloadMTU(), payload);
    const Marking marking = markingOf(payload);
    packets.resize(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      stamp(packets[i], marking.marks(i, payloads.size()), Sequencer->NextSequenceNumber());
      packets[i].Payload = std::move(payloads[i]);
    }
    return finish(std::move(packets), samples, marking);
  }

  std::vector<PacketView> PacketizeViews(SharedBytes unit, uint32_t samples) override {
    std::vector<PacketView> packets;
    if (unit == nullptr || unit->empty()) return packets;

    const Marking marking = markingOf(*unit);
    std::vector<PayloadView> payloads = Payloader->PayloadViews(payloadMTU(), std::move(unit));
    packets.reserve(payloads.size());
    // One pass of the sequencer's lock for the whole unit; a unit has far fewer than 65536
    // packets at any MTU that leaves room for a payload.
    uint16_t seq = payloads.size() <= 0xFFFF
                       ? Sequencer->NextSequenceNumbers(static_cast<uint16_t>(payloads.size()))
                       : 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
      PacketView& p = packets.emplace_back();
      stamp(p, marking.marks(i, payloads.size()),
            payloads.size() <= 0xFFFF ? seq++ : Sequencer->NextSequenceNumber());
      p.Payload = std::move(payloads[i]);
    }
    return finish(std::move(packets), samples, marking);
  }

 private:
  int MTU;
  uint8_t PayloadType;
  uint32_t SSRC;
  PayloaderPtr Payloader;
  SequencerPtr Sequencer;
  uint32_t Timestamp;
  [[maybe_unused]] uint32_t ClockRate;
  struct {
    int AbsSendTime = 0;
  } extensionNumbers;
  base::WallClock timegen;
  // Under `StartOfTalkspurt`: a talkspurt has begun and no silence has come since.
  bool talking = false;

  // Which packets of a unit carry the marker bit.
  struct Marking {
    bool lastOfUnit = true;  // else the first packet, when the unit starts a talkspurt
    bool silence = false;
    bool startsTalkspurt = false;
    bool marks(size_t i, size_t n) const {
      return lastOfUnit ? i + 1 == n : i == 0 && startsTalkspurt;
    }
  };

  Marking markingOf(std::span<const uint8_t> unit) const {
    if (Payloader->Marker() == Payloader::MarkerRule::LastPacketOfUnit) return {};
    const bool silence = Payloader->IsSilence(unit);
    return {false, silence, !silence && !talking};
  }

  void stamp(Header& h, bool last, uint16_t seq) {
    h.Version = 2;
    h.Marker = last;
    h.PayloadType = PayloadType;
    h.SequenceNumber = seq;
    h.Timestamp = Timestamp;
    h.SSRC = SSRC;
  }

  // Advances the timestamp and puts the send time on the last packet.
  template <typename P>
  std::vector<P> finish(std::vector<P> packets, uint32_t samples, const Marking& marking) {
    Timestamp += samples;
    // A talkspurt has begun once one of its packets is out: a first unit too large to send leaves
    // the mark to the next.
    if (!marking.lastOfUnit) {
      if (marking.silence) {
        talking = false;
      } else if (!packets.empty()) {
        talking = true;
      }
    }
    if (extensionNumbers.AbsSendTime != 0 && !packets.empty()) {
      const int id = extensionNumbers.AbsSendTime;
      const uint32_t send = static_cast<uint32_t>(toNtpTime(timegen()) >> 14) & 0xFFFFFF;
      const uint8_t ext[3] = {static_cast<uint8_t>(send >> 16), static_cast<uint8_t>(send >> 8),
                              static_cast<uint8_t>(send)};
      // Ids outside a byte are refused like any id a one-byte extension cannot carry.
      const uint8_t wireID = id > 0 && id <= 255 ? static_cast<uint8_t>(id) : 0;
      if (Error err = packets.back().SetExtension(wireID, ext); err) return {};
    }
    return packets;
  }
};

}  // namespace

PacketizerPtr NewPacketizer(int mtu, uint8_t pt, uint32_t ssrc, PayloaderPtr payloader,
                            SequencerPtr sequencer, uint32_t clockRate, base::WallClock clock) {
  if (!payloader) Panic("rtp: NewPacketizer without a payloader");
  if (!sequencer) Panic("rtp: NewPacketizer without a sequencer");
  if (!clock) clock = base::SystemNow;
  return std::make_shared<packetizer>(mtu, pt, ssrc, std::move(payloader), std::move(sequencer),
                                      clockRate, std::move(clock));
}

}  // namespace lumora::rtp
