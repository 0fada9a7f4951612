// The session binding over the native side of the build, with its scripted camera
// (session_rig_test.h).
#include "lumora/pkg/avfoundation/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lumora/base/stream.h"
#include "lumora/pkg/avfoundation/session_rig_test.h"

namespace lumora::avfoundation {
namespace {

using testing::CameraRig;
using ::testing::ElementsAre;
using testing::NewCameraRig;

constexpr int kW = 8, kH = 4;

std::vector<uint8_t> Frame(uint8_t fill) { return std::vector<uint8_t>(kW * kH * 2, fill); }

prop::Media Setting(const char* format, int64_t w = kW, int64_t h = kH) {
  prop::Media m;
  m.Video.Width = w;
  m.Video.Height = h;
  m.Video.FrameFormat = format;
  return m;
}

class SessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Session> NewCameraSession() {
    auto devices = Devices(Video);
    EXPECT_TRUE(devices.has_value());
    EXPECT_EQ(devices->size(), 1u);
    auto session = NewSession(devices->at(0));
    EXPECT_TRUE(session.has_value());
    return std::move(*session);
  }

  // A session capturing 8x4 YUY2, ready for frames.
  std::shared_ptr<ReadCloser> Capture(Session& s) {
    auto reader = s.Open(Setting("YUY2"));
    EXPECT_TRUE(reader.has_value()) << reader.error().message();
    EXPECT_TRUE(rig_->WaitCapturing());
    return reader.has_value() ? *reader : nullptr;
  }

  std::unique_ptr<CameraRig> rig_ = NewCameraRig();
};

TEST_F(SessionTest, DevicesCarryTheNativeRecord) {
  auto devices = Devices(Video);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].UID, rig_->CameraUID());
  EXPECT_STREQ((*devices)[0].cDevice.uid, rig_->CameraUID().c_str());
  rig_->RemoveCameras();
  devices = Devices(Video);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());
  devices = Devices(Audio);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());
  devices = Devices(7);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().message(), "Unsupported media type");
}

TEST_F(SessionTest, PropertiesInNativeOrderWithoutRateOrDevice) {
  auto s = NewCameraSession();
  EXPECT_THAT(s->Properties(),
              ElementsAre(Setting("NV21", 640, 480), Setting("UYVY", 640, 480), Setting("YUY2")));
  EXPECT_EQ(s->Close(), Error());
  EXPECT_TRUE(s->Properties().empty());
}

TEST_F(SessionTest, FormatsWithoutTranslationAreRefusedBeforeTheNativeCall) {
  auto s = NewCameraSession();
  const int touches = rig_->NativeTouches();
  const size_t handles = Handles().size();
  for (const char* format : {"mjpeg", "yuy2", "RGBA"}) {
    auto r = s->Open(Setting(format));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), errUnsupportedFrameFormat);
    EXPECT_EQ(r.error().message(), "Unsupported frame format");
  }
  EXPECT_EQ(rig_->NativeTouches(), touches);
  EXPECT_EQ(rig_->SetupAttempts(), 0);
  EXPECT_EQ(Handles().size(), handles);
}

TEST_F(SessionTest, NativeRefusalCarriesTheStatusTextAndRegistersNothing) {
  rig_->FailSetup();
  auto s = NewCameraSession();
  const size_t handles = Handles().size();
  auto r = s->Open(Setting("YUY2"));
  ASSERT_FALSE(r.has_value());
  // The status text first; a native side that knows the cause adds it after a colon.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("Failed to init device"));
  EXPECT_EQ(rig_->SetupAttempts(), 1);
  EXPECT_EQ(Handles().size(), handles);
  // Sizes that do not fit the native record's 32 bits are refused as well.
  EXPECT_FALSE(s->Open(Setting("YUY2", int64_t{1} << 32, kH)).has_value());
}

TEST(HandleRegistry, IdentifiersCountFromOneAndAreNeverReused) {
  HandleRegistry r;
  EXPECT_EQ(r.Register(nullptr), 1);
  EXPECT_EQ(r.Register(nullptr), 2);
  r.Unregister(1);
  EXPECT_FALSE(r.Lookup(1).has_value());
  EXPECT_TRUE(r.Lookup(2).has_value());
  EXPECT_EQ(r.Register(nullptr), 3);
}

TEST_F(SessionTest, ReadersGetConsecutiveHandles) {
  auto a = newReadCloser(nullptr);
  auto b = newReadCloser(nullptr);
  EXPECT_EQ(b->ID(), a->ID() + 1);
}

TEST_F(SessionTest, TwoFramesBeforeTheFirstReadAndAThirdDiscarded) {
  auto s = NewCameraSession();
  auto reader = Capture(*s);
  ASSERT_TRUE(rig_->DeliverAndSettle(Frame(1)));  // waits in the queue
  ASSERT_TRUE(rig_->Deliver(Frame(2)));           // the capture thread hands it over and blocks
  ASSERT_TRUE(rig_->WaitHandOver());
  ASSERT_TRUE(rig_->Deliver(Frame(3)));  // arrives while the hand-over is pending
  auto r1 = reader->Read();
  auto r2 = reader->Read();
  ASSERT_TRUE(rig_->WaitIdle());  // frame 3 was discarded
  ASSERT_TRUE(rig_->Deliver(Frame(4)));
  auto r3 = reader->Read();
  EXPECT_EQ(r1.err, Error());
  EXPECT_EQ(r1.value, Frame(1));
  EXPECT_EQ(r2.value, Frame(2));
  EXPECT_EQ(r3.value, Frame(4));
  r1.release();  // a release that does nothing, but is callable
}

TEST_F(SessionTest, ClosingTheSessionEndsABlockedRead) {
  auto s = NewCameraSession();
  auto reader = Capture(*s);
  auto read = std::async(std::launch::async, [&] { return reader->Read(); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(s->Close(), Error());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = read.get();
  EXPECT_EQ(result.err, base::ErrEOF);
  EXPECT_TRUE(result.value.empty());
  EXPECT_FALSE(Handles().Lookup(reader->ID()).has_value());
  EXPECT_TRUE(rig_->CaptureStopped());
  // Closing twice does nothing; the reader's own Close is harmless after it.
  EXPECT_EQ(s->Close(), Error());
  EXPECT_EQ(reader->Close(), Error());
  EXPECT_EQ(reader->Read().err, base::ErrEOF);
}

TEST_F(SessionTest, ClosingTheReaderReleasesACaptureThreadBlockedOnTheQueue) {
  auto s = NewCameraSession();
  auto reader = Capture(*s);
  ASSERT_TRUE(rig_->DeliverAndSettle(Frame(1)));
  ASSERT_TRUE(rig_->Deliver(Frame(2)));  // blocks the capture thread on the full queue
  ASSERT_TRUE(rig_->WaitHandOver());
  auto closed = std::async(std::launch::async, [&] { return reader->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closed.get(), Error());
  EXPECT_TRUE(rig_->CaptureStopped());
  EXPECT_FALSE(Handles().Lookup(reader->ID()).has_value());
  // The frame that waited is dropped with the reader.
  auto after = reader->Read();
  EXPECT_TRUE(after.value.empty());
  EXPECT_EQ(after.err, base::ErrEOF);
  // The session can capture again.
  auto again = Capture(*s);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(rig_->Deliver(Frame(9)));
  EXPECT_EQ(again->Read().value, Frame(9));
}

TEST_F(SessionTest, ReaderCloseRunsItsHookOnce) {
  int calls = 0;
  auto reader = newReadCloser([&] { ++calls; });
  const handleID id = reader->ID();
  EXPECT_TRUE(Handles().Lookup(id).has_value());
  EXPECT_EQ(reader->Close(), Error());
  EXPECT_EQ(reader->Close(), Error());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Handles().Lookup(id).has_value());
  reader.reset();
  EXPECT_EQ(calls, 1);
}

TEST_F(SessionTest, DeviceErrorEndsTheStreamWithTheStatusAfterQueuedFrames) {
  auto s = NewCameraSession();
  auto reader = Capture(*s);
  ASSERT_TRUE(rig_->Deliver(Frame(1)));
  ASSERT_TRUE(rig_->WaitHandOver());
  rig_->FailCapture();
  EXPECT_EQ(reader->Read().value, Frame(1));
  for (int i = 0; i < 2; ++i) {
    auto r = reader->Read();
    EXPECT_TRUE(r.value.empty());
    EXPECT_THAT(r.err.message(), ::testing::StartsWith("Failed to read a frame from the device"));
  }
  EXPECT_FALSE(Handles().Lookup(reader->ID()).has_value());
  EXPECT_EQ(s->Close(), Error());
  EXPECT_TRUE(rig_->CaptureStopped());
}

TEST(OnData, CopiesTheFrameAndDropsWhatHasNoReader) {
  auto reader = newReadCloser(nullptr);
  handleID id = reader->ID();
  std::vector<uint8_t> native = {1, 2, 3};
  onData(&id, native.data(), 3);
  native.assign(3, 0);  // the native buffer is gone after the call
  EXPECT_EQ(reader->Read().value, (std::vector<uint8_t>{1, 2, 3}));

  // Malformed calls deliver nothing: after the end that follows them, nothing is left to read.
  onData(nullptr, native.data(), 3);
  onData(&id, nullptr, 3);
  onData(&id, native.data(), -5);
  char status[] = "device unplugged";
  onData(&id, status, AVBindCaptureEnded);
  auto ended = reader->Read();
  EXPECT_TRUE(ended.value.empty());
  EXPECT_EQ(ended.err.message(), "device unplugged");
  EXPECT_FALSE(Handles().Lookup(id).has_value());

  // A reader that is gone: its handle is unregistered and frames for it are dropped.
  auto other = newReadCloser(nullptr);
  handleID other_id = other->ID();
  other.reset();
  EXPECT_FALSE(Handles().Lookup(other_id).has_value());
  onData(&other_id, native.data(), 3);
}

// Storage given back holds later frames (its capacity tells it from a fresh copy); at most
// kSpareFrames are kept.
TEST(OnData, LaterFramesArriveInStorageGivenBack) {
  auto reader = newReadCloser(nullptr);
  handleID id = reader->ID();
  constexpr size_t kBig = size_t{1} << 16;
  for (size_t i = 0; i <= ReadCloser::kSpareFrames; ++i) {
    std::vector<uint8_t> spare;
    spare.reserve(kBig + i);
    spare.assign(kBig, 9);
    reader->Recycle(std::move(spare));
  }
  size_t reused = 0;
  for (uint8_t i = 0; i <= ReadCloser::kSpareFrames; ++i) {
    std::vector<uint8_t> native = {i, 2, 3};
    onData(&id, native.data(), 3);
    std::vector<uint8_t> frame = reader->Read().value;
    EXPECT_EQ(frame, native);
    if (frame.capacity() >= kBig) ++reused;
  }
  EXPECT_EQ(reused, ReadCloser::kSpareFrames);
}

}  // namespace
}  // namespace lumora::avfoundation
