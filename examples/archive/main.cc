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
// Everything runs on the main thread: the copy loop is the track's only consumer, so the stop
// transform and the encoder run inside its reads. SIGINT is turned into an item of a one-slot
// queue, which the stop transform polls once per frame.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/queue.h"
#include "lumora/base/stream.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/pkg/frame/format.h"
#include "lumora/pkg/prop/prop.h"
#include "lumora/track.h"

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

// Turns SIGINT into items of a queue, each put in if there is room and dropped otherwise.
//
// A signal handler may not lock the queue's mutex, so the handler only writes the signal's
// number into a pipe (write(2) is async-signal-safe) and a watcher thread moves what arrives
// there into the queue. While a notifier exists, SIGINT no longer ends the process; once it is
// stopped, SIGINT is ignored. One notifier at a time.
//
// The queue is only looked into when a frame comes, so a camera that delivers none would leave
// Ctrl+C unanswered for ever. A signal that finds the queue still holding one that came
// `kUnanswered` or more before calls `onUnanswered` on the watcher thread instead.
class SignalNotifier {
 public:
  static constexpr std::chrono::seconds kUnanswered{1};

  static Expected<std::unique_ptr<SignalNotifier>> New(lumora::base::Queue<int>& sigs,
                                                       std::function<void()> onUnanswered) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return lumora::Unexpected(lumora::Errorf("pipe: {}", lumora::base::ErrnoText(errno)));
    }
    // The handler must never block on a full pipe; a signal that finds it full is dropped, as
    // the queue would drop it anyway.
    (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::unique_ptr<SignalNotifier> n(
        new SignalNotifier(sigs, std::move(onUnanswered), fds[0], fds[1]));
    pipeFd.store(fds[1]);
    struct sigaction sa = {};
    sa.sa_handler = &SignalNotifier::handle;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, &sa, nullptr) != 0) {
      const int e = errno;
      n->Stop();
      return lumora::Unexpected(lumora::Errorf("sigaction: {}", lumora::base::ErrnoText(e)));
    }
    return n;
  }

  ~SignalNotifier() { Stop(); }
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

  // Ignores SIGINT from now on, waits for a handler still running, and ends the watcher.
  void Stop() {
    if (!watcher_.joinable()) return;
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGINT, &sa, nullptr);
    pipeFd.store(-1);
    while (handlersRunning.load() != 0) std::this_thread::yield();
    // A zero byte tells the watcher to end; the pipe is drained by it, so room comes.
    const unsigned char stop = 0;
    while (::write(writeFd_, &stop, 1) != 1) {
      pollfd p = {writeFd_, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    }
    watcher_.join();
    ::close(readFd_);
    ::close(writeFd_);
  }

 private:
  SignalNotifier(lumora::base::Queue<int>& sigs, std::function<void()> onUnanswered, int readFd,
                 int writeFd)
      : onUnanswered_(std::move(onUnanswered)), readFd_(readFd), writeFd_(writeFd) {
    watcher_ = std::thread([this, &sigs] { watch(sigs); });
  }

  static void handle(int signo) {
    const int saved = errno;
    handlersRunning.fetch_add(1);
    const int fd = pipeFd.load();
    const unsigned char b = static_cast<unsigned char>(signo);
    if (fd >= 0) (void)!::write(fd, &b, 1);
    handlersRunning.fetch_sub(1);
    errno = saved;
  }

  void watch(lumora::base::Queue<int>& sigs) const {
    std::chrono::steady_clock::time_point queuedAt;
    unsigned char buf[64];
    for (;;) {
      const ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 0) return;
        if (sigs.TrySend(buf[i])) {
          queuedAt = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - queuedAt >= kUnanswered) {
          onUnanswered_();
        }
      }
    }
  }

  // Lock-free atomics, so the handler may use them.
  static inline std::atomic<int> pipeFd{-1};
  static inline std::atomic<int> handlersRunning{0};
  static_assert(std::atomic<int>::is_always_lock_free);

  const std::function<void()> onUnanswered_;
  const int readFd_;
  const int writeFd_;
  std::thread watcher_;
};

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

int run(int argc, char** argv) {
  namespace base = lumora::base;
  namespace prop = lumora::prop;

  if (argc != 2) {
    fmt::print("usage: {} <path/to/file.h264>\n", argv[0]);
    return 0;
  }
  const std::string dest = argv[1];

  base::Queue<int> sigs(1);
  // A second Ctrl+C while the camera sends nothing ends the program at once, without the
  // clean-ups: the main thread is inside the camera's read, and a driver is operated by one
  // thread at a time. Everything written is in the file already.
  std::unique_ptr<SignalNotifier> notifier = must(SignalNotifier::New(sigs, [] {
    static constexpr char kMessage[] =
        "interrupted again while no frame came from the camera: stopping at once\n";
    (void)writeAll(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(2);
  }));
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

  std::vector<lumora::TrackPtr> videoTracks = mediaStream->GetVideoTracks();
  auto track =
      videoTracks.empty() ? nullptr : std::dynamic_pointer_cast<lumora::VideoTrack>(videoTracks[0]);
  if (track == nullptr) must(lumora::NewError("the media stream holds no video track"));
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

  const std::string codecName = lumora::codec::NewRTPH264Codec(90000)->Name;
  lumora::EncodedReaderPtr reader = must(track->NewEncodedReader(codecName));
  deferred().Add([reader] { (void)reader->Close(); });

  Error openErr;
  std::unique_ptr<base::File> out =
      base::File::Open(dest, O_RDWR | O_CREAT | O_TRUNC, 0666, &openErr);
  must(openErr);

  fmt::print("Recording... Press Ctrl+c to stop\n");
  std::fflush(stdout);
  progress.Start();
  deferred().Add([&progress] { progress.Finish(); });

  CountingWriter writer(*out, progress);
  must(base::Copy(writer, *reader).err);

  progress.Finish();
  fmt::print("Your video has been recorded to {}\n", dest);
  std::fflush(stdout);

  deferred().Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
