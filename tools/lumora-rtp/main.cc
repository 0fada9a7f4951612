// lumora-rtp: sends the best-fitting camera as H.264 over RTP, the way `ffmpeg -f rtp` does, and
// with --audio the best-fitting microphone as Opus beside it.
//
//   lumora-rtp [--audio] <host:port> <file.sdp>
//   lumora-rtp -h | --help       the usage, on standard output
//   lumora-rtp --version         the version
//
// Records a 640x480 YUY2 video track as the recorder does (x264 at 1 Mbit/s, a key frame at least
// every 60 frames, preset medium), writes a session description for the stream to <file.sdp> as
// soon as the devices are open, before the first frame (a regular file is replaced whole, a FIFO
// or /dev/stdout written in place), then sends the track's RTP packets over UDP to host:port until
// Ctrl+C or the end of the stream.
// With --audio it also records a 48 kHz stereo audio track, encodes it as Opus (64 kbit/s, 20 ms
// packets, RFC 7587) and sends it to port+2, described in the same session description; the
// program ends with the video, or with the first failure of either stream.
// A receiver opens the description, for instance
//   ffmpeg -protocol_whitelist file,udp,rtp -i file.sdp out.mp4
// An argument that begins with '-' (other than the options above) is never an address or a path:
// write ./-name for such a file.
//
// Ctrl+C ends the streams at the next video frame. One that nothing answers for a second (a
// device that sends nothing, before or while sending) ends the program at once, with a message.
// When a message cannot be written to standard output (a full disk, a closed pipe), the streams
// go on; the failure is reported at the end.
// Exit status: 0 after Ctrl+C or the end of the stream, 2 on a usage error, a failure, a failed
// message, or Ctrl+C that a silent device left unanswered.
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/program.h"
#include "lumora/base/queue.h"
#include "lumora/codec.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/codec/opus/opus.h"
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

// Whether the streams have started; read by the signal watcher's thread.
std::atomic<bool> sending{false};

// A Ctrl+C that no video frame has answered for a second: a device holds the program in a read
// (a FIFO that nobody writes to). Ends the program at once.
void stopUnanswered() {
  static constexpr char kBefore[] = "interrupted before sending\n";
  static constexpr char kWhile[] =
      "interrupted while no frame came from the camera: stopping at once\n";
  if (sending.load()) {
    (void)!::write(STDERR_FILENO, kWhile, sizeof kWhile - 1);
  } else {
    (void)!::write(STDERR_FILENO, kBefore, sizeof kBefore - 1);
  }
  ::_exit(2);
}

// Packets and frames one stream has sent.
struct Counts {
  uint64_t frames = 0;
  uint64_t packets = 0;
};

// Sends what `reader` yields through `sender` until `stop` says so or the stream ends; end of
// stream is no error.
Error sendAll(RTPReadCloser& reader, rtptool::UDPSender& sender, const std::atomic<bool>& stop,
              Counts& counts) {
  // Every packet is written into this one buffer as it is handed out and sent from it; the first
  // error ends the stream (the rest of that frame is not sent).
  struct send final : rtp::PacketViewSink {
    rtptool::UDPSender& sender;
    std::vector<uint8_t> wire = std::vector<uint8_t>(kMTU);
    uint64_t packets = 0;
    Error err;
    explicit send(rtptool::UDPSender& s) : sender(s) {}
    void operator()(const rtp::PacketView& p) override {
      if (err) return;
      if (p.MarshalSize() > wire.size()) wire.resize(p.MarshalSize());
      Expected<size_t> n = p.MarshalTo(wire);
      if (!n) {
        err = n.error();
        return;
      }
      err = sender.Send(std::span<const uint8_t>(wire.data(), *n));
      if (!err) ++packets;
    }
  } out(sender);
  while (!stop.load(std::memory_order_relaxed)) {
    const uint64_t before = out.packets;
    Error err = reader.ReadEach(out);
    if (err == io::ErrEOF) return {};
    if (err) return err;
    if (out.err) return out.err;
    if (out.packets != before) ++counts.frames;
    counts.packets += out.packets - before;
  }
  return {};
}

// Every failure returns its error; the clean-ups arranged so far run on the way out.
Error run(const std::string& address, const std::string& sdpPath, bool withAudio,
          base::Messages& messages) {
  Expected<rtptool::Destination> dest = rtptool::ParseDestination(address);
  if (!dest) return dest.error();
  Expected<rtptool::UDPSender> sender = rtptool::UDPSender::Open(*dest);
  if (!sender) return sender.error();
  rtptool::Destination audioDest = *dest;
  if (withAudio) {
    if (dest->port > 65533) {
      return Errorf("address \"{}\": the audio port, port+2, must be at most 65535", address);
    }
    audioDest.port = static_cast<uint16_t>(dest->port + 2);
    if (audioDest.family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&audioDest.addr)->sin6_port = htons(audioDest.port);
    } else {
      reinterpret_cast<sockaddr_in*>(&audioDest.addr)->sin_port = htons(audioDest.port);
    }
  }

  base::Queue<int> sigs(1);
  Expected<std::unique_ptr<base::SignalNotifier>> notifier = base::SignalNotifier::New(
      sigs, {.after = std::chrono::seconds(1), .repeat = false, .onUnanswered = stopUnanswered});
  if (!notifier) return notifier.error();

  auto x264Params = std::make_shared<x264::Params>();
  x264Params->BitRate = 1'000'000;
  x264Params->KeyFrameInterval = 60;
  x264Params->Preset = x264::PresetMedium;
  auto opusParams = std::make_shared<opus::Params>();
  opusParams->BitRate = 64'000;
  CodecSelectorPtr codecSelector =
      NewCodecSelector(WithVideoEncoders(x264Params), WithAudioEncoders(opusParams));

  MediaStreamConstraints request;
  request.Video = [](MediaTrackConstraints& c) {
    c.VideoConstraints.Width = std::make_shared<prop::Int>(640);
    c.VideoConstraints.Height = std::make_shared<prop::Int>(480);
    c.VideoConstraints.FrameFormat = std::make_shared<prop::FrameFormat>("YUY2");
  };
  if (withAudio) {
    request.Audio = [](MediaTrackConstraints& c) {
      c.AudioConstraints.SampleRate = std::make_shared<prop::Int>(48000);
      c.AudioConstraints.ChannelCount = std::make_shared<prop::Int>(2);
    };
  }
  request.Codec = codecSelector;
  Expected<MediaStreamPtr> stream = GetUserMedia(request);
  if (!stream) return stream.error();
  struct Closer {
    std::vector<TrackPtr> tracks;
    ~Closer() {
      for (const TrackPtr& t : tracks) (void)t->Close();
    }
  } closeTracks{(*stream)->GetTracks()};
  std::vector<std::shared_ptr<VideoTrack>> tracks = (*stream)->VideoTracks();
  if (tracks.empty()) return NewError("the media stream has no video track");
  std::shared_ptr<VideoTrack> track = tracks.front();

  // The description depends on the addresses and the codecs only: it is written once the devices
  // are chosen and open, before either is asked for a frame, so that a receiver can open it
  // before anything is sent.
  const codec::RTPCodecPtr codec = x264Params->RTPCodec();
  const codec::RTPCodecPtr audioCodec = opusParams->RTPCodec();
  std::vector<rtptool::StreamDescription> descriptions{
      {codec->Name, codec->ClockRate, codec->PayloadType, codec->SDPFmtpLine}};
  if (withAudio) {
    descriptions.push_back({audioCodec->Name, audioCodec->ClockRate, audioCodec->PayloadType,
                            audioCodec->SDPFmtpLine, "audio", audioCodec->Channels,
                            audioDest.port});
  }
  if (Error err =
          rtptool::WriteFileAtomically(sdpPath, rtptool::SessionDescription(*dest, descriptions))) {
    return err;
  }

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

  RTPReadCloserPtr audioReader;
  if (withAudio) {
    std::vector<TrackPtr> audioTracks = (*stream)->GetAudioTracks();
    if (audioTracks.empty()) return NewError("the media stream has no audio track");
    Expected<RTPReadCloserPtr> r = audioTracks.front()->NewRTPReader(audioCodec->Name, kMTU);
    if (!r) return r.error();
    audioReader = *r;
  }
  struct AudioCloser {
    RTPReadCloserPtr r;
    ~AudioCloser() {
      if (r) (void)r->Close();
    }
  } closeAudio{audioReader};
  std::optional<rtptool::UDPSender> audioSender;
  if (audioReader) {
    Expected<rtptool::UDPSender> s = rtptool::UDPSender::Open(audioDest);
    if (!s) return s.error();
    audioSender.emplace(std::move(*s));
  }

  sending.store(true);
  messages.Say(fmt::format("Sending RTP to {}... Press Ctrl+c to stop\n", address));

  // The audio goes out from a thread of its own, at the pace of its chunks. It stops at Ctrl+C or
  // when the video ends; its failure ends the video at the next frame.
  std::atomic<bool> stopAudio{false};
  std::atomic<bool> audioFailed{false};
  Error audioErr;
  Counts audioCounts;
  std::thread audioThread;
  if (audioReader) {
    audioThread = std::thread([&] {
      audioErr = sendAll(*audioReader, *audioSender, stopAudio, audioCounts);
      if (audioErr) audioFailed.store(true, std::memory_order_relaxed);
    });
  }
  // Ends the audio thread however the video loop ends. A microphone that has nothing to give (an
  // idle FIFO) would hold the thread in its read: closing the audio track ends that read.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    const MediaStreamPtr& stream;
    void operator()() {
      stop.store(true, std::memory_order_relaxed);
      for (const TrackPtr& a : stream->GetAudioTracks()) (void)a->Close();
      if (t.joinable()) t.join();
    }
    ~Joiner() { (*this)(); }
  } joinAudio{stopAudio, audioThread, *stream};

  Counts video;
  Error err = sendAll(**reader, *sender, audioFailed, video);
  joinAudio();
  if (err) return err;
  if (audioErr) return audioErr;
  messages.Say(fmt::format("Sent {} frames in {} RTP packets\n", video.frames, video.packets));
  if (audioReader) {
    messages.Say(fmt::format("Sent {} audio frames in {} RTP packets\n", audioCounts.frames,
                             audioCounts.packets));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  lumora::base::IgnoreBrokenPipes();
  const std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : "lumora-rtp";
  const std::string usage = fmt::format("usage: {} [--audio] <host:port> <file.sdp>\n", name);
  lumora::base::Messages messages;
  const auto finish = [&messages](int status) {
    if (!messages.failed()) return status;
    std::fprintf(stderr, "%s\n", messages.failed().str().c_str());
    return 2;
  };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    messages.Say(usage +
                 "Sends the best-fitting camera as H.264 over RTP to host:port (with --audio, the "
                 "best-fitting microphone as Opus to port+2), described for a receiver in "
                 "file.sdp.\n");
    return finish(0);
  }
  if (args.size() == 1 && args[0] == "--version") {
    messages.Say(fmt::format("lumora-rtp (lumora) {}\n", lumora::kVersion));
    return finish(0);
  }
  bool withAudio = false;
  if (!args.empty() && args.front() == "--audio") {
    withAudio = true;
    args.erase(args.begin());
  }
  if (args.size() != 2) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  for (const std::string& arg : args) {
    if (arg.starts_with('-')) {
      std::fprintf(stderr, "%s: unknown option %s (write ./%s for a file of that name)\n%s",
                   name.c_str(), arg.c_str(), arg.c_str(), usage.c_str());
      return 2;
    }
  }
  if (lumora::Error err = run(args[0], args[1], withAudio, messages)) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return 2;
  }
  return finish(0);
}
