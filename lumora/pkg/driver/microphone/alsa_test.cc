/*
 * Checks the ALSA microphone against a scripted device: the settings it lists, the order of its
 * device calls, how bytes become samples, what errors do to a stream, and what gets registered. A
 * test with the fake first gives it devices, installs it through ScopedFakeAlsa and then makes its
 * microphones, while Push and PushError script what the reads return. The last test records from a
 * real card and skips itself when there is no loopback or dummy card and neither kernel module
 * loads.
 */
#include "lumora/pkg/driver/microphone/alsa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "lumora/pkg/driver/microphone/fake_alsa_test.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::microphone {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeAlsa;
using testing::FakePcm;
using ::testing::HasSubstr;
using testing::ScopedFakeAlsa;

// Spells a setting out without going through the driver's own mapping, so a mistake in that
// mapping shows up as a difference from Properties.
prop::Media setting(unsigned channels, unsigned rate, bool isFloat = false, bool big = false,
                    bool interleaved = true) {
  prop::Media m;
  m.Audio.ChannelCount = channels;
  m.Audio.SampleRate = rate;
  m.Audio.Latency = kLatency;
  m.Audio.SampleSize = isFloat ? 4 : 2;
  m.Audio.IsFloat = isFloat;
  m.Audio.IsBigEndian = big;
  m.Audio.IsInterleaved = interleaved;
  return m;
}

// `frames` stereo S16LE frames whose left sample is base + i and right -(base + i).
std::vector<uint8_t> ramp(int frames, int base) {
  std::vector<uint8_t> out;
  for (int i = 0; i < frames; ++i) {
    for (int v : {base + i, -(base + i)}) {
      // The cast to unsigned keeps the two's complement bits for splitting, low byte first: 300 is
      // 0x012C and gives 2C 01, and -1 gives FF FF.
      const auto s = static_cast<uint16_t>(static_cast<int16_t>(v));
      out.push_back(static_cast<uint8_t>(s));
      out.push_back(static_cast<uint8_t>(s >> 8));
    }
  }
  return out;
}

// The chunk as (left, right) pairs.
std::vector<std::pair<int, int>> samples(const wave::Audio& a) {
  std::vector<std::pair<int, int>> out;
  for (int64_t i = 0; i < a.ChunkInfo().Len; ++i) {
    // Int() carries a 16-bit sample in the upper half of a wider value; shifting by 16 brings back
    // the number that ramp wrote, sign included.
    out.emplace_back(static_cast<int>(a.At(i, 0).Int() >> 16),
                     static_cast<int>(a.At(i, 1).Int() >> 16));
  }
  return out;
}

TEST(AlsaSettingsTest, ListedFromWhatTheHardwareAllows) {
  struct Case {
    std::string name;
    FakePcm pcm;
    std::vector<prop::Media> want;
  };
  FakePcm twoFormats;
  twoFormats.formats = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_FLOAT_BE};
  twoFormats.rates = {44100, 48000, 22050};  // 22050 is not one we ask for
  FakePcm planar;
  planar.accesses = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED};
  planar.rates = {16000, 8000};
  // One channel only, so the count 2 drops out and each rate appears once per access.
  planar.minChannels = planar.maxChannels = 1;
  FakePcm wide;
  wide.rates = {48000};
  // Neither 2 nor 1 lies in 4 to 8, so the single count listed is the minimum, 4.
  wide.minChannels = 4;
  wide.maxChannels = 8;
  FakePcm nothing;
  // Opening still succeeds when none of the formats asked for fits; the listing is just empty.
  nothing.formats = {SND_PCM_FORMAT_S24_LE};
  // The lists are compared in order: access, then format, then rate, then 2 channels before 1. The
  // rates follow the driver's own table, so 48000 comes before 44100 although the device names
  // 44100 first.
  const Case cases[] = {
      {"formats and rates",
       twoFormats,
       {setting(2, 48000), setting(1, 48000), setting(2, 44100), setting(1, 44100),
        setting(2, 48000, true, true), setting(1, 48000, true, true), setting(2, 44100, true, true),
        setting(1, 44100, true, true)}},
      {"interleaved first, then planar",
       planar,
       {setting(1, 16000), setting(1, 8000), setting(1, 16000, false, false, false),
        setting(1, 8000, false, false, false)}},
      {"smallest count of a wide device", wide, {setting(4, 48000)}},
      {"no format of ours", nothing, {}},
  };
  for (const Case& c : cases) {
    FakeAlsa fake;
    fake.devices = {c.pcm};
    // Must come before the listing and Open, which use the current ops. Being declared before
    // `mic`, it is also destroyed after it, so the microphone never outlives the installed fake.
    ScopedFakeAlsa scoped(fake);
    alsaMicrophone mic(ListAlsaDevices().at(0));
    EXPECT_TRUE(mic.Properties().empty()) << c.name << ": closed";
    ASSERT_FALSE(mic.Open()) << c.name;
    EXPECT_EQ(mic.Properties(), c.want) << c.name;
    EXPECT_FALSE(mic.Close());
    EXPECT_TRUE(mic.Properties().empty()) << c.name << ": closed again";
  }
}

TEST(AlsaMicrophoneTest, OpensConfiguresReadsAndClosesInOrder) {
  FakeAlsa fake;
  fake.devices = {FakePcm{}};
  ScopedFakeAlsa scoped(fake);
  alsaMicrophone mic(ListAlsaDevices().at(0));
  EXPECT_EQ(mic.AudioRecord(setting(2, 48000)).error().str(), "microphone is not opened");
  ASSERT_FALSE(mic.Open());
  prop::Media p = setting(2, 48000);
  // 10 ms at 48000 Hz is 480 frames: the period in the configure call below, the length of the
  // chunk, and the sum of the three pushes, 100 + 300 + 80.
  p.Audio.Latency = 10ms;
  Expected<audio::ReaderPtr> r = mic.AudioRecord(p);
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ(mic.AudioRecord(p).error().str(), "microphone is already recording");
  // One period over three short reads: the chunk is whole and in order.
  fake.Push(ramp(100, 0));
  fake.Push(ramp(300, 100));
  fake.Push(ramp(80, 400));
  audio::ReadResult chunk = (*r)->Read();
  ASSERT_FALSE(chunk.err) << chunk.err.str();
  EXPECT_EQ(chunk.value->ChunkInfo(), (wave::ChunkInfo{480, 2, 48000}));
  std::vector<std::pair<int, int>> got = samples(*chunk.value);
  // Each frame holds its own index, so a lost, repeated or misplaced short read shows at the first
  // wrong frame.
  for (int i = 0; i < 480; ++i) ASSERT_EQ(got[i], std::make_pair(i, -i)) << i;
  EXPECT_FALSE(mic.Close());
  // Closing the microphone ends its reader with a plain end of stream, not with a device error.
  EXPECT_EQ((*r)->Read().err, io::ErrEOF);
  // The match is strict: a further read once the period is full, or a second close, would fail it.
  EXPECT_THAT(fake.calls(),
              ElementsAre("open hw:0,0", "configure hw:0,0 RW_INTERLEAVED S16_LE 2 48000 480",
                          "readi", "readi", "readi", "close hw:0,0"));
}

TEST(AlsaMicrophoneTest, NonInterleavedBigEndianIsDecodedPerChannel) {
  FakeAlsa fake;
  FakePcm pcm;
  pcm.accesses = {SND_PCM_ACCESS_RW_NONINTERLEAVED};
  pcm.formats = {SND_PCM_FORMAT_S16_BE};
  fake.devices = {pcm};
  ScopedFakeAlsa scoped(fake);
  alsaMicrophone mic(ListAlsaDevices().at(0));
  ASSERT_FALSE(mic.Open());
  prop::Media p = setting(2, 48000, false, true, false);
  // 1 ms at 48000 Hz is 48 frames, so the one push below makes exactly one period.
  p.Audio.Latency = 1ms;
  Expected<audio::ReaderPtr> r = mic.AudioRecord(p);
  ASSERT_TRUE(r) << r.error().str();
  std::vector<uint8_t> be = ramp(48, 1000);
  // ramp writes little-endian samples, so each pair of bytes is swapped: 1000 is 0x03E8 and goes
  // from E8 03 to 03 E8.
  for (size_t i = 0; i < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  fake.Push(be);
  audio::ReadResult chunk = (*r)->Read();
  ASSERT_FALSE(chunk.err) << chunk.err.str();
  // The type shows that the chunk kept its separate channels; the values alone would read the same
  // from an interleaved one.
  ASSERT_NE(dynamic_cast<wave::Int16NonInterleaved*>(chunk.value.get()), nullptr);
  std::vector<std::pair<int, int>> got = samples(*chunk.value);
  ASSERT_EQ(got.size(), 48u);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(got[i], std::make_pair(1000 + i, -(1000 + i)));
}

// An error between two periods: an overrun is recovered and counted, the next period following;
// a vanished device ends the stream with an error that names it, and the stream stays ended.
TEST(AlsaMicrophoneTest, AnErrorBetweenTwoPeriods) {
  struct Case {
    int error;
    bool recovered;
  };
  for (const Case& c : {Case{-EPIPE, true}, Case{-ENODEV, false}}) {
    SCOPED_TRACE(c.error);
    FakeAlsa fake;
    fake.devices = {FakePcm{}};
    ScopedFakeAlsa scoped(fake);
    alsaMicrophone mic(ListAlsaDevices().at(0));
    ASSERT_FALSE(mic.Open());
    prop::Media p = setting(2, 48000);
    p.Audio.Latency = 1ms;
    Expected<audio::ReaderPtr> r = mic.AudioRecord(p);
    ASSERT_TRUE(r);
    fake.Push(ramp(48, 0));
    fake.PushError(c.error);
    // Queued in both cases: after -EPIPE it must arrive as the next chunk, starting at 48, while
    // after -ENODEV it must not be delivered.
    fake.Push(ramp(48, 48));
    audio::ReadResult first = (*r)->Read();
    ASSERT_FALSE(first.err) << first.err.str();
    EXPECT_EQ(samples(*first.value).front(), std::make_pair(0, 0));
    audio::ReadResult next = (*r)->Read();
    if (c.recovered) {
      ASSERT_FALSE(next.err) << next.err.str();
      EXPECT_EQ(samples(*next.value).front(), std::make_pair(48, -48));
      EXPECT_EQ(mic.overruns(), 1u);
      EXPECT_THAT(fake.calls(), ::testing::Contains(fmt::format("recover {}", c.error)));
    } else {
      EXPECT_THAT(next.err.str(), HasSubstr("microphone hw:0,0 vanished"));
      EXPECT_EQ((*r)->Read().err, next.err) << "the stream stays ended";
      // -ENODEV returns before the counting, so a lost device does not pass for an overrun.
      EXPECT_EQ(mic.overruns(), 0u);
    }
    EXPECT_FALSE(mic.Close());
  }
}

TEST(AlsaMicrophoneTest, DeviceErrorsAreClearAndLeaveItClosed) {
  FakeAlsa fake;
  FakePcm busy;
  busy.name = "hw:1,0";
  busy.openError = -EBUSY;
  fake.devices = {FakePcm{}, busy};
  ScopedFakeAlsa scoped(fake);
  // The name is not among the fake's devices. The constructor takes it without asking the device,
  // so the error first appears in Open.
  alsaMicrophone gone(AlsaDevice{"hw:9,9", "gone"});
  EXPECT_THAT(gone.Open().str(), HasSubstr("microphone hw:9,9: "));
  alsaMicrophone taken(ListAlsaDevices().at(1));
  EXPECT_THAT(taken.Open().str(), HasSubstr("microphone hw:1,0: Device or resource busy"));
  alsaMicrophone mic(ListAlsaDevices().at(0));
  ASSERT_FALSE(mic.Open());
  // The expected text is the one start builds when Configure refuses, so this covers a refusal by
  // the device itself.
  Expected<audio::ReaderPtr> r = mic.AudioRecord(setting(2, 44100));  // not offered
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().str(), HasSubstr("cannot record 2 channels at 44100 Hz"));
  prop::Media noLatency = setting(2, 48000);
  // A latency of zero would mean a period of no frames, so the request has to fail with an error
  // that mentions the latency.
  noLatency.Audio.Latency = 0ns;
  EXPECT_THAT(mic.AudioRecord(noLatency).error().str(), HasSubstr("latency"));
  // The failed attempts left nothing running: a good setting still records.
  EXPECT_TRUE(mic.AudioRecord(setting(2, 48000)));
}

TEST(RegisterMicrophonesTest, EveryCaptureDeviceAndTheVirtualMicrophone) {
  FakeAlsa fake;
  FakePcm second;
  second.name = "default";
  second.label = "default";
  fake.devices = {FakePcm{}, second};
  ScopedFakeAlsa scoped(fake);
  // Set only around the registration and removed straight after it, so that later tests in the
  // same process do not get a virtual microphone.
  setenv(kVirtualMicrophoneVariable, "sine", 1);
  driver::Manager m;
  registerMicrophones(m);
  unsetenv(kVirtualMicrophoneVariable);
  std::vector<std::string> labels;
  // The null pointer becomes an empty filter, which accepts every driver. They come back sorted by
  // identifier, not in order of registration, so the labels are matched in no fixed order.
  for (const driver::DriverPtr& d : m.Query(nullptr)) {
    EXPECT_EQ(d->Info().DeviceType, driver::Microphone);
    EXPECT_NE(driver::AsAudioRecorder(d), nullptr);
    labels.push_back(d->Info().Label);
  }
  EXPECT_THAT(labels, ::testing::UnorderedElementsAre("Fake Card: Fake PCM (hw:0,0)", "default",
                                                      kVirtualSineLabel));
}

// A real ALSA capture device from the kernel's loopback or dummy driver, where it can be loaded.
TEST(RealAlsaTest, RecordsFromALoopbackOrDummyCard) {
  std::ifstream cards("/proc/asound/cards");
  std::string text((std::istreambuf_iterator<char>(cards)), std::istreambuf_iterator<char>());
  if (text.find("Loopback") == std::string::npos && text.find("Dummy") == std::string::npos) {
    // The dummy module is tried only when the loopback one fails to load, and the test is skipped
    // only when both fail.
    if (std::system("modprobe snd-aloop >/dev/null 2>&1") != 0 &&
        std::system("modprobe snd-dummy >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no snd-aloop or snd-dummy card, and neither module can be loaded here ("
                   << (text.empty() ? "no /proc/asound" : "other cards only") << ")";
    }
  }
  std::vector<AlsaDevice> devices = ListAlsaDevices();
  ASSERT_FALSE(devices.empty());
  alsaMicrophone mic(devices.front());
  ASSERT_FALSE(mic.Open());
  std::vector<prop::Media> settings = mic.Properties();
  ASSERT_FALSE(settings.empty());
  Expected<audio::ReaderPtr> r = mic.AudioRecord(settings.front());
  ASSERT_TRUE(r) << r.error().str();
  // Reading several periods in a row shows that the stream keeps running after the first one.
  for (int i = 0; i < 5; ++i) {
    audio::ReadResult chunk = (*r)->Read();
    ASSERT_FALSE(chunk.err) << chunk.err.str();
    // The frames in one period: at 48000 Hz, for example, a latency of 10 ms would give 48000 * 10
    // / 1000 = 480.
    EXPECT_EQ(chunk.value->ChunkInfo().Len,
              settings.front().Audio.SampleRate * kLatency.count() / 1000);
  }
  EXPECT_FALSE(mic.Close());
}

}  // namespace
}  // namespace lumora::microphone
