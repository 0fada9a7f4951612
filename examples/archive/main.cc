// archive: records the best-fitting camera into a file of raw H.264 until Ctrl+C.
//
//   $ archive recording.h264
//   Recording... Press Ctrl+c to stop
//   ^CYour video has been recorded to recording.h264
//
// It asks for a 640x480 YUY2 video track, encodes it with x264 (1 Mbit/s, a key frame at least
// every 60 frames) and copies the H.264 Annex B byte stream into the file, nothing else around it.
// Any failure prints the error on standard error and exits with status 2, after closing what was
// opened, newest first. When standard error is a terminal, a progress line is kept there.
//
//   archive -h | --help    the usage, on standard output
//   archive --version      the version
// An argument that begins with '-' is never the output path: write ./-name for such a file. When
// a message cannot be written to standard output (a full disk, a closed pipe), the recording goes
// on and is closed properly; then the failure is reported on standard error, exit status 2.
//
// Everything runs on the main thread: the copy loop is the track's only consumer, so the stop
// transform and the encoder run inside its reads. SIGINT is turned into an item of a one-slot
// queue (base::SignalNotifier), which the stop transform polls once per frame.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/program.h"
#include "lumora/base/queue.h"
#include "lumora/base/stream.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/pkg/frame/format.h"
#include "lumora/pkg/prop/prop.h"
#include "lumora/track.h"
#include "lumora/version.h"

namespace {

using lumora::Error;
using lumora::Expected;

// The clean-ups of main, run newest first when main is left, normally or through `must`.
class Deferred {
 public:
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  // Runs every clean-up once; later calls find nothing left.
  void Run() {
    while (!fns_.empty()) {
      std::function<void()> fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

Deferred& deferred() {
  static Deferred d;
  return d;
}

// Stops the program when `err` is set: the clean-ups run, the error's text goes to standard
// error, and the exit status is 2.
void must(const Error& err) {
  if (!err) return;
  deferred().Run();
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", err.message());
  std::exit(2);
}

template <typename T>
T must(Expected<T> v) {
  if (!v) must(v.error());
  return std::move(*v);
}

// Writes every byte straight to `fd`, past any stdio buffer; false on failure.
bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The progress line on standard error, as ffmpeg keeps one: frames read from the camera, their
// average rate, bytes written, elapsed time and average bit rate, redrawn at most twice a second.
// Does nothing unless enabled. Main thread only.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Progress(bool enabled) : enabled_(enabled) {}

  // The first line comes half a second after the start, so that it does not cut into what the
  // encoder prints when it opens.
  void Start() {
    start_ = Clock::now();
    lastDraw_ = start_;
    started_ = true;
  }
  void Frame() {
    ++frames_;
    maybeDraw();
  }
  void Wrote(size_t n) {
    bytes_ += n;
    maybeDraw();
  }
  // Draws the final figures and ends the line, before the encoder's closing report; later calls
  // do nothing.
  void Finish() {
    if (!enabled_ || !started_ || finished_) return;
    draw(Clock::now());
    (void)writeAll(STDERR_FILENO, "\n", 1);
    finished_ = true;
  }

 private:
  void maybeDraw() {
    if (!enabled_ || !started_ || finished_) return;
    const Clock::time_point now = Clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(500)) return;
    draw(now);
  }

  void draw(Clock::time_point now) {
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double fps = secs > 0 ? static_cast<double>(frames_) / secs : 0;
    const double kbits = secs > 0 ? static_cast<double>(bytes_) * 8 / 1000 / secs : 0;
    const auto centis = static_cast<long long>(secs * 100);
    const std::string line = fmt::format(
        "\rframe={:6d} fps={:4.0f} size={:8d}KiB time={:02d}:{:02d}:{:02d}.{:02d} "
        "bitrate={:7.1f}kbits/s ",
        frames_, fps, bytes_ / 1024, centis / 360000, centis / 6000 % 60, centis / 100 % 60,
        centis % 100, kbits);
    (void)writeAll(STDERR_FILENO, line.data(), line.size());
    lastDraw_ = now;
  }

  const bool enabled_;
  bool started_ = false;
  bool finished_ = false;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  long long frames_ = 0;
  size_t bytes_ = 0;
};

// The output file, with every byte written counted for the progress line.
class CountingWriter final : public lumora::base::ByteWriter {
 public:
  CountingWriter(lumora::base::ByteWriter& dst, Progress& progress)
      : dst_(dst), progress_(progress) {}
  lumora::base::IOResult Write(std::span<const uint8_t> buf) override {
    lumora::base::IOResult r = dst_.Write(buf);
    progress_.Wrote(r.n);
    return r;
  }

 private:
  lumora::base::ByteWriter& dst_;
  Progress& progress_;
};

// Ends the program after its last message: status `status`, or 2 with the write failure on
// standard error.
int finish(const lumora::base::Messages& messages, int status) {
  if (!messages.failed()) return status;
  fmt::print(stderr, "{}\n", messages.failed().message());
  return 2;
}

int run(int argc, char** argv) {
  namespace base = lumora::base;
  namespace prop = lumora::prop;

  base::IgnoreBrokenPipes();
  base::Messages messages;
  const std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : "archive";
  const std::string usage = fmt::format("usage: {} <path/to/file.h264>\n", name);
  if (argc != 2) {
    messages.Say(usage);
    return finish(messages, 0);
  }
  const std::string_view arg = argv[1];
  if (arg == "-h" || arg == "--help") {
    messages.Say(
        usage +
        "Records the best-fitting camera at 640x480 into the file as raw H.264 (Annex B),\n"
        "1 Mbit/s, until Ctrl+C. LUMORA_VIRTUAL_CAMERA=1 records a test pattern.\n");
    return finish(messages, 0);
  }
  if (arg == "--version") {
    messages.Say(fmt::format("archive (lumora) {}\n", lumora::kVersion));
    return finish(messages, 0);
  }
  if (arg.starts_with('-')) {
    fmt::print(stderr, "{}: unknown option {} (write ./{} for a file of that name)\n{}", name, arg,
               arg, usage);
    return 2;
  }
  const std::string dest(arg);

  base::Queue<int> sigs(1);
  // A second Ctrl+C while the camera sends nothing ends the program at once, without the
  // clean-ups: the main thread is inside the camera's read, and a driver is operated by one
  // thread at a time. Everything written is in the file already.
  std::unique_ptr<base::SignalNotifier> notifier = must(base::SignalNotifier::New(
      sigs, {.after = std::chrono::seconds(1), .repeat = true, .onUnanswered = [] {
               static constexpr char kMessage[] =
                   "interrupted again while no frame came from "
                   "the camera: stopping at once\n";
               (void)writeAll(STDERR_FILENO, kMessage, sizeof kMessage - 1);
               ::_exit(2);
             }}));
  deferred().Add([&notifier] { notifier->Stop(); });

  auto x264Params = std::make_shared<lumora::x264::Params>();
  x264Params->BitRate = 1'000'000;
  x264Params->KeyFrameInterval = 60;
  x264Params->Preset = lumora::x264::PresetMedium;

  lumora::CodecSelectorPtr codecSelector =
      lumora::NewCodecSelector(lumora::WithVideoEncoders(x264Params));

  lumora::MediaStreamPtr mediaStream = must(lumora::GetUserMedia(lumora::MediaStreamConstraints{
      .Audio = nullptr,
      .Video =
          [](lumora::MediaTrackConstraints& c) {
            c.VideoConstraints.Width = std::make_shared<prop::Int>(640);
            c.VideoConstraints.Height = std::make_shared<prop::Int>(480);
            c.VideoConstraints.FrameFormat =
                std::make_shared<prop::FrameFormat>(lumora::frame::FormatYUY2);
          },
      .Codec = codecSelector,
  }));

  std::vector<std::shared_ptr<lumora::VideoTrack>> videoTracks = mediaStream->VideoTracks();
  if (videoTracks.empty()) must(lumora::NewError("the media stream holds no video track"));
  std::shared_ptr<lumora::VideoTrack> track = videoTracks[0];
  deferred().Add([track] { (void)track->Close(); });

  Progress progress(::isatty(STDERR_FILENO) == 1);
  track->Transform({[&sigs, &progress](lumora::video::ReaderPtr r) -> lumora::video::ReaderPtr {
    return lumora::video::NewReaderFunc([r, &sigs, &progress]() -> lumora::video::ReadResult {
      if (sigs.TryReceive()) {
        progress.Finish();
        return {nullptr, lumora::NoRelease, base::ErrEOF};
      }
      lumora::video::ReadResult res = r->Read();
      // Any error from the camera ends the recording too.
      if (res.err) {
        progress.Finish();
      } else {
        progress.Frame();
      }
      return res;
    });
  }});

  lumora::EncodedReaderPtr reader = must(track->NewEncodedReader(lumora::codec::NameH264));
  deferred().Add([reader] { (void)reader->Close(); });

  Error openErr;
  std::unique_ptr<base::File> out =
      base::File::Open(dest, O_RDWR | O_CREAT | O_TRUNC, 0666, &openErr);
  must(openErr);

  messages.Say("Recording... Press Ctrl+c to stop\n");
  progress.Start();
  deferred().Add([&progress] { progress.Finish(); });

  CountingWriter writer(*out, progress);
  must(base::Copy(writer, *reader).err);

  progress.Finish();
  messages.Say(fmt::format("Your video has been recorded to {}\n", dest));

  deferred().Run();
  return finish(messages, 0);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
