#include "lumora/rtp/packetizer.h"

#include <algorithm>
#include <array>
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
    struct keep final : PacketViewSink {
      std::vector<PacketView>& out;
      const SharedBytes& unit;
      keep(std::vector<PacketView>& o, const SharedBytes& u) : out(o), unit(u) {}
      void operator()(const PacketView& p) override { out.emplace_back(p).Payload.Keep(unit); }
    } sink(packets, unit);
    const int mtu = payloadMTU();
    // Room for every FU-A fragment of the unit as one NAL unit, and a few more.
    if (mtu > 2) packets.reserve(unit->size() / static_cast<size_t>(mtu - 2) + 4);
    EachPacketView(unit, samples, sink);
    return packets;
  }

  void EachPacketView(const SharedBytes& unit, uint32_t samples, PacketViewSink& sink) override {
    if (unit == nullptr || unit->empty()) return;
    const Marking marking = markingOf(*unit);
    const int id = extensionNumbers.AbsSendTime;
    runs r(*this, sink, marking);
    stamp(r.packet, false, 0);
    // An id the extension cannot carry: the unit uses up its numbers and yields no packets, which
    // is known before the first goes out (the id alone decides).
    if (id != 0 && sendTimeRefused(id)) {
      struct count final : PayloadRunSink {
        size_t n = 0;
        void operator()(std::span<PayloadView> views, bool) override { n += views.size(); }
      } counted;
      Payloader->EachPayloadRun(payloadMTU(), unit, counted);
      for (size_t left = counted.n; left > 0;) {
        const auto k = static_cast<uint16_t>(std::min<size_t>(left, 0xFFFF));
        (void)Sequencer->NextSequenceNumbers(k);
        left -= k;
      }
      advance(samples, marking, counted.n != 0);
      return;
    }
    r.sendTimeID = id;
    Payloader->EachPayloadRun(payloadMTU(), unit, r);
    advance(samples, marking, r.sent != 0);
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

  // Ids outside a byte are refused like any id a one-byte extension cannot carry.
  static uint8_t wireID(int id) { return id > 0 && id <= 255 ? static_cast<uint8_t>(id) : 0; }

  // Why a header cannot carry the abs-send-time extension with id `id`, if it cannot.
  static Error sendTimeRefused(int id) {
    Header h;
    return h.SetExtension(wireID(id), std::array<uint8_t, 3>{});
  }

  // Puts the send time on `h` as the abs-send-time extension with id `id`.
  Error putSendTime(Header& h, int id) const {
    const uint32_t send = static_cast<uint32_t>(toNtpTime(timegen()) >> 14) & 0xFFFFFF;
    const uint8_t ext[3] = {static_cast<uint8_t>(send >> 16), static_cast<uint8_t>(send >> 8),
                            static_cast<uint8_t>(send)};
    return h.SetExtension(wireID(id), ext);
  }

  // Advances the timestamp over a unit; under `StartOfTalkspurt`, a talkspurt has begun once one
  // of its packets is out (a first unit too large to send leaves the mark to the next).
  void advance(uint32_t samples, const Marking& marking, bool sentAny) {
    Timestamp += samples;
    if (!marking.lastOfUnit) {
      if (marking.silence) {
        talking = false;
      } else if (sentAny) {
        talking = true;
      }
    }
  }

  // Advances the timestamp and puts the send time on the last packet.
  std::vector<Packet> finish(std::vector<Packet> packets, uint32_t samples,
                             const Marking& marking) {
    advance(samples, marking, !packets.empty());
    if (extensionNumbers.AbsSendTime != 0 && !packets.empty()) {
      if (Error err = putSendTime(packets.back(), extensionNumbers.AbsSendTime); err) return {};
    }
    return packets;
  }

  // Hands on the payloader's runs as packets: one run's sequence numbers at once, the unit's last
  // packet marked in the last run.
  struct runs final : PayloadRunSink {
    packetizer& pz;
    PacketViewSink& out;
    const Marking& marking;
    PacketView packet;  // stamped once, then numbered and filled per packet
    int sendTimeID = 0;
    size_t sent = 0;  // packets handed out
    runs(packetizer& p, PacketViewSink& o, const Marking& m) : pz(p), out(o), marking(m) {}

    void operator()(std::span<PayloadView> views, bool last) override {
      const size_t k = views.size();
      const size_t total = last ? sent + k : std::numeric_limits<size_t>::max();
      uint16_t seq = 0;
      size_t numbered = 0;  // numbers taken and not yet used
      for (size_t i = 0; i < k; ++i) {
        if (numbered == 0) {  // once per run (a run longer than 65535 takes several)
          numbered = std::min<size_t>(k - i, 0xFFFF);
          seq = pz.Sequencer->NextSequenceNumbers(static_cast<uint16_t>(numbered));
        }
        --numbered;
        packet.SequenceNumber = seq++;
        packet.Marker = marking.marks(sent + i, total);
        packet.Payload = std::move(views[i]);
        if (last && i + 1 == k && sendTimeID != 0) (void)pz.putSendTime(packet, sendTimeID);
        out(packet);
      }
      sent += k;
    }
  };
};

}  // namespace

void Packetizer::EachPacketView(const SharedBytes& unit, uint32_t samples, PacketViewSink& sink) {
  for (const PacketView& p : PacketizeViews(unit, samples)) sink(p);
}

PacketizerPtr NewPacketizer(int mtu, uint8_t pt, uint32_t ssrc, PayloaderPtr payloader,
                            SequencerPtr sequencer, uint32_t clockRate, base::WallClock clock) {
  if (!payloader) Panic("rtp: NewPacketizer without a payloader");
  if (!sequencer) Panic("rtp: NewPacketizer without a sequencer");
  if (!clock) clock = base::SystemNow;
  return std::make_shared<packetizer>(mtu, pt, ssrc, std::move(payloader), std::move(sequencer),
                                      clockRate, std::move(clock));
}

}  // namespace lumora::rtp
