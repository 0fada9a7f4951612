/*
 * Tests a microphone that is described by a text value instead of found as hardware: a sine tone,
 * or raw samples read from a file or FIFO. The first test checks the parser alone. The recording
 * tests go through open(), which parses a value, builds the microphone and opens it, then take a
 * reader from AudioRecord with one of the offered properties and pull chunks until io::ErrEOF. The
 * last two pass the value through the environment variable and registerMicrophones, and follow the
 * tone through GetUserMedia to RTP packets or to the samples of a peer connection.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "lumora/internal/logging/logging.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/codec/opus/opus.h"
#include "lumora/pkg/driver/microphone/fake_alsa_test.h"
#include "lumora/pkg/driver/microphone/microphone.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/wave/audio.h"
#include "lumora/track.h"
#include "lumora/webrtc/memory.h"

namespace lumora::microphone {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The parser has three outcomes: an error, a null pointer for a value that turns the microphone
// off, and a configuration. The outer result must therefore be checked before the pointer in it.
TEST(ParseVirtualMicrophoneTest, ValuesAndTheirErrors) {
  struct Good {
    std::string value;
    bool file;
    double hz;
    bool paced;
    int64_t rate, channels;
    bool isFloat, big;
    std::string path;
  };
  // The last rows pin two details of the grammar: FORMAT is accepted in lower case, and PATH is
  // all that follows the fourth colon, so "c:/x:y" keeps its own colons. File rows still expect hz
  // to be 440, the value a plain "sine" gives.
  const Good good[] = {
      {"1", false, 440, true, 0, 0, false, false, ""},
      {"sine", false, 440, true, 0, 0, false, false, ""},
      {"sine:1000", false, 1000, true, 0, 0, false, false, ""},
      {"sine:261.63", false, 261.63, true, 0, 0, false, false, ""},
      {"file:S16LE:48000:2:/tmp/a.raw", true, 440, true, 48000, 2, false, false, "/tmp/a.raw"},
      {"file:f32be:8000:1:c:/x:y", true, 440, true, 8000, 1, true, true, "c:/x:y"},
      {"file-unpaced:S16BE:16000:32:p", true, 440, false, 16000, 32, false, true, "p"},
  };
  for (const Good& g : good) {
    auto c = ParseVirtualMicrophone(g.value);
    ASSERT_TRUE(c) << g.value << ": " << c.error().str();
    ASSERT_NE(*c, nullptr) << g.value;
    EXPECT_EQ((*c)->file, g.file) << g.value;
    EXPECT_DOUBLE_EQ((*c)->hz, g.hz) << g.value;
    EXPECT_EQ((*c)->paced, g.paced) << g.value;
    EXPECT_EQ((*c)->path, g.path) << g.value;
    // The zero rate and channel count in the sine rows only fill the table; the setting is
    // compared for file values alone.
    if (g.file) {
      EXPECT_EQ((*c)->setting.SampleRate, g.rate) << g.value;
      EXPECT_EQ((*c)->setting.ChannelCount, g.channels) << g.value;
      EXPECT_EQ((*c)->setting.IsFloat, g.isFloat) << g.value;
      EXPECT_EQ((*c)->setting.IsBigEndian, g.big) << g.value;
      EXPECT_EQ((*c)->setting.SampleSize, g.isFloat ? 4 : 2) << g.value;
      EXPECT_EQ((*c)->setting.Latency, kLatency) << g.value;
    }
  }
  for (const char* off : {"", "0"}) {
    auto c = ParseVirtualMicrophone(off);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, nullptr) << off;
  }
  // Several rows sit just past a limit: 20001 Hz, a rate of 384001 and 33 channels, where the good
  // table accepts 32. The twenty-digit channel count does not fit in 64 bits and must be refused
  // by the same message, not wrapped into range.
  const std::pair<std::string, std::string> bad[] = {
      {"2", "unknown mode"},
      {"sine:", "HZ must be"},
      {"sine:0", "HZ must be"},
      {"sine:-5", "HZ must be"},
      {"sine:20001", "HZ must be"},
      {"sine:4e2", "HZ must be"},
      {"sine:nan", "HZ must be"},
      {"file:S16LE:48000:2", "missing fields"},
      {"file:S16LE:48000:2:", "missing PATH"},
      {"file:S24LE:48000:2:p", "FORMAT must be"},
      {"file:S16LE:0:2:p", "RATE must be"},
      {"file:S16LE:384001:2:p", "RATE must be"},
      {"file:S16LE:48k:2:p", "RATE must be"},
      {"file:S16LE:48000:0:p", "CHANNELS must be"},
      {"file:S16LE:48000:33:p", "CHANNELS must be"},
      {"file:S16LE:48000:99999999999999999999:p", "CHANNELS must be"},
  };
  for (const auto& [value, why] : bad) {
    auto c = ParseVirtualMicrophone(value);
    ASSERT_FALSE(c) << value;
    // The message must quote the whole value given, not just the field that failed.
    EXPECT_THAT(c.error().str(), HasSubstr("LUMORA_VIRTUAL_MICROPHONE: invalid value \"" + value))
        << value;
    EXPECT_THAT(c.error().str(), HasSubstr(why)) << value;
  }
}

// Interleaved S16LE bytes of `frames` frames: sample c of frame i is (i * channels + c) * sign.
std::vector<uint8_t> s16(int frames, int channels) {
  std::vector<uint8_t> out;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Going through uint16_t gives the two's complement bits to split into bytes. For stereo,
      // frame 1, channel 1 is -(1 * 2 + 1) = -3, which is 0xFFFD and is stored as FD FF.
      const auto v = static_cast<uint16_t>(static_cast<int16_t>((i * channels + c) * (c ? -1 : 1)));
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return out;
}

// Returns the path so that a caller can append it to a "file:" value. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// The value must be one that parses and is not "off", since the configuration is moved out of the
// pointer whatever the check before it found. A missing file does not fail here: it is reported by
// AudioRecord.
std::shared_ptr<microphone> open(const std::string& value) {
  auto c = ParseVirtualMicrophone(value);
  EXPECT_TRUE(c && *c);
  auto mic = newVirtualMicrophone(std::move(**c));
  EXPECT_FALSE(mic->Open());
  return mic;
}

// Unpaced, nothing is lost: every sample in order, the last partial chunk (less the trailing byte
// of an incomplete frame), then the end.
TEST(VirtualFileMicrophoneTest, UnpacedDeliversEverySampleThenEnds) {
  std::vector<uint8_t> bytes = s16(2000, 2);
  // Half of a 16-bit sample, and so a quarter of a stereo frame, which must not show up in the
  // last chunk.
  bytes.push_back(0x7F);
  const std::string path = writeFile("mic.s16", bytes);
  auto mic = open("file-unpaced:S16LE:48000:2:" + path);
  ASSERT_EQ(mic->Properties().size(), 1u);
  Expected<audio::ReaderPtr> r = mic->AudioRecord(mic->Properties()[0]);
  ASSERT_TRUE(r) << r.error().str();
  int64_t at = 0;
  std::vector<int64_t> lens;
  for (;;) {
    audio::ReadResult chunk = (*r)->Read();
    if (chunk.err == io::ErrEOF) break;
    ASSERT_FALSE(chunk.err) << chunk.err.str();
    const wave::ChunkInfo info = chunk.value->ChunkInfo();
    EXPECT_EQ(info.SamplingRate, 48000);
    lens.push_back(info.Len);
    // at runs on across chunks, so a frame lost or repeated at a chunk boundary shifts every later
    // comparison.
    for (int64_t i = 0; i < info.Len; ++i, ++at) {
      // Int() carries the 16-bit sample in its upper half, hence the shift.
      ASSERT_EQ(chunk.value->At(i, 0).Int() >> 16, at * 2) << at;
      ASSERT_EQ(chunk.value->At(i, 1).Int() >> 16, -(at * 2 + 1)) << at;
    }
  }
  // A chunk is 20 ms, 960 frames at 48 kHz, so 2000 frames split into 960 + 960 + 80.
  EXPECT_EQ(lens, (std::vector<int64_t>{960, 960, 80}));
  // The end is lasting: reading again after it gives the same error.
  EXPECT_EQ((*r)->Read().err, io::ErrEOF);
  EXPECT_FALSE(mic->Close());
}

TEST(VirtualFileMicrophoneTest, FloatBigEndianSamplesDecode) {
  std::vector<uint8_t> bytes;
  for (float v : {0.25f, -0.5f, 1.0f}) {
    const auto b = std::bit_cast<uint32_t>(v);
    // Most significant byte first: 0.25f is 0x3E800000 and is written as 3E 80 00 00.
    for (int k = 3; k >= 0; --k) bytes.push_back(static_cast<uint8_t>(b >> (8 * k)));
  }
  auto mic = open("file-unpaced:F32BE:100:1:" + writeFile("mic.f32", bytes));
  Expected<audio::ReaderPtr> r = mic->AudioRecord(mic->Properties()[0]);
  ASSERT_TRUE(r);
  audio::ReadResult chunk = (*r)->Read();
  ASSERT_FALSE(chunk.err) << chunk.err.str();
  auto* f = dynamic_cast<wave::Float32Interleaved*>(chunk.value.get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Data, (std::vector<float>{0.25f, -0.5f}));  // 2 samples = 20 ms at 100 Hz
}

// A FIFO that nobody writes to: recording waits, and closing ends it at once.
TEST(VirtualFileMicrophoneTest, CloseEndsAWaitOnAnIdleFIFO) {
  // A FIFO left by an earlier run would make mkfifo fail, so the path is cleared first.
  const std::string path = ::testing::TempDir() + "/mic.fifo";
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto mic = open("file:S16LE:48000:2:" + path);
  // A plain open of a FIFO for reading blocks until a writer comes. AudioRecord has to return here
  // without one, leaving the wait to Read.
  Expected<audio::ReaderPtr> r = mic->AudioRecord(mic->Properties()[0]);
  ASSERT_TRUE(r) << r.error().str();
  // Read blocks, so it runs on its own thread while this one closes the microphone under it.
  auto read = std::async(std::launch::async, [&] { return (*r)->Read().err; });
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(mic->Close());
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), io::ErrEOF);
  ::unlink(path.c_str());
}

TEST(VirtualMicrophoneTest, BadRecordingsAreErrors) {
  auto sine = open("sine");
  prop::Media p = sine->Properties()[0];
  // One field of an offered setting is changed, so the rate and sample type in the message are
  // still those the sine offers.
  p.Audio.ChannelCount = 3;
  EXPECT_THAT(
      sine->AudioRecord(p).error().str(),
      HasSubstr("setting of 3 channels at 48000 Hz (2-byte integer samples) is not offered"));
  auto missing = open("file:S16LE:48000:2:/nonexistent/mic.raw");
  EXPECT_THAT(missing->AudioRecord(missing->Properties()[0]).error().str(),
              HasSubstr("cannot open /nonexistent/mic.raw: No such file or directory"));
  EXPECT_FALSE(sine->Close());
  // p still asks for three channels, yet the error is about the closed microphone: that state is
  // checked before the setting.
  EXPECT_THAT(sine->AudioRecord(p).error().str(), HasSubstr("not opened"));
}

// The sine through device selection, an audio track, the Opus encoder and the RTP reader: one
// Opus packet per RTP packet, timestamps one frame apart (frames twice the track's chunk length
// here), and the tone decodes back at 440 Hz.
TEST(VirtualMicrophoneTest, SineThroughGetUserMediaOpusAndRTP) {
  testing::FakeAlsa noDevices;
  testing::ScopedFakeAlsa scoped(noDevices);
  // The variable must be set before registerMicrophones, which is where it takes effect. It is
  // unset straight after, so that it does not leak into other tests of the process.
  setenv(kVirtualMicrophoneVariable, "sine", 1);
  driver::Manager m;
  registerMicrophones(m);
  unsetenv(kVirtualMicrophoneVariable);

  auto params = std::make_shared<opus::Params>();
  // 40 ms at 48 kHz is 1920 samples, the figure expected below for both the decoded length and the
  // timestamp step.
  params->FrameDuration = 40ms;
  MediaStreamConstraints request;
  request.Audio = [](MediaTrackConstraints& c) {
    c.AudioConstraints.SampleRate = std::make_shared<prop::Int>(48000);
    c.AudioConstraints.ChannelCount = std::make_shared<prop::Int>(1);
  };
  request.Codec = NewCodecSelector(WithAudioEncoders(params));
  Expected<MediaStreamPtr> stream = GetUserMedia(m, *logging::NewLogger("test"), request);
  ASSERT_TRUE(stream) << stream.error().str();
  std::vector<TrackPtr> tracks = (*stream)->GetAudioTracks();
  ASSERT_EQ(tracks.size(), 1u);
  Expected<RTPReadCloserPtr> reader = tracks[0]->NewRTPReader("opus", 1200);
  ASSERT_TRUE(reader) << reader.error().str();

  // The packets are decoded once all are read, so that the reader keeps up with the paced source
  // where the machine is slow (under an emulator).
  std::vector<rtp::Packet> packets;
  for (int i = 0; i < 15; ++i) {
    RTPReadResult r = (*reader)->Read();
    ASSERT_FALSE(r.err) << r.err.str();
    ASSERT_EQ(r.value.size(), 1u);
    packets.push_back(r.value[0]);
  }
  int rc = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &rc);
  ASSERT_EQ(rc, OPUS_OK);
  // Room for 120 ms at 48 kHz, the longest an Opus packet can last.
  std::vector<float> pcm(5760);
  std::vector<float> decoded;
  for (const rtp::Packet& p : packets) {
    const int n = opus_decode_float(dec, p.Payload.data(),
                                    static_cast<opus_int32>(p.Payload.size()), pcm.data(), 5760, 0);
    EXPECT_EQ(n, 1920);
    // opus_decode_float returns a negative code on failure, and the EXPECT above does not stop the
    // test, so max keeps the range from ending before it begins.
    decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
  }
  opus_decoder_destroy(dec);
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].PayloadType, 111);
    // Sequence numbers are 16 bits and wrap. The subtraction is done in int, so 0 after 65535
    // gives -65535, which the cast turns back into 1.
    EXPECT_EQ(static_cast<uint16_t>(packets[i].SequenceNumber - packets[i - 1].SequenceNumber), 1);
    EXPECT_EQ(packets[i].Timestamp - packets[i - 1].Timestamp, 1920u) << i;
    EXPECT_EQ(packets[i].SSRC, packets[0].SSRC);
  }
  // The intervals between rising zero crossings over the second half. A reader that still falls
  // more than the device's queue behind real time (a loaded machine, an emulator) makes the paced
  // source drop its oldest periods, which splices the tone: the intervals across a splice, far
  // from the others, are left out, and most must be whole.
  std::vector<int> intervals;
  // -1 means no crossing seen yet; the first one only starts an interval.
  int previous = -1;
  for (size_t i = decoded.size() / 2; i < decoded.size(); ++i) {
    if (decoded[i - 1] < 0 && decoded[i] >= 0) {
      if (previous >= 0) intervals.push_back(static_cast<int>(i) - previous);
      previous = static_cast<int>(i);
    }
  }
  ASSERT_GT(intervals.size(), 10u);
  std::vector<int> sorted = intervals;
  // The median stands for an unspliced cycle as long as splices are the minority. The check above
  // also makes sure there is an element to pick.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const int median = sorted[sorted.size() / 2];
  int64_t samples = 0, cycles = 0;
  for (int n : intervals) {
    // Drops intervals more than a tenth away from the median, in integers: with a median of 109, a
    // difference of 10 stays (100 <= 109) and one of 11 goes (110 > 109).
    if (std::abs(n - median) * 10 > median) continue;
    samples += n;
    ++cycles;
  }
  // At least three quarters must remain: of 131 intervals, 99 pass (396 >= 393) and 98 do not.
  // This also keeps samples above zero for the division below.
  ASSERT_GE(cycles * 4, static_cast<int64_t>(intervals.size()) * 3)
      << intervals.size() - static_cast<size_t>(cycles) << " of " << intervals.size()
      << " cycles spliced";
  // A cycle at 440 Hz is 109.09 samples, so single intervals come out as 109 or 110, or 440.4 and
  // 436.4 Hz. Averaging over the kept cycles recovers the fraction, and 4.4 Hz allows 1%.
  EXPECT_NEAR(static_cast<double>(cycles) * 48000.0 / static_cast<double>(samples), 440, 4.4);
  EXPECT_FALSE((*reader)->Close());
  EXPECT_FALSE(tracks[0]->Close());
}

// Bound to a peer connection, the sine's track feeds one Opus packet of 20 ms per sample, counted
// as 960 ticks of the 48 kHz clock, on the connection's audio codec.
TEST(VirtualMicrophoneTest, SineBoundToAPeerConnectionAsOpus) {
  testing::FakeAlsa noDevices;
  testing::ScopedFakeAlsa scoped(noDevices);
  setenv(kVirtualMicrophoneVariable, "1", 1);
  driver::Manager m;
  registerMicrophones(m);
  unsetenv(kVirtualMicrophoneVariable);
  MediaStreamConstraints request;
  request.Audio = [](MediaTrackConstraints&) {};
  request.Codec = NewCodecSelector(WithAudioEncoders(std::make_shared<opus::Params>()));
  Expected<MediaStreamPtr> stream = GetUserMedia(m, *logging::NewLogger("test"), request);
  ASSERT_TRUE(stream) << stream.error().str();
  TrackPtr track = (*stream)->GetAudioTracks().at(0);

  // H.264 is listed first, so Bind has to pick the codec that suits an audio track and not simply
  // the first one.
  auto pc = std::make_shared<webrtc::MemoryPeerConnection>(std::vector<webrtc::RTPCodecPtr>{
      std::make_shared<webrtc::RTPCodec>(*codec::NewRTPH264Codec(90000)),
      std::make_shared<webrtc::RTPCodec>(*codec::NewRTPOpusCodec(48000, 2))});
  Expected<webrtc::TrackPtr> bound = track->Bind(pc);
  ASSERT_TRUE(bound) << bound.error().str();
  auto out = std::dynamic_pointer_cast<webrtc::MemoryTrack>(*bound);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->PayloadType, 111);
  EXPECT_EQ(out->Label, "audio/opus");
  // Ten samples are about 200 ms of paced sound; the 5 s limit is there for slow machines.
  ASSERT_TRUE(out->WaitForSamples(10, 5s));
  EXPECT_FALSE(track->Unbind(pc));
  for (const webrtc::Sample& sample : out->Samples()) {
    EXPECT_EQ(sample.Samples, 960u);
    // Reads the duration from the packet itself, a check independent of the count stored beside
    // it. A malformed packet gives a negative code and fails too.
    EXPECT_EQ(opus_packet_get_nb_samples(sample.Data.data(),
                                         static_cast<opus_int32>(sample.Data.size()), 48000),
              960);
  }
  EXPECT_FALSE(track->Close());
}

}  // namespace
}  // namespace lumora::microphone
