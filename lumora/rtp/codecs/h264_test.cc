#include "lumora/rtp/codecs/h264.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lumora/rtp/codecs/h264_scan.h"
#include "lumora/rtp/codecs/h264_testing.h"
#include "lumora/rtp/packet.h"
#include "lumora/rtp/packetizer.h"
#include "lumora/rtp/sequencer.h"

namespace lumora::rtp::codecs {
namespace {

using testing::Bytes;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes nalu(uint8_t header, size_t size, uint8_t fill = 0xAB) {
  Bytes b(size, fill);
  b[0] = header;
  return b;
}
const Bytes sc4 = {0, 0, 0, 1};
const Bytes sc3 = {0, 0, 1};

struct Case {
  std::string name;
  int mtu;
  Bytes unit;
  std::vector<Bytes> want;
};

TEST(H264PayloaderTest, SplitsAtStartCodes) {
  const Bytes sps = {0x67, 0x42, 0x00, 0x1F};
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = {0x65, 0x88, 0x84, 0x21};
  const Case cases[] = {
      {"empty", 1200, {}, {}},
      {"no start code", 1200, {0x65, 1, 2, 3}, {{0x65, 1, 2, 3}}},
      {"SPS, PPS, IDR", 1200, cat({sc4, sps, sc4, pps, sc3, idr}), {sps, pps, idr}},
      {"access unit delimiter dropped", 1200, cat({sc4, {0x09, 0xF0}, sc4, idr}), {idr}},
      {"filler data dropped", 1200, cat({sc4, idr, sc3, {0x0C, 0xFF, 0xFF, 0x80}}), {idr}},
      {"only dropped units", 1200, cat({sc4, {0x09, 0xF0}, sc4, {0x0C, 0xFF}}), {}},
      {"bytes before the first start code ignored", 1200, cat({{7, 7, 0}, sc3, idr}), {idr}},
      {"zeros before a start code belong to it",
       1200,
       cat({sc3, sps, {0, 0, 0}, sc3, pps}),
       {sps, pps}},
      {"back-to-back and trailing start codes", 1200, cat({sc4, sc3, idr, sc4, sc4}), {idr}},
      {"a lone 00 01 is data", 1200, cat({sc4, {0x65, 0, 1, 0, 0, 2}}), {{0x65, 0, 1, 0, 0, 2}}},
      {"a start code alone", 1200, sc4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Payloader p;
    EXPECT_EQ(p.Payload(c.mtu, c.unit), c.want);
  }
}

// Start codes and lone zeros at every offset around the scan's block edges split as the plain
// rules say.
TEST(H264PayloaderTest, StartCodesAcrossScanBlockEdges) {
  H264Payloader p;
  // The scan's blocks start right after the leading start code, at unit offset 0.
  std::vector<size_t> offsets;
  for (size_t edge : {size_t{0}, internal::kScanBlock, 2 * internal::kScanBlock}) {
    for (size_t at = edge > 8 ? edge - 8 : 1; at <= edge + 8; ++at) offsets.push_back(at);
  }
  for (size_t at : offsets) {
    for (const Bytes& code : {sc3, sc4, Bytes{0, 0, 0, 0, 0, 1}, Bytes{0, 2, 0, 0}}) {
      Bytes unit(1600, 0x5A);
      unit[0] = 0x41;
      std::copy(code.begin(), code.end(), unit.begin() + static_cast<ptrdiff_t>(at));
      unit[at + code.size()] = 0x65;
      const std::vector<Bytes> want = testing::SplitAnnexB(cat({sc4, unit}));
      std::vector<Bytes> got;
      std::string why;
      ASSERT_TRUE(testing::Reassemble(p.Payload(1 << 20, cat({sc4, unit})), got, why)) << why;
      ASSERT_EQ(got, want) << "start code of " << code.size() << " bytes at " << at;
    }
  }
}

// Units of zeros, ones and a few other bytes, which put start codes, lone zeros and ones after
// every kind of byte, split as the plain rules say, from long stretches without a zero pair
// (where the vector skip runs) to dense ones.
TEST(H264PayloaderTest, DenseZerosAndOnesSplitAsThePlainRulesSay) {
  std::mt19937 rng(18);
  H264Payloader p;
  for (int round = 0; round < 400; ++round) {
    const size_t size = rng() % (3 * internal::kScanBlock);
    const unsigned zeroIn = 2 + rng() % 200;  // one byte in zeroIn is 0, as many again are 1
    Bytes unit(size);
    for (uint8_t& b : unit) {
      const unsigned r = rng() % zeroIn;
      b = r == 0   ? 0
          : r == 1 ? 1
                   : static_cast<uint8_t>(std::array{2, 0x41, 0x65, 0xFF}[rng() % 4]);
    }
    std::vector<Bytes> want;
    for (Bytes& n : testing::SplitAnnexB(unit)) {
      const int type = n[0] & 0x1F;
      if (type != 9 && type != 12) want.push_back(std::move(n));
    }
    ASSERT_EQ(p.Payload(1 << 20, unit), want) << "round " << round;
  }
}

// Fragment ends that fall on, in or next to zero runs and start codes, at small and large mtus:
// every path (the copying one, the kept views and the lent runs) gives the payloads of the plain
// rules, and only the last run says it ends the unit.
TEST(H264PayloaderTest, FragmentsEndWhereThePlainRulesSayAtEveryMTU) {
  std::mt19937 rng(2026);
  H264Payloader p;
  for (int round = 0; round < 600; ++round) {
    const int mtu = std::array{3, 4, 5, 7, 13, 64, 600, 1188}[round % 8];
    const size_t size = rng() % (4 * internal::kScanBlock);
    // Stretches of data broken by zero runs of every length, some ended by a 1.
    Bytes unit(size);
    for (size_t i = 0; i < size;) {
      const size_t run = rng() % 40;
      for (size_t k = 0; k < run && i < size; ++k)
        unit[i++] = static_cast<uint8_t>(rng() % 254 + 2);
      // Now and then a run of zeros longer than a scan block.
      const size_t zeros = rng() % 60 == 0 ? 400 + rng() % 1200 : rng() % 9;
      for (size_t k = 0; k < zeros && i < size; ++k) unit[i++] = 0;
      if (i < size && rng() % 2 == 0) unit[i++] = 1;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", mtu " + std::to_string(mtu));
    const std::vector<Bytes> want = testing::PayloadPlain(mtu, unit);
    ASSERT_EQ(p.Payload(mtu, unit), want);

    auto shared = std::make_shared<const Bytes>(unit);
    std::vector<Bytes> kept;
    for (const PayloadView& v : p.PayloadViews(mtu, shared)) kept.push_back(v.Bytes());
    ASSERT_EQ(kept, want);

    struct collect final : PayloadRunSink {
      std::vector<Bytes> got;
      int lastRuns = 0;
      bool owned = false;
      void operator()(std::span<PayloadView> views, bool last) override {
        lastRuns += last ? 1 : 0;
        EXPECT_EQ(lastRuns, last ? 1 : 0);  // nothing after the last run
        // Full runs until the last, which takes what is left: the one held back and any before.
        if (last) {
          EXPECT_GE(views.size(), 1u);
          EXPECT_LE(views.size(), PayloadRuns::kRun + 1);
        } else {
          EXPECT_EQ(views.size(), PayloadRuns::kRun);
        }
        for (const PayloadView& v : views) {
          owned = owned || v.Owner != nullptr;
          got.push_back(v.Bytes());
        }
      }
    } lent;
    p.EachPayloadRun(mtu, shared, lent);
    ASSERT_EQ(lent.got, want);
    EXPECT_FALSE(lent.owned);  // lent views borrow the unit
    EXPECT_EQ(lent.lastRuns, want.empty() ? 0 : 1);
  }
}

TEST(H264PayloaderTest, FragmentsUnitsLongerThanMTU) {
  struct FragCase {
    std::string name;
    int mtu;
    size_t size;
    std::vector<size_t> pieces;  // bytes of the unit (after its header byte) per fragment
  };
  const FragCase cases[] = {
      {"fits exactly: single packet", 1188, 1188, {}},
      {"one byte over: 1186 + 2", 1188, 1189, {1186, 2}},
      {"three fragments", 10, 20, {8, 8, 3}},
      {"mtu 3: one byte per fragment", 3, 4, {1, 1, 1}},
  };
  for (const FragCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes unit(c.size);
    for (size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(i * 7 + 3) | 1;
    unit[0] = 0x65;
    std::vector<Bytes> got = H264Payloader().Payload(c.mtu, cat({sc4, unit}));
    if (c.pieces.empty()) {
      EXPECT_EQ(got, std::vector<Bytes>{unit});
      continue;
    }
    ASSERT_EQ(got.size(), c.pieces.size());
    size_t off = 1;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const uint8_t wantHeader = i == 0 ? 0x85 : i + 1 == got.size() ? 0x45 : 0x05;
      ASSERT_EQ(got[i].size(), 2 + c.pieces[i]);
      EXPECT_EQ(got[i][0], 0x7C);
      EXPECT_EQ(got[i][1], wantHeader);
      EXPECT_TRUE(std::equal(got[i].begin() + 2, got[i].end(), unit.begin() + off));
      EXPECT_LE(got[i].size(), static_cast<size_t>(c.mtu));
      off += c.pieces[i];
    }
  }
}

TEST(H264PayloaderTest, KeepsNRIAndDropsWhatCannotBeFragmented) {
  H264Payloader p;
  // NRI 0 (a non-reference slice, type 1): FU indicator 0x1C.
  std::vector<Bytes> got = p.Payload(4, cat({sc3, nalu(0x01, 6)}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][0], 0x1C);
  EXPECT_EQ(got[0][1], 0x81);
  // A set forbidden bit is kept, so the receiver rebuilds the same header byte.
  got = p.Payload(4, cat({sc3, nalu(0xE5, 6)}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][0], 0xFC);
  EXPECT_EQ(got[2][1], 0x45);
  // With an mtu of 2 or less no fragment can carry a byte; small units still go whole.
  for (int mtu : {2, 1, 0, -5, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(mtu);
    EXPECT_TRUE(p.Payload(mtu, cat({sc3, nalu(0x65, 6)})).empty());
  }
  EXPECT_EQ(p.Payload(2, cat({sc3, {0x41, 1}})), (std::vector<Bytes>{{0x41, 1}}));
}

// Through the packetizer at MTU 1200 (payloads of at most 1188 bytes): one timestamp per unit,
// consecutive numbers, the marker on the unit's last packet only.
TEST(H264PacketizeTest, UnitsIntoPacketsAtMTU1200) {
  struct PacketizeCase {
    std::string name;
    Bytes unit;
    std::vector<size_t> payloadSizes;
  };
  const PacketizeCase cases[] = {
      {"SPS, PPS, IDR",
       cat({sc4, {0x67, 1, 2}, sc4, {0x68, 3}, sc3, nalu(0x65, 100)}),
       {3, 2, 100}},
      {"1188-byte slice goes whole", cat({sc4, nalu(0x65, 1188)}), {1188}},
      {"1189-byte slice: 1186 + 2 bytes after its header",
       cat({sc4, nalu(0x65, 1189)}),
       {2 + 1186, 2 + 2}},
      {"access unit delimiter alone", cat({sc4, {0x09, 0xF0}}), {}},
  };
  for (const PacketizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacketizerPtr pz =
        NewPacketizer(1200, 102, 7, std::make_shared<H264Payloader>(), NewRandomSequencer(), 90000);
    std::vector<Packet> packets = pz->Packetize(c.unit, 3000);
    ASSERT_EQ(packets.size(), c.payloadSizes.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(packets[i].Payload.size(), c.payloadSizes[i]);
      EXPECT_EQ(packets[i].Timestamp, packets[0].Timestamp);
      EXPECT_EQ(packets[i].Marker, i + 1 == packets.size());
      EXPECT_EQ(packets[i].SequenceNumber, static_cast<uint16_t>(packets[0].SequenceNumber + i));
      EXPECT_LE(packets[i].MarshalSize(), 1200u);
    }
  }
}

// Random access units -> Packetize -> Marshal -> Unmarshal -> reassembly give back the NAL units.
TEST(H264PacketizeTest, RoundTripsRandomAccessUnits) {
  std::mt19937 rng(20261220);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // NAL unit contents: no two zeros in a row and a nonzero last byte, so no start code hides
  // inside and no trailing zero joins the next start code.
  auto randomNALU = [&] {
    const size_t size = static_cast<size_t>(uniform(0, 9) == 0 ? uniform(1, 3) : uniform(1, 5000));
    const int kinds[] = {1, 5, 6, 7, 8, 9, 12, 20};
    Bytes b(size);
    b[0] = static_cast<uint8_t>(uniform(0, 7) << 5 | kinds[uniform(0, 7)]);
    for (size_t i = 1; i < size; ++i) {
      const bool zeroOK = b[i - 1] != 0 && i + 1 < size;
      b[i] = static_cast<uint8_t>(zeroOK && uniform(0, 7) == 0 ? 0 : uniform(1, 255));
    }
    return b;
  };

  for (int mtu : {100, 1200, 1500}) {
    SCOPED_TRACE(mtu);
    SequencerPtr seq = NewRandomSequencer();
    PacketizerPtr pz =
        NewPacketizer(mtu, 102, 0x1234, std::make_shared<H264Payloader>(), seq, 90000);
    bool haveTimestamp = false;
    uint32_t nextTimestamp = 0;
    bool haveSeq = false;
    uint16_t nextSeq = 0;
    for (int u = 0; u < 60; ++u) {
      SCOPED_TRACE(u);
      std::vector<Bytes> nalus;
      Bytes unit;
      const int count = uniform(1, 8);
      for (int k = 0; k < count; ++k) {
        const Bytes& code = uniform(0, 1) ? sc3 : sc4;
        unit.insert(unit.end(), code.begin(), code.end());
        Bytes n = randomNALU();
        unit.insert(unit.end(), n.begin(), n.end());
        const int type = n[0] & 0x1F;
        if (type != 9 && type != 12) nalus.push_back(std::move(n));
      }
      const uint32_t samples = static_cast<uint32_t>(uniform(0, 6000));

      std::vector<Packet> packets = pz->Packetize(unit, samples);
      std::vector<Bytes> payloads;
      for (size_t i = 0; i < packets.size(); ++i) {
        Expected<Bytes> wire = packets[i].Marshal();
        ASSERT_TRUE(wire) << wire.error().message();
        ASSERT_LE(wire->size(), static_cast<size_t>(mtu));
        Packet back;
        ASSERT_FALSE(back.Unmarshal(*wire));
        EXPECT_EQ(back.Version, 2);
        EXPECT_EQ(back.PayloadType, 102);
        EXPECT_EQ(back.SSRC, 0x1234u);
        EXPECT_EQ(back.Marker, i + 1 == packets.size());
        if (haveTimestamp) {
          EXPECT_EQ(back.Timestamp, nextTimestamp);
        }
        if (haveSeq) {
          EXPECT_EQ(back.SequenceNumber, nextSeq);
        }
        EXPECT_EQ(back.Timestamp, packets[0].Timestamp);
        nextSeq = static_cast<uint16_t>(back.SequenceNumber + 1);
        haveSeq = true;
        payloads.push_back(std::move(back.Payload));
      }
      if (!packets.empty()) {
        nextTimestamp = packets[0].Timestamp;
        haveTimestamp = true;
      }
      if (haveTimestamp) nextTimestamp += samples;

      std::vector<Bytes> got;
      std::string why;
      ASSERT_TRUE(testing::Reassemble(payloads, got, why)) << why;
      ASSERT_EQ(got.size(), nalus.size());
      for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], nalus[k]) << "NAL unit " << k;
    }
  }
}

// The copy-free path gives the very payloads of the copying one, written into one reused buffer,
// viewing the unit in place, and still valid once the caller dropped the unit.
TEST(H264PacketizeTest, ViewsAreThePayloadsByteForByteWithoutACopyOfTheUnit) {
  std::mt19937 rng(7);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto randomUnit = [&] {
    Bytes unit;
    for (int k = uniform(1, 6); k > 0; --k) {
      const Bytes& code = uniform(0, 1) ? sc3 : sc4;
      unit.insert(unit.end(), code.begin(), code.end());
      const int kinds[] = {1, 5, 7, 8, 9, 12};
      Bytes n(static_cast<size_t>(uniform(1, 4000)));
      n[0] = static_cast<uint8_t>(uniform(0, 3) << 5 | kinds[uniform(0, 5)]);
      for (size_t i = 1; i < n.size(); ++i) n[i] = static_cast<uint8_t>(uniform(1, 255));
      unit.insert(unit.end(), n.begin(), n.end());
    }
    return unit;
  };
  for (int mtu : {3, 100, 1200, 1500}) {
    SCOPED_TRACE(mtu);
    PacketizerPtr pz = NewPacketizer(mtu, 102, 0x1234, std::make_shared<H264Payloader>(),
                                     NewRandomSequencer(), 90000);
    Bytes wire(2000);
    for (int u = 0; u < 30; ++u) {
      SCOPED_TRACE(u);
      auto unit = std::make_shared<const Bytes>(randomUnit());
      const uint8_t* begin = unit->data();
      const uint8_t* end = begin + unit->size();
      std::vector<Packet> copied = pz->Packetize(*unit, 3000);
      // Lent one at a time, borrowing the unit: each written as it comes is the copied packet.
      struct written final : PacketViewSink {
        std::vector<Bytes> wire;
        size_t borrowed = 0;
        void operator()(const PacketView& p) override {
          borrowed += p.Payload.Owner == nullptr ? 1 : 0;
          Bytes w(p.MarshalSize());
          EXPECT_TRUE(p.MarshalTo(w));
          wire.push_back(std::move(w));
        }
      } lent;
      pz->EachPacketView(unit, 3000, lent);
      ASSERT_EQ(lent.wire.size(), copied.size());
      EXPECT_EQ(lent.borrowed, copied.size());
      for (size_t i = 0; i < copied.size(); ++i) {
        Packet p = copied[i];
        p.SequenceNumber = static_cast<uint16_t>(p.SequenceNumber + copied.size());
        p.Timestamp += 3000;
        ASSERT_EQ(lent.wire[i], *p.Marshal()) << i;
      }
      std::vector<PacketView> views = pz->PacketizeViews(unit, 3000);
      unit.reset();  // the views alone keep the unit alive now
      ASSERT_EQ(views.size(), copied.size());
      for (size_t i = 0; i < views.size(); ++i) {
        SCOPED_TRACE(i);
        const PacketView& v = views[i];
        EXPECT_TRUE(v.Payload.Body.empty() ||
                    (v.Payload.Body.data() >= begin &&
                     v.Payload.Body.data() + v.Payload.Body.size() <= end));
        EXPECT_EQ(v.Payload.Bytes(), copied[i].Payload);
        EXPECT_EQ(v.Marker, copied[i].Marker);
        EXPECT_EQ(v.SequenceNumber,
                  static_cast<uint16_t>(copied[i].SequenceNumber + 2 * copied.size()));
        EXPECT_EQ(v.Timestamp, copied[i].Timestamp + 6000);
        Expected<size_t> n = v.MarshalTo(wire);
        ASSERT_TRUE(n) << n.error().message();
        Expected<Bytes> want = v.ToPacket().Marshal();
        ASSERT_TRUE(want);
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(*n)), *want);
      }
    }
  }
}

}  // namespace
}  // namespace lumora::rtp::codecs
