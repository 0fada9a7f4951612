// A camera unplugged while it records: the recording ends with an error that names the camera,
// and what was encoded up to then is a stream that decodes to its last frame (checked by ffprobe).
// The camera is the scripted V4L2 device, driven through the whole library and the real encoder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "lumora/base/stream.h"
#include "lumora/codec.h"
#include "lumora/internal/logging/logging.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/avfoundation/fake_v4l2_test.h"
#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/pkg/driver/camera/camera.h"
#include "lumora/pkg/driver/manager.h"
#include "lumora/pkg/prop/prop.h"
#include "lumora/track.h"

namespace lumora {
namespace {

using avfoundation::testing::FakeNode;
using avfoundation::testing::FakeV4L2;
using avfoundation::testing::ScopedFakeV4L2;

constexpr int kW = 64, kH = 48, kFrames = 12;

// Returns only what the command writes to standard output: the exit status is dropped, so callers
// judge by the text, and standard error is captured only where the command itself adds 2>&1. A
// failed popen gives an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A YUY2 frame whose luma steps with its number.
std::vector<uint8_t> Frame(int n) {
  // YUY2 takes two bytes per pixel, here 64 * 48 * 2 = 6144. Even bytes are luma and odd bytes
  // chroma, held at the neutral 128. The last frame, n = 11, has luma 16 + 15 * 11 = 181; from n =
  // 16 on the value would no longer fit a byte.
  std::vector<uint8_t> f(size_t(kW) * kH * 2);
  for (size_t i = 0; i < f.size(); i += 2) {
    f[i] = static_cast<uint8_t>(16 + 15 * n);
    f[i + 1] = 128;
  }
  return f;
}

TEST(Unplug, EndsTheRecordingNamingTheCameraAndKeepsEveryFrameBefore) {
  if (Shell("ffprobe -version").find("ffprobe version") == std::string::npos) {
    FAIL() << "ffprobe missing: run scripts/install-deps.sh";
  }
  // Declared before the scope and the registry, so it is destroyed after both of them.
  FakeV4L2 fake;
  FakeNode node;
  node.bus = "usb-0000:00:14.0-3";
  node.card = "Desk Camera";
  // The only mode on offer: one size, at 1/15 s per frame. The r_frame_rate=15/1 expected at the
  // end comes from this interval.
  node.formats = {{V4L2_PIX_FMT_YUYV, {{kW, kH}}, std::nullopt, {{1, 15}}}};
  node.interval = {1, 15};
  fake.nodes = {node};
  ScopedFakeV4L2 scope(fake);
  driver::Manager registry;
  ASSERT_FALSE(camera::registerCameras(registry));

  auto params = std::make_shared<x264::Params>();
  params->BitRate = 200'000;
  params->Preset = x264::PresetUltrafast;
  MediaStreamConstraints request;
  request.Video = [](MediaTrackConstraints& c) {
    c.VideoConstraints.Width = std::make_shared<prop::Int>(kW);
    c.VideoConstraints.Height = std::make_shared<prop::Int>(kH);
  };
  request.Codec = NewCodecSelector(WithVideoEncoders(params));
  Expected<MediaStreamPtr> stream = GetUserMedia(registry, *logging::NewLogger("test"), request);
  ASSERT_TRUE(stream) << stream.error().message();
  auto track = std::dynamic_pointer_cast<VideoTrack>((*stream)->GetVideoTracks().at(0));
  ASSERT_NE(track, nullptr);

  // The consumer: the encoded stream until it fails.
  auto consumer = std::async(std::launch::async, [&] {
    std::pair<std::vector<uint8_t>, Error> got;
    Expected<EncodedReaderPtr> reader = track->NewEncodedReader("H264");
    if (!reader) {
      got.second = reader.error();
      return got;
    }
    std::vector<uint8_t> buf(1 << 20);
    // The bound keeps the loop finite if reads go on succeeding; the error then stays empty and
    // the message check below fails.
    for (int i = 0; i < 1000; ++i) {
      base::IOResult r = (*reader)->Read(buf);
      if (r.err) {
        got.second = r.err;
        break;
      }
      // Only the first r.n bytes belong to this read; the rest of the buffer is stale.
      got.first.insert(got.first.end(), buf.begin(), buf.begin() + r.n);
    }
    (void)(*reader)->Close();
    return got;
  });
  ASSERT_TRUE(fake.WaitQueued(4));
  for (int n = 0; n < kFrames; ++n) ASSERT_TRUE(fake.DeliverAndSettle(Frame(n))) << n;
  // Set only after all twelve frames were delivered, so the expected frame count is exact.
  fake.FailDequeue(ENODEV);
  // Bounds the wait, so a reader that never ends fails the assertion before get() could block on
  // it.
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [bytes, err] = consumer.get();
  EXPECT_EQ(err.message(), "camera usb-0000:00:14.0-3 Desk Camera was disconnected");

  char name[] = "/tmp/lumora-unplug-XXXXXX.h264";
  // The 5 is the length of ".h264", which mkstemps must leave alone after the X's. The file stays
  // in place once the descriptor is closed and is reopened by name.
  const int fd = ::mkstemps(name, 5);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ffprobe reads the file.
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // With -count_frames ffprobe decodes the stream, so nb_read_frames counts decoded frames instead
  // of trusting a header.
  const std::string info =
      Shell(std::string("ffprobe -v error -count_frames -show_entries "
                        "stream=nb_read_frames,r_frame_rate -of default=noprint_wrappers=1 '") +
            name + "' 2>&1");
  // A full decode to nowhere at error level: any output at all is a complaint about the stream.
  const std::string errors =
      Shell(std::string("ffmpeg -nostdin -v error -i '") + name + "' -f null - 2>&1");
  std::remove(name);
  // The newline in the pattern keeps 12 from matching a longer number such as 120.
  EXPECT_NE(info.find("nb_read_frames=" + std::to_string(kFrames) + "\n"), std::string::npos)
      << info;
  EXPECT_NE(info.find("r_frame_rate=15/1\n"), std::string::npos) << info;
  EXPECT_EQ(errors, "");
  EXPECT_FALSE(track->Close());
}

}  // namespace
}  // namespace lumora
