#include "lumora/pkg/prop/prop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lumora/pkg/prop/comparisons.h"

namespace lumora::prop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Caller-supplied kinds with a fixed answer; each notes its name in `log` when compared.
template <typename Kind, typename T, typename V = std::optional<T>>
class Fixed final : public Kind {
 public:
  // `log` is borrowed, so the vector must outlive the constraint; with null, comparisons go
  // unrecorded. `value` is what `MergeConstraints` will see, independent of `answer`.
  Fixed(Fitness answer, V value, std::vector<std::string>* log = nullptr, std::string name = "")
      : answer_(answer), value_(std::move(value)), log_(log), name_(std::move(name)) {}
  // The parameter type must equal the kind's own signature or `override` fails to compile: strings
  // come by const reference, numbers, durations and bools by value. `FixedFormat` fits the string
  // branch, which holds as long as `frame::Format` is `std::string`.
  Fitness Compare(std::conditional_t<std::is_same_v<T, std::string>, const T&, T>) const override {
    // Noted before the answer is returned, so a rejecting constraint appears in the log too.
    if (log_) log_->push_back(name_);
    return answer_;
  }
  // `V` is separate from `T` because a bool constraint returns a plain bool, while the other kinds
  // return an optional that may name no value.
  V Value() const override { return value_; }

 private:
  // Returned untouched, even for combinations such as {0.25, false} that break the rule that a
  // rejection carries distance 0.
  Fitness answer_;
  V value_;
  std::vector<std::string>* log_;
  std::string name_;
};
using FixedInt = Fixed<IntConstraint, int64_t>;
using FixedFloat = Fixed<FloatConstraint, float>;
using FixedDuration = Fixed<DurationConstraint, Duration>;
using FixedFormat = Fixed<FrameFormatConstraint, frame::Format>;
using FixedString = Fixed<StringConstraint, std::string>;
using FixedBool = Fixed<BoolConstraint, bool, bool>;

// A constraint of none of the six kinds.
class NoKind final : public Constraint {};

// Builds new objects on each call and leaves the remaining constraints unset, so a caller may
// overwrite fields without affecting other cases.
MediaConstraints VGAConstraints() {
  MediaConstraints c;
  c.VideoConstraints.Width = std::make_shared<Int>(640);
  c.VideoConstraints.Height = std::make_shared<Int>(480);
  c.VideoConstraints.FrameFormat = std::make_shared<FrameFormat>("YUY2");
  return c;
}

// The device ID, frame rate and audio part keep their defaults.
Media Camera(int64_t w, int64_t h, frame::Format f) {
  Media m;
  m.Video.Width = w;
  m.Video.Height = h;
  m.Video.FrameFormat = std::move(f);
  return m;
}

TEST(BuiltinConstraintTest, Compare) {
  const struct {
    int64_t desired, actual;
    double want;
  } ints[] = {
      {640, 640, 0},
      {0, 0, 0},
      {640, 0, 1},
      {0, 640, 1},
      {-10, 10, 2},
      {640, 1280, 0.5},
      {640, 320, 0.5},
      {480, 720, 1.0 / 3},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 2},
  };
  // Worked rows: 480 against 720 gives 240 / 720 = 1/3, and -10 against 10 gives 20 / 10 = 2. In
  // the last row the true difference is 2^64 - 1, which does not fit in int64_t, so subtracting as
  // integers would overflow; divided by 2^63 it rounds to 2 as a double.
  for (const auto& c : ints) {
    Fitness f = Int(c.desired).Compare(c.actual);
    EXPECT_DOUBLE_EQ(f.distance, c.want) << c.desired << " vs " << c.actual;
    EXPECT_TRUE(f.ok);
  }
  const struct {
    const char* actual;
    double want;
  } formats[] = {{"YUY2", 0}, {"yuy2", 1}, {"UYVY", 1}, {"", 1}};
  for (const auto& c : formats) {
    Fitness f = FrameFormat("YUY2").Compare(c.actual);
    EXPECT_EQ(f.distance, c.want) << c.actual;
    EXPECT_TRUE(f.ok);
  }
  EXPECT_EQ(Int(640).Value(), 640);
  EXPECT_EQ(FrameFormat("NV21").Value(), "NV21");
  EXPECT_EQ(Int(-5).String(), "-5 (ideal)");
  EXPECT_EQ(FrameFormat("YUY2").String(), "YUY2 (ideal)");
}

TEST(FitnessDistanceTest, Table) {
  // The nonzero distance is deliberate: it must not leak into the result, which is expected to be
  // {0, false}.
  const Fitness reject{0.25, false};
  struct Case {
    const char* name;
    std::function<void(MediaConstraints&)> edit;
    Media candidate;
    Fitness want;
  };
  // A null `edit` keeps the plain VGA request. For the bigger camera the width adds 640 / 1280 =
  // 0.5 and the height 240 / 720 = 1/3.
  const Case cases[] = {
      {"nothing set", [](MediaConstraints& c) { c = {}; }, Camera(1280, 720, "MJPEG"), {0, true}},
      {"exact", nullptr, Camera(640, 480, "YUY2"), {0, true}},
      {"bigger camera", nullptr, Camera(1280, 720, "YUY2"), {0.5 + 1.0 / 3, true}},
      {"other format", nullptr, Camera(640, 480, "UYVY"), {1, true}},
      {"frame rate and sample size never count",
       [](MediaConstraints& c) {
         c.VideoConstraints.FrameRate = std::make_shared<FixedFloat>(Fitness{5, false}, 30.0f);
         c.AudioConstraints.SampleSize = std::make_shared<FixedInt>(Fitness{5, false}, 16);
       },
       Camera(640, 480, "YUY2"),
       {0, true}},
      {"a late rejection drops the distance gathered before it",
       [&](MediaConstraints& c) {
         // This constraint is compared last. By then width, height and format have gathered 0.5 +
         // 1/3 + 1, all of which the rejection must discard.
         c.AudioConstraints.IsInterleaved = std::make_shared<FixedBool>(reject, true);
       },
       Camera(1280, 720, "UYVY"),
       {0, false}},
      {"caller kinds add their distances",
       [](MediaConstraints& c) {
         // The VGA part matches exactly and adds 0, leaving 0.25 + 0.5 + 2 = 2.75.
         c.DeviceID = std::make_shared<FixedString>(Fitness{0.25, true}, "id");
         c.AudioConstraints.Latency = std::make_shared<FixedDuration>(Fitness{0.5, true}, 20ms);
         c.AudioConstraints.IsFloat = std::make_shared<FixedBool>(Fitness{2, true}, true);
       },
       Camera(640, 480, "YUY2"),
       {2.75, true}},
  };
  for (const Case& c : cases) {
    MediaConstraints mc = VGAConstraints();
    if (c.edit) c.edit(mc);
    Fitness got = FitnessDistance(mc, c.candidate);
    // A tolerance is used because sums of fractions such as 1/3 depend on rounding.
    EXPECT_NEAR(got.distance, c.want.distance, 1e-12) << c.name;
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
  }
}

TEST(FitnessDistanceTest, ComparesInFixedOrderAndStopsAtTheFirstRejection) {
  std::vector<std::string> log;
  auto i = [&](const char* n, bool ok = true) {
    return std::make_shared<FixedInt>(Fitness{0, ok}, 1, &log, n);
  };
  auto b = [&](const char* n) {
    return std::make_shared<FixedBool>(Fitness{0, true}, true, &log, n);
  };
  // Fields are assigned in the reverse of the expected order, so a log in the right order cannot
  // stem from the order of assignment.
  MediaConstraints c;
  c.AudioConstraints.IsInterleaved = b("IsInterleaved");
  c.AudioConstraints.IsFloat = b("IsFloat");
  c.AudioConstraints.IsBigEndian = b("IsBigEndian");
  c.AudioConstraints.ChannelCount = i("ChannelCount");
  c.AudioConstraints.Latency =
      std::make_shared<FixedDuration>(Fitness{0, true}, 1ms, &log, "Latency");
  c.AudioConstraints.SampleRate = i("SampleRate");
  c.VideoConstraints.FrameFormat =
      std::make_shared<FixedFormat>(Fitness{0, true}, "I420", &log, "FrameFormat");
  c.VideoConstraints.Height = i("Height");
  c.VideoConstraints.Width = i("Width");
  c.DeviceID = std::make_shared<FixedString>(Fitness{0, true}, "d", &log, "DeviceID");
  EXPECT_TRUE(FitnessDistance(c, Media{}).ok);
  EXPECT_THAT(log,
              ElementsAre("DeviceID", "Width", "Height", "FrameFormat", "SampleRate", "Latency",
                          "ChannelCount", "IsBigEndian", "IsFloat", "IsInterleaved"));

  // The constraints still point at this vector, so the names from the first pass have to go before
  // the second.
  log.clear();
  // Rejecting at the fourth position leaves six set constraints behind it; none of them may show
  // up in the log.
  c.VideoConstraints.FrameFormat =
      std::make_shared<FixedFormat>(Fitness{0, false}, "I420", &log, "FrameFormat");
  EXPECT_FALSE(FitnessDistance(c, Media{}).ok);
  EXPECT_THAT(log, ElementsAre("DeviceID", "Width", "Height", "FrameFormat"));
}

TEST(MergeTest, MergeConstraintsTakesTheNamedValues) {
  // Starts from non-default values so that a field wrongly reset to zero or empty is noticed.
  Media start;
  start.DeviceID = "dev";
  start.Video = {1280, 720, 25, "MJPEG"};
  start.Audio.SampleRate = 44100;
  start.Audio.IsFloat = true;

  Media m = start;
  MergeConstraints(m, MediaConstraints{});
  EXPECT_EQ(m, start) << "nothing set changes nothing";

  MediaConstraints c = VGAConstraints();
  c.VideoConstraints.FrameRate = std::make_shared<FixedFloat>(Fitness{}, 29.97f);
  // Set but naming no value: the rate must stay 44100, just as if the constraint were unset.
  c.AudioConstraints.SampleRate = std::make_shared<FixedInt>(Fitness{}, std::nullopt);
  c.AudioConstraints.SampleSize = std::make_shared<FixedInt>(Fitness{}, 16);
  c.AudioConstraints.Latency = std::make_shared<FixedDuration>(Fitness{}, 20ms);
  c.AudioConstraints.IsFloat = std::make_shared<FixedBool>(Fitness{}, false);
  c.DeviceID = std::make_shared<FixedString>(Fitness{}, std::nullopt);
  // Starts over from the same record, so the expected result can be written as `start` plus the
  // changed fields.
  m = start;
  MergeConstraints(m, c);
  Media want = start;
  want.Video = {640, 480, 29.97f, "YUY2"};
  want.Audio.SampleSize = 16;
  want.Audio.Latency = 20ms;
  want.Audio.IsFloat = false;  // bools always write; SampleRate and DeviceID name no value
  EXPECT_EQ(m, want);
}

TEST(MergeTest, MergeOverlaysNonEmptyValuesAndAlwaysTheBools) {
  Media target;
  target.DeviceID = "old";
  target.Video = {640, 480, 30, "YUY2"};
  // All three bools start true. The source sets just the last one, so the first two must turn
  // false even though false is also the default.
  target.Audio = {2, 10ms, 48000, 16, true, true, true};

  Media source;
  source.Video.Height = 720;
  source.Video.FrameFormat = "NV21";
  source.Audio.Latency = 5ms;
  source.Audio.IsInterleaved = true;

  Merge(target, source);
  Media want;
  want.DeviceID = "old";
  want.Video = {640, 720, 30, "NV21"};
  want.Audio = {2, 5ms, 48000, 16, false, false, true};
  EXPECT_EQ(target, want);
}

TEST(StringTest, ConstraintsExample) {
  EXPECT_EQ(String(VGAConstraints()),
            "DeviceID: any\n"
            "VideoConstraints:\n"
            "  Width: 640 (ideal)\n"
            "  Height: 480 (ideal)\n"
            "  FrameRate: any\n"
            "  FrameFormat: YUY2 (ideal)\n"
            "AudioConstraints:\n"
            "  ChannelCount: any\n"
            "  Latency: any\n"
            "  SampleRate: any\n"
            "  SampleSize: any\n"
            "  IsBigEndian: any\n"
            "  IsFloat: any\n"
            "  IsInterleaved: any");
  MediaConstraints custom;
  custom.AudioConstraints.IsFloat = std::make_shared<FixedBool>(Fitness{}, true);
  EXPECT_THAT(String(custom), ::testing::HasSubstr("\n  IsFloat: set\n"));
}

TEST(StringTest, MediaRows) {
  Media m = Camera(640, 480, "NV21");
  m.DeviceID = "9b2f0c1e-6a4d-4c3b-8e2f-0a1b2c3d4e5f";
  EXPECT_EQ(String(m),
            "DeviceID: 9b2f0c1e-6a4d-4c3b-8e2f-0a1b2c3d4e5f\n"
            "Video:\n"
            "  Width: 640\n"
            "  Height: 480\n"
            "  FrameRate: 0\n"
            "  FrameFormat: NV21\n"
            "Audio:\n"
            "  ChannelCount: 0\n"
            "  Latency: 0s\n"
            "  SampleRate: 0\n"
            "  SampleSize: 0\n"
            "  IsBigEndian: false\n"
            "  IsFloat: false\n"
            "  IsInterleaved: false");

  // A float that has no exact binary form must print as 29.97, without the extra digits that
  // widening it to double would expose.
  m.Video.FrameRate = 29.97f;
  m.Audio = {2, 1500ms, 48000, 16, true, false, true};
  std::string text = String(m);
  EXPECT_THAT(text, ::testing::HasSubstr("  FrameRate: 29.97\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  Latency: 1.5s\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  IsBigEndian: true\n"));
  // A whole rate prints without a decimal point.
  m.Video.FrameRate = 30;
  EXPECT_THAT(String(m), ::testing::HasSubstr("  FrameRate: 30\n"));
}

TEST(StringTest, Durations) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {20ms, "20ms"},
      {21333333ns, "21.333333ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-3s, "-3s"},
      {-20ms, "-20ms"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  // The two extremes differ in their last digit because the magnitude of the minimum is 2^63, one
  // more than the maximum; negating it as int64_t would overflow. Once hours appear, zero minutes
  // and seconds are still printed, as in "1h0m0s".
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(PropDeathTest, GenericPathMisuseStops) {
  // Feeds one pair straight into the engine, bypassing the typed fields that rule such mismatches
  // out. `EXPECT_DEATH` runs the call in a child process and matches the text against its stderr.
  auto distance = [](ConstraintPtr desired, Actual actual) {
    comparisons c;
    c.add(std::move(desired), std::move(actual));
    (void)c.fitnessDistance();
  };
  EXPECT_DEATH(distance(nullptr, int64_t{1}), "unsupported constraint type");
  EXPECT_DEATH(distance(std::make_shared<NoKind>(), int64_t{1}), "unsupported constraint type");
  // The literal 1.0f selects the float alternative of `Actual`, which does not match an int
  // constraint; no numeric conversion is attempted.
  EXPECT_DEATH(distance(std::make_shared<Int>(1), 1.0f), "wrong type of actual value");
  // A format must arrive wrapped in `FormatValue`; the same text as a bare string counts as
  // another type.
  EXPECT_DEATH(distance(std::make_shared<FrameFormat>("YUY2"), std::string("YUY2")),
               "wrong type of actual value");

  int64_t field = 0;
  EXPECT_DEATH(setFromConstraint(&field, NoKind()), "unsupported property type");
  bool flag = false;
  // `Int` is a valid kind, but it cannot be stored into a bool field; a mismatched target stops
  // with the same message as an unknown kind.
  EXPECT_DEATH(setFromConstraint(&flag, Int(1)), "unsupported property type");
}

TEST(ComparisonsTest, EmptyListAcceptsAndSumsInOrder) {
  comparisons none;
  Fitness f = none.fitnessDistance();
  EXPECT_EQ(f.distance, 0);
  EXPECT_TRUE(f.ok);

  comparisons two;
  // Named values: GCC 12 for arm64 takes the move of a temporary variant, inlined through add(),
  // for a read of its other members (-Wmaybe-uninitialized).
  const Actual width = int64_t{1280};
  // The wrapper selects the format alternative of the variant; a bare "I420" would not.
  const Actual format = FormatValue{"I420"};
  two.add(std::make_shared<Int>(640), width);
  two.add(std::make_shared<FrameFormat>("YUY2"), format);
  f = two.fitnessDistance();
  // Width contributes 640 / 1280 = 0.5 and the differing format 1.
  EXPECT_DOUBLE_EQ(f.distance, 1.5);
  EXPECT_TRUE(f.ok);
}

}  // namespace
}  // namespace lumora::prop
