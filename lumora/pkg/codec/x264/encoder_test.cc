/*
 * Drives the encoder, with x264 itself behind it, over scripted frames, and checks the parameter
 * record, the errors of a refused build and the pictures that come back. Builds go through
 * BuildVideoEncoder, or straight to newEncoder where a fake clock has to time the frames. A stated
 * frame rate decides the path: with one, a Read takes a single source frame; without one, the
 * first Read gathers up to six and may reopen x264 at the measured rate. Pictures are judged by
 * their NAL unit types, sizes or bytes, errors by identity or by text.
 */
#include "lumora/pkg/codec/x264/encoder.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "lumora/base/queue.h"
#include "lumora/pkg/codec/x264/shim.h"
#include "lumora/pkg/codec/x264/testframes_test.h"
#include "lumora/pkg/codec/x264/threads.h"
#include "lumora/pkg/codec/x264/x264.h"

namespace lumora::x264 {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::IsKeyFrame;
using testing::NalTypes;
using testing::Pattern;
using testing::Script;
using testing::Step;

// Tests that pass a rate skip the measuring stage, so their frames reach x264 one Read at a time.
// Leaving `fps` at 0 makes the encoder hold back its first frames.
prop::Media MediaOf(int w, int h, float fps = 0) {
  prop::Media m;
  m.Video.Width = w;
  m.Video.Height = h;
  m.Video.FrameRate = fps;
  return m;
}

// Ultrafast keeps the encodes short. A `keyint` of 0 is passed on as it is, and newParam turns it
// into 60.
Params Fast(int64_t bitrate = 300'000, int64_t keyint = 0) {
  Params p;
  p.BitRate = bitrate;
  p.KeyFrameInterval = keyint;
  p.Preset = PresetUltrafast;
  return p;
}

// The division by 1000 truncates toward zero: 999 bit/s becomes 0, -1500 becomes -1 and not -2,
// and 1500999 becomes 1500. The buffer is doubled after the truncation, which gives 3000 for the
// last of these and not 3001.
TEST(NewParam, MapsBitRateKeyFrameIntervalSizeAndRate) {
  struct Case {
    int64_t bitrate, keyint;
    int want_kbit, want_vbv_max, want_vbv_buf, want_keyint;
  } cases[] = {
      {1'000'000, 60, 1000, 1000, 2000, 60}, {999, 60, 0, 0, 0, 60},
      {-1500, 60, -1, -1, -2, 60},           {1'500'999, 0, 1500, 1500, 3000, 60},
      {1'000'000, 1, 1000, 1000, 2000, 1},   {1'000'000, 250, 1000, 1000, 2000, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bitrate << " bit/s, key frames every " << c.keyint);
    // newParam refuses nothing, so zero and negative rates land in the record unchanged. They are
    // turned down later, when x264 is opened.
    x264_param_t p = newParam(Fast(c.bitrate, c.keyint), MediaOf(640, 480), FrameRate{15, 1});
    EXPECT_EQ(p.rc.i_bitrate, c.want_kbit);
    EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.want_vbv_max);
    EXPECT_EQ(p.rc.i_vbv_buffer_size, c.want_vbv_buf);
    EXPECT_EQ(p.i_keyint_max, c.want_keyint);
    EXPECT_EQ(p.i_csp, X264_CSP_I420);
    EXPECT_EQ(p.i_width, 640);
    EXPECT_EQ(p.i_height, 480);
    EXPECT_EQ(p.i_fps_num, 15u);
    EXPECT_EQ(p.i_fps_den, 1u);
    // Fast leaves the thread count at its default, which is one thread and not the automatic
    // choice.
    EXPECT_EQ(p.i_threads, 1);
  }
}

// One thread unless asked for more; 0 asks for threadsFor's choice.
TEST(NewParam, ThreadCount) {
  // The automatic count at 1920x1080 depends on the processors of the machine, so the expected
  // value is computed with the same call. At 320x240 one thread is expected whatever the machine.
  struct Case {
    int threads, w, h, want;
  } cases[] = {
      {1, 1920, 1080, 1},
      {3, 640, 480, 3},
      {0, 1920, 1080, threadsFor(1920, 1080, std::thread::hardware_concurrency())},
      {0, 320, 240, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " at " << c.w << "x" << c.h);
    Params params = Fast();
    params.Threads = c.threads;
    EXPECT_EQ(newParam(params, MediaOf(c.w, c.h), FrameRate{30, 1}).i_threads, c.want);
  }
  // newParam by itself would map both of these counts to 1. The range check sits in newEncoder,
  // ahead of the opening of x264, so the test has to go through the build.
  for (int threads : {-1, kMaxThreads + 1}) {
    Params params = Fast();
    params.Threads = threads;
    auto built = params.BuildVideoEncoder(Script({}, nullptr), MediaOf(64, 48, 30));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(),
              fmt::format("x264 thread count {} is outside 0 to {}", threads, kMaxThreads));
  }
}

// Codes -1 to -5 each have a package error of their own. The other codes share the text "unknown
// error", and an empty `err` marks them in the table.
TEST(Cerror, TextsAndPackageErrors) {
  struct Case {
    int code;
    const char* text;
    Error err;
  } cases[] = {
      {-1, "failed to set default preset", errDefaultPreset},
      {-2, "failed to apply profile", errApplyProfile},
      {-3, "failed to alloc picture", errAllocPicture},
      {-4, "failed to open x264", errOpenEngine},
      {-5, "failed to encode", errEncode},
      {-7, "unknown error", Error()},
      {0, "unknown error", Error()},
      {1, "unknown error", Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    cerror e(c.code);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.err().message(), c.text);
    // The mapping has to work both ways: a package error leads back to its code, while the error
    // of an unknown code leads to none.
    if (c.err) {
      EXPECT_EQ(e.err(), c.err);
      ASSERT_TRUE(cerror::Of(c.err).has_value());
      EXPECT_EQ(cerror::Of(c.err)->code(), c.code);
    } else {
      EXPECT_FALSE(cerror::Of(e.err()).has_value());
    }
  }
  // The text is that of errEncode, but this is a new error, so Of must go by identity and not by
  // message.
  EXPECT_FALSE(cerror::Of(NewError("failed to encode")).has_value());
}

// Each build stops at a different step, and the error has to name that step. The source is empty
// because a build opens x264 without reading a frame.
TEST(Build, FailuresReturnTheStepsError) {
  struct Case {
    const char* name;
    Params params;
    prop::Media media;
    Error want;
  } cases[] = {
      {"preset 10",
       [] {
         Params p = Fast();
         // openEngine hands the preset to x264 as the text of its number, here "10", one past the
         // last preset that x264 has.
         p.Preset = static_cast<Preset>(10);
         return p;
       }(),
       MediaOf(64, 48), errDefaultPreset},
      {"preset -1",
       [] {
         Params p = Fast();
         // Reaches x264 as the text "-1", which is no preset either.
         p.Preset = static_cast<Preset>(-1);
         return p;
       }(),
       MediaOf(64, 48), errDefaultPreset},
      {"no size", Fast(), MediaOf(0, 0), errOpenEngine},
      {"odd size", Fast(), MediaOf(65, 48), errOpenEngine},
      {"bit rate below 1 kbit/s", Fast(999), MediaOf(64, 48), errOpenEngine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last three cases name a valid preset and profile, so they get as far as opening x264.
    // The one at 999 bit/s arrives there with a target of 0 kbit/s.
    auto built = c.params.BuildVideoEncoder(Script({}, nullptr), c.media);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), c.want);
    EXPECT_EQ(built.error().message(), c.want.message());
  }
}

TEST(Build, PresetsAndRTPCodec) {
  // The counter is an int because an enum has no ++; the loop relies on the presets being numbered
  // without gaps from ultrafast to placebo.
  for (int preset = PresetUltrafast; preset <= PresetPlacebo; ++preset) {
    SCOPED_TRACE(preset);
    Params p = Fast();
    p.Preset = static_cast<Preset>(preset);
    auto built = p.BuildVideoEncoder(Script({}, nullptr), MediaOf(64, 48, 30));
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ((*built)->Close(), Error());
  }
  Params p = Fast();
  codec::RTPCodecPtr a = p.RTPCodec(), b = p.RTPCodec();
  EXPECT_EQ(a->Name, "H264");
  EXPECT_EQ(a->MimeType, "video/H264");
  EXPECT_EQ(a->ClockRate, 90000u);
  // Two calls must give two objects, so that a caller who changes one codec does not change the
  // other.
  EXPECT_NE(a.get(), b.get());
}

// Reads up to `n` pictures and stops at the first error, which it reports as a failure. The result
// can then be shorter than `n`, so callers check its size before they index into it.
std::vector<std::vector<uint8_t>> ReadAll(codec::ReadCloser& e, int n) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    codec::ReadResult r = e.Read();
    EXPECT_EQ(r.err, Error()) << "read " << i << ": " << r.err.message();
    if (r.err) break;
    out.push_back(std::move(r.value));
    r.release();
  }
  return out;
}

TEST(Read, KeyFrameIntervalOneMakesEveryPictureAKeyFrame) {
  std::deque<Step> steps;
  for (int n = 0; n < 8; ++n) steps.emplace_back(Pattern(64, 48, n));
  auto built = Fast(300'000, 1).BuildVideoEncoder(Script(steps, nullptr), MediaOf(64, 48, 30));
  ASSERT_TRUE(built.has_value());
  auto pics = ReadAll(**built, 8);
  ASSERT_EQ(pics.size(), 8u);
  for (const auto& pic : pics) {
    EXPECT_TRUE(testing::StartsWithStartCode(pic));
    EXPECT_TRUE(IsKeyFrame(pic));
    // Type 7 is the sequence parameter set. With it at the head of each key picture, a decoder can
    // start at any of them.
    EXPECT_EQ(NalTypes(pic).front(), 7);
  }
}

// The encoder's own check refuses whatever is not 4:2:0, so pictures come back here because
// newEncoder wraps the source in the I420 converter.
TEST(Read, FourTwoTwoFramesGoThroughTheConverter) {
  std::deque<Step> steps;
  for (int n = 0; n < 3; ++n) {
    steps.emplace_back(Pattern(64, 48, n, image::YCbCrSubsampleRatio::k422));
  }
  auto built = Fast().BuildVideoEncoder(Script(steps, nullptr), MediaOf(64, 48, 30));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(ReadAll(**built, 3).size(), 3u);
}

// A crop of a wider frame has rows further apart than its width; its pictures must match those
// of the same pixels stored tightly.
TEST(Read, HonoursThePlaneStridesOfEachFrame) {
  std::deque<Step> tight, cropped;
  for (int n = 0; n < 4; ++n) {
    auto big = Pattern(96, 64, n);
    auto crop = big->SubImage(image::Rect(16, 8, 80, 56));  // 64x48, strides 96 and 48
    auto copy = image::NewYCbCr(image::Rect(0, 0, 64, 48), image::YCbCrSubsampleRatio::k420);
    // The planes of the crop begin at its own first pixel, so both sides count from 0 and differ
    // in the row step alone: luma row 1 starts at byte 96 of the crop and at byte 64 of the copy.
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) copy->Y[y * 64 + x] = crop->Y[y * crop->YStride + x];
    // Chroma has half the size each way, 32x24, with rows 48 bytes apart in the crop and 32 in the
    // copy.
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) {
        copy->Cb[y * 32 + x] = crop->Cb[y * crop->CStride + x];
        copy->Cr[y * 32 + x] = crop->Cr[y * crop->CStride + x];
      }
    tight.emplace_back(copy);
    cropped.emplace_back(crop);
  }
  // The stated rate matters here: with it, the strides of each frame go straight to x264. Without
  // it, the first frames would be repacked tightly before encoding, and the strides would be
  // tested in that copy instead.
  auto a = Fast().BuildVideoEncoder(Script(tight, nullptr), MediaOf(64, 48, 30));
  auto b = Fast().BuildVideoEncoder(Script(cropped, nullptr), MediaOf(64, 48, 30));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Both encoders have the same settings and one thread, so equal pixels must give equal bytes. A
  // row step taken from the width would shear the cropped pictures and change them.
  EXPECT_EQ(ReadAll(**a, 4), ReadAll(**b, 4));
}

// An error of the test's own, so that identity shows the encoder passes on what the source
// returned and does not wrap or replace it.
LUMORA_SENTINEL(errCamera, "camera hiccup");

// What each step of a script should produce: a picture, or an error.
struct Expect {
  // When true, the two fields below are not looked at.
  bool picture;
  Error err;         // compared by identity when set
  const char* text;  // compared by text when set
};

// Errors of the source and frames of the wrong size come back in their place among the
// pictures, and the encoder goes on with the next frame: while the rate is being measured
// (the first six frames) and after.
TEST(Read, BadFramesAndSourceErrorsComeBackInPlaceAndTheEncoderGoesOn) {
  const char* kSize = "frame size 32x24 differs from the encoder's 64x48";
  auto ok = [](int n) { return Step(Pattern(64, 48, n), 33ms); };
  Step small(Pattern(32, 24, 0), 33ms);
  Step large(Pattern(96, 64, 0), 33ms);
  Step fail(errCamera, 33ms);
  // The one bad frame of the right size: its chroma layout is what gets it refused.
  Step i411(Pattern(64, 48, 0, image::YCbCrSubsampleRatio::k411), 33ms);
  Expect pic{true, {}, nullptr};
  Expect camera{false, errCamera, nullptr};
  Expect wrong{false, {}, kSize};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expect> want;
  } cases[] = {
      {"source error first", {fail, ok(0), ok(1), ok(2), ok(3)}, {camera, pic, pic, pic, pic}},
      {"source error second", {ok(0), fail, ok(1), ok(2)}, {pic, camera, pic, pic}},
      {"source error later",
       {ok(0), ok(1), ok(2), ok(3), fail, ok(4)},
       {pic, pic, pic, pic, camera, pic}},
      {"small frame first", {small, ok(0), ok(1), ok(2)}, {wrong, pic, pic, pic}},
      {"small frame third", {ok(0), ok(1), small, ok(2)}, {pic, pic, wrong, pic}},
      {"small frame later",
       {ok(0), ok(1), ok(2), ok(3), small, ok(4)},
       {pic, pic, pic, pic, wrong, pic}},
      {"large frame later",
       {ok(0), ok(1), ok(2), large, ok(3)},
       {pic, pic, pic, {false, {}, "frame size 96x64 differs from the encoder's 64x48"}, pic}},
      {"4:1:1 frame",
       {ok(0), ok(1), ok(2), i411, ok(3)},
       {pic, pic, pic, {false, {}, nullptr}, pic}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No rate is stated, so the first Read gathers frames until it has six or meets an error. In
    // "source error second" it holds one frame and keeps the error, which the second Read returns.
    // In "source error first" nothing is held yet, so the error returns at once and the next Read
    // starts gathering again.
    FakeClock clock;
    auto built = newEncoder(Script({c.steps.begin(), c.steps.end()}, &clock), MediaOf(64, 48),
                            Fast(), clock.Clock());
    ASSERT_TRUE(built.has_value());
    codec::ReadCloser& e = **built;
    bool first_picture = true;
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      codec::ReadResult r = e.Read();
      const Expect& w = c.want[i];
      if (w.picture) {
        ASSERT_EQ(r.err, Error()) << r.err.message();
        ASSERT_FALSE(r.value.empty());
        // Errors may come before the first picture, but that picture must still open with the
        // parameter sets, or the stream could not be decoded from its start.
        if (first_picture) {
          EXPECT_EQ(NalTypes(r.value).front(), 7);
        }
        first_picture = false;
      } else {
        EXPECT_TRUE(r.err);
        EXPECT_TRUE(r.value.empty());
        // Both checks are optional. The 4:1:1 case sets neither, so there any error will do.
        if (w.err) {
          EXPECT_EQ(r.err, w.err);
        }
        if (w.text) {
          EXPECT_EQ(r.err.message(), w.text);
        }
      }
      r.release();
    }
    // The end of the source is often met while frames are still being gathered. It has to wait
    // behind the held pictures and be returned after them, not lost.
    EXPECT_EQ(e.Read().err, io::ErrEOF);
  }
}

TEST(Close, ThenReadIsEndOfStreamAndCloseAgainIsFine) {
  std::deque<Step> steps;
  for (int n = 0; n < 4; ++n) steps.emplace_back(Pattern(64, 48, n));
  // No rate is stated, so the first Read takes the four frames and the end of the source, and
  // encodes one of them.
  auto built = Fast().BuildVideoEncoder(Script(steps, nullptr), MediaOf(64, 48));
  ASSERT_TRUE(built.has_value());
  codec::ReadCloser& e = **built;
  ASSERT_EQ(ReadAll(e, 1).size(), 1u);  // the others are held back and dropped by Close
  EXPECT_EQ(e.Close(), Error());
  // The end of the stream is a lasting state of a closed encoder, so a second Read gets the same
  // answer as the first.
  for (int i = 0; i < 2; ++i) {
    codec::ReadResult r = e.Read();
    EXPECT_EQ(r.err, io::ErrEOF);
    EXPECT_TRUE(r.value.empty());
    r.release();
  }
  EXPECT_EQ(e.Close(), Error());
}

// Close while a Read waits for its frame returns only once that Read is done.
TEST(Close, WaitsForARunningRead) {
  auto frames = std::make_shared<base::Queue<video::ImagePtr>>(0);
  // Set once the encoder has called its source. Read takes the encoder's mutex before that call,
  // so from then on the mutex is known to be held.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  // Set when the source has its frame, which tells the closing thread how far the Read had come.
  auto taken = std::make_shared<std::atomic<bool>>(false);
  auto src = video::NewReaderFunc([frames, entered, taken]() -> video::ReadResult {
    entered->store(true);
    auto f = frames->Receive();
    taken->store(true);
    if (!f) return {nullptr, NoRelease, io::ErrEOF};
    return {*f, NoRelease, {}};
  });
  // With a rate stated, the Read needs one frame. Without one it would go on asking for more, and
  // the single Send below would not let it finish.
  auto built = Fast().BuildVideoEncoder(src, MediaOf(64, 48, 30));
  ASSERT_TRUE(built.has_value());
  codec::ReadCloserPtr e = *built;

  std::thread reader([&] {
    codec::ReadResult r = e->Read();
    EXPECT_EQ(r.err, Error());
    EXPECT_FALSE(r.value.empty());
  });
  while (!entered->load()) std::this_thread::yield();
  std::atomic<bool> close_done{false};
  std::thread closer([&] {
    EXPECT_EQ(e->Close(), Error());
    // Close can take the mutex only after Read has let it go, and by then the source has handed
    // over its frame.
    EXPECT_TRUE(taken->load());
    close_done.store(true);
  });
  // Gives a Close that does not wait the time to finish and be noticed. A slow machine cannot make
  // this check fail by mistake, because the frame that lets Read finish is sent after it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(close_done.load());
  ASSERT_TRUE(frames->Send(Pattern(64, 48, 0)));
  reader.join();
  closer.join();
  // A closed encoder answers without asking its source. If it did ask, this call would wait on a
  // queue that nobody fills.
  EXPECT_EQ(e->Read().err, io::ErrEOF);
}

// The format line of each profile announces what the stream holds: High (x264 writes Constrained
// Baseline for ultrafast, whose tools are all Baseline's, and every High decoder plays it), or
// Constrained Baseline (the constraint_set1 flag) whatever the preset; never a level above the
// announced one.
TEST(RTPCodec, TheStreamStaysWithinTheProfileAndLevelOfTheFormatLine) {
  for (Profile profile : {ProfileHigh, ProfileConstrainedBaseline}) {
    Params base = Fast(1'000'000);
    base.Profile = profile;
    const std::string fmtp = base.RTPCodec()->SDPFmtpLine;
    // The 17 added to this position below is the length of "profile-level-id=". The six hex digits
    // after it are three bytes: profile, constraint flags and level.
    const size_t at = fmtp.find("profile-level-id=");
    ASSERT_NE(at, std::string::npos);
    const unsigned long announced = std::stoul(fmtp.substr(at + 17, 6), nullptr, 16);
    const bool high = profile == ProfileHigh;
    // Shifting out the level leaves profile and flags: 0x64 is 100, High, with no flags set, and
    // 0x42 is 66, Baseline, with the constraint flags in 0xe0.
    ASSERT_EQ(announced >> 8, high ? 0x6400u : 0x42e0u) << fmtp;
    // Slower presets keep more reference frames, which at 1280x720 take x264 beyond level 3.1.
    for (Preset preset : {PresetUltrafast, PresetVeryfast, PresetMedium}) {
      for (auto [w, h] : {std::pair{320, 240}, std::pair{640, 480}, std::pair{1280, 720}}) {
        // One frame is enough, since the sequence parameter set comes with the first picture.
        std::deque<Step> steps{Step(Pattern(w, h, 0))};
        Params p = base;
        p.Preset = preset;
        auto built = p.BuildVideoEncoder(Script(steps, nullptr), MediaOf(w, h, 30));
        ASSERT_TRUE(built.has_value());
        auto pics = ReadAll(**built, 1);
        ASSERT_EQ(pics.size(), 1u);
        // The sequence parameter set follows the first start code: profile_idc, the constraint
        // flags, level_idc.
        const std::vector<uint8_t>& b = pics[0];
        ASSERT_GE(b.size(), 8u);
        ASSERT_EQ(NalTypes(b).front(), 7);
        // A start code is 00 00 01 or 00 00 00 01, so the third byte tells which. One byte of NAL
        // header follows it, which puts profile_idc at index 4 or 5.
        const size_t sps = b[2] == 1 ? 4 : 5;
        const int written = b[sps];
        // Profile 66 alone is plain Baseline; the 0x40 bit, constraint_set1, makes it Constrained
        // Baseline.
        const bool constrainedBaseline = written == 66 && (b[sps + 1] & 0x40) != 0;
        SCOPED_TRACE(::testing::Message() << "profile " << profile << ", preset " << preset << ", "
                                          << w << "x" << h << ": profile_idc " << written);
        if (high && preset != PresetUltrafast) {
          EXPECT_EQ(written, 100);
        } else {
          EXPECT_TRUE(constrainedBaseline);
        }
        // Both sides hold the level times ten, so level 3.1 is 31. A lower level than announced is
        // fine, because a decoder for the announced one can play it.
        EXPECT_LE(b[sps + 2], announced & 0xff);
      }
    }
  }
}

TEST(Profile, OneThatNamesNoneFailsTheBuild) {
  std::deque<Step> steps{Step(Pattern(64, 48, 0))};
  Params p = Fast();
  // No enumerator has this value, so profileName passes on the text "7". The preset is valid and
  // is applied first, which leaves the profile as the step that fails.
  p.Profile = static_cast<Profile>(7);
  auto built = p.BuildVideoEncoder(Script(steps, nullptr), MediaOf(64, 48, 30));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), errApplyProfile);
}

TEST(ForceKeyFrame, TheNextPictureIsAnIDRWithItsParameterSets) {
  std::deque<Step> steps;
  for (int n = 0; n < 12; ++n) steps.emplace_back(Pattern(64, 48, n));
  // With 250 pictures between regular key frames and 12 frames in the script, a key frame after
  // the first picture can come from the request alone.
  auto built = Fast(300'000, 250).BuildVideoEncoder(Script(steps, nullptr), MediaOf(64, 48, 30));
  ASSERT_TRUE(built.has_value());
  codec::ReadCloser& e = **built;
  auto first = ReadAll(e, 5);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_TRUE(IsKeyFrame(first[0]));
  for (size_t i = 1; i < first.size(); ++i) EXPECT_FALSE(IsKeyFrame(first[i])) << i;

  // An Error converts to true when it holds one, so EXPECT_FALSE here means success.
  EXPECT_FALSE(e.ForceKeyFrame());
  auto after = ReadAll(e, 3);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(IsKeyFrame(after[0]));
  EXPECT_EQ(NalTypes(after[0]).front(), 7);
  // The request is cleared by the encode that serves it, so it yields one key frame and not a run
  // of them.
  EXPECT_FALSE(IsKeyFrame(after[1]));
  EXPECT_FALSE(IsKeyFrame(after[2]));
}

TEST(SetBitRate, TheStreamFollowsTheNewRate) {
  // Noise needs more than any rate here, so the rate control alone sets the size of each picture.
  constexpr int kFPS = 30;
  std::deque<Step> steps;
  // Eight seconds of frames, 240 in all; the two measurements below read 90 each. The key-frame
  // interval of 1000 keeps a large periodic key frame out of the counted seconds.
  for (int n = 0; n < 8 * kFPS; ++n) steps.emplace_back(testing::Noise(320, 240, n));
  auto built =
      Fast(1'600'000, 1000).BuildVideoEncoder(Script(steps, nullptr), MediaOf(320, 240, kFPS));
  ASSERT_TRUE(built.has_value());
  codec::ReadCloser& e = **built;
  // Bits per second over the last second of `seconds` seconds of pictures.
  auto rateOver = [&e](int seconds) {
    auto pics = ReadAll(e, seconds * kFPS);
    EXPECT_EQ(pics.size(), static_cast<size_t>(seconds * kFPS));
    size_t bytes = 0;
    // The first two seconds are read but not counted. They give the rate control time to settle,
    // at the start and again after the change of rate.
    for (size_t i = pics.size() - kFPS; i < pics.size(); ++i) bytes += pics[i].size();
    // The bytes cover exactly one second, so multiplying by 8 gives bits per second without a
    // division.
    return 8.0 * static_cast<double>(bytes);
  };
  const double before = rateOver(3);
  EXPECT_GT(before, 1'600'000 * 0.7);
  EXPECT_LT(before, 1'600'000 * 1.3);

  EXPECT_FALSE(e.SetBitRate(400'000));
  const double after = rateOver(3);
  // The accepted range is 280000 to 520000, well under the 1120000 at which the first range
  // begins, so a change of rate that had no effect would fail here.
  EXPECT_GT(after, 400'000 * 0.7);
  EXPECT_LT(after, 400'000 * 1.3);
}

TEST(SetBitRate, RatesX264CannotTakeAndAClosedEncoderAreErrors) {
  auto built = Fast().BuildVideoEncoder(Script({}, nullptr), MediaOf(64, 48, 30));
  ASSERT_TRUE(built.has_value());
  // 999 and 0 come to 0 kbit/s and -5000 to -5, which are not positive. 1 << 42 comes to
  // 4398046511 kbit/s, beyond half the largest int; the limit is half because the VBV buffer is
  // set to twice the rate in an int.
  for (int64_t rate : {int64_t{999}, int64_t{0}, int64_t{-5000}, int64_t{1} << 42}) {
    EXPECT_TRUE((*built)->SetBitRate(rate)) << rate;
  }
  // 1000 bit/s is 1 kbit/s, the lowest rate that passes the range check.
  EXPECT_FALSE((*built)->SetBitRate(1000));
  EXPECT_FALSE((*built)->Close());
  EXPECT_TRUE((*built)->SetBitRate(500'000));
  // A request for a key frame just sets a flag, without looking at the state of the encoder, so it
  // succeeds even after Close.
  EXPECT_FALSE((*built)->ForceKeyFrame());
}

// Macroblocks are 16x16 pixels and a partial one counts as whole. 8192x4352 is 512 x 272 = 139264,
// exactly the limit; 4368 rows make it 512 x 273 = 139776, and a width of 8194 rounds up to 513
// columns, 513 x 272 = 139536.
TEST(Build, FramesBeyondTheLimitsAreRefusedBeforeX264SeesThem) {
  struct Case {
    int width, height;
    const char* want;  // empty: builds
  } cases[] = {
      {16384, 16, ""},
      {16, 16384, ""},
      {16386, 16, "cannot encode frames of 16386x16: x264 takes at most 16384 pixels a side"},
      {16, 16386, "cannot encode frames of 16x16386: x264 takes at most 16384 pixels a side"},
      {16384, 16384,
       "cannot encode frames of 16384x16384: 1048576 macroblocks, more than the 139264 of the "
       "largest H.264 level"},
      // One row of macroblocks more than 8192x4352, and a partial one.
      {8192, 4368,
       "cannot encode frames of 8192x4368: 139776 macroblocks, more than the 139264 "
       "of the largest H.264 level"},
      {8194, 4352,
       "cannot encode frames of 8194x4352: 139536 macroblocks, more than the 139264 "
       "of the largest H.264 level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    // An Error that holds nothing has an empty message, so the sizes that pass compare equal to
    // "".
    EXPECT_EQ(CheckFrameSize(c.width, c.height).message(), c.want);
    if (*c.want == '\0') {
      auto built = Fast().BuildVideoEncoder(Script({}, nullptr), MediaOf(c.width, c.height, 30));
      ASSERT_TRUE(built.has_value()) << built.error().message();
      EXPECT_FALSE((*built)->Close());
    } else {
      auto built = Fast().BuildVideoEncoder(Script({}, nullptr), MediaOf(c.width, c.height, 30));
      ASSERT_FALSE(built.has_value());
      // The build must return the text of the size check. Had the frame reached x264, the error
      // would be the general one for a failed open.
      EXPECT_EQ(built.error().message(), c.want);
    }
  }
  EXPECT_FALSE(CheckFrameSize(8192, 4352));  // the largest frame of level 6.2, at the limit
}

}  // namespace
}  // namespace lumora::x264
