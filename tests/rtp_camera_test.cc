// The RTP reader of a track over the virtual camera and the real H.264 encoder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/codec.h"
#include "lumora/internal/logging/logging.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/pkg/driver/camera/camera.h"
#include "lumora/pkg/driver/manager.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/prop/prop.h"
#include "lumora/rtp/codecs/h264.h"
#include "lumora/rtp/codecs/h264_testing.h"
#include "lumora/rtp/sequencer.h"
#include "lumora/rtpreader.h"
#include "lumora/rtpreader_testing.h"
#include "lumora/track.h"

namespace lumora {
namespace {

// The packet size limit in bytes, given to the readers and to the packet checks alike.
constexpr int kMTU = 1200;

// Gives each test its own camera registry, encoder settings and open video track; the tests then
// attach their readers to that track. SetUp may stop at a failed ASSERT, which leaves `track`
// null.
class CameraRTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unpaced: the camera delivers frames as fast as they are taken.
    ASSERT_EQ(setenv("LUMORA_VIRTUAL_CAMERA", "pattern:0", 1), 0);
    ASSERT_FALSE(camera::registerCameras(registry));
    x264Params = std::make_shared<x264::Params>();
    x264Params->BitRate = 1'000'000;
    // The first test depends on this value: it expects a key frame at every tenth picture.
    x264Params->KeyFrameInterval = 10;
    MediaStreamConstraints request;
    request.Video = [](MediaTrackConstraints& c) {
      c.VideoConstraints.Width = std::make_shared<prop::Int>(640);
      c.VideoConstraints.Height = std::make_shared<prop::Int>(480);
      c.VideoConstraints.FrameFormat = std::make_shared<prop::FrameFormat>("YUY2");
    };
    request.Codec = NewCodecSelector(WithVideoEncoders(x264Params));
    Expected<MediaStreamPtr> stream = GetUserMedia(registry, *logging::NewLogger("test"), request);
    ASSERT_TRUE(stream) << stream.error().message();
    // The cast gives null if the stream's first video track is of another type, which the next
    // line catches.
    track = std::dynamic_pointer_cast<VideoTrack>((*stream)->GetVideoTracks().at(0));
    ASSERT_NE(track, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed before the track existed.
    if (track) {
      EXPECT_FALSE(track->Close());
    }
  }

  driver::Manager registry;
  std::shared_ptr<x264::Params> x264Params;
  std::shared_ptr<VideoTrack> track;
};

// Reads `n` frames; the packets of each non-empty one.
std::vector<std::vector<rtp::Packet>> ReadFrames(RTPReadCloser& r, int n) {
  std::vector<std::vector<rtp::Packet>> frames;
  for (int i = 0; i < n; ++i) {
    RTPReadResult got = r.Read();
    EXPECT_FALSE(got.err) << got.err.message();
    // Called before the packets are moved out, so this relies on them staying valid after the
    // release.
    got.release();
    // Empty frames are dropped, so the result can be shorter than `n`; the callers check its size.
    if (!got.value.empty()) frames.push_back(std::move(got.value));
  }
  return frames;
}

// The NAL unit types of each frame, put back together from its payloads.
std::vector<std::vector<int>> NALTypes(const std::vector<std::vector<rtp::Packet>>& frames) {
  std::vector<std::vector<int>> types;
  for (const auto& f : frames) {
    std::vector<std::vector<uint8_t>> payloads, nalus;
    for (const rtp::Packet& p : f) payloads.push_back(p.Payload);
    std::string why;
    EXPECT_TRUE(rtp::codecs::testing::Reassemble(payloads, nalus, why)) << why;
    // Added even when reassembly failed, so that the indexes still match those of `frames`.
    types.emplace_back();
    // The low five bits of a unit's first byte are its type: 0x67 gives 7, a parameter set (SPS),
    // and 0x65 gives 5, an IDR slice.
    for (const auto& n : nalus) types.back().push_back(n.at(0) & 0x1F);
  }
  return types;
}

TEST_F(CameraRTPTest, PacketsOfTheRealEncoderWithAKnownSampler) {
  // The same wiring as the track's RTP reader, with a sampler whose counts are known.
  video::ReaderPtr frames = track->Broadcaster()->NewReader(false);
  prop::Media media;
  // The same size that SetUp asked of the camera.
  media.Video.Width = 640;
  media.Video.Height = 480;
  Expected<codec::ReadCloserPtr> encoder = x264Params->BuildVideoEncoder(frames, media);
  ASSERT_TRUE(encoder) << encoder.error().message();
  std::vector<uint32_t> counts;
  // The counts run from 2990 to 3013, around the 3000 ticks that a frame lasts at 30 frames per
  // second on a 90 kHz clock. All differ, so a skipped or repeated count would show in the
  // timestamps.
  for (uint32_t i = 0; i < 24; ++i) counts.push_back(2990 + i);
  size_t calls = 0;
  int reported = 0;
  // The callbacks hold references to `counts`, `calls` and `reported`, which are declared earlier
  // and so outlive the reader. A 25th request for a count would throw from `at`.
  RTPReadCloserPtr r = newRTPReadCloser(
      *encoder,
      rtp::NewPacketizer(kMTU, 102, 0xabcdef, std::make_shared<rtp::codecs::H264Payloader>(),
                         rtp::NewRandomSequencer(), 90000),
      [&] { return counts.at(calls++); }, [&](Error) { ++reported; });
  std::vector<std::vector<rtp::Packet>> got = ReadFrames(*r, 24);
  EXPECT_FALSE(r->Close());
  ASSERT_EQ(got.size(), 24u) << "x264 returns no empty picture here";
  CheckRTPFrames(got, counts, kMTU, 102, 0xabcdef);
  EXPECT_EQ(reported, 0);

  std::vector<std::vector<int>> types = NALTypes(got);
  for (size_t i = 0; i < types.size(); ++i) {
    // True for frames 0, 10 and 20.
    const bool key = i % 10 == 0;
    EXPECT_EQ(std::count(types[i].begin(), types[i].end(), 7), key ? 1 : 0) << "SPS, frame " << i;
    // A picture may be cut into several slices, so any number above zero counts as a key frame,
    // while its SPS must occur exactly once.
    EXPECT_EQ(std::count(types[i].begin(), types[i].end(), 5) > 0, key) << "IDR, frame " << i;
  }
}

TEST_F(CameraRTPTest, TheTracksRTPReaderStampsFramesWithTheTimeBetweenThem) {
  Expected<RTPReadCloserPtr> r = track->NewRTPReader("H264", kMTU);
  ASSERT_TRUE(r) << r.error().message();
  // Taken before the first read, so the measured time covers all the gaps between frames.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<rtp::Packet>> got = ReadFrames(**r, 30);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE((*r)->Close());
  ASSERT_EQ(got.size(), 30u);
  // Sequence numbers, markers and sizes as above; the advances are the wall-clock time between
  // reads, which only sum to roughly the time the reads took.
  std::vector<uint32_t> advances;
  uint64_t total = 0;
  for (size_t i = 1; i < got.size(); ++i) {
    // Unsigned subtraction stays right when the timestamp wraps: from 0xFFFFFF00 to 0x00000100 it
    // gives 512. Thirty frames make 29 advances.
    advances.push_back(got[i][0].Timestamp - got[i - 1][0].Timestamp);
    total += advances.back();
  }
  // The SSRC is not known beforehand, so the first packet's value is what all the others are held
  // to.
  CheckRTPFrames(got, advances, kMTU, 102, got[0][0].SSRC);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Allows 1 percent and another 90 ticks, one millisecond, over the measured time: reads that
  // took 0.5 s may advance by at most 45,540 ticks.
  EXPECT_LE(static_cast<double>(total), seconds * 90000 * 1.01 + 90);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(NALTypes(got)[0].front(), 7) << "the stream opens with its parameter sets";
  EXPECT_EQ((*r)->Read().err, io::ErrEOF) << "a closed reader";
}

// SetUp's codec selector is given only the x264 encoder.
TEST_F(CameraRTPTest, UnknownCodecIsRefused) {
  Expected<RTPReadCloserPtr> r = track->NewRTPReader("VP8", kMTU);
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace lumora
