// The AVBind API over the V4L2 backend, driven by the scripted device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "lumora/pkg/avfoundation/avfoundation.h"
#include "lumora/pkg/avfoundation/backend_linux.h"
#include "lumora/pkg/avfoundation/fake_v4l2_test.h"
#include "lumora/pkg/avfoundation/sink_test.h"

namespace lumora::avfoundation {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeNode;
using testing::FakeV4L2;
using testing::ScopedFakeV4L2;
using testing::Sink;

// A uid is 64 identifier bytes plus a terminating NUL, hence 65. A media property is four 4-byte
// fields: width, height, frame format and frame rate. Callers share these layouts, so a changed
// field must fail the build here.
static_assert(sizeof(AVBindDevice) == 65);
static_assert(sizeof(AVBindMediaProperty) == 16);
static_assert(sizeof(AVBindMediaType) == 4 && sizeof(AVBindFrameFormat) == 4);

// Starts `n` at -1, so a listing call that leaves the count unwritten yields an empty list instead
// of a walk over a null array.
std::vector<std::string> ListUIDs() {
  PAVBindDevice devices = nullptr;
  int n = -1;
  EXPECT_EQ(AVBindDevices(AVBindMediaTypeVideo, &devices, &n), nullptr);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // Byte 64 is the last of the array. Building the string below reads up to a NUL, so an
    // identifier that fills all 64 bytes depends on this one.
    EXPECT_EQ(devices[i].uid[64], '\0');
    out.emplace_back(devices[i].uid);
  }
  return out;
}

// Value-initialisation zeroes all 65 bytes and at most 64 are copied, so the result stays
// NUL-terminated even for an identifier that is too long.
AVBindDevice DeviceWith(const std::string& uid) {
  AVBindDevice d{};
  std::memcpy(d.uid, uid.data(), std::min<size_t>(uid.size(), 64));
  return d;
}

// One setting without its rate. The defaulted equality lets gmock compare whole lists, and the
// stream operator makes a mismatch print as, for example, 640x480 and the format's number. Rates
// are checked through ListRates.
struct Prop {
  int32_t w, h;
  AVBindFrameFormat f;
  friend bool operator==(const Prop&, const Prop&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Prop& p) {
    return os << p.w << "x" << p.h << "/" << p.f;
  }
};

// Runs a session from init to free without opening the device. The settings are copied out before
// the free, so the returned list does not depend on the session, and the free must also null the
// caller's pointer.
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
  EXPECT_EQ(s, nullptr);
  return out;
}

// Each node gets its own bus, so no identifier needs a suffix and the result shows just the limit:
// the first eight in node order, with usb-8 and usb-9 left out.
TEST(V4L2Listing, TenDevicesAreListedAsTheFirstEight) {
  FakeV4L2 fake;
  for (int i = 0; i < 10; ++i) {
    FakeNode n;
    n.bus = "usb-" + std::to_string(i);
    fake.nodes.push_back(n);
  }
  ScopedFakeV4L2 scope(fake);
  EXPECT_THAT(ListUIDs(), ElementsAre("usb-0 Fake Camera", "usb-1 Fake Camera", "usb-2 Fake Camera",
                                      "usb-3 Fake Camera", "usb-4 Fake Camera", "usb-5 Fake Camera",
                                      "usb-6 Fake Camera", "usb-7 Fake Camera"));
}

TEST(V4L2Listing, SkipsNodesThatCannotStreamVideo) {
  FakeV4L2 fake;
  fake.nodes.resize(4);
  // Each of the first three nodes misses one condition: node 0 streams but does not capture video,
  // node 1 captures but offers read/write instead of streaming, and node 2 streams through the
  // multi-planar interface.
  fake.nodes[0].caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;  // a webcam's metadata node
  fake.nodes[1].caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
  fake.nodes[2].caps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
  fake.nodes[3].bus = "usb-3";
  ScopedFakeV4L2 scope(fake);
  EXPECT_THAT(ListUIDs(), ElementsAre("usb-3 Fake Camera"));
}

TEST(V4L2Listing, IdentifiersAreCutTo64BytesAndKeptApart) {
  // Bus info and card are 31 bytes at most each; two such nodes need the suffix, cut to fit.
  const std::string bus(31, 'b');
  // The joined identifier is 31 + 1 + 31 = 63 bytes, which fits uncut. Adding the four bytes of "
  // (2)" would make 67, so the second node's base is cut to 60 and the whole comes to exactly 64.
  const std::string card(31, 'c');
  FakeV4L2 fake;
  fake.nodes.resize(2);
  for (FakeNode& n : fake.nodes) n.bus = bus, n.card = card;
  ScopedFakeV4L2 scope(fake);
  const std::string first = bus + " " + card;
  EXPECT_THAT(ListUIDs(), ElementsAre(first, first.substr(0, 60) + " (2)"));
  // The second node is found again under its cut identifier.
  fake.nodes[1].formats = {{V4L2_PIX_FMT_UYVY, {{640, 480}}, std::nullopt}};
  // The UYVY setting was put on the second node alone, so getting it back shows that the suffixed
  // identifier leads to that node and not to its twin.
  EXPECT_THAT(ListProps(first.substr(0, 60) + " (2)"),
              ElementsAre(Prop{640, 480, AVBindFrameFormatUYVY}));
}

TEST(V4L2Listing, CutUIDKeepsTheFirst64Bytes) {
  // The limit counts bytes, not characters. Each round adds two bytes, so the loop stops at
  // exactly 70, and the cut at 64 falls after 32 whole characters.
  std::string uid;
  while (uid.size() < 70) uid += "\xc3\xa9";  // 'é' as UTF-8: 70 bytes
  EXPECT_EQ(internal::CutUID(uid), uid.substr(0, 64));
  EXPECT_EQ(internal::CutUID("short"), "short");
}

TEST(V4L2Listing, SettingsFollowTheDeviceOrderWithTranslatedFormats) {
  FakeV4L2 fake;
  FakeNode n;
  // Ten sizes go in and eight settings come out: 321x240 is dropped for its odd width and the
  // RGB24 entry for its format. MJPEG comes first to show that the device's order is kept rather
  // than sorted.
  n.formats = {
      {V4L2_PIX_FMT_MJPEG, {{1920, 1080}, {640, 480}}, std::nullopt},
      {V4L2_PIX_FMT_YUYV, {{640, 480}, {321, 240}, {320, 240}}, std::nullopt},
      {V4L2_PIX_FMT_RGB24, {{640, 480}}, std::nullopt},
      {V4L2_PIX_FMT_NV12, {{640, 480}, {640, 480}}, std::nullopt},
      {V4L2_PIX_FMT_YUV420, {{320, 240}}, std::nullopt},
      {V4L2_PIX_FMT_UYVY, {{1280, 720}}, std::nullopt},
  };
  fake.nodes = {n};
  ScopedFakeV4L2 scope(fake);
  // Odd sizes and untranslatable formats take no slot; duplicates stay.
  EXPECT_THAT(
      ListProps("usb-fake-1 Fake Camera"),
      ElementsAre(Prop{1920, 1080, AVBindFrameFormatMJPEG}, Prop{640, 480, AVBindFrameFormatMJPEG},
                  Prop{640, 480, AVBindFrameFormatYUY2}, Prop{320, 240, AVBindFrameFormatYUY2},
                  Prop{640, 480, AVBindFrameFormatNV21}, Prop{640, 480, AVBindFrameFormatNV21},
                  Prop{320, 240, AVBindFrameFormatI420}, Prop{1280, 720, AVBindFrameFormatUYVY}));
}

// Of 3 x 40 listed sizes, the 40 in RGB24 take no slot, which leaves 80 candidates for 64 places.
// RGB24 is listed first, so counting it toward the limit would push out settings expected here.
TEST(V4L2Listing, EightyFormatsGiveSixtyFourSettings) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  // Sizes run from 16x8 to 640x320. All are even, so none is dropped for its dimensions and the
  // limit alone shortens the list.
  for (uint32_t i = 1; i <= 40; ++i) sizes.emplace_back(16 * i, 8 * i);
  FakeV4L2 fake;
  FakeNode n;
  n.formats = {{V4L2_PIX_FMT_RGB24, sizes, std::nullopt},
               {V4L2_PIX_FMT_YUYV, sizes, std::nullopt},
               {V4L2_PIX_FMT_NV12, sizes, std::nullopt}};
  fake.nodes = {n};
  ScopedFakeV4L2 scope(fake);
  std::vector<Prop> want;
  for (auto [w, h] : sizes) want.push_back({int32_t(w), int32_t(h), AVBindFrameFormatYUY2});
  // The 40 YUYV settings fill the first places, which leaves 64 - 40 = 24 for NV12.
  for (size_t i = 0; i < 24; ++i) {
    want.push_back({int32_t(sizes[i].first), int32_t(sizes[i].second), AVBindFrameFormatNV21});
  }
  EXPECT_THAT(ListProps("usb-fake-1 Fake Camera"), ElementsAreArray(want));
}

TEST(V4L2Listing, RangesOfferTheCommonSizesOnTheirGrid) {
  FakeV4L2 fake;
  FakeNode n;
  // Width runs from 320 to 1280 and height from 240 to 720, both in steps of 16 counted from the
  // minimum. 352x288 fits, being 2 steps and 3 steps up, while a height of 360 is 120 above the
  // minimum, or 7.5 steps, and is left out.
  n.formats = {{V4L2_PIX_FMT_YUYV, {}, v4l2_frmsize_stepwise{320, 1280, 16, 240, 720, 16}}};
  fake.nodes = {n};
  ScopedFakeV4L2 scope(fake);
  // 640x360, 800x600 and 960x540 are inside the range but off its 16-pixel grid.
  EXPECT_THAT(
      ListProps("usb-fake-1 Fake Camera"),
      ElementsAre(Prop{320, 240, AVBindFrameFormatYUY2}, Prop{352, 288, AVBindFrameFormatYUY2},
                  Prop{640, 480, AVBindFrameFormatYUY2}, Prop{1280, 720, AVBindFrameFormatYUY2}));
}

// Init accepts an identifier that matches no device, and asking for its settings succeeds with a
// count of zero. The absence becomes an error when the session is opened, as
// NullArgumentsAndBadValues checks.
TEST(V4L2Listing, UnknownDeviceHasNoSettings) {
  FakeV4L2 fake;
  ScopedFakeV4L2 scope(fake);
  EXPECT_TRUE(ListUIDs().empty());
  EXPECT_TRUE(ListProps("gone").empty());
}

// Returns the rates in the same order as ListProps returns the settings, so equal positions in the
// two lists describe the same setting.
std::vector<float> ListRates(const std::string& uid) {
  PAVBindSession s = nullptr;
  EXPECT_EQ(AVBindSessionInit(DeviceWith(uid), &s), nullptr);
  PAVBindMediaProperty props = nullptr;
  int n = -1;
  EXPECT_EQ(AVBindSessionProperties(s, &props, &n), nullptr);
  std::vector<float> out;
  for (int i = 0; i < n; ++i) out.push_back(props[i].frameRate);
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  return out;
}

// Each setting states the highest rate the device lists for its format and size: discrete
// intervals in any order, the short end of a stepwise or continuous range, none when the device
// lists no intervals.
TEST(V4L2Listing, EachSettingStatesItsHighestRate) {
  FakeV4L2 fake;
  FakeNode n;
  // An interval is seconds per frame, so the rate is denominator over numerator: 1/30 gives 30 and
  // 1001/30000 gives about 29.97. The highest YUYV rate sits in the middle of its list, so taking
  // the first or last entry would fail. An interval of 0/1 would divide by zero and 1/0 gives no
  // rate, so UYVY ends up at 0.
  n.formats = {
      {V4L2_PIX_FMT_YUYV, {{640, 480}}, std::nullopt, {{1, 15}, {1, 30}, {1, 5}}},
      {V4L2_PIX_FMT_MJPEG, {{1280, 720}}, std::nullopt, {{1001, 30000}, {1, 15}}},
      {V4L2_PIX_FMT_NV12,
       {{640, 480}},
       std::nullopt,
       {},
       v4l2_frmival_stepwise{{1, 60}, {1, 1}, {1, 60}}},
      {V4L2_PIX_FMT_UYVY, {{640, 480}}, std::nullopt, {{0, 1}, {1, 0}}},  // empty intervals
      {V4L2_PIX_FMT_YUV420, {{640, 480}}, std::nullopt},                  // none listed
  };
  fake.nodes = {n};
  ScopedFakeV4L2 scope(fake);
  EXPECT_THAT(
      ListProps("usb-fake-1 Fake Camera"),
      ElementsAre(Prop{640, 480, AVBindFrameFormatYUY2}, Prop{1280, 720, AVBindFrameFormatMJPEG},
                  Prop{640, 480, AVBindFrameFormatNV21}, Prop{640, 480, AVBindFrameFormatUYVY},
                  Prop{640, 480, AVBindFrameFormatI420}));
  // The settings were compared first, which fixes the order. These rates therefore belong to YUY2,
  // MJPEG, NV21, UYVY and I420 in turn.
  EXPECT_THAT(ListRates("usb-fake-1 Fake Camera"),
              ElementsAre(30.0f, 30000.0f / 1001, 60.0f, 0.0f, 0.0f));
}

// The identifier is what the device says of itself and where it sits, so the same camera gets the
// same one in every listing, whichever node number it has this time.
TEST(V4L2Listing, TheSameDeviceKeepsItsIdentifierAcrossListings) {
  FakeV4L2 fake;
  FakeNode a, b;
  a.bus = "usb-0000:00:14.0-1";
  b.bus = "usb-0000:00:14.0-2";
  fake.nodes = {a, b};
  ScopedFakeV4L2 scope(fake);
  const std::vector<std::string> first = ListUIDs();
  EXPECT_THAT(first,
              ElementsAre("usb-0000:00:14.0-1 Fake Camera", "usb-0000:00:14.0-2 Fake Camera"));
  // The fake holds copies of both nodes, so the new numbers take effect with SetNodes below. Node
  // 2 now comes before node 4, which swaps the listing while each identifier stays with its bus.
  a.number = 4;  // plugged in again: another node
  b.number = 2;
  fake.SetNodes({b, a});
  EXPECT_THAT(ListUIDs(), ElementsAre(first[1], first[0]));
  const char* node = nullptr;
  const char* bus = nullptr;
  // Index 1 is the second place of the listing just checked, now held by the camera on the first
  // port. With two devices listed, index 2 is the first one out of range.
  ASSERT_EQ(AVBindDeviceLocation(1, &node, &bus), nullptr);
  EXPECT_STREQ(node, "/dev/video4");
  EXPECT_STREQ(bus, "usb-0000:00:14.0-1");
  EXPECT_STREQ(AVBindDeviceLocation(2, &node, &bus), "Device index out of range");
}

// Failures name the node, the call and the system's reason; the status text stays first.
TEST(AVBindStatuses, FailuresNameTheDeviceAndTheCause) {
  struct Case {
    const char* name;
    int open_errno, set_format_errno;
    const char* cause;
  } cases[] = {
      {"no permission", EACCES, 0, "open /dev/video0: permission denied"},
      {"busy", 0, EBUSY, "VIDIOC_S_FMT on /dev/video0: device or resource busy"},
  };
  // Both cases give the same status text, so the cause is what tells them apart. Each round has
  // its own fake, which keeps an injected errno from reaching the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeV4L2 fake;
    fake.nodes = {testing::YUYVAndNV12Node({{8, 4}})};
    fake.nodes[0].open_errno = c.open_errno;
    fake.nodes[0].set_format_errno = c.set_format_errno;
    ScopedFakeV4L2 scope(fake);
    // A node that cannot be opened is still listed, under its path, so that opening it can say
    // why it fails.
    const std::string uid = c.open_errno != 0 ? "/dev/video0" : "usb-fake-1 Fake Camera";
    EXPECT_THAT(ListUIDs(), ElementsAre(uid));
    PAVBindSession s = nullptr;
    ASSERT_EQ(AVBindSessionInit(DeviceWith(uid), &s), nullptr);
    Sink sink;
    EXPECT_STREQ(AVBindSessionOpen(s, {8, 4, AVBindFrameFormatYUY2}, Sink::Callback, &sink),
                 "Failed to init device");
    EXPECT_STREQ(AVBindLastError(), c.cause);
    // A failed open leaves the session without a capture. In the busy case the node was already
    // open when the format call failed, so the descriptor count also covers the cleanup on that
    // path.
    EXPECT_EQ(s->refCaptureSession, nullptr);
    EXPECT_EQ(fake.open_fds(), 0);
    // The next call starts afresh.
    EXPECT_EQ(AVBindSessionClose(s), nullptr);
    EXPECT_STREQ(AVBindLastError(), "");
    EXPECT_EQ(AVBindSessionFree(&s), nullptr);
  }
}

TEST(AVBindStatuses, NullArgumentsAndBadValues) {
  FakeV4L2 fake;
  fake.nodes = {testing::YUYVAndNV12Node({{8, 4}})};
  ScopedFakeV4L2 scope(fake);
  // Being a std::string, this makes EXPECT_EQ compare the text of the returned message instead of
  // two pointers.
  const std::string null = "One of the arguments was null";
  // The media type is checked before the pointers.
  EXPECT_STREQ(AVBindDevices(static_cast<AVBindMediaType>(2), nullptr, nullptr),
               "Unsupported media type");
  EXPECT_EQ(AVBindDevices(AVBindMediaTypeVideo, nullptr, nullptr), null);
  PAVBindDevice devices = nullptr;
  int n = -1;
  // Audio is a supported media type with no devices: the call succeeds and overwrites the -1 with
  // 0.
  EXPECT_EQ(AVBindDevices(AVBindMediaTypeAudio, &devices, &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(AVBindSessionInit(DeviceWith("x"), nullptr), null);
  EXPECT_EQ(AVBindSessionFree(nullptr), null);
  EXPECT_EQ(AVBindSessionClose(nullptr), null);
  EXPECT_EQ(AVBindSessionProperties(nullptr, nullptr, nullptr), null);

  PAVBindSession s = nullptr;
  ASSERT_EQ(AVBindSessionInit(DeviceWith("usb-fake-1 Fake Camera"), &s), nullptr);
  EXPECT_EQ(AVBindSessionProperties(s, nullptr, &n), null);
  // The missing callback is what gets refused. The user pointer may be null, as the opens below
  // pass null for it and fail for other reasons.
  EXPECT_EQ(AVBindSessionOpen(s, {8, 4, AVBindFrameFormatYUY2}, nullptr, nullptr), null);
  EXPECT_STREQ(
      AVBindSessionOpen(s, {8, 4, static_cast<AVBindFrameFormat>(9)}, Sink::Callback, nullptr),
      "Unsupported frame format");
  // A size the device does not take, and one it would change.
  EXPECT_STREQ(AVBindSessionOpen(s, {7, 4, AVBindFrameFormatYUY2}, Sink::Callback, nullptr),
               "Failed to init device");
  // A driver may accept the format call and answer with another size. The open has to fail then,
  // because the caller would otherwise read frames of a size it did not ask for.
  fake.nodes[0].adjust_size = true;
  EXPECT_STREQ(AVBindSessionOpen(s, {8, 4, AVBindFrameFormatYUY2}, Sink::Callback, nullptr),
               "Failed to init device");
  EXPECT_EQ(s->refCaptureSession, nullptr);
  EXPECT_EQ(fake.open_fds(), 0);
  // Stopping a record that never captured.
  EXPECT_EQ(AVBindSessionClose(s), nullptr);
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);

  // Freeing set `s` to null, so it can be used again for a session on a device that does not
  // exist.
  ASSERT_EQ(AVBindSessionInit(DeviceWith("not there"), &s), nullptr);
  EXPECT_STREQ(AVBindSessionOpen(s, {8, 4, AVBindFrameFormatYUY2}, Sink::Callback, nullptr),
               "Failed to init device");
  EXPECT_EQ(AVBindSessionFree(&s), nullptr);
}

// A capture from the one fake node, with its frames going to `sink`.
class V4L2Capture : public ::testing::Test {
 protected:
  // Brings up a capture that is ready for frames. A fatal assertion in a helper returns from the
  // helper alone, so a test goes on to its own steps even when Start has failed.
  void Start(AVBindFrameFormat format, uint32_t fourcc, uint32_t padding = 0) {
    FakeNode n;
    n.formats = {{fourcc, {{kW, kH}}, std::nullopt}};
    n.row_padding = padding;
    fake_.nodes = {n};
    ASSERT_EQ(AVBindSessionInit(DeviceWith("usb-fake-1 Fake Camera"), &session_), nullptr);
    ASSERT_EQ(AVBindSessionOpen(session_, {kW, kH, format}, Sink::Callback, &sink_), nullptr);
    ASSERT_NE(session_->refCaptureSession, nullptr);
    // Waits until the capture has queued all four buffers, because a delivery needs a buffer that
    // the driver holds.
    ASSERT_TRUE(fake_.WaitQueued(4));
  }
  // The sink is released first, since a capture thread held inside the callback would keep the
  // capture from ending. Tests that free their own session leave the pointer null and skip the
  // second free. The descriptor count comes last, after the capture is gone.
  void TearDown() override {
    sink_.Release();
    if (session_ != nullptr) {
      EXPECT_EQ(AVBindSessionFree(&session_), nullptr);
    }
    EXPECT_EQ(fake_.open_fds(), 0);
  }
  // The default size is one full YUY2 or UYVY frame: 8 x 4 x 2 = 64 bytes. The fill value tells
  // the frames of a test apart.
  static std::vector<uint8_t> Frame(uint8_t fill, size_t size = kW * kH * 2) {
    return std::vector<uint8_t>(size, fill);
  }

  static constexpr int32_t kW = 8, kH = 4;
  // The order of these members matters: they are destroyed in reverse, so `scope_` goes before the
  // fake it refers to.
  FakeV4L2 fake_;
  ScopedFakeV4L2 scope_{fake_};
  Sink sink_;
  PAVBindSession session_ = nullptr;
};

struct RepackCase {
  AVBindFrameFormat format;
  uint32_t fourcc;
};

class V4L2Repack : public V4L2Capture, public ::testing::WithParamInterface<RepackCase> {};

TEST_P(V4L2Repack, PaddedRowsArriveTightlyPacked) {
  const auto [format, fourcc] = GetParam();
  Start(format, fourcc, /*padding=*/6);
  // A packed 4:2:2 row takes two bytes per pixel, so 16 + 6 = 22. For the planar formats this is
  // the luma row, 8 + 6 = 14.
  EXPECT_EQ(fake_.bytes_per_line(),
            (format == AVBindFrameFormatYUY2 || format == AVBindFrameFormatUYVY ? 2 * kW : kW) + 6);
  std::vector<uint8_t> tight(internal::FrameSize(format, kW, kH));
  // The frame is 64 bytes for the packed formats and 48 for the 4:2:0 ones, so counting up from 1
  // gives every byte its own value. Padding left in, a shifted row or a swapped plane would then
  // show up in the comparison.
  std::iota(tight.begin(), tight.end(), uint8_t{1});
  ASSERT_TRUE(fake_.Deliver(testing::PadRows(tight, format, kW, kH, 6)));
  ASSERT_TRUE(sink_.WaitFrames(1));
  EXPECT_EQ(sink_.frames()[0], tight);
}

// MJPEG is left out because a compressed frame has no rows to repack.
INSTANTIATE_TEST_SUITE_P(Formats, V4L2Repack,
                         ::testing::Values(RepackCase{AVBindFrameFormatYUY2, V4L2_PIX_FMT_YUYV},
                                           RepackCase{AVBindFrameFormatUYVY, V4L2_PIX_FMT_UYVY},
                                           RepackCase{AVBindFrameFormatNV21, V4L2_PIX_FMT_NV12},
                                           RepackCase{AVBindFrameFormatI420, V4L2_PIX_FMT_YUV420}));

// A frame whose rows carry no padding reaches the callback in the device's buffer itself, not
// copied, and that buffer returns to the driver only when the callback does: meanwhile the driver
// keeps the other three. A frame with padded rows is copied out once, and its buffer returns at
// once.
TEST_F(V4L2Capture, UnpaddedFramesAreHandedOverInTheDeviceBuffer) {
  struct Case {
    const char* name;
    AVBindFrameFormat format;
    uint32_t fourcc;
    uint32_t padding;
    bool in_buffer;
  } cases[] = {
      {"YUY2", AVBindFrameFormatYUY2, V4L2_PIX_FMT_YUYV, 0, true},
      {"UYVY", AVBindFrameFormatUYVY, V4L2_PIX_FMT_UYVY, 0, true},
      {"NV21", AVBindFrameFormatNV21, V4L2_PIX_FMT_NV12, 0, true},
      {"I420", AVBindFrameFormatI420, V4L2_PIX_FMT_YUV420, 0, true},
      {"MJPEG", AVBindFrameFormatMJPEG, V4L2_PIX_FMT_MJPEG, 0, true},
      {"YUY2 padded", AVBindFrameFormatYUY2, V4L2_PIX_FMT_YUYV, 6, false},
      {"I420 padded", AVBindFrameFormatI420, V4L2_PIX_FMT_YUV420, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sink per case starts the frame count and the hold afresh, so frames()[0] belongs to this
    // case.
    Sink sink;
    FakeNode n;
    n.formats = {{c.fourcc, {{kW, kH}}, std::nullopt}};
    n.row_padding = c.padding;
    fake_.SetNodes({n});
    ASSERT_EQ(AVBindSessionInit(DeviceWith("usb-fake-1 Fake Camera"), &session_), nullptr);
    ASSERT_EQ(AVBindSessionOpen(session_, {kW, kH, c.format}, Sink::Callback, &sink), nullptr);
    ASSERT_TRUE(fake_.WaitQueued(4));
    // An MJPEG frame may have any length, so 37 bytes stand for one. Every other format needs its
    // full frame size.
    std::vector<uint8_t> tight(
        c.format == AVBindFrameFormatMJPEG ? 37 : internal::FrameSize(c.format, kW, kH));
    std::iota(tight.begin(), tight.end(), uint8_t{1});
    // The hold must come before the delivery. Otherwise the callback could return and give its
    // buffer back before the queue is counted below.
    sink.Hold();
    ASSERT_TRUE(fake_.Deliver(testing::PadRows(tight, c.format, kW, kH, c.padding)));
    ASSERT_TRUE(sink.WaitFrames(1));
    EXPECT_EQ(sink.frames()[0], tight);
    EXPECT_EQ(fake_.BufferHolding(sink.addresses()[0], tight.size()).has_value(), c.in_buffer);
    // A frame handed over in place keeps one of the four buffers out of the queue. The padded case
    // is read without waiting, so its buffer has to be requeued before the callback is entered.
    EXPECT_EQ(fake_.queued(), c.in_buffer ? 3u : 4u);  // the callback still runs
    sink.Release();
    EXPECT_TRUE(fake_.WaitQueued(4));
    // The session is freed inside the loop, while the sink that its callback writes to still
    // exists.
    EXPECT_EQ(AVBindSessionFree(&session_), nullptr);
  }
}

// Opening asks for the interval behind the setting's rate and reports what the driver granted,
// which may be another rate; without frame-interval control the device keeps its own.
TEST_F(V4L2Capture, OpenSetsTheIntervalAndReportsTheGrantedRate) {
  // `asked` is the rate given to the open, `grant` overrides the interval the driver answers with,
  // and `want_asked` is the interval the device should be sent, empty when it should be sent none.
  // In the third case 30 is asked as 1/30, the driver grants 1/25, and the session reports 25.
  struct Case {
    const char* name;
    float asked;
    bool control;
    std::optional<v4l2_fract> grant;
    std::optional<v4l2_fract> want_asked;
    float want_rate;
  } cases[] = {
      {"granted as asked", 15, true, std::nullopt, v4l2_fract{1, 15}, 15},
      {"NTSC rate as listed", 29.97f, true, std::nullopt, v4l2_fract{1001, 30000}, 30000.0f / 1001},
      {"driver grants another", 30, true, v4l2_fract{1, 25}, v4l2_fract{1, 30}, 25},
      {"no rate asked", 0, true, std::nullopt, std::nullopt, 30},
      {"no interval control", 15, false, std::nullopt, std::nullopt, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode n;
    // The listed 1001/30000 is what the rounded 29.97 has to be matched to. An interval built from
    // the float itself would not have these exact terms.
    n.formats = {{V4L2_PIX_FMT_YUYV, {{kW, kH}}, std::nullopt, {{1, 30}, {1001, 30000}, {1, 15}}}};
    n.timeperframe = c.control;
    n.grant = c.grant;
    fake_.SetNodes({n});
    ASSERT_EQ(AVBindSessionInit(DeviceWith("usb-fake-1 Fake Camera"), &session_), nullptr);
    ASSERT_EQ(AVBindSessionOpen(session_, {kW, kH, AVBindFrameFormatYUY2, c.asked}, Sink::Callback,
                                &sink_),
              nullptr);
    const std::optional<v4l2_fract> asked = fake_.asked_interval();
    // Both sides must agree on presence first, and fatally, because the block below dereferences
    // `want_asked` whenever `asked` is set.
    ASSERT_EQ(asked.has_value(), c.want_asked.has_value());
    if (asked) {
      EXPECT_EQ(asked->numerator, c.want_asked->numerator);
      EXPECT_EQ(asked->denominator, c.want_asked->denominator);
    }
    // Starts at -1, which no case expects, so a call that succeeds without writing the rate is
    // noticed.
    float rate = -1;
    EXPECT_EQ(AVBindSessionFrameRate(session_, &rate), nullptr);
    EXPECT_FLOAT_EQ(rate, c.want_rate);
    EXPECT_EQ(AVBindSessionFree(&session_), nullptr);
  }
}

// An MJPEG frame is handed over as the driver filled it, whatever its length; an empty buffer is
// no frame.
TEST_F(V4L2Capture, MJPEGFramesKeepTheirLength) {
  Start(AVBindFrameFormatMJPEG, V4L2_PIX_FMT_MJPEG);
  // Each delivery settles before the next, because a frame that arrives during a callback is
  // discarded and would be missing for a reason unrelated to its length.
  ASSERT_TRUE(fake_.DeliverAndSettle(Frame(1, 0)));
  ASSERT_TRUE(fake_.DeliverAndSettle(Frame(2, 37)));
  ASSERT_TRUE(fake_.DeliverAndSettle(Frame(3, 5)));
  ASSERT_TRUE(sink_.WaitFrames(2));
  EXPECT_THAT(sink_.frames(), ElementsAre(Frame(2, 37), Frame(3, 5)));
}

// A device that goes away (ENODEV from a dequeue or requeue, an error condition on poll) ends the
// capture as disconnected, once.
TEST_F(V4L2Capture, AnUnpluggedDeviceEndsTheCaptureAsDisconnected) {
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang-up on poll" : "ENODEV from a dequeue");
    Sink sink;
    FakeNode n;
    n.formats = {{V4L2_PIX_FMT_YUYV, {{kW, kH}}, std::nullopt}};
    fake_.SetNodes({n});
    ASSERT_EQ(AVBindSessionInit(DeviceWith("usb-fake-1 Fake Camera"), &session_), nullptr);
    ASSERT_EQ(AVBindSessionOpen(session_, {kW, kH, AVBindFrameFormatYUY2}, Sink::Callback, &sink),
              nullptr);
    ASSERT_TRUE(fake_.WaitQueued(4));
    // One frame goes through first, so the failure hits a capture that is known to be running and
    // the later count of one shows that nothing was delivered after it.
    ASSERT_TRUE(fake_.Deliver(Frame(1)));
    ASSERT_TRUE(sink.WaitFrames(1));
    if (hang_up) {
      fake_.HangUp();
    } else {
      fake_.FailDequeue(ENODEV);
    }
    EXPECT_EQ(sink.WaitEnd(), AVBindStatusDisconnected);
    EXPECT_EQ(sink.ends(), 1);
    EXPECT_EQ(sink.frames().size(), 1u);
    EXPECT_EQ(AVBindSessionFree(&session_), nullptr);
    // Both rounds share `fake_`, so the injected ENODEV is cleared. Otherwise the second round
    // could end through the dequeue instead of the poll.
    fake_.FailDequeue(0);
  }
}

TEST_F(V4L2Capture, FramesArrivingWhileTheCallbackIsBusyAreDiscarded) {
  Start(AVBindFrameFormatYUY2, V4L2_PIX_FMT_YUYV);
  sink_.Hold();
  ASSERT_TRUE(fake_.Deliver(Frame(1)));
  ASSERT_TRUE(sink_.WaitFrames(1));  // the capture thread now waits inside the callback
  ASSERT_TRUE(fake_.Deliver(Frame(2)));
  ASSERT_TRUE(fake_.Deliver(Frame(3)));
  // The thread is held in the callback, so the count cannot move between this reading and the
  // release. One more poll then shows that the thread is back in its loop.
  const int polls = fake_.polls();
  sink_.Release();
  ASSERT_TRUE(fake_.WaitPolls(polls + 1));
  ASSERT_TRUE(fake_.WaitQueued(4));  // frames 2 and 3 went back to the device unread
  // Frame 4 is sent once all four buffers are back. Sent earlier, it could be discarded together
  // with frames 2 and 3.
  ASSERT_TRUE(fake_.Deliver(Frame(4)));
  ASSERT_TRUE(sink_.WaitFrames(2));
  EXPECT_THAT(sink_.frames(), ElementsAre(Frame(1), Frame(4)));
}

TEST_F(V4L2Capture, ShortBuffersAreDroppedWithoutReadingPastThem) {
  Start(AVBindFrameFormatYUY2, V4L2_PIX_FMT_YUYV);
  // 63 bytes is one short of the 64 that an 8x4 YUY2 frame needs. The frame is dropped but its
  // buffer is requeued, and the capture goes on to deliver the next full frame.
  ASSERT_TRUE(fake_.Deliver(Frame(1, kW * kH * 2 - 1)));
  ASSERT_TRUE(fake_.WaitQueued(4));
  ASSERT_TRUE(fake_.Deliver(Frame(2)));
  ASSERT_TRUE(sink_.WaitFrames(1));
  EXPECT_THAT(sink_.frames(), ElementsAre(Frame(2)));
}

TEST_F(V4L2Capture, DeviceErrorEndsTheCaptureWithAStatus) {
  Start(AVBindFrameFormatYUY2, V4L2_PIX_FMT_YUYV);
  ASSERT_TRUE(fake_.Deliver(Frame(1)));
  ASSERT_TRUE(sink_.WaitFrames(1));
  // EIO, unlike ENODEV, does not mean that the device has gone, so the capture ends with the
  // general read failure and the cause names the call that failed.
  fake_.FailDequeue(EIO);
  EXPECT_EQ(sink_.WaitEnd(), "Failed to read a frame from the device");
  EXPECT_STREQ(sink_.end_cause().c_str(), "VIDIOC_DQBUF on /dev/video0: input/output error");
  EXPECT_EQ(sink_.ends(), 1);
  EXPECT_EQ(sink_.frames().size(), 1u);
  // The record still holds the ended capture until it is stopped.
  EXPECT_EQ(AVBindSessionClose(session_), nullptr);
  EXPECT_EQ(session_->refCaptureSession, nullptr);
  EXPECT_EQ(fake_.open_fds(), 0);
}

TEST_F(V4L2Capture, StopEndsDeliveryAndASecondOpenNeedsAStop) {
  Start(AVBindFrameFormatYUY2, V4L2_PIX_FMT_YUYV);
  // The refused open leaves the running capture in place, and the close that follows is what ends
  // it.
  EXPECT_STREQ(AVBindSessionOpen(session_, {kW, kH, AVBindFrameFormatYUY2}, Sink::Callback, &sink_),
               "Session is already capturing");
  EXPECT_EQ(AVBindSessionClose(session_), nullptr);
  EXPECT_EQ(fake_.open_fds(), 0);
  // With the capture stopped there is no queued buffer to fill, so the fake reports that the
  // delivery failed. Closing once more still succeeds.
  EXPECT_FALSE(fake_.Deliver(Frame(1)));
  EXPECT_EQ(AVBindSessionClose(session_), nullptr);
  // A stopped record can capture again.
  ASSERT_EQ(AVBindSessionOpen(session_, {kW, kH, AVBindFrameFormatYUY2}, Sink::Callback, &sink_),
            nullptr);
  ASSERT_TRUE(fake_.WaitQueued(4));
  ASSERT_TRUE(fake_.Deliver(Frame(5)));
  ASSERT_TRUE(sink_.WaitFrames(1));
  EXPECT_THAT(sink_.frames(), ElementsAre(Frame(5)));
  // The sink served both captures, so zero ends shows that a stop requested by the caller is not
  // reported as an end of capture.
  EXPECT_EQ(sink_.ends(), 0);
}

}  // namespace
}  // namespace lumora::avfoundation
