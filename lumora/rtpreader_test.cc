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
