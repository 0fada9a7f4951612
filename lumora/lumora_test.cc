/*
 * Runs driver selection against fake cameras with fixed settings and checks the winner, the merged
 * setting and the logged dump. `SelectTest` owns a private registry, a recording writer and a
 * debug-level logger; a test adds cameras, selects, and then reads the counters or `Dump`. Since
 * `Dump` expects exactly one logged write, tests that select repeatedly clear the writer before
 * relying on it. The last test goes through the process-wide registry and logger instead.
 */
#include "lumora/lumora.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lumora/logging.h"

namespace lumora {
namespace {

using driver::DriverPtr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeCamera final : public driver::Adapter, public driver::VideoRecorder {
 public:
  explicit FakeCamera(std::vector<prop::Media> props, Error open_err = {})
      : props_(std::move(props)), open_err_(std::move(open_err)) {}
  Error Open() override {
    // Counted before the outcome is known, so failed attempts show up as well.
    ++opens;
    return open_err_;
  }
  Error Close() override {
    ++closes;
    return {};
  }
  std::vector<prop::Media> Properties() override { return props_; }
  // No frame is read in these tests; success is enough to bring a driver into the running state.
  Expected<video::ReaderPtr> VideoRecord(prop::Media) override {
    return video::NewReaderFunc([] { return video::ReadResult{}; });
  }
  int opens = 0, closes = 0;

 private:
  std::vector<prop::Media> props_;
  Error open_err_;
};

// A rate left at 0 counts as empty when settings are merged, so a rate named by the constraints
// shows through.
prop::Media Setting(int64_t w, int64_t h, frame::Format f, float fps = 0) {
  prop::Media m;
  m.Video = {w, h, fps, std::move(f)};
  return m;
}

// Each call makes new constraint objects, so two results are equal in their text but not in their
// pointers. Tests therefore compare them through `String`.
MediaTrackConstraints VGA() {
  MediaTrackConstraints c;
  c.VideoConstraints.Width = std::make_shared<prop::Int>(640);
  c.VideoConstraints.Height = std::make_shared<prop::Int>(480);
  c.VideoConstraints.FrameFormat = std::make_shared<prop::FrameFormat>("YUY2");
  return c;
}

// A float constraint that names a value and never counts.
class IdealRate final : public prop::FloatConstraint {
 public:
  explicit IdealRate(float v) : v_(v) {}
  // The default result leaves the score alone, while `Value` still reaches the merge. A test can
  // thus follow a named rate into `selectedMedia` without changing which camera wins.
  prop::Fitness Compare(float) const override { return {}; }
  std::optional<float> Value() const override { return v_; }

 private:
  float v_;
};

// Rejects one value.
class Rejects final : public prop::IntConstraint {
 public:
  explicit Rejects(int64_t w) : w_(w) {}
  // The distance stays 0 and just the verdict varies: `Rejects(640)` refuses 640 and accepts 1280
  // at no cost.
  prop::Fitness Compare(int64_t a) const override { return {0, a != w_}; }
  // Naming no value leaves the merge nothing to take from this constraint, so the resulting width
  // comes from the device.
  std::optional<int64_t> Value() const override { return std::nullopt; }

 private:
  int64_t w_;
};

class RecordingWriter final : public base::ByteWriter {
 public:
  base::IOResult Write(std::span<const uint8_t> buf) override {
    writes.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  std::vector<std::string> writes;
};

class SelectTest : public ::testing::Test {
 protected:
  // Registers a camera and returns its driver.
  DriverPtr Add(std::shared_ptr<FakeCamera> cam, driver::Priority priority = 0,
                std::string type = "camera") {
    EXPECT_FALSE(manager_->Register(cam, {"cam", std::move(type), priority}));
    // The order of a query is not fixed, so the new driver is found as the one not yet in
    // `drivers_`, not as the last. A null filter lets every driver through.
    for (const DriverPtr& d : manager_->Query(nullptr)) {
      if (std::find(drivers_.begin(), drivers_.end(), d) == drivers_.end()) {
        drivers_.push_back(d);
        return d;
      }
    }
    ADD_FAILURE() << "not registered";
    return nullptr;
  }

  BestDriver Select(const MediaTrackConstraints& c,
                    const driver::FilterFn& filter = driver::FilterVideoRecorder()) {
    return selectBestDriver(*manager_, log_, filter, c);
  }

  // The three go together: `drivers_` would otherwise hold drivers of the discarded registry, and
  // an old dump would break the single write that `Dump` expects.
  void Reset() {
    manager_ = std::make_unique<driver::Manager>();
    drivers_.clear();
    out_->writes.clear();
  }

  // The one logged dump, without its prefix "lumora DEBUG: hh:mm:ss.uuuuuu lumora.cc:<line>: ".
  std::string Dump() {
    EXPECT_EQ(out_->writes.size(), 1u);
    if (out_->writes.empty()) return "";
    const std::string& line = out_->writes.back();
    // Each 9 stands for any digit and other characters must match exactly, so the pattern accepts
    // any clock time. The size check before the loop keeps `line[i]` in range.
    const std::string_view head = "lumora DEBUG: 99:99:99.999999 lumora.cc:";
    bool ok = line.size() > head.size();
    for (size_t i = 0; ok && i < head.size(); ++i) {
      ok = head[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                          : head[i] == line[i];
    }
    // The search starts after the file name, past the colons of the time, and so finds the one
    // behind the line number. If the prefix does not match, the whole line is returned and appears
    // in the failure message.
    size_t end = ok ? line.find(": ", head.size()) : std::string::npos;
    EXPECT_NE(end, std::string::npos) << line;
    return end == std::string::npos ? line : line.substr(end + 2);
  }

  std::unique_ptr<driver::Manager> manager_ = std::make_unique<driver::Manager>();
  std::vector<DriverPtr> drivers_;
  std::shared_ptr<RecordingWriter> out_ = std::make_shared<RecordingWriter>();
  // Must follow `out_`, because members are initialised in order of declaration and this one
  // copies that pointer.
  logging::Logger log_{"lumora", logging::LogLevelDebug, logging::Sink{out_, out_, nullptr}};
};

TEST_F(SelectTest, NoDriversIsNotFoundWithTheBareDump) {
  BestDriver best = Select(VGA());
  EXPECT_EQ(best.err, errNotFound);
  EXPECT_EQ(best.err.message(), "failed to find the best driver that fits the constraints");
  EXPECT_EQ(best.driver, nullptr);
  // A failed selection does not echo the caller's constraints; the width asked for is gone from
  // the result.
  EXPECT_EQ(best.constraints.VideoConstraints.Width, nullptr);
  EXPECT_EQ(best.constraints.selectedMedia, prop::Media{});
  // The dump joins its entries with blank lines. With no candidates, the constraints heading comes
  // straight after the first one.
  EXPECT_EQ(Dump(),
            "\n============ Found Properties ============\n\n"
            "=============== Constraints ==============\n\n" +
                String(VGA()) +
                "\n\n================ Best Fit ================\n\n"
                "Not found\n");
}

TEST_F(SelectTest, CameraPicksTheCloserSettingAndDumpsEverything) {
  // The larger setting is listed first, so choosing the second shows that the score decided and
  // not the order.
  auto cam = std::make_shared<FakeCamera>(
      std::vector{Setting(1280, 720, "YUY2"), Setting(640, 480, "YUY2")});
  DriverPtr d = Add(cam);
  BestDriver best = Select(VGA());
  ASSERT_FALSE(best.err) << best.err.message();
  EXPECT_EQ(best.driver, d);
  prop::Media want = Setting(640, 480, "YUY2");
  // The camera reports its settings without an identifier, yet the result must carry that of the
  // registered driver.
  want.DeviceID = d->ID();
  EXPECT_EQ(best.constraints.selectedMedia, want);
  EXPECT_EQ(String(best.constraints), String(VGA()));
  EXPECT_EQ(d->Status(), driver::StateClosed);
  EXPECT_EQ(cam->opens, 1);
  EXPECT_EQ(cam->closes, 1);

  prop::Media big = Setting(1280, 720, "YUY2");
  big.DeviceID = d->ID();
  EXPECT_EQ(Dump(), "\n============ Found Properties ============\n\n" + prop::String(big) +
                        "\n\n" + prop::String(want) +
                        "\n\n=============== Constraints ==============\n\n" + String(VGA()) +
                        "\n\n================ Best Fit ================\n\n" + prop::String(want) +
                        "\n");
}

TEST_F(SelectTest, PriorityIsSubtractedFromTheDistance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Camera {
    float priority;
    int64_t width;  // of its one setting, at height 480 in YUY2
  };
  struct Case {
    const char* name;
    std::vector<Camera> cameras;
    int want;  // index of the winner, -1 for none
  };
  // An exact fit has the same distance d at any priority, so priorities 3, 5 and 4 score d-3, d-5
  // and d-4 and index 1 wins. The two rows with width 1280 need its distance to exceed d by more
  // than 0.25 and less than 2. The last row must hold whichever camera is visited first.
  const Case cases[] = {
      {"higher priority wins", {{0, 640}, {1, 640}}, 1},
      {"scores may be negative", {{3, 640}, {5, 640}, {4, 640}}, 1},
      {"priority outweighs a worse fit", {{0, 640}, {2, 1280}}, 1},
      {"a worse fit with too little priority loses", {{0, 640}, {0.25f, 1280}}, 0},
      {"a score that is not a number never wins", {{nan, 640}}, -1},
      {"nor beside others", {{nan, 640}, {-1, 640}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, cameras from earlier rows would compete in the next one.
    Reset();
    std::vector<DriverPtr> ds;
    for (const Camera& cam : c.cameras) {
      // Pushed in the order of the row, so `want` indexes both lists.
      ds.push_back(Add(std::make_shared<FakeCamera>(std::vector{Setting(cam.width, 480, "YUY2")}),
                       cam.priority));
    }
    BestDriver best = Select(VGA());
    if (c.want < 0) {
      EXPECT_EQ(best.err, errNotFound);
    } else {
      ASSERT_FALSE(best.err);
      EXPECT_EQ(best.driver, ds[c.want]);
    }
  }
}

TEST_F(SelectTest, FirstVisitedWinsOnTies) {
  // Within a driver: the first listed of equal settings.
  prop::Media first = Setting(320, 240, "I420", 15);
  // Differs from the first in its rate alone. With no constraints the two score the same, and the
  // rate tells which one was taken.
  prop::Media second = Setting(320, 240, "I420", 30);
  DriverPtr one = Add(std::make_shared<FakeCamera>(std::vector{first, second}));
  BestDriver best = Select(MediaTrackConstraints{});
  ASSERT_FALSE(best.err);
  EXPECT_EQ(best.constraints.selectedMedia.Video.FrameRate, 15);

  // Between drivers: the one visited first.
  DriverPtr two = Add(std::make_shared<FakeCamera>(std::vector{first}));
  // The visiting order is asked for, not assumed to follow registration. The selection after it
  // has to visit the unchanged registry in the same order for this to hold.
  CandidateMap order = queryDriverProperties(*manager_, driver::FilterVideoRecorder());
  ASSERT_EQ(order.size(), 2u);
  best = Select(MediaTrackConstraints{});
  ASSERT_FALSE(best.err);
  EXPECT_EQ(best.driver, order[0].driver);
}

TEST_F(SelectTest, DriverThatFailsToOpenIsNeverListed) {
  auto broken = std::make_shared<FakeCamera>(std::vector{Setting(640, 480, "YUY2")},
                                             NewError("no such device"));
  // An exact fit with priority 100 would beat the other camera easily, so the win of `good` shows
  // that this one was never a candidate.
  DriverPtr bad = Add(broken, 100);
  DriverPtr good = Add(std::make_shared<FakeCamera>(std::vector{Setting(1920, 1080, "MJPEG")}));
  EXPECT_THAT(queryDriverProperties(*manager_, nullptr),
              ElementsAre(::testing::Field(&DriverProperties::driver, good)));
  out_->writes.clear();
  BestDriver best = Select(VGA());
  ASSERT_FALSE(best.err);
  EXPECT_EQ(best.driver, good);
  EXPECT_THAT(Dump(), Not(HasSubstr(bad->ID())));
  EXPECT_EQ(bad->Status(), driver::StateClosed);
  // A failed open must not be followed by a close.
  EXPECT_EQ(broken->closes, 0);
}

TEST_F(SelectTest, EveryDriverEndsInTheStateItHad) {
  auto closed = std::make_shared<FakeCamera>(std::vector{Setting(640, 480, "YUY2")});
  auto opened = std::make_shared<FakeCamera>(std::vector{Setting(800, 600, "YUY2")});
  auto running = std::make_shared<FakeCamera>(std::vector{Setting(1280, 720, "YUY2")});
  DriverPtr dc = Add(closed), dopen = Add(opened), drun = Add(running);
  ASSERT_FALSE(dopen->Open());
  ASSERT_FALSE(drun->Open());
  // Recording moves this driver from opened to running, so the selection below meets each of the
  // three states.
  ASSERT_TRUE(driver::AsVideoRecorder(drun)->VideoRecord({}));

  BestDriver best = Select(VGA());
  ASSERT_FALSE(best.err);
  // Priorities are equal, so the exact 640x480 fit wins although its driver was closed.
  EXPECT_EQ(best.driver, dc);
  EXPECT_EQ(dc->Status(), driver::StateClosed);
  EXPECT_EQ(dopen->Status(), driver::StateOpened);
  EXPECT_EQ(drun->Status(), driver::StateRunning);
  EXPECT_EQ(closed->opens, 1);
  EXPECT_EQ(closed->closes, 1);
  EXPECT_EQ(opened->opens, 1);  // only the test's own open
  EXPECT_EQ(running->opens, 1);
  EXPECT_EQ(opened->closes + running->closes, 0);
  // The open drivers' settings were candidates too.
  std::string dump = Dump();
  EXPECT_THAT(dump, HasSubstr(dopen->ID()));
  EXPECT_THAT(dump, HasSubstr(drun->ID()));
}

TEST_F(SelectTest, SelectedMediaMergesConstraintsUnderTheDevice) {
  DriverPtr d = Add(std::make_shared<FakeCamera>(std::vector{Setting(640, 480, "YUY2")}));
  MediaTrackConstraints c = VGA();
  // The camera reports no rate, so 30 comes through from here. The sample rate below arrives in
  // the same way, though a camera has no audio values.
  c.VideoConstraints.FrameRate = std::make_shared<IdealRate>(30);
  c.AudioConstraints.SampleRate = std::make_shared<prop::Int>(48000);
  BestDriver best = Select(c);
  ASSERT_FALSE(best.err);
  EXPECT_EQ(best.constraints.selectedMedia.Video.FrameRate, 30);
  EXPECT_EQ(best.constraints.selectedMedia.Audio.SampleRate, 48000);
  EXPECT_EQ(best.constraints.selectedMedia.DeviceID, d->ID());
  // The caller's constraints travel on unchanged.
  EXPECT_EQ(best.constraints.VideoConstraints.FrameRate, c.VideoConstraints.FrameRate);
  EXPECT_EQ(String(best.constraints), String(c));

  // A device value wins over the named one.
  DriverPtr fast = Add(std::make_shared<FakeCamera>(std::vector{Setting(640, 480, "YUY2", 25)}), 1);
  best = Select(c);
  ASSERT_FALSE(best.err);
  EXPECT_EQ(best.driver, fast);
  EXPECT_EQ(best.constraints.selectedMedia.Video.FrameRate, 25);
}

TEST_F(SelectTest, RejectedSettingsAreDumpedButNeverWin) {
  DriverPtr d = Add(std::make_shared<FakeCamera>(
                        std::vector{Setting(640, 480, "YUY2"), Setting(1280, 720, "YUY2")}),
                    10);
  MediaTrackConstraints c = VGA();
  // The setting at 640 fits in height and format, so the rejected width alone rules it out. Not
  // even the driver's priority of 10 can bring it back.
  c.VideoConstraints.Width = std::make_shared<Rejects>(640);
  BestDriver best = Select(c);
  ASSERT_FALSE(best.err);
  EXPECT_EQ(best.constraints.selectedMedia.Video.Width, 1280);
  EXPECT_THAT(Dump(), HasSubstr("  Width: 640\n"));

  // Nothing acceptable at all: every camera has 0 channels.
  out_->writes.clear();
  // The settings leave their audio part empty, so the channel count is 0 for both and neither is
  // accepted.
  c.AudioConstraints.ChannelCount = std::make_shared<Rejects>(0);
  best = Select(c);
  EXPECT_EQ(best.err, errNotFound);
  std::string dump = Dump();
  EXPECT_THAT(dump, HasSubstr("  Width: 1280\n"));
  EXPECT_THAT(dump,
              ::testing::EndsWith("================ Best Fit ================\n\nNot found\n"));
  EXPECT_EQ(d->Status(), driver::StateClosed);
}

TEST_F(SelectTest, FilterAndDumpOnlyWhenDebugIsOn) {
  Add(std::make_shared<FakeCamera>(std::vector{Setting(640, 480, "YUY2")}), 0, "screen");
  // The only registered camera has the type "screen", so this filter leaves no candidates.
  BestDriver best = Select(VGA(), driver::FilterNot(driver::FilterDeviceType("screen")));
  EXPECT_EQ(best.err, errNotFound);

  auto quiet_out = std::make_shared<RecordingWriter>();
  logging::Logger quiet("lumora", logging::LogLevelInfo, {quiet_out, quiet_out, nullptr});
  // Without that filter the same camera is found. At info level the selection still works but must
  // not write a dump.
  best = selectBestDriver(*manager_, quiet, nullptr, VGA());
  EXPECT_FALSE(best.err);
  EXPECT_TRUE(quiet_out->writes.empty());
}

// Runs through the process-wide registry and logger; with VORN_LOG_DEBUG=lumora the dump shows
// on standard output.
TEST(SelectProcessWideTest, UsesTheRegistryAndTheLibraryLogger) {
  // Both settings share the rate 30, so the width and height decide, and the smaller one wins from
  // second place.
  auto cam = std::make_shared<FakeCamera>(
      std::vector{Setting(1280, 720, "YUY2", 30), Setting(640, 480, "YUY2", 30)});
  // Nothing here removes the camera again, so it stays in the shared registry for the rest of the
  // process. Its own device type lets the filter below pick it out from whatever else is
  // registered.
  ASSERT_FALSE(driver::manager().Register(cam, {"test camera", "lumora-test-camera", 0}));
  BestDriver best = selectBestDriver(driver::FilterDeviceType("lumora-test-camera"), VGA());
  ASSERT_FALSE(best.err);
  EXPECT_EQ(best.constraints.selectedMedia.Video.Width, 640);
  EXPECT_EQ(best.driver->Status(), driver::StateClosed);
  EXPECT_EQ(logger().scope(), "lumora");
  EXPECT_EQ(&logger(), &logger());
}

}  // namespace
}  // namespace lumora
