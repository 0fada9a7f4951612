#include "lumora/pkg/driver/camera/camera.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "lumora/base/stream.h"
#include "lumora/pkg/avfoundation/fake_v4l2_test.h"
#include "lumora/pkg/avfoundation/pattern.h"
#include "lumora/pkg/driver/filter.h"
#include "lumora/pkg/image/ycbcr.h"
#include "lumora/pkg/io/reader.h"

namespace lumora::camera {
namespace {

using avfoundation::testing::FakeNode;
using avfoundation::testing::FakeV4L2;
using avfoundation::testing::ScopedFakeV4L2;
using ::testing::UnorderedElementsAre;

prop::Media Setting(const char* format, int64_t w, int64_t h, float fps = 0) {
  prop::Media m;
  m.Video.Width = w;
  m.Video.Height = h;
  m.Video.FrameFormat = format;
  m.Video.FrameRate = fps;
  return m;
}

// Cameras registered into a registry of the test's own.
class CameraDriver : public ::testing::Test {
 protected:
  driver::DriverPtr Only() {
    auto all = manager_.Query(driver::FilterVideoRecorder());
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? nullptr : all[0];
  }
  void Register() { ASSERT_EQ(registerCameras(manager_), Error()); }

  FakeV4L2 fake_;
  ScopedFakeV4L2 scope_{fake_};
  driver::Manager manager_;
};

TEST_F(CameraDriver, NoCameraRegistersNothing) {
  Register();
  EXPECT_TRUE(manager_.Query(nullptr).empty());
}

TEST_F(CameraDriver, EachCameraIsOneVideoDriverLabelledWithItsIdentifier) {
  fake_.nodes.resize(2);
  fake_.nodes[1].bus = "usb-fake-2";
  Register();
  auto drivers = manager_.Query(nullptr);
  std::vector<std::string> labels;
  for (const auto& d : drivers) {
    EXPECT_EQ(d->Info().DeviceType, "camera");
    EXPECT_EQ(d->Info().Priority, 0);
    EXPECT_NE(driver::AsVideoRecorder(d), nullptr);
    EXPECT_EQ(driver::AsAudioRecorder(d), nullptr);
    EXPECT_EQ(d->Status(), driver::StateClosed);
    labels.push_back(d->Info().Label);
  }
  EXPECT_THAT(labels, UnorderedElementsAre("usb-fake-1 Fake Camera", "usb-fake-2 Fake Camera"));
}

TEST_F(CameraDriver, SettingsCarryTheDriverIdentifierOnceOpened) {
  fake_.nodes = {avfoundation::testing::YUYVAndNV12Node({{640, 480}})};
  Register();
  auto d = Only();
  EXPECT_TRUE(d->Properties().empty());
  ASSERT_EQ(d->Open(), Error());
  auto props = d->Properties();
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].Video, Setting("YUY2", 640, 480, 30).Video);
  EXPECT_EQ(props[1].Video, Setting("NV21", 640, 480, 30).Video);
  for (const auto& p : props) EXPECT_EQ(p.DeviceID, d->ID());
  EXPECT_EQ(d->Close(), Error());
  // Open again after a close: a new session.
  ASSERT_EQ(d->Open(), Error());
  EXPECT_EQ(d->Properties().size(), 2u);
  EXPECT_EQ(d->Close(), Error());
}

TEST_F(CameraDriver, RecordRefusals) {
  fake_.nodes = {avfoundation::testing::YUYVAndNV12Node({{640, 480}})};
  Register();
  auto d = Only();
  auto rec = driver::AsVideoRecorder(d);
  // A format with no decoder: the decoder's error, and the session is not touched.
  ASSERT_EQ(d->Open(), Error());
  const int opens = fake_.opens();
  auto r = rec->VideoRecord(Setting("RGBA", 640, 480));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "RGBA is not supported");
  EXPECT_EQ(fake_.opens(), opens);
  // MJPEG has a decoder, but this device does not offer it; nothing is captured.
  ASSERT_EQ(d->Open(), Error());
  r = rec->VideoRecord(Setting("MJPEG", 640, 480));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Failed to init device: /dev/video0: the device does not offer the frame format");
  EXPECT_EQ(fake_.set_formats(), 0);
  EXPECT_EQ(d->Status(), driver::StateClosed);
}

// The camera discovery runs at every query: a camera plugged in between two queries is there at
// the second, one unplugged has left, unless its driver is still in use, and one that stays keeps
// its driver (and so its identifier).
TEST_F(CameraDriver, QueriesFindCamerasThatComeAndGo) {
  FakeNode a = avfoundation::testing::YUYVAndNV12Node({{640, 480}});
  FakeNode b = a;
  a.bus = "usb-1";
  b.bus = "usb-2";
  b.number = 3;
  fake_.SetNodes({a});
  Register();
  auto ids = [&] {
    std::map<std::string, std::string> out;
    for (const auto& d : manager_.Query(nullptr)) out[d->Info().Label] = d->ID();
    return out;
  };
  const auto first = ids();
  ASSERT_EQ(first.size(), 1u);
  fake_.SetNodes({a, b});
  auto second = ids();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second["usb-1 Fake Camera"], first.at("usb-1 Fake Camera"));
  // A driver in use stays registered after its camera goes; it leaves once closed.
  auto in_use = manager_.Find(second["usb-2 Fake Camera"]);
  ASSERT_EQ(in_use->Open(), Error());
  fake_.SetNodes({a});
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_EQ(in_use->Close(), Error());
  EXPECT_EQ(ids(), first);
  fake_.SetNodes({});
  EXPECT_TRUE(ids().empty());
}

// A 16x16 grey JPEG at 4:2:0, from the same library the decoder uses.
std::vector<uint8_t> TinyJPEG(uint8_t level) {
  std::vector<uint8_t> rgb(16 * 16 * 3, level);
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, rgb.data(), 16, 0, 16, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0), 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

// An MJPEG setting of a device: the pictures come back decoded; a damaged one is skipped, and the
// recording reports the rate the device granted. Unplugging ends it naming the camera.
TEST_F(CameraDriver, MJPEGFromADeviceUntilItIsUnplugged) {
  FakeNode n;
  n.formats = {{V4L2_PIX_FMT_MJPEG, {{16, 16}}, std::nullopt, {{1, 30}}}};
  n.grant = v4l2_fract{1, 24};
  fake_.SetNodes({n});
  Register();
  auto d = Only();
  ASSERT_EQ(d->Open(), Error());
  auto props = d->Properties();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].Video, Setting("MJPEG", 16, 16, 30).Video);
  auto rec = driver::AsVideoRecorder(d)->VideoRecord(props[0]);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  auto* rate = dynamic_cast<const driver::FrameRateReporter*>(rec->get());
  ASSERT_NE(rate, nullptr);
  EXPECT_FLOAT_EQ(rate->GrantedFrameRate(), 24);
  ASSERT_TRUE(fake_.WaitQueued(4));
  std::vector<uint8_t> cut = TinyJPEG(50);
  cut.resize(cut.size() / 2);
  auto read = std::async(std::launch::async, [&] { return (*rec)->Read(); });
  ASSERT_TRUE(fake_.DeliverAndSettle(cut));
  ASSERT_TRUE(fake_.DeliverAndSettle(TinyJPEG(200)));
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    (void)d->Close();  // releases the read
    FAIL() << "no picture";
  }
  video::ReadResult r = read.get();
  ASSERT_EQ(r.err, Error()) << r.err.message();
  auto* img = dynamic_cast<image::YCbCr*>(r.value.get());
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Bounds(), image::Rect(0, 0, 16, 16));
  EXPECT_NEAR(img->Y[0], 200, 2) << "the whole picture, not the cut one";
  fake_.FailDequeue(ENODEV);
  r = (*rec)->Read();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.err.message(), "camera usb-fake-1 Fake Camera was disconnected");
  EXPECT_EQ(d->Close(), Error());
}

TEST(Camera, CloseWithoutASessionIsNoError) {
  camera c(avfoundation::Device{});
  EXPECT_EQ(c.Close(), Error());
  EXPECT_EQ(c.Close(), Error());
  EXPECT_TRUE(c.Properties().empty());
  EXPECT_FALSE(c.VideoRecord(Setting("I420", 64, 48)).has_value());
}

// The virtual camera through the whole driver.
class VirtualCameraDriver : public CameraDriver {
 protected:
  // The virtual camera that `value` names, registered into `m`.
  static driver::DriverPtr Start(const std::string& value, driver::Manager& m) {
    setenv("LUMORA_VIRTUAL_CAMERA", value.c_str(), 1);
    EXPECT_EQ(registerCameras(m), Error());
    auto all = m.Query(nullptr);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? nullptr : all[0];
  }
  driver::DriverPtr Start(const std::string& value) { return Start(value, manager_); }
  void TearDown() override {
    for (const auto& d : manager_.Query(nullptr)) (void)d->Close();
    unsetenv("LUMORA_VIRTUAL_CAMERA");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Opens the driver and records with the setting.
  static video::ReaderPtr Record(const driver::DriverPtr& d, const prop::Media& p) {
    if (d->Status() == driver::StateClosed) {
      EXPECT_EQ(d->Open(), Error());
    }
    auto r = driver::AsVideoRecorder(d)->VideoRecord(p);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? *r : nullptr;
  }

  // The frame number in a decoded image, checking its size and subsampling.
  static uint32_t Number(const video::ReadResult& r, int w, int h,
                         image::YCbCrSubsampleRatio ratio) {
    EXPECT_EQ(r.err, Error());
    if (const auto* packed = dynamic_cast<const image::YCbCrPacked*>(r.value.get())) {
      // YUY2 and UYVY frames: interleaved 4:2:2.
      EXPECT_EQ(ratio, image::YCbCrSubsampleRatio::k422);
      EXPECT_EQ(packed->Bounds(), image::Rect(0, 0, w, h));
      std::vector<uint8_t> luma;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) luma.push_back(packed->YCbCrAt(x, y).Y);
      }
      r.release();
      return avfoundation::PatternNumberFromLuma(luma, w, w, h).value_or(~0u);
    }
    auto* img = dynamic_cast<image::YCbCr*>(r.value.get());
    if (img == nullptr) {
      ADD_FAILURE() << "not a YCbCr image";
      return ~0u;
    }
    EXPECT_EQ(img->Bounds(), image::Rect(0, 0, w, h));
    EXPECT_EQ(img->SubsampleRatio, ratio);
    r.release();
    return avfoundation::PatternNumberFromLuma(img->Y, img->YStride, w, h).value_or(~0u);
  }

  std::string dir_;
};

TEST_F(VirtualCameraDriver, FramesInOrderOfTheRightSizeAndFormat) {
  struct Case {
    const char* format;
    int w, h;
    image::YCbCrSubsampleRatio ratio;
  };
  for (const Case& c : {Case{"NV21", 640, 480, image::YCbCrSubsampleRatio::k420},
                        Case{"I420", 320, 240, image::YCbCrSubsampleRatio::k420},
                        Case{"YUY2", 320, 240, image::YCbCrSubsampleRatio::k422},
                        Case{"UYVY", 1280, 720, image::YCbCrSubsampleRatio::k422}}) {
    SCOPED_TRACE(c.format);
    driver::Manager m;
    auto d = Start("pattern:0", m);  // as fast as read: no frame is skipped
    ASSERT_EQ(d->Info().Label, "lumora-virtual-camera");
    auto reader = Record(d, Setting(c.format, c.w, c.h));
    ASSERT_NE(reader, nullptr);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(Number(reader->Read(), c.w, c.h, c.ratio), i);
    EXPECT_EQ(d->Close(), Error());
    EXPECT_EQ(reader->Read().err, io::ErrEOF);
  }
}

// A frame's storage goes back to its recording when the image is dropped; an image kept past
// the recording and its driver stays whole and can still be dropped safely.
TEST_F(VirtualCameraDriver, ImagesOutliveTheirRecording) {
  video::ReadResult kept;
  {
    driver::Manager m;
    auto d = Start("pattern:0", m);
    auto reader = Record(d, Setting("YUY2", 64, 48));
    ASSERT_NE(reader, nullptr);
    for (uint32_t i = 0; i < 6; ++i) {
      video::ReadResult r = reader->Read();
      if (i == 3) kept = r;
      ASSERT_EQ(Number(r, 64, 48, image::YCbCrSubsampleRatio::k422), i);
    }
    EXPECT_EQ(d->Close(), Error());
  }
  EXPECT_EQ(Number(kept, 64, 48, image::YCbCrSubsampleRatio::k422), 3u);
  kept = {};
}

TEST_F(VirtualCameraDriver, SlowConsumerSeesDropsButNeverDisorder) {
  auto d = Start("pattern:100");
  auto reader = Record(d, Setting("NV21", 320, 240));
  ASSERT_NE(reader, nullptr);
  std::vector<uint32_t> n;
  for (int i = 0; i < 5; ++i) {
    n.push_back(Number(reader->Read(), 320, 240, image::YCbCrSubsampleRatio::k420));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  bool dropped = false;
  for (size_t i = 1; i < n.size(); ++i) {
    EXPECT_GT(n[i], n[i - 1]);
    dropped |= n[i] > n[i - 1] + 1;
  }
  EXPECT_TRUE(dropped) << "60 ms between reads at 100 frames per second";
}

TEST_F(VirtualCameraDriver, CloseEndsABlockedRead) {
  auto d = Start("pattern:0.5");  // the second frame is two seconds away
  auto reader = Record(d, Setting("YUY2", 320, 240));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(Number(reader->Read(), 320, 240, image::YCbCrSubsampleRatio::k422), 0u);
  auto read = std::async(std::launch::async, [&] { return reader->Read(); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(d->Close(), Error());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = read.get();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.err, io::ErrEOF);
}

// The file camera plays a file of concatenated JPEGs: a picture with stray bytes between two
// segments is shown whole, one cut short by the next is skipped, and the stream states its rate.
TEST_F(VirtualCameraDriver, MJPEGFilesPlayPictureByPicture) {
  char tmpl[] = "/tmp/lumora-camera-XXXXXX";
  dir_ = mkdtemp(tmpl);
  const std::string path = dir_ + "/clip.mjpeg";
  std::vector<uint8_t> stray = TinyJPEG(120);
  // After SOI and the JFIF segment: three bytes where a marker should be.
  const size_t app0 = 4 + (size_t(stray[4]) << 8 | stray[5]);
  stray.insert(stray.begin() + static_cast<ptrdiff_t>(app0), {0x01, 0x02, 0x03});
  std::vector<uint8_t> cut = TinyJPEG(60);
  cut.resize(cut.size() - 4);  // the end of the scan and the end-of-image marker
  std::vector<uint8_t> file;
  for (const auto& part : {TinyJPEG(30), stray, cut, TinyJPEG(240)}) {
    file.insert(file.end(), part.begin(), part.end());
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  auto d = Start("file:MJPEG:16x16:0@15:" + path);
  ASSERT_EQ(d->Open(), Error());
  ASSERT_EQ(d->Properties().size(), 1u);
  EXPECT_EQ(d->Properties()[0].Video, Setting("MJPEG", 16, 16, 15).Video);
  auto reader = Record(d, d->Properties()[0]);
  ASSERT_NE(reader, nullptr);
  for (int level : {30, 120, 240}) {
    SCOPED_TRACE(level);
    video::ReadResult r = reader->Read();
    ASSERT_EQ(r.err, Error()) << r.err.message();
    auto* img = dynamic_cast<image::YCbCr*>(r.value.get());
    ASSERT_NE(img, nullptr);
    EXPECT_NEAR(img->Y[0], level, 2);
  }
  EXPECT_EQ(reader->Read().err, io::ErrEOF);
}

TEST_F(VirtualCameraDriver, EndOfFileEndsTheStream) {
  char tmpl[] = "/tmp/lumora-camera-XXXXXX";
  dir_ = mkdtemp(tmpl);
  const std::string path = dir_ + "/clip.yuv";
  const size_t size = avfoundation::PatternFrameSize("I420", 64, 48);
  // Enough frames that later ones arrive in the storage of earlier ones given back.
  constexpr uint32_t kFrames = 12;
  std::vector<uint8_t> bytes(kFrames * size);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(avfoundation::DrawPattern(std::span(bytes).subspan(i * size, size), "I420", 64, 48,
                                          100 + i));
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto d = Start("file:I420:64x48:0:" + path);
  ASSERT_EQ(d->Info().Label, "lumora-virtual-file-camera");
  ASSERT_EQ(d->Open(), Error());
  ASSERT_EQ(d->Properties().size(), 1u);
  auto reader = Record(d, d->Properties()[0]);
  ASSERT_NE(reader, nullptr);
  // An image still held keeps its frame: its storage is not given to a later one.
  video::ReadResult kept;
  for (uint32_t i = 0; i < kFrames; ++i) {
    video::ReadResult r = reader->Read();
    if (i == 2) kept = r;
    EXPECT_EQ(Number(r, 64, 48, image::YCbCrSubsampleRatio::k420), 100 + i);
  }
  EXPECT_EQ(Number(kept, 64, 48, image::YCbCrSubsampleRatio::k420), 102u);
  for (int i = 0; i < 2; ++i) {
    auto end = reader->Read();
    EXPECT_EQ(end.value, nullptr);
    EXPECT_EQ(end.err, io::ErrEOF);
  }
}

}  // namespace
}  // namespace lumora::camera
