#include "lumora/rtp/codecs/opus.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

#include "lumora/rtp/packetizer.h"
#include "lumora/rtp/sequencer.h"

namespace lumora::rtp::codecs {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(OpusPayloaderTest, OnePacketWholeOrNothing) {
  struct Case {
    const char* name;
    int mtu;
    size_t size;
    size_t payloads;
  };
  const Case cases[] = {
      {"fits", 1188, 160, 1},           {"exactly the mtu", 1188, 1188, 1},
      {"one byte over", 1188, 1189, 0}, {"empty unit", 1188, 0, 0},
      {"negative mtu", -1, 3, 0},
  };
  OpusPayloader p;
  for (const Case& c : cases) {
    Bytes unit(c.size);
    for (size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(i * 7);
    std::vector<Bytes> out = p.Payload(c.mtu, unit);
    ASSERT_EQ(out.size(), c.payloads) << c.name;
    if (c.payloads == 1) {
      EXPECT_EQ(out[0], unit) << c.name;
    }
  }
}

// Through the packetizer: one packet per Opus packet, with the timestamp stepping by the samples of
// each unit; a unit too large to send is skipped and its time still passes.
TEST(OpusPayloaderTest, PacketizedOnePacketPerUnit) {
  PacketizerPtr pk =
      NewPacketizer(1200, 111, 7, std::make_shared<OpusPayloader>(), NewRandomSequencer(), 48000);
  std::vector<Packet> a = pk->Packetize(Bytes(100, 1), 960);
  std::vector<Packet> tooLarge = pk->Packetize(Bytes(1189, 2), 960);
  std::vector<Packet> b = pk->Packetize(Bytes(80, 3), 960);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(tooLarge.empty());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].PayloadType, 111);
  EXPECT_TRUE(a[0].Marker);
  EXPECT_EQ(a[0].Payload, Bytes(100, 1));
  EXPECT_EQ(b[0].Timestamp - a[0].Timestamp, 1920u);
  EXPECT_EQ(static_cast<uint16_t>(b[0].SequenceNumber - a[0].SequenceNumber), 1);
}

// The marker bit starts each talkspurt: the first packet, and the first after the one- or two-byte
// packets that discontinuous transmission sends in silence; nothing else is marked. Both ways of
// packetizing agree.
TEST(OpusPayloaderTest, MarkerOnTheFirstPacketOfEachTalkspurt) {
  struct Unit {
    size_t size;
    int marked;  // -1: no packet
  };
  const Unit units[] = {
      {1189, -1},  // too large: the talkspurt's mark waits for the first packet sent
      {100, 1},   {90, 0}, {120, 0}, {1, 0},  {2, 0}, {1, 0},
      {80, 1},    {80, 0}, {2, 0},   {70, 1}, {3, 0},
  };
  for (bool views : {false, true}) {
    SCOPED_TRACE(views ? "PacketizeViews" : "Packetize");
    PacketizerPtr pk =
        NewPacketizer(1200, 111, 7, std::make_shared<OpusPayloader>(), NewRandomSequencer(), 48000);
    for (size_t i = 0; i < std::size(units); ++i) {
      const Bytes unit(units[i].size, 0x78);
      std::vector<bool> marks;
      if (views) {
        for (const PacketView& p : pk->PacketizeViews(std::make_shared<Bytes>(unit), 960)) {
          marks.push_back(p.Marker);
        }
      } else {
        for (const Packet& p : pk->Packetize(unit, 960)) marks.push_back(p.Marker);
      }
      if (units[i].marked < 0) {
        EXPECT_TRUE(marks.empty()) << "unit " << i;
        continue;
      }
      ASSERT_EQ(marks.size(), 1u) << "unit " << i;
      EXPECT_EQ(marks[0], units[i].marked == 1) << "unit " << i;
    }
  }
}

}  // namespace
}  // namespace lumora::rtp::codecs
