// lumora-rtp: sends the best-fitting camera as H.264 over RTP, the way `ffmpeg -f rtp` does.
//
//   lumora-rtp <host:port> <file.sdp>
//
// Records a 640x480 YUY2 video track as the recorder does (x264 at 1 Mbit/s, a key frame at least
// every 60 frames, preset medium), writes a session description for the stream to <file.sdp>,
// then sends the track's RTP packets over UDP to host:port until Ctrl+C or the end of the stream.
// A receiver opens the description, for instance
//   ffmpeg -protocol_whitelist file,udp,rtp -i file.sdp out.mp4
// Exit status: 0 after Ctrl+C or the end of the stream, 2 on a usage error or a failure.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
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
#include "tools/lumora-rtp/sender.h"

namespace {

using namespace lumora;

// Largest RTP packet we send: fits any path's MTU with room for tunnels.
constexpr int kMTU = 1200;

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) { interrupted.store(true, std::memory_order_relaxed); }

// Every failure returns its error; the clean-ups arranged so far run on the way out.
Error run(const std::string& address, const std::string& sdpPath) {
  Expected<rtptool::Destination> dest = rtptool::ParseDestination(address);
  if (!dest) return dest.error();
  Expected<rtptool::UDPSender> sender = rtptool::UDPSender::Open(*dest);
  if (!sender) return sender.error();

  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0) return NewError("cannot handle SIGINT");

  auto x264Params = std::make_shared<x264::Params>();
  x264Params->BitRate = 1'000'000;
  x264Params->KeyFrameInterval = 60;
  x264Params->Preset = x264::PresetMedium;
  CodecSelectorPtr codecSelector = NewCodecSelector(WithVideoEncoders(x264Params));

  MediaStreamConstraints request;
  request.Video = [](MediaTrackConstraints& c) {
    c.VideoConstraints.Width = std::make_shared<prop::Int>(640);
    c.VideoConstraints.Height = std::make_shared<prop::Int>(480);
    c.VideoConstraints.FrameFormat = std::make_shared<prop::FrameFormat>("YUY2");
  };
  request.Codec = codecSelector;
  Expected<MediaStreamPtr> stream = GetUserMedia(request);
  if (!stream) return stream.error();
  std::vector<TrackPtr> tracks = (*stream)->GetVideoTracks();
  if (tracks.empty()) return NewError("the media stream has no video track");
  auto track = std::dynamic_pointer_cast<VideoTrack>(tracks.front());
  if (!track) return NewError("the video track is not a VideoTrack");
  struct Closer {
    TrackPtr t;
    ~Closer() { (void)t->Close(); }
  } closeTrack{track};

  // Ctrl+C ends the stream at the next frame the track reads from the camera.
  track->Transform({[](video::ReaderPtr r) -> video::ReaderPtr {
    return video::NewReaderFunc([r]() -> video::ReadResult {
      if (interrupted.load(std::memory_order_relaxed)) return {nullptr, NoRelease, io::ErrEOF};
      return r->Read();
    });
  }});

  const codec::RTPCodecPtr codec = x264Params->RTPCodec();
  Expected<RTPReadCloserPtr> reader = track->NewRTPReader(codec->Name, kMTU);
  if (!reader) return reader.error();
  struct ReaderCloser {
    RTPReadCloserPtr r;
    ~ReaderCloser() { (void)r->Close(); }
  } closeReader{*reader};

  rtptool::StreamDescription description{codec->Name, codec->ClockRate, codec->PayloadType,
                                         codec->SDPFmtpLine};
  if (Error err =
          rtptool::WriteFileAtomically(sdpPath, rtptool::SessionDescription(*dest, description))) {
    return err;
  }

  std::printf("Sending RTP to %s... Press Ctrl+c to stop\n", address.c_str());
  std::fflush(stdout);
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
  std::printf("Sent %llu frames in %llu RTP packets\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(packets));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <host:port> <file.sdp>\n", argc > 0 ? argv[0] : "lumora-rtp");
    return 2;
  }
  if (lumora::Error err = run(argv[1], argv[2])) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return 2;
  }
  return 0;
}
