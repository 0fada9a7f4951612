#include "lumora/rtp/rtcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// A compound packet as a receiver sends it: a receiver report with one block, its CNAME, and a
// PLI; then a sender report with no block, a FIR and a BYE with a reason.
const Bytes kReceiverCompound = {
    // RR, one block
    0x81, 201, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,                           //
    0x11, 0x22, 0x33, 0x44, 0x05, 0x00, 0x00, 0x09, 0x00, 0x01, 0x02, 0x03,  //
    0x00, 0x00, 0x00, 0x10, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x10, 0x00,  //
    // SDES, one chunk: CNAME "ab", end, padding
    0x81, 202, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 'a', 'b', 0, 0, 0, 0,  //
    // PLI
    0x81, 206, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};

TEST(RTCP, ReadsACompoundPacketIntoItsParts) {
  auto got = UnmarshalRTCP(kReceiverCompound);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  ASSERT_EQ(got->size(), 3u);
  ReceiverReport rr{1, {{0x11223344, 5, 9, 0x00010203, 16, 0xAABBCCDD, 0x1000}}};
  EXPECT_EQ(std::get<ReceiverReport>((*got)[0]), rr);
  EXPECT_EQ(std::get<SourceDescription>((*got)[1]),
            (SourceDescription{{{1, {{kSDESCName, "ab"}}}}}));
  EXPECT_EQ(std::get<PictureLossIndication>((*got)[2]), (PictureLossIndication{1, 0x11223344}));
  EXPECT_TRUE(RequestsKeyFrame(*got, 0x11223344));
  EXPECT_FALSE(RequestsKeyFrame(*got, 0x11223345));
}

TEST(RTCP, WhatIsWrittenReadsBackTheSame) {
  const std::vector<RTCPPacket> parts = {
      SenderReport{7, 0x0123456789ABCDEFull, 90000, 30, 4000, {}},
      SenderReport{7, 1, 2, 3, 4, {{9, 255, 0xFFFFFF, 1, 2, 3, 4}}},
      SourceDescription{{{7, {{kSDESCName, "lumora"}}}, {8, {}}, {9, {{1, "x"}, {2, "yz"}}}}},
      Goodbye{{7, 8}, "done"},
      Goodbye{{}, ""},
      PictureLossIndication{1, 7},
      FullIntraRequest{1, 0, {{7, 3}, {8, 200}}},
      RTCPOther{205, 1, {1, 2, 3, 4}},
      RTCPOther{204, 0, {1, 2, 3}},  // padded, as the last
  };
  auto wire = MarshalRTCP(parts);
  ASSERT_TRUE(wire.has_value()) << wire.error().str();
  EXPECT_EQ(wire->size() % 4, 0u);
  auto back = UnmarshalRTCP(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().str();
  EXPECT_EQ(*back, parts);
  // A sender report alone is 28 bytes, its length field 6.
  auto sr = MarshalRTCP({parts[0]});
  ASSERT_TRUE(sr.has_value());
  EXPECT_EQ(*sr, (Bytes{0x80, 200,  0, 6, 0,    0,    0, 7, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                        0xCD, 0xEF, 0, 1, 0x5F, 0x90, 0, 0, 0,    30,   0,    0,    0x0F, 0xA0}));
}

TEST(RTCP, RefusesWhatTheWireFormCannotCarry) {
  const std::vector<std::pair<std::string, RTCPPacket>> cases = {
      {"32 blocks", ReceiverReport{1, std::vector<ReceptionReport>(32)}},
      {"lost above 24 bits", ReceiverReport{1, {{.TotalLost = 0x1000000}}}},
      {"256-byte text", SourceDescription{{{1, {{kSDESCName, std::string(256, 'a')}}}}}},
      {"item type 0", SourceDescription{{{1, {{0, "a"}}}}}},
      {"odd body", RTCPOther{204, 0, {1, 2, 3}}},
      {"count of 6 bits", RTCPOther{204, 32, {}}},
  };
  for (const auto& [name, p] : cases) {
    // Each before a packet of its own: only the last may be padded.
    auto wire = MarshalRTCP({p, PictureLossIndication{1, 2}});
    EXPECT_FALSE(wire.has_value()) << name;
  }
}

// Well-formed and malformed packets, each as a change of a good one.
TEST(RTCP, ReadsOnlyWellFormedCompoundPackets) {
  const Bytes pli(kReceiverCompound.end() - 12, kReceiverCompound.end());
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A PLI with 4 bytes of padding (the padding flag, the count in the last byte).
  const Bytes paddedPLI = {0xA1, 206, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4};
  struct Case {
    std::string name;
    Bytes wire;
    size_t parts;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"compound", kReceiverCompound, 3},
      {"a lone feedback message", pli, 1},
      {"padding on the last", cat(pli, paddedPLI), 2},
      {"a report's extension after its blocks", {0x80, 201, 0, 2, 0, 0, 0, 1, 9, 9, 9, 9}, 1},
      {"an unknown type", {0x80, 204, 0, 1, 1, 2, 3, 4}, 1},
      {"empty", {}, 0},
      {"not whole words", Bytes(pli.begin(), pli.end() - 1), 0},
      {"version 1", with(pli, 0, 0x41), 0},
      {"length past the end", with(pli, 3, 3), 0},
      {"length past the end by far", with(pli, 2, 0xFF), 0},
      {"padding on a packet not the last", cat(paddedPLI, pli), 0},
      {"padding count 0", with(paddedPLI, 15, 0), 0},
      {"padding longer than the body", with(paddedPLI, 15, 13), 0},
      {"PLI without its media source", {0x81, 206, 0, 1, 0, 0, 0, 1}, 0},
      {"FIR with half an entry", {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}, 0},
      {"RR whose count wants a block it lacks", with(kReceiverCompound, 0, 0x82), 0},
      {"SR shorter than its sender fields", {0x80, 200, 0, 1, 0, 0, 0, 1}, 0},
      {"SDES item running past its chunk", with(kReceiverCompound, 41, 0x09), 0},
      {"SDES chunk without its end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}, 0},
      {"SDES count of more chunks than held", with(kReceiverCompound, 32, 0x82), 0},
      {"BYE of more sources than held", {0x82, 203, 0, 1, 0, 0, 0, 1}, 0},
      {"BYE reason past the end", {0x81, 203, 0, 2, 0, 0, 0, 1, 5, 'a', 'b', 'c'}, 0},
  };
  for (const Case& c : cases) {
    auto got = UnmarshalRTCP(c.wire);
    if (c.parts == 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
      if (!got) {
        EXPECT_TRUE(got.error().str().starts_with("rtcp: ")) << c.name;
      }
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().str();
      EXPECT_EQ(got->size(), c.parts) << c.name;
    }
  }
}

TEST(RTCP, KeyFrameRequests) {
  int last = -1;
  const std::vector<RTCPPacket> fir = {FullIntraRequest{1, 0, {{5, 3}, {6, 9}}}};
  EXPECT_TRUE(RequestsKeyFrame(fir, 5, &last));
  EXPECT_EQ(last, 3);
  // The same request again (a retransmission) asks nothing new; the next number does.
  EXPECT_FALSE(RequestsKeyFrame(fir, 5, &last));
  EXPECT_TRUE(RequestsKeyFrame({FullIntraRequest{1, 0, {{5, 4}}}}, 5, &last));
  EXPECT_TRUE(RequestsKeyFrame(fir, 5));
  EXPECT_FALSE(RequestsKeyFrame(fir, 7));
  EXPECT_TRUE(RequestsKeyFrame({PictureLossIndication{1, 0}}, 5));
  EXPECT_FALSE(RequestsKeyFrame({ReceiverReport{5, {}}, RTCPOther{206, 15, {}}}, 5));
}

TEST(RTCP, TellsRTCPFromRTPOnAMuxedSocket) {
  EXPECT_TRUE(IsRTCP(kReceiverCompound));
  EXPECT_FALSE(IsRTCP(Bytes{0x80, 96, 0, 1}));      // RTP, payload type 96
  EXPECT_FALSE(IsRTCP(Bytes{0x80, 0x80 | 96, 0}));  // RTP with the marker bit
  EXPECT_FALSE(IsRTCP(Bytes{0x80}));
}

}  // namespace
}  // namespace lumora::rtp
