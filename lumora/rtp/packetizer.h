// The packetizer: one encoded unit into the RTP packets that carry it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lumora/base/clock.h"
#include "lumora/rtp/packet.h"
#include "lumora/rtp/payloader.h"
#include "lumora/rtp/sequencer.h"

namespace lumora::rtp {

// Takes the packets of one unit one at a time, in sending order (`Packetizer::EachPacketView`).
// `packet` lasts for the call only: write it (`PacketView::MarshalTo`) or copy it. Its payload may
// borrow the unit (an empty `Payload.Owner`); a copy that is kept beyond the call needs
// `Payload.Keep(unit)`.
class PacketViewSink {
 public:
  virtual void operator()(const PacketView& packet) = 0;

 protected:
  ~PacketViewSink() = default;
};

// Cuts encoded units into packets of at most `MTU` bytes: the payloader is asked for payloads of
// at most `MTU` - 12 bytes, and each becomes a version-2 packet with the packetizer's payload type
// and SSRC, the next sequence number, the unit's timestamp, and the marker bit where the
// payloader's `Marker` rule puts it: on the unit's last packet (video), or on the first packet of
// a talkspurt (audio), the first unit sent and each one after a unit of silence. Each unit then
// advances the timestamp by the `samples` the caller says it covers.
//
// Not synchronised: one thread at a time uses a packetizer (its sequencer may be shared).
class Packetizer {
 public:
  virtual ~Packetizer() = default;

  // Puts the abs-send-time header extension (the 24-bit 6.18 fixed-point send time) with this id
  // on the last packet of every unit; 0 turns it off. An id outside 1 to 14, which a one-byte
  // extension cannot carry, makes `Packetize` return no packets (the unit still uses up its
  // sequence numbers and advances the timestamp).
  virtual void EnableAbsSendTime(int value) = 0;

  // The packets of one encoded unit, each owning its payload, so `payload` may be released as
  // soon as this returns. An empty unit yields no packets and leaves the timestamp alone.
  [[nodiscard]] virtual std::vector<Packet> Packetize(std::span<const uint8_t> payload,
                                                      uint32_t samples) = 0;

  // The same packets as `Packetize`, numbered and stamped the same way, with payloads that view
  // `unit` (the payloader's `PayloadViews`) instead of copying it. Write them with
  // `PacketView::MarshalTo` into a buffer that is reused from packet to packet. A null or empty
  // unit yields no packets and leaves the timestamp alone.
  [[nodiscard]] virtual std::vector<PacketView> PacketizeViews(SharedBytes unit,
                                                               uint32_t samples) = 0;

  // The packets of `PacketizeViews`, handed to `sink` one at a time instead of collected, with
  // payloads that borrow `unit` (see `PacketViewSink`): the way to send, writing each packet into
  // one buffer reused for all. Packets go out in runs as the payloader makes them, so a long unit
  // is written while its bytes are still in the cache from the payloader's scan, and each run
  // takes its sequence numbers at once (a sequencer shared with other packetizers may put their
  // numbers between two runs). The caller holds `unit` until the call returns. A null or empty
  // unit yields none and leaves the timestamp alone. The default hands on the packets of
  // `PacketizeViews`.
  virtual void EachPacketView(const SharedBytes& unit, uint32_t samples, PacketViewSink& sink);
};
using PacketizerPtr = std::shared_ptr<Packetizer>;

// A packetizer with the abs-send-time extension off and a random initial timestamp. `clockRate`
// is recorded but packetizing does not use it. `clock` supplies the send time of the extension.
// Stops the process when `payloader` or `sequencer` is null.
[[nodiscard]] PacketizerPtr NewPacketizer(int mtu, uint8_t pt, uint32_t ssrc,
                                          PayloaderPtr payloader, SequencerPtr sequencer,
                                          uint32_t clockRate,
                                          base::WallClock clock = base::SystemNow);

}  // namespace lumora::rtp
