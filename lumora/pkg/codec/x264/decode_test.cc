// The encoder's output checked by an independent decoder (ffprobe and ffmpeg from FFmpeg).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lumora/pkg/codec/x264/encoder.h"
#include "lumora/pkg/codec/x264/testframes_test.h"
#include "lumora/pkg/codec/x264/x264.h"

namespace lumora::x264 {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::NalTypes;
using testing::Script;
using testing::Step;

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  // A command that cannot be started gives an empty string, and the exit status that pclose
  // returns is dropped. Callers therefore judge a command by its text alone, and append 2>&1 where
  // error messages should be part of that text.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Owns one uniquely named file under /tmp for the length of a test case and deletes it by path at
// the end.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/lumora-x264-XXXXXX.h264";
    // The 5 is the length of the ".h264" suffix that follows the six X's. mkstemps writes the
    // chosen name into the array in place, so `name` is copied to `path_` after the call. The
    // descriptor is closed at once because the stream is written later through the path.
    int fd = ::mkstemps(name, 5);
    if (fd >= 0) ::close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What one run of the encoder gave: an entry in `pictures` for each successful Read, and in
// `bytes` the sum of their sizes, which is also the size of the stream written.
struct Encoded {
  std::vector<std::vector<uint8_t>> pictures;
  size_t bytes = 0;
};

// Encodes `frames` arriving `gap` apart and writes the stream to `file`.
Encoded EncodeToFile(const Params& p, const prop::Media& media, std::vector<video::ImagePtr> frames,
                     base::Duration gap, const std::string& file) {
  // The script and the encoder share this clock, so the rate is measured from the gaps of the
  // steps and not from the real time the test takes.
  FakeClock clock;
  std::deque<Step> steps;
  for (auto& f : frames) steps.emplace_back(f, gap);
  Encoded out;
  auto built = newEncoder(Script(std::move(steps), &clock), media, p, clock.Clock());
  EXPECT_TRUE(built.has_value()) << built.error().message();
  if (!built) return out;
  // Flushed and closed when the function returns, before the callers run ffprobe or ffmpeg on the
  // file.
  std::ofstream f(file, std::ios::binary);
  for (;;) {
    codec::ReadResult r = (*built)->Read();
    // Any error ends the loop, so one that is not the end of the stream fails the test once
    // instead of repeating.
    if (r.err) {
      EXPECT_EQ(r.err, io::ErrEOF) << r.err.message();
      break;
    }
    f.write(reinterpret_cast<const char*>(r.value.data()),
            static_cast<std::streamsize>(r.value.size()));
    // Counted before the move below, which takes the bytes out of `r.value`.
    out.bytes += r.value.size();
    out.pictures.push_back(std::move(r.value));
    r.release();
  }
  EXPECT_EQ((*built)->Close(), Error());
  return out;
}

// An `fps` of 0 states no rate, which makes the encoder measure it from the first frames.
prop::Media MediaOf(int w, int h, float fps = 0) {
  prop::Media m;
  m.Video.Width = w;
  m.Video.Height = h;
  m.Video.FrameRate = fps;
  return m;
}

// noprint_wrappers=1 leaves bare "key=value" lines without section headers, the form the tests
// search for.
std::string Probe(const std::string& entries, const std::string& file) {
  return Shell("ffprobe -v error -select_streams v:0 " + entries +
               " -of default=noprint_wrappers=1 '" + file + "' 2>&1");
}

class Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL is a fatal failure, and one in SetUp keeps the test body from running.
    if (Shell("ffprobe -version; ffmpeg -version").find("ffmpeg version") == std::string::npos) {
      FAIL() << "ffprobe/ffmpeg missing: run scripts/install-deps.sh";
    }
  }
};

TEST_F(Decode, NinetyFramesOfAMovingPattern) {
  TempFile file;
  Params p;
  p.BitRate = 1'000'000;
  p.KeyFrameInterval = 60;
  p.Preset = PresetMedium;
  std::vector<video::ImagePtr> frames;
  for (int n = 0; n < 90; ++n) frames.push_back(testing::Pattern(640, 480, n));
  Encoded enc = EncodeToFile(p, MediaOf(640, 480), frames, 33333us, file.path());
  ASSERT_EQ(enc.pictures.size(), 90u);

  std::vector<int> first = NalTypes(enc.pictures[0]);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0], 7);  // SPS
  EXPECT_EQ(first[1], 8);  // PPS

  std::string info = Probe(
      "-count_frames -show_entries stream=codec_name,profile,width,height,r_frame_rate,"
      "nb_read_frames",
      file.path());
  // The newline closes each value, so that "width=640" cannot match a longer number such as 6400.
  // nb_read_frames comes from -count_frames, which decodes the stream instead of trusting a
  // header.
  EXPECT_NE(info.find("codec_name=h264\n"), std::string::npos) << info;
  EXPECT_NE(info.find("profile=High\n"), std::string::npos) << info;
  EXPECT_NE(info.find("width=640\n"), std::string::npos) << info;
  EXPECT_NE(info.find("height=480\n"), std::string::npos) << info;
  EXPECT_NE(info.find("r_frame_rate=30/1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("nb_read_frames=90\n"), std::string::npos) << info;

  std::istringstream keys(Probe("-show_entries frame=key_frame", file.path()));
  std::vector<int> key_at;
  std::string line;
  int index = 0;
  while (std::getline(keys, line)) {
    // rfind with position 0 is a prefix test. Other text that ffprobe prints is skipped without
    // advancing `index`, which counts frames.
    if (line.rfind("key_frame=", 0) != 0) continue;
    if (line == "key_frame=1") key_at.push_back(index);
    ++index;
  }
  EXPECT_EQ(index, 90);
  ASSERT_FALSE(key_at.empty());
  EXPECT_EQ(key_at.front(), 0);
  // The end of the stream closes the last interval. With a single key frame at 0 the list becomes
  // 0, 90, and the gap of 90 fails the limit of 60.
  key_at.push_back(index);
  for (size_t i = 1; i < key_at.size(); ++i) {
    EXPECT_LE(key_at[i] - key_at[i - 1], 60)
        << "key frames at " << key_at[i - 1] << ", " << key_at[i];
  }

  // The decoder finds nothing to complain about.
  EXPECT_EQ(Shell("ffmpeg -v error -i '" + file.path() + "' -f null - 2>&1"), "");
}

// The stream declares the rate the frames arrive at, or the track's stated rate.
TEST_F(Decode, DeclaresTheRateOfTheSource) {
  // 38 ms is about 26.3 frames a second, yet 25 is wanted; 50 us would be 20000 a second, and 30
  // is wanted instead. With a stated rate the gaps are not measured, so "stated 25" keeps 25 at
  // the same 50 us.
  struct Case {
    const char* name;
    float stated;
    base::Duration gap;
    const char* want;
  } cases[] = {
      {"camera at 15", 0, 66667us, "r_frame_rate=15/1"},
      {"camera at 30", 0, 33333us, "r_frame_rate=30/1"},
      {"camera at 25, jittery", 0, 38ms, "r_frame_rate=25/1"},
      {"unpaced file", 0, 50us, "r_frame_rate=30/1"},
      {"stated 25", 25, 50us, "r_frame_rate=25/1"},
      {"stated 29.97", 29.97f, 33333us, "r_frame_rate=30000/1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    Params p;
    p.BitRate = 200'000;
    p.Preset = PresetUltrafast;
    std::vector<video::ImagePtr> frames;
    // Ten frames are more than the six held for measuring, so the rate comes from the mean of the
    // two intervals between the fourth and the sixth.
    for (int n = 0; n < 10; ++n) frames.push_back(testing::Pattern(64, 48, n));
    Encoded enc = EncodeToFile(p, MediaOf(64, 48, c.stated), frames, c.gap, file.path());
    EXPECT_EQ(enc.pictures.size(), 10u);
    std::string info = Probe("-show_entries stream=r_frame_rate", file.path());
    EXPECT_NE(info.find(std::string(c.want) + "\n"), std::string::npos) << info;
  }
}

// The bit rate meets its target over the real duration whatever rate the camera has: x264
// budgets bits per frame from the rate it was given.
TEST_F(Decode, BitRateMeetsItsTargetAtTheCameraRate) {
  for (int fps : {15, 30}) {
    SCOPED_TRACE(fps);
    TempFile file;
    Params p;
    p.BitRate = 400'000;
    p.Preset = PresetUltrafast;
    const int n = 12 * fps;  // twelve seconds: the VBV buffer lets the first two run over
    std::vector<video::ImagePtr> frames;
    for (int i = 0; i < n; ++i) frames.push_back(testing::Noise(320, 240, i));
    Encoded enc = EncodeToFile(p, MediaOf(320, 240), frames,
                               std::chrono::nanoseconds(1'000'000'000 / fps), file.path());
    ASSERT_EQ(enc.pictures.size(), static_cast<size_t>(n));
    // Twelve seconds at both rates, so the limits below allow 480000 to 720000 bytes in total. If
    // x264 were told 30 while the camera gave 15, it would budget half the bits for each picture
    // and the result would land near 200 kbit/s.
    double seconds = static_cast<double>(n) / fps;
    double bitrate = static_cast<double>(enc.bytes) * 8 / seconds;
    EXPECT_GT(bitrate, 0.8 * p.BitRate);
    EXPECT_LT(bitrate, 1.2 * p.BitRate);
  }
}

}  // namespace
}  // namespace lumora::x264
