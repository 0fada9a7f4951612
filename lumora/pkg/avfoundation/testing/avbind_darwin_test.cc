// The macOS binding of the AVBind API, run over the test double of the Apple frameworks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lumora/pkg/avfoundation/avfoundation.h"
#include "lumora/pkg/avfoundation/sink_test.h"
#include "lumora/pkg/avfoundation/testing/fake_apple.h"

namespace lumora::avfoundation {
namespace {

using testing::AppleDevice;
using testing::AppleFormat;
using testing::AppleFrame;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeApple;
using ::testing::IsSupersetOf;
using testing::MakeFrame;
using testing::Sink;
using testing::Tight;

// The default of both Camera and Init, so a test that names no identifier gets a record for the
// camera it set up.
constexpr const char* kUID = "camera-1";

// Copies at most AVBindMaxUIDLength bytes into a zeroed record whose field has one byte more, so
// the identifier stays terminated: one of 71 bytes keeps its first 64.
AVBindDevice DeviceWith(const std::string& uid) {
  AVBindDevice d{};
  std::memcpy(d.uid, uid.data(), std::min<size_t>(uid.size(), AVBindMaxUIDLength));
  return d;
}

// Lists through the C interface and copies the identifiers into strings. With n starting at -1, a
// call that leaves the count unwritten yields an empty list instead of reading through the null
// pointer.
std::vector<std::string> ListUIDs(AVBindMediaType type = AVBindMediaTypeVideo) {
  PAVBindDevice devices = nullptr;
  int n = -1;
  EXPECT_EQ(AVBindDevices(type, &devices, &n), nullptr);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // Checked before the string is built, which would otherwise read past the field in search of
    // its end.
    EXPECT_EQ(devices[i].uid[AVBindMaxUIDLength], '\0');
    out.emplace_back(devices[i].uid);
  }
  return out;
}

// A copy of a setting that the matchers can compare and, on a mismatch, print.
struct Prop {
  int32_t w, h;
  AVBindFrameFormat f;
  friend bool operator==(const Prop&, const Prop&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Prop& p) {
    return os << p.w << "x" << p.h << "/" << p.f;
  }
};

// Lists the settings through a short-lived record that is never opened. They are copied before the
// record is freed, so the result does not depend on how long the binding's array lives. An unknown
// device gives an empty list and not an error.
std::vector<Prop> ListProps(const std::string& uid) {
  PAVBindSession s = nullptr;
  EXPECT_EQ(AVBindSessionInit(DeviceWith(uid), &s), nullptr);
  PAVBindMediaProperty props = nullptr;
  int n = -1;
  EXPECT_EQ(AVBindSessionProperties(s, &props, &n), nullptr);
  std::vector<Prop> out;
  for (int i = 0; i < n; ++i)
    out.push_back({props[i].width, props[i].height, props[i].frameFormat});
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  // Free takes the address of the caller's pointer and clears it, so a stale record cannot be
  // passed on by accident.
  EXPECT_EQ(s, nullptr);
  return out;
}

// Everything the binding made has been released, and the double saw no misuse.
void ExpectNothingLeft(FakeApple& fake) {
  // Only meaningful after a close, a free or a refused open: while a capture runs, a session and
  // its parts are rightly alive.
  const FakeApple::Live live = fake.LiveObjects();
  EXPECT_EQ(live.sessions, 0);
  EXPECT_EQ(live.runningSessions, 0);
  EXPECT_EQ(live.inputs, 0);
  EXPECT_EQ(live.outputs, 0);
  EXPECT_EQ(live.queues, 0);
  EXPECT_EQ(live.pixelBuffers, 0);
  const FakeApple::Faults faults = fake.SeenFaults();
  EXPECT_EQ(faults.unlockedReads, 0);
  EXPECT_EQ(faults.lockMismatches, 0);
  EXPECT_EQ(faults.releasedRunning, 0);
}

// The formats feed the list of settings and do not limit an open: tests below open the default
// 640x480 camera at 320x240 and at 8x4.
AppleDevice Camera(std::vector<AppleFormat> formats = {{testing::kFourCC420f, 640, 480}}) {
  AppleDevice d;
  d.uid = kUID;
  d.formats = std::move(formats);
  return d;
}

TEST(DarwinListing, TenDevicesAreListedAsTheFirstEightThroughDiscovery) {
  FakeApple fake;
  std::vector<AppleDevice> devices;
  for (int i = 0; i < 10; ++i) {
    AppleDevice d;
    d.uid = "camera-" + std::to_string(i);
    devices.push_back(d);
  }
  // Placed after more cameras than the list can hold: it still has to appear in the audio listing,
  // so the limit of eight applies after the media type has been filtered.
  AppleDevice mic;
  mic.uid = "microphone";
  mic.video = false;
  devices.push_back(mic);
  fake.SetDevices(devices);
  EXPECT_THAT(ListUIDs(), ElementsAre("camera-0", "camera-1", "camera-2", "camera-3", "camera-4",
                                      "camera-5", "camera-6", "camera-7"));
  EXPECT_THAT(ListUIDs(AVBindMediaTypeAudio), ElementsAre("microphone"));
  // The whole log is compared, so each listing must make exactly one discovery and no other
  // recorded call.
  EXPECT_THAT(fake.Calls(),
              ElementsAre("AVCaptureDeviceDiscoverySession discoverySessionWithDeviceTypes: "
                          "AVCaptureDeviceTypeBuiltInWideAngleCamera "
                          "AVCaptureDeviceTypeBuiltInMicrophone AVCaptureDeviceTypeExternalUnknown "
                          "mediaType: vide position: 0",
                          "AVCaptureDeviceDiscoverySession discoverySessionWithDeviceTypes: "
                          "AVCaptureDeviceTypeBuiltInWideAngleCamera "
                          "AVCaptureDeviceTypeBuiltInMicrophone AVCaptureDeviceTypeExternalUnknown "
                          "mediaType: soun position: 0"));
  // After a full listing, an empty one must report zero devices rather than keep the earlier
  // count.
  fake.SetDevices({});
  EXPECT_TRUE(ListUIDs().empty());
}

TEST(DarwinListing, ArgumentsAreCheckedMediaTypeFirst) {
  FakeApple fake;
  PAVBindDevice devices = nullptr;
  int n = -1;
  // Both pointers are null as well, so the message shows which check comes first.
  EXPECT_STREQ(AVBindDevices(static_cast<AVBindMediaType>(2), nullptr, nullptr),
               "Unsupported media type");
  EXPECT_STREQ(AVBindDevices(AVBindMediaTypeVideo, nullptr, &n), "One of the arguments was null");
  EXPECT_STREQ(AVBindDevices(AVBindMediaTypeVideo, &devices, nullptr),
               "One of the arguments was null");
  // A refused call leaves the caller's outputs as they were and, as the empty log shows, asks the
  // platform nothing.
  EXPECT_EQ(devices, nullptr);
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(DarwinListing, LongIdentifiersAreCutTo64BytesAndTheDeviceIsStillFound) {
  FakeApple fake;
  // "a" and 35 times 'é' as UTF-8: 71 bytes, whose first 64 end inside a character.
  std::string uid = "a";
  while (uid.size() < 70) uid += "\xc3\xa9";
  AppleDevice d = Camera({{testing::kFourCC2vuy, 320, 240}});
  d.uid = uid;
  fake.SetDevices({d});
  const std::vector<std::string> uids = ListUIDs();
  // 'a' and 31 whole characters fill 63 bytes, and byte 64 is the first half of the next one. The
  // cut is therefore by bytes, with no repair of the broken character.
  ASSERT_THAT(uids, ElementsAre(uid.substr(0, 64)));
  // The cut form is no identifier the platform knows; the binding matches it against discovery.
  EXPECT_THAT(ListProps(uids[0]), ElementsAre(Prop{320, 240, AVBindFrameFormatUYVY}));
  PAVBindSession s = nullptr;
  // Opening has to find the device too, so the cut identifier is tried there as well as in the
  // listing of settings.
  ASSERT_EQ(AVBindSessionInit(DeviceWith(uids[0]), &s), nullptr);
  Sink sink;
  EXPECT_EQ(AVBindSessionOpen(s, {320, 240, AVBindFrameFormatUYVY}, Sink::Callback, &sink),
            nullptr);
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  // An identifier that matches nothing is no device.
  EXPECT_TRUE(ListProps(std::string(64, 'x')).empty());
  ExpectNothingLeft(fake);
}

TEST(DarwinSettings, FourPixelFormatsInTheDeviceOrderOthersTakeNoSlot) {
  FakeApple fake;
  // Eight entries give five settings. 420v, jpeg and the entry that is not video are passed over
  // without leaving a gap, and the repeated 640x480 entry is kept as a second setting.
  fake.SetDevices({Camera({{testing::kFourCC420f, 640, 480},
                           {testing::kFourCC420v, 1280, 720},
                           {testing::kFourCC2vuy, 640, 480},
                           {testing::kFourCCjpeg, 1920, 1080},
                           {testing::kFourCCyuvs, 320, 240},
                           {testing::kFourCC420f, 640, 480, /*video=*/false},
                           {testing::kFourCCy420, 160, 120},
                           {testing::kFourCC420f, 640, 480}})});
  EXPECT_THAT(
      ListProps(kUID),
      ElementsAre(Prop{640, 480, AVBindFrameFormatNV21}, Prop{640, 480, AVBindFrameFormatUYVY},
                  Prop{320, 240, AVBindFrameFormatYUY2}, Prop{160, 120, AVBindFrameFormatI420},
                  Prop{640, 480, AVBindFrameFormatNV21}));
}

TEST(DarwinSettings, EightyFormatsGiveSixtyFourSettings) {
  FakeApple fake;
  std::vector<AppleFormat> formats;
  std::vector<Prop> expected;
  for (int i = 0; i < 80; ++i) {
    formats.push_back({testing::kFourCCjpeg, 100 + 2 * i, 100});  // takes no slot
    formats.push_back({i % 2 ? testing::kFourCC2vuy : testing::kFourCC420f, 2 * i + 2, 2});
    // The last setting to fit comes from i = 63 and is 2 * 63 + 2 = 128 wide. If the jpeg entries
    // used up slots, the first 64 entries would give only 32 settings.
    if (expected.size() < 64) {
      expected.push_back({2 * i + 2, 2, i % 2 ? AVBindFrameFormatUYVY : AVBindFrameFormatNV21});
    }
  }
  fake.SetDevices({Camera(formats)});
  EXPECT_THAT(ListProps(kUID), ElementsAreArray(expected));
}

TEST(DarwinSettings, NullArgumentsAndUnknownDevices) {
  FakeApple fake;
  fake.SetDevices({Camera()});
  PAVBindSession s = nullptr;
  PAVBindMediaProperty props = nullptr;
  int n = -1;
  EXPECT_STREQ(AVBindSessionInit(DeviceWith(kUID), nullptr), "One of the arguments was null");
  ASSERT_EQ(AVBindSessionInit(DeviceWith(kUID), &s), nullptr);
  EXPECT_STREQ(AVBindSessionProperties(nullptr, &props, &n), "One of the arguments was null");
  EXPECT_STREQ(AVBindSessionProperties(s, nullptr, &n), "One of the arguments was null");
  EXPECT_STREQ(AVBindSessionProperties(s, &props, nullptr), "One of the arguments was null");
  EXPECT_EQ(n, -1);
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  EXPECT_STREQ(AVBindSessionFree(nullptr), "One of the arguments was null");
  // The free above cleared s, so this passes a valid address that holds null; the call before
  // passed no address at all. Both are refused alike.
  EXPECT_STREQ(AVBindSessionFree(&s), "One of the arguments was null");
  // Making a record for an absent device succeeds. The absence shows up as an empty list here and
  // as a refusal when the record is opened.
  EXPECT_TRUE(ListProps("unplugged").empty());
}

// Each capture gets the address of a sink as its callback context, so the sink must outlive the
// running capture. The tests therefore free their record before they return.
class DarwinCapture : public ::testing::Test {
 protected:
  PAVBindSession Init(const std::string& uid = kUID) {
    PAVBindSession s = nullptr;
    EXPECT_EQ(AVBindSessionInit(DeviceWith(uid), &s), nullptr);
    return s;
  }

  FakeApple fake_;
  Sink sink_;
};

TEST_F(DarwinCapture, OpenSetsUpTheSessionInOrderAndCloseTakesItDown) {
  fake_.SetDevices({Camera()});
  PAVBindSession s = Init();
  // Drops what Init may have logged, so the comparison below covers the open alone.
  fake_.ClearCalls();
  ASSERT_EQ(AVBindSessionOpen(s, {640, 480, AVBindFrameFormatNV21}, Sink::Callback, &sink_),
            nullptr);
  EXPECT_NE(s->refCaptureSession, nullptr);
  // The order is part of the check: the delegate and its queue are in place before the output
  // joins the session, and the session starts last, so the first frame already finds its receiver.
  EXPECT_THAT(
      fake_.Calls(),
      ElementsAre("AVCaptureDevice deviceWithUniqueID: camera-1",
                  "AVCaptureDeviceInput initWithDevice:error: camera-1", "AVCaptureSession init",
                  "AVCaptureSession setSessionPreset: AVCaptureSessionPresetMedium",
                  "AVCaptureSession canAddInput:", "AVCaptureSession addInput:",
                  "AVCaptureDevice hasMediaType: vide",
                  "AVCaptureVideoDataOutput setVideoSettings:",
                  "AVCaptureVideoDataOutput setAlwaysDiscardsLateVideoFrames: YES",
                  "dispatch_queue_create captureQueue",
                  "AVCaptureVideoDataOutput setSampleBufferDelegate:queue: delegate",
                  "AVCaptureSession canAddOutput:", "AVCaptureSession addOutput:",
                  "AVCaptureSession startRunning"));
  EXPECT_EQ(fake_.LastPreset(), "AVCaptureSessionPresetMedium");
  EXPECT_EQ(fake_.LastOutputSettings(),
            (std::map<std::string, int64_t>{{"Width", 640},
                                            {"Height", 480},
                                            {"PixelFormatType", testing::kFourCC420f},
                                            {"alwaysDiscardsLateVideoFrames", 1}}));
  EXPECT_EQ(fake_.LiveObjects().runningSessions, 1);

  fake_.ClearCalls();
  EXPECT_EQ(AVBindSessionClose(s), nullptr);
  // A null session pointer marks a record that is not capturing.
  EXPECT_EQ(s->refCaptureSession, nullptr);
  // The session stops first, then the delegate is detached, and only then is the session released,
  // so that no callback can reach a capture that is being taken down.
  EXPECT_THAT(fake_.Calls(),
              ElementsAre("AVCaptureSession stopRunning",
                          "AVCaptureVideoDataOutput setSampleBufferDelegate:queue: nil",
                          "AVCaptureSession dealloc"));
  ExpectNothingLeft(fake_);
  // Closing again, or a record that never ran, does nothing and succeeds.
  fake_.ClearCalls();
  EXPECT_EQ(AVBindSessionClose(s), nullptr);
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_STREQ(AVBindSessionClose(nullptr), "One of the arguments was null");
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
}

TEST_F(DarwinCapture, EachFormatAsksForItsPixelFormat) {
  const struct {
    AVBindFrameFormat format;
    uint32_t fourcc;
  } cases[] = {{AVBindFrameFormatI420, testing::kFourCCy420},
               {AVBindFrameFormatNV21, testing::kFourCC420f},
               {AVBindFrameFormatYUY2, testing::kFourCCyuvs},
               {AVBindFrameFormatUYVY, testing::kFourCC2vuy}};
  fake_.SetDevices({Camera()});
  for (const auto& c : cases) {
    PAVBindSession s = Init();
    // The camera lists only 640x480 in one format, yet every case opens: the wanted pixel format
    // goes into the output settings without being looked up among the device's formats.
    ASSERT_EQ(AVBindSessionOpen(s, {320, 240, c.format}, Sink::Callback, &sink_), nullptr);
    EXPECT_EQ(fake_.LastOutputSettings().at("PixelFormatType"), c.fourcc) << c.format;
    EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  }
  ExpectNothingLeft(fake_);
}

TEST_F(DarwinCapture, RefusalsReturnTheirStatusAndLeaveNothingBehind) {
  // Each of these devices fails at a different step of the setup, so each refusal has a different
  // amount of finished work to undo.
  AppleDevice failing = Camera();
  failing.uid = "fails";
  failing.failInput = true;
  AppleDevice noInput = Camera();
  noInput.uid = "no-input";
  noInput.refuseInput = true;
  AppleDevice noOutput = Camera();
  noOutput.uid = "no-output";
  noOutput.refuseOutput = true;
  fake_.SetDevices({Camera(), failing, noInput, noOutput});
  // touchesDevice is false where the property alone decides: an unknown format, the odd width 641,
  // or a size that is zero or negative. These are refused before any framework call.
  const struct {
    const char* uid;
    AVBindMediaProperty property;
    const char* status;
    bool touchesDevice;
  } cases[] = {
      {kUID, {640, 480, static_cast<AVBindFrameFormat>(4)}, "Unsupported frame format", false},
      {kUID,
       {640, 480, static_cast<AVBindFrameFormat>(0x34323066)},
       "Unsupported frame format",
       false},
      {kUID, {641, 480, AVBindFrameFormatNV21}, "Failed to init device", false},
      {kUID, {0, 480, AVBindFrameFormatUYVY}, "Failed to init device", false},
      {kUID, {-640, -480, AVBindFrameFormatUYVY}, "Failed to init device", false},
      {"unplugged", {640, 480, AVBindFrameFormatNV21}, "Failed to init device", true},
      {"fails", {640, 480, AVBindFrameFormatNV21}, "Failed to init device", true},
      {"no-input", {640, 480, AVBindFrameFormatNV21}, "Failed to init device", true},
      {"no-output", {640, 480, AVBindFrameFormatNV21}, "Failed to init device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " " + std::to_string(c.property.width));
    PAVBindSession s = Init(c.uid);
    fake_.ClearCalls();
    EXPECT_STREQ(AVBindSessionOpen(s, c.property, Sink::Callback, &sink_), c.status);
    EXPECT_EQ(s->refCaptureSession, nullptr);
    EXPECT_EQ(fake_.Calls().empty(), !c.touchesDevice);
    // Checked before the record is freed, so the failed open itself must have released what it
    // made and cannot leave that to Free.
    ExpectNothingLeft(fake_);
    EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  }
  PAVBindSession s = Init();
  EXPECT_STREQ(
      AVBindSessionOpen(nullptr, {640, 480, AVBindFrameFormatNV21}, Sink::Callback, &sink_),
      "One of the arguments was null");
  EXPECT_STREQ(AVBindSessionOpen(s, {640, 480, AVBindFrameFormatNV21}, nullptr, &sink_),
               "One of the arguments was null");
  // A second open of a running record is refused and leaves the first capture running.
  ASSERT_EQ(AVBindSessionOpen(s, {640, 480, AVBindFrameFormatNV21}, Sink::Callback, &sink_),
            nullptr);
  // Kept to show that the refused second open neither replaced nor restarted the session.
  void* running = s->refCaptureSession;
  EXPECT_STREQ(AVBindSessionOpen(s, {640, 480, AVBindFrameFormatNV21}, Sink::Callback, &sink_),
               "Session is already capturing");
  EXPECT_EQ(s->refCaptureSession, running);
  EXPECT_EQ(fake_.LiveObjects().runningSessions, 1);
  // Freeing a running record stops the capture before releasing it.
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  EXPECT_EQ(s, nullptr);
  ExpectNothingLeft(fake_);
  EXPECT_EQ(sink_.frames().size(), 0u);
}

TEST_F(DarwinCapture, ADeviceWithoutVideoRunsWithoutAnOutput) {
  AppleDevice mic;
  mic.uid = "microphone";
  mic.video = false;
  fake_.SetDevices({mic});
  PAVBindSession s = Init("microphone");
  ASSERT_EQ(AVBindSessionOpen(s, {640, 480, AVBindFrameFormatNV21}, Sink::Callback, &sink_),
            nullptr);
  // The session runs on its input alone. With no video output there is nowhere for a frame to go,
  // which the double reports as kNoCapture, and the requested video property is not an error.
  EXPECT_EQ(fake_.LiveObjects().runningSessions, 1);
  EXPECT_EQ(fake_.LiveObjects().outputs, 0);
  EXPECT_EQ(fake_.Deliver("microphone", MakeFrame(testing::kFourCC420f, 640, 480, 1)),
            FakeApple::Delivery::kNoCapture);
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  ExpectNothingLeft(fake_);
}

// Frames of every format reach the callback tightly packed, whatever the pixel buffer's layout.
TEST_F(DarwinCapture, FramesArriveTightlyPackedInTheFourFormats) {
  // Zero padding and gap stand beside layouts that a single block copy would get wrong. At a width
  // of 6, I420 chroma rows are 3 bytes wide, so an odd row length is covered too.
  const struct {
    AVBindFrameFormat format;
    uint32_t fourcc;
    int32_t w, h;
    size_t padding, gap;
  } cases[] = {
      {AVBindFrameFormatNV21, testing::kFourCC420f, 8, 4, 0, 0},  // handed over in place
      {AVBindFrameFormatNV21, testing::kFourCC420f, 6, 4, 10, 0},
      {AVBindFrameFormatNV21, testing::kFourCC420f, 640, 480, 64, 4096},
      {AVBindFrameFormatUYVY, testing::kFourCC2vuy, 4, 2, 0, 0},
      {AVBindFrameFormatUYVY, testing::kFourCC2vuy, 6, 2, 4, 0},
      {AVBindFrameFormatYUY2, testing::kFourCCyuvs, 8, 4, 16, 0},
      {AVBindFrameFormatI420, testing::kFourCCy420, 8, 4, 0, 0},
      {AVBindFrameFormatI420, testing::kFourCCy420, 6, 4, 2, 0},
      {AVBindFrameFormatI420, testing::kFourCCy420, 16, 8, 16, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 " +" + std::to_string(c.padding));
    AppleDevice d = Camera({{c.fourcc, c.w, c.h}});
    fake_.SetDevices({d});
    Sink sink;
    PAVBindSession s = Init();
    ASSERT_EQ(AVBindSessionOpen(s, {c.w, c.h, c.format}, Sink::Callback, &sink), nullptr);
    std::vector<std::vector<uint8_t>> expected;
    // Two frames with different contents, so a second delivery that repeated the first one's bytes
    // would be noticed.
    for (uint8_t n = 1; n <= 2; ++n) {
      AppleFrame f = MakeFrame(c.fourcc, c.w, c.h, n, c.padding);
      f.planeGap = c.gap;
      // The reference is computed from the frame's description, independently of the binding's own
      // packing.
      expected.push_back(Tight(f));
      ASSERT_EQ(fake_.Deliver(kUID, f), FakeApple::Delivery::kQueued);
      // Needed between the frames: one delivered while the callback is still busy would be
      // discarded instead of queued.
      ASSERT_TRUE(fake_.WaitIdle(kUID));
    }
    EXPECT_EQ(sink.frames(), expected);
    // Checks the reference as well: 8x4 in NV21 gives 48 bytes, and 4x2 in UYVY gives 16.
    EXPECT_EQ(expected[0].size(),
              c.format == AVBindFrameFormatNV21 || c.format == AVBindFrameFormatI420
                  ? static_cast<size_t>(c.w * c.h * 3 / 2)
                  : static_cast<size_t>(c.w * c.h * 2));
    EXPECT_EQ(AVBindSessionFree(&s), nullptr);
    ExpectNothingLeft(fake_);
  }
}

TEST_F(DarwinCapture, UnreadableSampleBuffersAreDroppedAndReleased) {
  fake_.SetDevices({Camera()});
  PAVBindSession s = Init();
  ASSERT_EQ(AVBindSessionOpen(s, {8, 4, AVBindFrameFormatNV21}, Sink::Callback, &sink_), nullptr);
  const AppleFrame good = MakeFrame(testing::kFourCC420f, 8, 4, 7, 8);
  // Ten copies of a frame that would be accepted, each then spoiled in one respect, so each drop
  // has a single cause.
  std::vector<AppleFrame> bad(10, good);
  bad[0].numSamples = 2;
  bad[1].numSamples = 0;
  bad[2].valid = false;
  bad[3].dataReady = false;
  bad[4].hasImage = false;
  bad[5].lockFails = true;
  bad[6] = MakeFrame(testing::kFourCC2vuy, 8, 4, 7);  // another pixel format than asked for
  bad[7] = MakeFrame(testing::kFourCCjpeg, 8, 4, 7);
  bad[8] = MakeFrame(testing::kFourCC420f, 16, 4, 7);  // another size
  bad[9] = good;
  bad[9].planes.pop_back();  // a planar format in one plane
  for (const AppleFrame& f : bad) {
    // kQueued means that the double handed the buffer over. The binding then drops it without
    // telling the callback, and no error ends the capture.
    ASSERT_EQ(fake_.Deliver(kUID, f), FakeApple::Delivery::kQueued);
    ASSERT_TRUE(fake_.WaitIdle(kUID));
  }
  EXPECT_TRUE(sink_.frames().empty());
  EXPECT_EQ(fake_.LiveObjects().pixelBuffers, 0);
  // The untouched original still arrives, so the run of bad buffers has not stopped the capture.
  ASSERT_EQ(fake_.Deliver(kUID, good), FakeApple::Delivery::kQueued);
  ASSERT_TRUE(sink_.WaitFrames(1));
  EXPECT_EQ(sink_.frames()[0], Tight(good));
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  ExpectNothingLeft(fake_);
}

TEST_F(DarwinCapture, FramesThatArriveWhileTheCallbackIsBusyAreDiscarded) {
  fake_.SetDevices({Camera()});
  PAVBindSession s = Init();
  ASSERT_EQ(AVBindSessionOpen(s, {8, 4, AVBindFrameFormatNV21}, Sink::Callback, &sink_), nullptr);
  // Has to come before the first delivery, so that the callback blocks while it holds frame 1.
  sink_.Hold();
  ASSERT_EQ(fake_.Deliver(kUID, MakeFrame(testing::kFourCC420f, 8, 4, 1)),
            FakeApple::Delivery::kQueued);
  // Returns once the callback has recorded frame 1. Without this wait, frame 2 could be delivered
  // before the callback is busy.
  ASSERT_TRUE(sink_.WaitFrames(1));
  EXPECT_EQ(fake_.Deliver(kUID, MakeFrame(testing::kFourCC420f, 8, 4, 2)),
            FakeApple::Delivery::kDiscarded);
  sink_.Release();
  // Frame 3 would be discarded too if the released callback had not yet returned.
  ASSERT_TRUE(fake_.WaitIdle(kUID));
  ASSERT_EQ(fake_.Deliver(kUID, MakeFrame(testing::kFourCC420f, 8, 4, 3)),
            FakeApple::Delivery::kQueued);
  ASSERT_TRUE(sink_.WaitFrames(2));
  // Frame 3 directly follows frame 1, so frame 2 was lost for good and not merely delayed.
  EXPECT_EQ(sink_.frames()[1], Tight(MakeFrame(testing::kFourCC420f, 8, 4, 3)));
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
}

TEST_F(DarwinCapture, ADeviceErrorEndsTheCaptureOnceAfterItsFrames) {
  const struct {
    bool disconnect;
    const char* status;
  } cases[] = {{false, "Failed to read a frame from the device"}, {true, AVBindStatusDisconnected}};
  AppleDevice other = Camera();
  other.uid = "camera-2";
  fake_.SetDevices({Camera(), other});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Sink sink;
    PAVBindSession s = Init();
    ASSERT_EQ(AVBindSessionOpen(s, {8, 4, AVBindFrameFormatNV21}, Sink::Callback, &sink), nullptr);
    ASSERT_EQ(fake_.Deliver(kUID, MakeFrame(testing::kFourCC420f, 8, 4, 1)),
              FakeApple::Delivery::kQueued);
    // Disconnection notices reach every listener, so the binding has to compare the device before
    // it ends the capture.
    fake_.Disconnect("camera-2");  // another camera's
    ASSERT_TRUE(fake_.WaitIdle(kUID));
    // Passes only by running out of time, so the wait is kept short.
    EXPECT_FALSE(sink.WaitEnd(std::chrono::milliseconds(20)).has_value());
    if (c.disconnect) {
      fake_.Disconnect(kUID);
    } else {
      ASSERT_TRUE(fake_.RuntimeError(kUID));
    }
    ASSERT_EQ(sink.WaitEnd(), c.status);
    // The frame delivered before the error is still counted: the end comes after it and does not
    // replace it.
    EXPECT_EQ(sink.frames().size(), 1u);
    // Nothing follows the end: neither frames nor a second end.
    ASSERT_EQ(fake_.Deliver(kUID, MakeFrame(testing::kFourCC420f, 8, 4, 2)),
              FakeApple::Delivery::kQueued);
    ASSERT_TRUE(fake_.RuntimeError(kUID));
    // This does not remove the camera from the double, which is why the second case can open the
    // same identifier again.
    fake_.Disconnect(kUID);
    ASSERT_TRUE(fake_.WaitIdle(kUID));
    // A capture that ended by itself still holds its session, so the record has to be closed or
    // freed as usual.
    EXPECT_EQ(AVBindSessionClose(s), nullptr);
    EXPECT_EQ(sink.frames().size(), 1u);
    EXPECT_EQ(sink.ends(), 1);
    EXPECT_EQ(AVBindSessionFree(&s), nullptr);
    ExpectNothingLeft(fake_);
  }
}

TEST_F(DarwinCapture, AStoppedCaptureReportsNoEnd) {
  fake_.SetDevices({Camera()});
  PAVBindSession s = Init();
  ASSERT_EQ(AVBindSessionOpen(s, {8, 4, AVBindFrameFormatNV21}, Sink::Callback, &sink_), nullptr);
  // An end is reported only for a device error; a caller that closes already knows, and its
  // callback hears nothing.
  EXPECT_EQ(AVBindSessionClose(s), nullptr);
  fake_.Disconnect(kUID);  // nobody listens any more
  EXPECT_FALSE(sink_.WaitEnd(std::chrono::milliseconds(50)).has_value());
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
}

// Close runs on another thread while the device streams; once it returns, no callback runs.
TEST_F(DarwinCapture, CloseFromAnotherThreadWhileFramesFlow) {
  AppleDevice d = Camera({{testing::kFourCC2vuy, 16, 8}});
  // The double now produces frames by itself every millisecond, so Close meets deliveries at
  // whatever point they have reached.
  d.streamEvery = std::chrono::milliseconds(1);
  fake_.SetDevices({d});
  // Repeated because the overlap of Close and a delivery depends on timing, and one round may miss
  // it.
  for (int round = 0; round < 20; ++round) {
    Sink sink;
    PAVBindSession s = Init();
    ASSERT_EQ(AVBindSessionOpen(s, {16, 8, AVBindFrameFormatUYVY}, Sink::Callback, &sink), nullptr);
    // Makes sure that frames are flowing before the close; otherwise it could come before the
    // first one.
    ASSERT_TRUE(sink.WaitFrames(2));
    std::thread closer([&] { EXPECT_EQ(AVBindSessionClose(s), nullptr); });
    closer.join();
    // Taken after Close has returned. In the 5 ms that follow, about five more frames would arrive
    // if callbacks went on, so an unchanged count shows that they ended.
    const size_t seen = sink.frames().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sink.frames().size(), seen);
    // Each frame is whole, 256 bytes, including the last one before the close.
    for (const auto& f : sink.frames()) EXPECT_EQ(f.size(), 16u * 8u * 2u);
    EXPECT_EQ(AVBindSessionFree(&s), nullptr);
    ExpectNothingLeft(fake_);
  }
}

}  // namespace
}  // namespace lumora::avfoundation
