#include "lumora/rtpreader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/fakes_test.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/rtp/codecs/h264.h"
#include "lumora/rtp/sequencer.h"
#include "lumora/rtpreader_testing.h"

namespace lumora {
namespace {

// An Annex B unit with one NAL unit of type 5 and `size` bytes in all.
std::vector<uint8_t> IDRUnit(size_t size) {
  std::vector<uint8_t> u(size, 0x5a);
  u[0] = 0, u[1] = 0, u[2] = 0, u[3] = 1, u[4] = 0x65;
  return u;
}

struct Fixture {
  std::shared_ptr<fakes::FakeEncoder> encoder = std::make_shared<fakes::FakeEncoder>();
  std::vector<uint32_t> counts{3000, 2990, 3010, 3003};
  size_t samplerCalls = 0;
  std::vector<Error> reported;
  RTPReadCloserPtr reader;

  explicit Fixture(int mtu) {
    rtp::PacketizerPtr packetizer =
        rtp::NewPacketizer(mtu, 102, 0x1234, std::make_shared<rtp::codecs::H264Payloader>(),
                           rtp::NewSequencerAt(65533), 90000);
    reader = newRTPReadCloser(
        encoder, packetizer, [this] { return counts[samplerCalls++ % counts.size()]; },
        [this](Error e) { reported.push_back(e); });
  }
};

TEST(RTPReaderTest, EachReadPacketizesOneFrameAndReleasesIt) {
  constexpr int kMTU = 1200;
  Fixture f(kMTU);
  f.encoder->units = {IDRUnit(5000), IDRUnit(100), {}, IDRUnit(2400)};
  std::vector<std::vector<rtp::Packet>> frames;
  std::vector<uint32_t> advances;
  for (int i = 0; i < 4; ++i) {
    RTPReadResult r = f.reader->Read();
    ASSERT_FALSE(r.err) << i;
    EXPECT_EQ(f.encoder->releases, i + 1) << "frame " << i << " released before Read returns";
    r.release();
    if (i == 2) {
      EXPECT_TRUE(r.value.empty()) << "an empty frame has no packets";
      continue;
    }
    frames.push_back(std::move(r.value));
    advances.push_back(f.counts[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(f.samplerCalls, 4u) << "the sampler is asked for empty frames too";
  // The empty frame's count (f.counts[2]) is lost to the timestamps.
  advances.pop_back();
  CheckRTPFrames(frames, advances, kMTU, 102, 0x1234);
  EXPECT_EQ(frames[0].size(), 5u);  // 4996 bytes of NAL unit over FU-A pieces of 1186
  EXPECT_EQ(frames[0][0].SequenceNumber, 65534);
  EXPECT_EQ(frames[0][2].SequenceNumber, 0) << "sequence numbers wrap";
  EXPECT_TRUE(f.reported.empty());
  EXPECT_EQ(f.encoder->closes, 0);
}

// Views, mixed with copying reads, carry the same stream: one sequence and timestamp line, the
// payloads of the copying path byte for byte; each frame stays alive until its last view goes.
TEST(RTPReaderTest, ViewsCarryTheSameStreamAndReleaseTheFrameWithTheirLastView) {
  constexpr int kMTU = 1200;
  Fixture f(kMTU);
  Fixture copying(kMTU);
  for (Fixture* x : {&f, &copying})
    x->encoder->units = {IDRUnit(5000), IDRUnit(100), IDRUnit(2400), IDRUnit(3000)};

  std::vector<std::vector<rtp::Packet>> frames;
  RTPViewReadResult first = f.reader->ReadViews();
  ASSERT_FALSE(first.err);
  first.release();
  EXPECT_EQ(f.encoder->releases, 0) << "the views still use the frame";
  std::vector<rtp::PacketView> kept = {first.value.back()};
  std::vector<rtp::Packet> asPackets;
  for (const rtp::PacketView& v : first.value) asPackets.push_back(v.ToPacket());
  frames.push_back(asPackets);
  first.value.clear();
  EXPECT_EQ(f.encoder->releases, 0) << "one view left keeps the frame";
  kept.clear();
  EXPECT_EQ(f.encoder->releases, 1);

  RTPReadResult second = f.reader->Read();  // a copying read in between
  ASSERT_FALSE(second.err);
  frames.push_back(second.value);
  RTPViewReadResult third = f.reader->ReadViews();
  ASSERT_FALSE(third.err);
  std::vector<rtp::Packet> thirdPackets;
  for (const rtp::PacketView& v : third.value) {
    thirdPackets.push_back(v.ToPacket());
    // Written into one reused buffer, a view gives the packet's wire bytes.
    std::vector<uint8_t> wire(kMTU);
    Expected<size_t> n = v.MarshalTo(wire);
    ASSERT_TRUE(n) << n.error().message();
    wire.resize(*n);
    EXPECT_EQ(wire, *thirdPackets.back().Marshal());
  }
  frames.push_back(thirdPackets);
  third.value.clear();

  // Lent one at a time: the frame goes when the read returns, as nothing kept a packet.
  struct collect final : rtp::PacketViewSink {
    std::vector<rtp::Packet> got;
    void operator()(const rtp::PacketView& v) override { got.push_back(v.ToPacket()); }
  } lent;
  ASSERT_FALSE(f.reader->ReadEach(lent));
  EXPECT_EQ(f.encoder->releases, 4);
  frames.push_back(lent.got);
  CheckRTPFrames(frames, {f.counts[0], f.counts[1], f.counts[2]}, kMTU, 102, 0x1234);

  // The copying reader's packets, from the same start, carry the same payloads and numbers.
  for (size_t i = 0; i < frames.size(); ++i) {
    RTPReadResult r = copying.reader->Read();
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.value.size(), frames[i].size()) << "frame " << i;
    for (size_t j = 0; j < r.value.size(); ++j) {
      EXPECT_EQ(r.value[j].Payload, frames[i][j].Payload) << "frame " << i << " packet " << j;
      EXPECT_EQ(r.value[j].SequenceNumber, frames[i][j].SequenceNumber);
      EXPECT_EQ(r.value[j].Marker, frames[i][j].Marker);
    }
  }

  // The end of the encoder ends the view reads the same way.
  RTPViewReadResult end = f.reader->ReadViews();
  EXPECT_EQ(end.err, io::ErrEOF);
  EXPECT_TRUE(end.value.empty());
  EXPECT_EQ(f.encoder->closes, 1);
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_EQ(f.reader->ReadViews().err, io::ErrEOF);
  EXPECT_EQ(f.reader->ReadEach(lent), io::ErrEOF);
  EXPECT_EQ(f.encoder->reads, 5) << "later reads do not touch the closed encoder";
}

// A reader built from a read function alone offers views of the packets that it reads, kept or
// lent.
TEST(RTPReaderTest, ViewsOfAReaderWithoutAViewPathAreItsPackets) {
  rtp::Packet p;
  p.Version = 2;
  p.SequenceNumber = 7;
  p.Payload = {1, 2, 3};
  int reads = 0;
  rtpReadCloserImpl r(
      [&]() -> RTPReadResult {
        return {{p, p}, NoRelease, reads++ > 1 ? io::ErrEOF : Error{}};
      },
      [] { return Error{}; });
  RTPViewReadResult v = r.ReadViews();
  ASSERT_FALSE(v.err);
  ASSERT_EQ(v.value.size(), 2u);
  EXPECT_EQ(v.value[1].ToPacket(), p);
  struct collect final : rtp::PacketViewSink {
    std::vector<rtp::Packet> got;
    void operator()(const rtp::PacketView& v) override { got.push_back(v.ToPacket()); }
  } c;
  EXPECT_FALSE(r.ReadEach(c));
  EXPECT_EQ(c.got, (std::vector<rtp::Packet>{p, p}));
  EXPECT_EQ(r.ReadViews().err, io::ErrEOF);
  EXPECT_EQ(r.ReadEach(c), io::ErrEOF);
  EXPECT_EQ(c.got.size(), 2u);
}

TEST(RTPReaderTest, AFailedReadClosesTheEncoderReportsOnceAndStaysFailed) {
  Fixture f(1200);
  f.encoder->units = {IDRUnit(10)};
  f.encoder->end = NewError("encoder broke");
  ASSERT_FALSE(f.reader->Read().err);
  for (int i = 0; i < 3; ++i) {
    RTPReadResult r = f.reader->Read();
    EXPECT_EQ(r.err.message(), "encoder broke");
    EXPECT_TRUE(r.value.empty());
    r.release();
  }
  EXPECT_EQ(f.encoder->reads, 2) << "later reads do not touch the closed encoder";
  EXPECT_EQ(f.encoder->closes, 1);
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_EQ(f.reported[0].message(), "encoder broke");
  EXPECT_EQ(f.samplerCalls, 1u);
}

TEST(RTPReaderTest, CloseClosesTheEncoderAndEndsTheReader) {
  Fixture f(1200);
  f.encoder->units = {IDRUnit(10)};
  f.encoder->close_err = NewError("close failed");
  EXPECT_EQ(f.reader->Close().message(), "close failed");
  EXPECT_EQ(f.encoder->closes, 1);
  EXPECT_EQ(f.reader->Read().err, io::ErrEOF);
  EXPECT_EQ(f.encoder->reads, 0);
  EXPECT_TRUE(f.reported.empty()) << "closing is not an error of the track";
}

}  // namespace
}  // namespace lumora
