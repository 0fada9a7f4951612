// The virtual camera through the AVBind API.
#include "lumora/pkg/avfoundation/virtual_camera_linux.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lumora/pkg/avfoundation/avfoundation.h"
#include "lumora/pkg/avfoundation/fake_v4l2_test.h"
#include "lumora/pkg/avfoundation/pattern.h"
#include "lumora/pkg/avfoundation/sink_test.h"

namespace lumora::avfoundation {
namespace {

using internal::ParseVirtualCamera;
using ::testing::HasSubstr;
using testing::Sink;

// A value that switches the camera off is a successful parse holding a null pointer, so success
// and enablement are checked separately. A zero rate leaves `fps` at 0 while `declared_fps` still
// gets a usable number: "pattern:0" declares 30, and "pattern:0@25" declares 25.
TEST(VirtualCameraConfig, ParsesEveryForm) {
  struct Case {
    const char* value;
    bool enabled;
    bool file;
    double fps;
    // Rows for a disabled camera can omit this, because the loop moves on before comparing rates.
    double declared = 0;
  };
  for (const Case& c :
       {Case{"", false, false, 0}, Case{"0", false, false, 0}, Case{"1", true, false, 30, 30},
        Case{"pattern", true, false, 30, 30}, Case{"pattern:60", true, false, 60, 60},
        Case{"pattern:0", true, false, 0, 30}, Case{"pattern:29.97", true, false, 29.97, 29.97},
        Case{"pattern:0@25", true, false, 0, 25},
        Case{"file:UYVY:640x480:0:/tmp/a:b", true, true, 0, 30},
        Case{"file:MJPEG:1280x720:0@24:/tmp/m", true, true, 0, 24},
        Case{"file:I420:640x480:12.5:/x", true, true, 12.5, 12.5}}) {
    SCOPED_TRACE(c.value);
    auto config = ParseVirtualCamera(c.value);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    // Must come before the field checks: with the camera off there is no configuration to
    // dereference.
    ASSERT_EQ(*config != nullptr, c.enabled);
    if (!c.enabled) continue;
    EXPECT_EQ((*config)->file, c.file);
    EXPECT_DOUBLE_EQ((*config)->fps, c.fps);
    EXPECT_DOUBLE_EQ((*config)->declared_fps, c.declared);
  }
  // The table compares only the kind and the rates, so one file value is parsed again here for its
  // format, size and path.
  auto file = ParseVirtualCamera("file:UYVY:640x480:0:/tmp/a:b");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->format, AVBindFrameFormatUYVY);
  EXPECT_EQ((*file)->width, 640);
  EXPECT_EQ((*file)->height, 480);
  EXPECT_EQ((*file)->path, "/tmp/a:b");  // the path keeps its colons
}

// Covers bad rates, a second rate beside a non-zero first one ("pattern:30@25"), unknown formats,
// odd, zero or oversized dimensions, and a missing path. The error has to quote the whole value,
// not just the part that failed.
TEST(VirtualCameraConfig, RefusesMalformedValuesNamingThem) {
  for (const char* value : {"2",
                            "yes",
                            "pattern:",
                            "pattern:-1",
                            "pattern:fast",
                            "pattern:1e3",
                            "pattern:5000",
                            "pattern:0@0",
                            "pattern:30@25",
                            "pattern:0@",
                            "pattern:0@x",
                            "file:",
                            "file:JPEG:640x480:30:/x",
                            "file:I420:640:30:/x",
                            "file:I420:641x480:30:/x",
                            "file:I420:0x480:30:/x",
                            "file:I420:640x480:30:",
                            "file:I420:640x480:30",
                            "file:I420:99999x480:30:/x",
                            "file:I420:640x480:-3:/x"}) {
    SCOPED_TRACE(value);
    auto config = ParseVirtualCamera(value);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().str(),
                HasSubstr(std::string("LUMORA_VIRTUAL_CAMERA: invalid value \"") + value + "\""));
  }
}

// The virtual camera alone: no V4L2 node is present.
class VirtualCamera : public ::testing::Test {
 protected:
  // Changes the environment of the whole process, replacing an earlier value, so a test can call
  // it again to switch configuration. It takes effect on the camera only through a later listing
  // or open.
  void Use(const std::string& value) { setenv("LUMORA_VIRTUAL_CAMERA", value.c_str(), 1); }
  // The sink is released first because a test that stops at a failed assertion may leave the
  // callback held, and the session should not be freed while a callback is blocked.
  void TearDown() override {
    sink_.Release();
    // Null when the test never created a session, or created it in a local variable as the death
    // test does.
    if (session_ != nullptr) {
      EXPECT_EQ(AVBindSessionFree(&session_), nullptr);
    }
    // Without this the setting would leak into the next test in the same process.
    unsetenv("LUMORA_VIRTUAL_CAMERA");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function
  // that returns a value.
  std::vector<std::string> List() {
    PAVBindDevice devices = nullptr;
    int n = 0;
    EXPECT_EQ(AVBindDevices(AVBindMediaTypeVideo, &devices, &n), nullptr);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(devices[i].uid);
    return out;
  }

  // Returns the status of the open alone, null on success, so that refusals can be compared by the
  // caller. `session_` is overwritten, so a test that opens twice must free the first session in
  // between.
  STATUS Open(const char* uid, AVBindMediaProperty p) {
    AVBindDevice d{};
    // `d` starts zeroed and the names used here are shorter than 64 bytes, so the copy stays
    // terminated.
    std::strncpy(d.uid, uid, 64);
    EXPECT_EQ(AVBindSessionInit(d, &session_), nullptr);
    return AVBindSessionOpen(session_, p, Sink::Callback, &sink_);
  }

  // The directory is made on first use and shared by later calls in the same test; `TearDown`
  // removes it with its contents.
  std::string TempPath(const char* name) {
    if (dir_.empty()) {
      // A writable array, since `mkdtemp` replaces the X characters in place.
      char tmpl[] = "/tmp/lumora-virtual-XXXXXX";
      dir_ = mkdtemp(tmpl);
    }
    return dir_ + "/" + name;
  }

  // `count` pattern frames numbered from 0, back to back.
  static std::vector<uint8_t> PatternFile(const char* format, int w, int h, int count) {
    const size_t size = PatternFrameSize(format, w, h);
    std::vector<uint8_t> bytes(size * count);
    for (int i = 0; i < count; ++i) {
      // The index is drawn into the picture, which lets `Numbers` tell later which frames arrived
      // and in what order.
      EXPECT_TRUE(DrawPattern(std::span(bytes).subspan(size * i, size), format, w, h, i));
    }
    return bytes;
  }

  // Reads back the number drawn in each frame the sink holds. An unreadable frame becomes
  // 4294967295 instead of being left out, so positions in the result still match the order of
  // delivery.
  std::vector<uint32_t> Numbers(const char* format, int w, int h) {
    std::vector<uint32_t> out;
    for (const auto& f : sink_.frames()) {
      EXPECT_EQ(f.size(), PatternFrameSize(format, w, h));
      out.push_back(PatternNumber(f, format, w, h).value_or(~0u));
    }
    return out;
  }

  // Declared before `scope_`, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  testing::FakeV4L2 no_devices_;
  testing::ScopedFakeV4L2 scope_{no_devices_};
  Sink sink_;
  PAVBindSession session_ = nullptr;
  std::string dir_;
};

// Settings are grouped by size, with the format changing fastest. Index 5, for example, is size 5
// / 4 = 1 and format 5 % 4 = 1, so 640x480 UYVY.
TEST_F(VirtualCamera, PatternCameraListsTwelveSettings) {
  EXPECT_TRUE(List().empty());
  Use("pattern");
  ASSERT_THAT(List(), ::testing::ElementsAre("lumora-virtual-camera"));
  AVBindDevice d{};
  std::strcpy(d.uid, "lumora-virtual-camera");
  ASSERT_EQ(AVBindSessionInit(d, &session_), nullptr);
  PAVBindMediaProperty props = nullptr;
  int n = 0;
  ASSERT_EQ(AVBindSessionProperties(session_, &props, &n), nullptr);
  ASSERT_EQ(n, 12);
  const AVBindFrameFormat order[] = {AVBindFrameFormatNV21, AVBindFrameFormatUYVY,
                                     AVBindFrameFormatYUY2, AVBindFrameFormatI420};
  const int sizes[][2] = {{320, 240}, {640, 480}, {1280, 720}};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(props[i].width, sizes[i / 4][0]);
    EXPECT_EQ(props[i].height, sizes[i / 4][1]);
    EXPECT_EQ(props[i].frameFormat, order[i % 4]);
  }
}

TEST_F(VirtualCamera, UnknownValueIsReportedAtListingNotFatal) {
  Use("webcam please");
  ::testing::internal::CaptureStderr();
  // `List` also expects a null status, so the bad value leaves the listing successful but empty.
  EXPECT_TRUE(List().empty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("LUMORA_VIRTUAL_CAMERA: invalid value \"webcam please\""));
}

// The session is created after the variable is gone, so its settings can only come from the
// earlier listing.
TEST_F(VirtualCamera, ListedCameraKeepsItsSettingsWhenTheVariableChangesLater) {
  Use("pattern");
  ASSERT_THAT(List(), ::testing::ElementsAre("lumora-virtual-camera"));
  EXPECT_FALSE(internal::VirtualCameraConfigError());
  unsetenv("LUMORA_VIRTUAL_CAMERA");
  AVBindDevice d{};
  std::strcpy(d.uid, "lumora-virtual-camera");
  ASSERT_EQ(AVBindSessionInit(d, &session_), nullptr);
  PAVBindMediaProperty props = nullptr;
  int n = 0;
  ASSERT_EQ(AVBindSessionProperties(session_, &props, &n), nullptr);
  EXPECT_EQ(n, 12);

  // The next listing reads the variable again, and an invalid value is the configuration error.
  Use("webcam please");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(List().empty());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(internal::VirtualCameraConfigError().str(),
              HasSubstr("LUMORA_VIRTUAL_CAMERA: invalid value \"webcam please\""));
}

TEST_F(VirtualCamera, PatternAsFastAsTakenNeverDrops) {
  // Rate 0 means no pacing, so a slow callback delays the source and no number may be missing.
  Use("pattern:0");
  ASSERT_EQ(Open("lumora-virtual-camera", {64, 48, AVBindFrameFormatUYVY}), nullptr);
  ASSERT_TRUE(sink_.WaitFrames(20));
  ASSERT_EQ(AVBindSessionClose(session_), nullptr);
  // Read after the close, so the check covers whatever was delivered, including frames beyond the
  // twenty waited for.
  const std::vector<uint32_t> numbers = Numbers("UYVY", 64, 48);
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
  EXPECT_EQ(sink_.ends(), 0);  // stopping is not an end of the capture
}

// At 100 frames per second one frame falls due every 10 ms, so a 200 ms hold spans about 20. The
// bound of 15 leaves room for scheduling delays.
TEST_F(VirtualCamera, PatternDiscardsFramesDueWhileTheCallbackIsBusy) {
  Use("pattern:100");
  // Set before the open so that the very first callback blocks.
  sink_.Hold();
  ASSERT_EQ(Open("lumora-virtual-camera", {320, 240, AVBindFrameFormatNV21}), nullptr);
  ASSERT_TRUE(sink_.WaitFrames(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // about 20 frames fall due
  sink_.Release();
  ASSERT_TRUE(sink_.WaitFrames(3));
  ASSERT_EQ(AVBindSessionClose(session_), nullptr);
  const std::vector<uint32_t> n = Numbers("NV21", 320, 240);
  EXPECT_EQ(n[0], 0u);
  EXPECT_GE(n[1], 15u);  // the frames due during the hold were never delivered
  // Gaps are allowed, but a repeated or older frame is not.
  for (size_t i = 1; i < n.size(); ++i) EXPECT_GT(n[i], n[i - 1]);
}

TEST_F(VirtualCamera, FileFramesInOrderThenEndOfStream) {
  const std::string path = TempPath("frames.yuv");
  std::vector<uint8_t> bytes = PatternFile("I420", 64, 48, 5);
  bytes.resize(bytes.size() + 100);  // a partial frame at the end is not delivered
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  Use("file:I420:64x48:0:" + path);
  ASSERT_THAT(List(), ::testing::ElementsAre("lumora-virtual-file-camera"));
  ASSERT_EQ(Open("lumora-virtual-file-camera", {64, 48, AVBindFrameFormatI420}), nullptr);
  // Waiting for the end first guarantees that the list of frames compared next is complete.
  EXPECT_EQ(sink_.WaitEnd(), "");
  EXPECT_EQ(Numbers("I420", 64, 48), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST_F(VirtualCamera, FifoFramesArriveWhenWritten) {
  const std::string path = TempPath("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  Use("file:YUY2:64x4:0:" + path);
  ASSERT_EQ(Open("lumora-virtual-file-camera", {64, 4, AVBindFrameFormatYUY2}), nullptr);
  const std::vector<uint8_t> frames = PatternFile("YUY2", 64, 4, 2);
  // Opening a FIFO for writing blocks until a reader has it open, so this line also waits for the
  // capture to reach the file.
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Half of the buffer is exactly one frame: 64 x 4 pixels at 2 bytes each, 512 bytes.
  ASSERT_EQ(write(fd, frames.data(), frames.size() / 2), ssize_t(frames.size() / 2));
  ASSERT_TRUE(sink_.WaitFrames(1));
  // The writer is still open but has sent nothing more, so the capture must wait and not repeat a
  // frame or end.
  EXPECT_FALSE(sink_.WaitFrames(2, std::chrono::milliseconds(100)));
  ASSERT_EQ(write(fd, frames.data() + frames.size() / 2, frames.size() / 2),
            ssize_t(frames.size() / 2));
  ASSERT_TRUE(sink_.WaitFrames(2));
  EXPECT_EQ(sink_.ends(), 0);
  // Closing the only write end is what gives the reader its end of file.
  close(fd);
  EXPECT_EQ(sink_.WaitEnd(), "");
  EXPECT_EQ(Numbers("YUY2", 64, 4), (std::vector<uint32_t>{0, 1}));
}

TEST_F(VirtualCamera, StopWhileWaitingForAFifoWriter) {
  const std::string path = TempPath("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  Use("file:NV21:64x4:0:" + path);
  ASSERT_EQ(Open("lumora-virtual-file-camera", {64, 4, AVBindFrameFormatNV21}), nullptr);
  // Gives the capture time to start waiting for a writer. None ever comes, so the close has to
  // interrupt that wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(AVBindSessionClose(session_), nullptr);
  EXPECT_EQ(sink_.ends(), 0);
}

// Forty frames at 100 per second last 400 ms. A 150 ms hold makes about 15 fall due, so the second
// delivery must be number 10 or later, and the last cannot pass 39.
TEST_F(VirtualCamera, PacedFileSkipsTheFramesDueWhileTheCallbackIsBusy) {
  const std::string path = TempPath("paced.yuv");
  const std::vector<uint8_t> bytes = PatternFile("UYVY", 64, 4, 40);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  Use("file:UYVY:64x4:100:" + path);
  sink_.Hold();
  ASSERT_EQ(Open("lumora-virtual-file-camera", {64, 4, AVBindFrameFormatUYVY}), nullptr);
  ASSERT_TRUE(sink_.WaitFrames(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  sink_.Release();
  EXPECT_EQ(sink_.WaitEnd(), "");
  const std::vector<uint32_t> n = Numbers("UYVY", 64, 4);
  // Guards the access to `n[1]` below.
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n[0], 0u);
  EXPECT_GE(n[1], 10u);  // the frames due during the hold were read past
  for (size_t i = 1; i < n.size(); ++i) EXPECT_GT(n[i], n[i - 1]);
  EXPECT_LE(n.back(), 39u);
}

// Set once `AVBindSessionOpen` has returned: the first frame may come before, when the session
// holds no capture yet to close.
std::atomic<bool> openReturned{false};

// `user` points at the caller's session variable. The wait is capped at 500 x 10 ms, 5 seconds, so
// a failed open cannot hang the callback forever.
void CloseFromInside(void* user, void*, int) {
  for (int i = 0; i < 500 && !openReturned.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)AVBindSessionClose(*static_cast<PAVBindSession*>(user));
}

TEST_F(VirtualCamera, StoppingFromInsideTheCallbackStopsTheProcess) {
  // The threadsafe style re-executes the program, which an emulator without the kernel's binfmt
  // support cannot (LUMORA_EMULATED is set there): the fork style then, safe here since no thread
  // of this fixture's runs before the statement.
  GTEST_FLAG_SET(death_test_style,
                 std::getenv("LUMORA_EMULATED") != nullptr ? "fast" : "threadsafe");
  Use("pattern:0");
  // The block runs in a child process, so its session and the change to `openReturned` never reach
  // this one. The final sleep keeps the child alive for the callback to stop it; the message is
  // matched against its stderr.
  EXPECT_DEATH(
      {
        AVBindDevice d{};
        std::strcpy(d.uid, "lumora-virtual-camera");
        PAVBindSession s = nullptr;
        (void)AVBindSessionInit(d, &s);
        (void)AVBindSessionOpen(s, {64, 4, AVBindFrameFormatI420}, CloseFromInside, &s);
        openReturned.store(true);
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "stopped from inside its own data callback");
}

TEST_F(VirtualCamera, OpenRefusals) {
  // Format and size match here, so the absent file is the only reason to refuse, and it shows up
  // in the open's status.
  Use("file:I420:64x48:0:" + TempPath("missing"));
  EXPECT_STREQ(Open("lumora-virtual-file-camera", {64, 48, AVBindFrameFormatI420}),
               "Failed to init device");
  EXPECT_EQ(AVBindSessionFree(&session_), nullptr);
  // Another setting than the file holds.
  EXPECT_STREQ(Open("lumora-virtual-file-camera", {64, 48, AVBindFrameFormatNV21}),
               "Failed to init device");
  EXPECT_EQ(AVBindSessionFree(&session_), nullptr);
  Use("1");
  // The odd width is the fault: 4:2:0 chroma covers pixels in pairs. `TearDown` frees this last
  // session.
  EXPECT_STREQ(Open("lumora-virtual-camera", {63, 48, AVBindFrameFormatNV21}),
               "Failed to init device");
}

}  // namespace
}  // namespace lumora::avfoundation
