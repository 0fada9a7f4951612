// lumora-rtp: sends the best-fitting camera as H.264 over RTP, the way `ffmpeg -f rtp` does.
//
//   lumora-rtp <host:port> <file.sdp>
//   lumora-rtp -h | --help       the usage, on standard output
//   lumora-rtp --version         the version
//
// Writes a session description for the stream to <file.sdp> first (before the camera is asked
// for a frame; a regular file is replaced whole, a FIFO or /dev/stdout written in place), then
// records a 640x480 YUY2 video track as the recorder does (x264 at 1 Mbit/s, a key frame at least
// every 60 frames, preset medium) and sends the track's RTP packets over UDP to host:port until
// Ctrl+C or the end of the stream. A receiver opens the description, for instance
//   ffmpeg -protocol_whitelist file,udp,rtp -i file.sdp out.mp4
// An argument that begins with '-' is never an address or a path (write ./-name).
//
// Ctrl+C ends the stream at the next frame; a camera that sends nothing for a second after it
// ends the program at once, with a message. When a message cannot be written to standard output
// (a full disk, a closed pipe), the stream goes on; the failure is reported at the end.
// Exit status: 0 after Ctrl+C or the end of the stream, 2 on a usage error or a failure.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/program.h"
#include "lumora/base/queue.h"
#include "lumora/codec.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/io/video/video.h"
#include "lumora/pkg/prop/prop.h"
#include "lumora/rtpreader.h"
#include "lumora/track.h"
#include "lumora/version.h"
#include "tools/lumora-rtp/sender.h"

namespace {

using namespace lumora;

// Largest RTP packet we send: fits any path's MTU with room for tunnels.
constexpr int kMTU = 1200;

// Every failure returns its error; the clean-ups arranged so far run on the way out.
Error run(const std::string& address, const std::string& sdpPath, base::Messages& messages) {
  Expected<rtptool::Destination> dest = rtptool::ParseDestination(address);
  if (!dest) return dest.error();
  Expected<rtptool::UDPSender> sender = rtptool::UDPSender::Open(*dest);
  if (!sender) return sender.error();

  base::Queue<int> sigs(1);
  Expected<std::unique_ptr<base::SignalNotifier>> notifier = base::SignalNotifier::New(
      sigs, {.after = std::chrono::seconds(1), .repeat = false, .onUnanswered = [] {
               static constexpr char kMessage[] =
                   "interrupted while no frame came from the camera: stopping at once\n";
               (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
               ::_exit(2);
             }});
  if (!notifier) return notifier.error();

  auto x264Params = std::make_shared<x264::Params>();
  x264Params->BitRate = 1'000'000;
  x264Params->KeyFrameInterval = 60;
  x264Params->Preset = x264::PresetMedium;
  CodecSelectorPtr codecSelector = NewCodecSelector(WithVideoEncoders(x264Params));

  // The description depends on the address and the codec only: a receiver can open it before
  // the camera has delivered anything.
  const codec::RTPCodecPtr codec = x264Params->RTPCodec();
  rtptool::StreamDescription description{codec->Name, codec->ClockRate, codec->PayloadType,
                                         codec->SDPFmtpLine};
  if (Error err =
          rtptool::WriteFileAtomically(sdpPath, rtptool::SessionDescription(*dest, description))) {
    return err;
  }

  MediaStreamConstraints request;
  request.Video = [](MediaTrackConstraints& c) {
    c.VideoConstraints.Width = std::make_shared<prop::Int>(640);
    c.VideoConstraints.Height = std::make_shared<prop::Int>(480);
    c.VideoConstraints.FrameFormat = std::make_shared<prop::FrameFormat>("YUY2");
  };
  request.Codec = codecSelector;
  Expected<MediaStreamPtr> stream = GetUserMedia(request);
  if (!stream) return stream.error();
  std::vector<std::shared_ptr<VideoTrack>> tracks = (*stream)->VideoTracks();
  if (tracks.empty()) return NewError("the media stream has no video track");
  std::shared_ptr<VideoTrack> track = tracks.front();
  struct Closer {
    TrackPtr t;
    ~Closer() { (void)t->Close(); }
  } closeTrack{track};

  // Ctrl+C ends the stream at the next frame the track reads from the camera.
  track->Transform({[&sigs](video::ReaderPtr r) -> video::ReaderPtr {
    return video::NewReaderFunc([r, &sigs]() -> video::ReadResult {
      if (sigs.TryReceive()) return {nullptr, NoRelease, io::ErrEOF};
      return r->Read();
    });
  }});

  Expected<RTPReadCloserPtr> reader = track->NewRTPReader(codec->Name, kMTU);
  if (!reader) return reader.error();
  struct ReaderCloser {
    RTPReadCloserPtr r;
    ~ReaderCloser() { (void)r->Close(); }
  } closeReader{*reader};

  messages.Say(fmt::format("Sending RTP to {}... Press Ctrl+c to stop\n", address));
  uint64_t frames = 0;
  uint64_t packets = 0;
  for (;;) {
    RTPReadResult r = (*reader)->Read();
    if (r.err == io::ErrEOF) break;
    if (r.err) return r.err;
    for (const rtp::Packet& p : r.value) {
      Expected<std::vector<uint8_t>> bytes = p.Marshal();
      if (!bytes) return bytes.error();
      if (Error err = sender->Send(*bytes)) return err;
    }
    r.release();
    if (!r.value.empty()) ++frames;
    packets += r.value.size();
  }
  messages.Say(fmt::format("Sent {} frames in {} RTP packets\n", frames, packets));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  lumora::base::IgnoreBrokenPipes();
  const std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : "lumora-rtp";
  const std::string usage = fmt::format("usage: {} <host:port> <file.sdp>\n", name);
  lumora::base::Messages messages;
  const auto finish = [&messages](int status) {
    if (!messages.failed()) return status;
    std::fprintf(stderr, "%s\n", messages.failed().str().c_str());
    return 2;
  };
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      messages.Say(usage +
                   "Sends the best-fitting camera as H.264 over RTP to host:port, described for "
                   "a receiver in file.sdp.\n");
      return finish(0);
    }
    if (arg == "--version") {
      messages.Say(fmt::format("lumora-rtp (lumora) {}\n", lumora::kVersion));
      return finish(0);
    }
  }
  if (argc != 3) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  for (int i = 1; i < 3; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with('-')) {
      std::fprintf(stderr, "%s: unknown option %s (write ./%s for a file of that name)\n%s",
                   name.c_str(), argv[i], argv[i], usage.c_str());
      return 2;
    }
  }
  if (lumora::Error err = run(argv[1], argv[2], messages)) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return 2;
  }
  return finish(0);
}
