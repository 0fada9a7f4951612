#include "lumora/rtp/codecs/opus.h"

#include <gtest/gtest.h>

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
      {"fits", 1188, 160, 1},       {"exactly the mtu", 1188, 1188, 1},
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

// Through the packetizer: one packet per Opus packet, marked, with the timestamp stepping by the
// samples of each unit; a unit too large to send is skipped and its time still passes.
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

}  // namespace
}  // namespace lumora::rtp::codecs
