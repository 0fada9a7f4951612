#include "lumora/rtp/packetizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumora/base/stream.h"
#include "lumora/rtp/sequencer.h"

namespace lumora::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the unit cut into pieces of the given sizes and remembers the mtu it was asked for.
class FakePayloader final : public Payloader {
 public:
  explicit FakePayloader(std::vector<size_t> pieces) : pieces_(std::move(pieces)) {}
  std::vector<Bytes> Payload(int mtu, std::span<const uint8_t> unit) override {
    lastMTU = mtu;
    ++calls;
    std::vector<Bytes> out;
    size_t off = 0;
    for (size_t n : pieces_) {
      out.emplace_back(unit.begin() + static_cast<ptrdiff_t>(off),
                       unit.begin() + static_cast<ptrdiff_t>(off + n));
      off += n;
    }
    return out;
  }
  int lastMTU = 0;
  int calls = 0;

 private:
  std::vector<size_t> pieces_;
};

TEST(PacketizerTest, NumbersStampsAndMarksPackets) {
  auto payloader = std::make_shared<FakePayloader>(std::vector<size_t>{2, 1, 3});
  PacketizerPtr p = NewPacketizer(1200, 96, 0xCAFEBABE, payloader, NewSequencerAt(65534), 90000);
  const Bytes unit = {1, 2, 3, 4, 5, 6};

  std::vector<Packet> first = p->Packetize(unit, 3000);
  EXPECT_EQ(payloader->lastMTU, 1188);
  ASSERT_EQ(first.size(), 3u);
  const uint16_t wantSeq[] = {65535, 0, 1};
  const Bytes wantPayload[] = {{1, 2}, {3}, {4, 5, 6}};
  const uint32_t t = first[0].Timestamp;
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    const Packet& pkt = first[i];
    EXPECT_EQ(pkt.Version, 2);
    EXPECT_FALSE(pkt.Padding);
    EXPECT_FALSE(pkt.Extension);
    EXPECT_EQ(pkt.Marker, i == 2);
    EXPECT_EQ(pkt.PayloadType, 96);
    EXPECT_EQ(pkt.SSRC, 0xCAFEBABEu);
    EXPECT_TRUE(pkt.CSRC.empty());
    EXPECT_EQ(pkt.SequenceNumber, wantSeq[i]);
    EXPECT_EQ(pkt.Timestamp, t);
    EXPECT_EQ(pkt.Payload, wantPayload[i]);
  }

  // An empty unit makes no packets, does not reach the payloader and leaves the timestamp alone.
  EXPECT_TRUE(p->Packetize({}, 3000).empty());
  EXPECT_EQ(payloader->calls, 1);

  std::vector<Packet> second = p->Packetize(unit, 3000);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].Timestamp, t + 3000);
  EXPECT_EQ(second[0].SequenceNumber, 2);
}

// A payloader without views of its own: the default view path copies its payloads once and
// numbers, stamps and marks them like Packetize; a view is written only into a buffer it fits.
TEST(PacketizerTest, ViewsOfAPayloaderWithoutViewsOfItsOwn) {
  auto payloader = std::make_shared<FakePayloader>(std::vector<size_t>{2, 1, 3});
  auto clock = [] { return base::WallTime(std::chrono::milliseconds(1500)); };
  PacketizerPtr p = NewPacketizer(1200, 96, 7, payloader, NewSequencerAt(65534), 90000, clock);
  p->EnableAbsSendTime(5);
  EXPECT_TRUE(p->PacketizeViews(nullptr, 3000).empty());
  EXPECT_TRUE(p->PacketizeViews(std::make_shared<const Bytes>(), 3000).empty());
  EXPECT_EQ(payloader->calls, 0);

  std::vector<PacketView> views =
      p->PacketizeViews(std::make_shared<const Bytes>(Bytes{1, 2, 3, 4, 5, 6}), 3000);
  ASSERT_EQ(views.size(), 3u);
  const Bytes wantPayload[] = {{1, 2}, {3}, {4, 5, 6}};
  const uint16_t wantSeq[] = {65535, 0, 1};
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(views[i].Payload.Bytes(), wantPayload[i]);
    EXPECT_EQ(views[i].SequenceNumber, wantSeq[i]);
    EXPECT_EQ(views[i].Timestamp, views[0].Timestamp);
    EXPECT_EQ(views[i].Marker, i == 2);
    EXPECT_EQ(views[i].Extension, i == 2);
  }
  EXPECT_EQ(p->Packetize(Bytes{1, 2, 3, 4, 5, 6}, 0)[0].Timestamp, views[0].Timestamp + 3000);

  const PacketView& last = views[2];
  Bytes buf(last.MarshalSize() - 1, 0xEE);
  Expected<size_t> n = last.MarshalTo(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), base::ErrShortBuffer);
  EXPECT_EQ(buf, Bytes(buf.size(), 0xEE));
  buf.resize(last.MarshalSize() + 5, 0xEE);
  n = last.MarshalTo(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, last.MarshalSize());
  Packet back;
  ASSERT_FALSE(back.Unmarshal(std::span(buf).first(*n)));
  EXPECT_EQ(back.Payload, wantPayload[2]);
  EXPECT_EQ(back.Extensions, last.Extensions);
  EXPECT_EQ(buf[*n], 0xEE);  // nothing past the packet

  // The same for a packet with the fixed header alone.
  Bytes plain(views[0].MarshalSize() - 1, 0xEE);
  EXPECT_EQ(views[0].MarshalTo(plain).error(), base::ErrShortBuffer);
  EXPECT_EQ(plain, Bytes(plain.size(), 0xEE));
  plain.resize(views[0].MarshalSize());
  ASSERT_TRUE(views[0].MarshalTo(plain));
  EXPECT_EQ(plain, *views[0].ToPacket().Marshal());

  // Padding that the payload's last byte does not count is refused, as for a Packet.
  PacketView padded = views[0];
  padded.Padding = true;  // last byte 2: two bytes of padding, which the payload has
  EXPECT_TRUE(padded.MarshalTo(buf));
  padded.Payload = views[1].Payload;  // last byte 3, one byte long
  EXPECT_FALSE(padded.MarshalTo(buf));
}

// Collects what EachPacketView lends, kept (`Keep`) so it outlives the call.
struct keepAll final : PacketViewSink {
  SharedBytes unit;
  std::vector<PacketView> got;
  int lent = 0;  // packets whose payload borrowed the unit
  void operator()(const PacketView& p) override {
    lent += p.Payload.Owner == nullptr ? 1 : 0;
    got.push_back(p);
    got.back().Payload.Keep(unit);
  }
};

// Handed out one at a time, in runs, the packets are those of Packetize: numbered on from it,
// stamped, marked on the last one and carrying the send time there, across run edges.
TEST(PacketizerTest, EachPacketViewHandsOutThePacketsOfPacketize) {
  auto clock = [] { return base::WallTime(std::chrono::milliseconds(1500)); };
  for (size_t pieces : {size_t{1}, PayloadRuns::kRun, PayloadRuns::kRun + 1, PayloadRuns::kRun + 2,
                        3 * PayloadRuns::kRun + 1}) {
    for (int sendTimeID : {0, 3}) {
      SCOPED_TRACE(std::to_string(pieces) + " pieces, send time id " + std::to_string(sendTimeID));
      std::vector<size_t> sizes;
      Bytes unit;
      for (size_t i = 0; i < pieces; ++i) {
        sizes.push_back(i % 3 + 1);
        for (size_t k = 0; k <= i % 3; ++k) unit.push_back(static_cast<uint8_t>(unit.size()));
      }
      PacketizerPtr p = NewPacketizer(1200, 96, 7, std::make_shared<FakePayloader>(sizes),
                                      NewSequencerAt(65530), 90000, clock);
      p->EnableAbsSendTime(sendTimeID);
      const std::vector<Packet> want = p->Packetize(unit, 3000);
      ASSERT_EQ(want.size(), pieces);
      keepAll sink;
      sink.unit = std::make_shared<const Bytes>(unit);
      p->EachPacketView(sink.unit, 3000, sink);
      sink.unit.reset();  // the kept packets hold the bytes on their own
      ASSERT_EQ(sink.got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        Packet got = sink.got[i].ToPacket();
        EXPECT_EQ(got.SequenceNumber, static_cast<uint16_t>(want[i].SequenceNumber + pieces));
        EXPECT_EQ(got.Timestamp, want[i].Timestamp + 3000);
        got.SequenceNumber = want[i].SequenceNumber;
        got.Timestamp = want[i].Timestamp;
        EXPECT_EQ(got, want[i]);  // every other field, the marker and extension included
      }
      EXPECT_EQ(p->Packetize(unit, 0)[0].SequenceNumber,
                static_cast<uint16_t>(want[0].SequenceNumber + 2 * pieces));
    }
  }
}

// An id the send-time extension cannot carry: no packet goes out, but the unit still uses up its
// numbers and its time; an empty or null unit touches neither.
TEST(PacketizerTest, EachPacketViewWithAnIdTheExtensionCannotCarry) {
  auto payloader = std::make_shared<FakePayloader>(std::vector<size_t>(11, 1));
  PacketizerPtr p = NewPacketizer(1200, 96, 7, payloader, NewSequencerAt(100), 90000);
  const Bytes unit(11, 0x42);
  const Packet first = p->Packetize(unit, 3000)[0];
  keepAll sink;
  sink.unit = std::make_shared<const Bytes>(unit);
  p->EnableAbsSendTime(15);
  p->EachPacketView(sink.unit, 3000, sink);
  EXPECT_TRUE(sink.got.empty());
  p->EachPacketView(nullptr, 3000, sink);
  p->EachPacketView(std::make_shared<const Bytes>(), 3000, sink);
  EXPECT_TRUE(sink.got.empty());
  p->EnableAbsSendTime(0);
  const Packet next = p->Packetize(unit, 3000)[0];
  EXPECT_EQ(next.SequenceNumber, first.SequenceNumber + 22);
  EXPECT_EQ(next.Timestamp, first.Timestamp + 6000);
}

// Payload bytes copied at every length around the vector widths land exactly in place.
TEST(PayloadViewTest, CopiesEveryLengthExactly) {
  Bytes src(300);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t n = 0; n <= src.size(); ++n) {
    for (size_t at : {size_t{0}, size_t{3}}) {
      Bytes dst(src.size() + 40, 0xEE);
      internal::copyPayloadBytes(dst.data() + 16 + at, src.data() + at, n - std::min(n, at));
      const size_t len = n - std::min(n, at);
      Bytes want(dst.size(), 0xEE);
      std::copy_n(src.begin() + static_cast<ptrdiff_t>(at), len,
                  want.begin() + 16 + static_cast<ptrdiff_t>(at));
      ASSERT_EQ(dst, want) << n << " bytes from " << at;
    }
  }
}

TEST(PacketizerTest, TimestampWrapsModulo32Bits) {
  auto payloader = std::make_shared<FakePayloader>(std::vector<size_t>{1});
  PacketizerPtr p = NewPacketizer(1200, 96, 1, payloader, NewRandomSequencer(), 90000);
  const Bytes unit = {1};
  const uint32_t t = p->Packetize(unit, 0xFFFFFFF0u)[0].Timestamp;
  EXPECT_EQ(p->Packetize(unit, 0x20)[0].Timestamp, static_cast<uint32_t>(t + 0xFFFFFFF0u));
  EXPECT_EQ(p->Packetize(unit, 0)[0].Timestamp, static_cast<uint32_t>(t + 0x10u));
}

TEST(PacketizerTest, AbsSendTimeOnLastPacket) {
  auto payloader = std::make_shared<FakePayloader>(std::vector<size_t>{1, 1});
  // 1.5 s after the Unix epoch: NTP seconds 0x83AA7E81, fraction 0x80000000; bits 14..37 are
  // 0x060000.
  auto clock = [] { return base::WallTime(std::chrono::milliseconds(1500)); };
  PacketizerPtr p = NewPacketizer(1200, 96, 1, payloader, NewRandomSequencer(), 90000, clock);
  p->EnableAbsSendTime(5);
  std::vector<Packet> packets = p->Packetize(Bytes{1, 2}, 10);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_FALSE(packets[0].Extension);
  ASSERT_TRUE(packets[1].Extension);
  EXPECT_EQ(packets[1].ExtensionProfile, extensionProfileOneByte);
  EXPECT_EQ(packets[1].Extensions, (std::vector<Extension>{{5, {0x06, 0x00, 0x00}}}));
  EXPECT_EQ(packets[1].MarshalSize(), 12u + 8u + 1u);

  for (int bad : {15, 300, -1}) {
    p->EnableAbsSendTime(bad);
    EXPECT_TRUE(p->Packetize(Bytes{1, 2}, 10).empty()) << bad;
  }
  p->EnableAbsSendTime(0);
  EXPECT_EQ(p->Packetize(Bytes{1, 2}, 10).size(), 2u);
}

TEST(PacketizerTest, AbsurdMTULeavesNoRoomForPayload) {
  auto payloader = std::make_shared<FakePayloader>(std::vector<size_t>{});
  PacketizerPtr p =
      NewPacketizer(std::numeric_limits<int>::min(), 96, 1, payloader, NewRandomSequencer(), 90000);
  EXPECT_TRUE(p->Packetize(Bytes{1}, 1).empty());
  EXPECT_EQ(payloader->lastMTU, std::numeric_limits<int>::min());
}

TEST(SequencerTest, WrapsAndCountsRollOvers) {
  SequencerPtr s = NewSequencerAt(65534);
  EXPECT_EQ(s->NextSequenceNumber(), 65535);
  EXPECT_EQ(s->RollOverCount(), 0u);
  EXPECT_EQ(s->NextSequenceNumber(), 0);
  EXPECT_EQ(s->RollOverCount(), 1u);
  EXPECT_EQ(s->NextSequenceNumber(), 1);
}

// A run of numbers taken at once continues and wraps exactly as single calls do, for the
// built-in sequencer and for the default of a sequencer that only has single calls.
TEST(SequencerTest, RunsOfNumbersMatchSingleCalls) {
  class Single final : public Sequencer {
   public:
    uint16_t NextSequenceNumber() override { return inner->NextSequenceNumber(); }
    uint64_t RollOverCount() override { return inner->RollOverCount(); }
    SequencerPtr inner = NewSequencerAt(65530);
  };
  struct Case {
    uint16_t start, n;
  } cases[] = {{65530, 1}, {65530, 5}, {65530, 6}, {65530, 7}, {65530, 40}, {100, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " + " << c.n);
    SequencerPtr single = NewSequencerAt(c.start);
    const uint16_t want = single->NextSequenceNumber();
    for (int i = 1; i < c.n; ++i) (void)single->NextSequenceNumber();
    auto fallback = std::make_shared<Single>();
    fallback->inner = NewSequencerAt(c.start);
    for (SequencerPtr s : {NewSequencerAt(c.start), SequencerPtr(fallback)}) {
      EXPECT_EQ(s->NextSequenceNumbers(c.n), want);
      EXPECT_EQ(s->RollOverCount(), single->RollOverCount());
      EXPECT_EQ(s->NextSequenceNumber(), static_cast<uint16_t>(want + c.n));
    }
  }
}

TEST(SequencerTest, RandomStartIsBelow65535) {
  // The start value lies in [0, 65534], so the first number is never 0 and never rolls over.
  std::set<uint16_t> firsts;
  for (int i = 0; i < 500; ++i) {
    SequencerPtr s = NewRandomSequencer();
    const uint16_t first = s->NextSequenceNumber();
    EXPECT_NE(first, 0);
    EXPECT_EQ(s->RollOverCount(), 0u);
    firsts.insert(first);
  }
  EXPECT_GT(firsts.size(), 400u) << "start values should spread";
}

TEST(SequencerTest, SharedAcrossThreadsHandsOutEachNumberOnce) {
  SequencerPtr s = NewSequencerAt(0);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40000;  // 160000 numbers: more than two full cycles
  std::vector<std::vector<uint16_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) got[t].push_back(s->NextSequenceNumber());
      });
    }
  }
  std::vector<int> seen(65536, 0);
  for (const auto& v : got) {
    for (uint16_t n : v) ++seen[n];
  }
  constexpr int kTotal = kThreads * kPerThread;
  for (int n = 0; n < 65536; ++n) {
    // Numbers 1.. kTotal, wrapped: each appears floor or ceil of kTotal / 65536 times.
    const int want = kTotal / 65536 + ((n - 1 + 65536) % 65536 < kTotal % 65536 ? 1 : 0);
    ASSERT_EQ(seen[n], want) << n;
  }
  EXPECT_EQ(s->RollOverCount(), static_cast<uint64_t>(kTotal / 65536));
}

}  // namespace
}  // namespace lumora::rtp
