// The capture binding on the machine's cameras, through the session binding: on macOS the
// cameras attached (skipped when there is none), over the test double a scripted one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lumora/base/stream.h"
#include "lumora/pkg/avfoundation/session.h"
#include "lumora/pkg/avfoundation/testing/cameras_test.h"

namespace lumora::avfoundation {
namespace {

// The bytes of a frame without row padding. The two 4:2:0 formats take 12 bits a pixel, so 640x480
// gives 460800; any other name counts as 16 bits a pixel, which gives 614400.
size_t TightSize(const prop::Media& m) {
  const auto n = static_cast<size_t>(m.Video.Width * m.Video.Height);
  return m.Video.FrameFormat == "NV21" || m.Video.FrameFormat == "I420" ? n * 3 / 2 : n * 2;
}

class CameraTest : public ::testing::Test {
 protected:
  // A failed assertion or a skip here keeps the test body from running, so the bodies use session_
  // without a null check.
  void SetUp() override {
    auto devices = Devices(Video);
    ASSERT_TRUE(devices.has_value()) << devices.error().message();
    if (devices->empty()) GTEST_SKIP() << "no camera attached";
    auto session = NewSession(devices->front());
    ASSERT_TRUE(session.has_value()) << session.error().message();
    session_ = std::move(*session);
  }

  // Declared before session_, so it is set up before SetUp lists the devices and destroyed after
  // the session has gone.
  std::shared_ptr<void> machine_ = testing::PrepareCameras();
  std::unique_ptr<Session> session_;
};

TEST_F(CameraTest, EverySettingFormatDeliversWholeFramesUntilClosed) {
  const std::vector<prop::Media> settings = session_->Properties();
  if (settings.empty())
    GTEST_SKIP() << "the camera offers no setting in a format the binding reads";
  // The first setting of each format.
  std::vector<prop::Media> chosen;
  for (const prop::Media& m : settings) {
    bool seen = false;
    for (const prop::Media& c : chosen) seen = seen || c.Video.FrameFormat == m.Video.FrameFormat;
    if (!seen) chosen.push_back(m);
  }
  for (const prop::Media& m : chosen) {
    SCOPED_TRACE(m.Video.FrameFormat + " " + std::to_string(m.Video.Width) + "x" +
                 std::to_string(m.Video.Height));
    // The same session is opened once per format, which works because the reader of the previous
    // round was closed first.
    auto reader = session_->Open(m);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    for (int i = 0; i < 3; ++i) {
      // Read on another thread, so that a silent camera becomes a failure. The future's destructor
      // waits for that thread, hence the Close before FAIL returns.
      auto read = std::async(std::launch::async, [&] { return (*reader)->Read(); });
      if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        (void)session_->Close();  // releases the read
        FAIL() << "no frame within 10 s (on macOS: has the terminal camera access?)";
      }
      auto frame = read.get();
      ASSERT_EQ(frame.err, Error()) << frame.err.message();
      EXPECT_EQ(frame.value.size(), TightSize(m));
    }
    EXPECT_EQ((*reader)->Close(), Error());
    EXPECT_EQ((*reader)->Read().err, base::ErrEOF);
  }
  // This reader is ended by closing the session, not by its own Close as in the loop; both have to
  // give end of stream.
  auto last = session_->Open(chosen.front());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(session_->Close(), Error());
  EXPECT_EQ((*last)->Read().err, base::ErrEOF);
}

// A consumer reads on its own thread while frames flow; closing the session from this thread ends
// its reads with end of stream.
TEST_F(CameraTest, ClosingTheSessionWhileAConsumerReads) {
  const std::vector<prop::Media> settings = session_->Properties();
  if (settings.empty())
    GTEST_SKIP() << "the camera offers no setting in a format the binding reads";
  auto reader = session_->Open(settings.front());
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // Atomic because the consumer increments it while this thread polls it.
  std::atomic<int> frames{0};
  auto consumer = std::async(std::launch::async, [&] {
    for (;;) {
      auto r = (*reader)->Read();
      if (r.err) return r.err;
      ++frames;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (frames < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Not an ASSERT: returning here would leave the future's destructor waiting for a consumer that
  // still reads. The test has to go on to Close.
  EXPECT_GE(frames, 3) << "no frames within 10 s (on macOS: has the terminal camera access?)";
  EXPECT_EQ(session_->Close(), Error());
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(consumer.get(), base::ErrEOF);
}

TEST_F(CameraTest, SettingsTheCameraCannotTakeAreRefused) {
  prop::Media m;
  m.Video.Width = 640;
  m.Video.Height = 480;
  // The size is an ordinary one, so the format alone causes this refusal.
  m.Video.FrameFormat = "MJPEG";
  auto r = session_->Open(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Unsupported frame format");
  m.Video.FrameFormat = "NV21";
  // An odd width does not fit NV21, whose chroma covers pixels in pairs. The session is used again
  // after the first refusal and has to report the new reason.
  m.Video.Width = 641;
  r = session_->Open(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to init device");
}

}  // namespace
}  // namespace lumora::avfoundation
