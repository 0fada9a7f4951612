// lumora-rtp: sends the best-fitting camera as H.264 over RTP, the way `ffmpeg -f rtp` does, and
// with --audio the best-fitting microphone as Opus beside it, with RTCP both ways.
//
//   lumora-rtp [options] <host:port> <file.sdp>
//   lumora-rtp -h | --help       the usage, on standard output
//   lumora-rtp --version         the version
// Options:
//   --audio                      also the microphone, to port+2
//   --profile P                  constrained-baseline (the default) or high
//   --key-interval N             a key frame at least every N frames (default 60)
//   --rtcp-mux                   RTCP on the RTP ports instead of the ports after them
//
// Records a 640x480 YUY2 video track as the recorder does (x264 at 1 Mbit/s, preset medium, in
// the profile asked for), writes a session description for the stream to <file.sdp> as soon as
// the devices are open, before the first frame (a regular file is replaced whole, a FIFO or
// /dev/stdout written in place), then sends the track's RTP packets over UDP to host:port until
// Ctrl+C or the end of the stream.
// With --audio it also records a 48 kHz stereo audio track, encodes it as Opus (64 kbit/s, 20 ms
// packets, RFC 7587) and sends it to port+2, described in the same session description; the
// program ends with the video, or with the first failure of either stream.
// A receiver opens the description, for instance
//   ffmpeg -protocol_whitelist file,udp,rtp -i file.sdp out.mp4
// An argument that begins with '-' (other than the options above) is never an address or a path:
// write ./-name for such a file.
//
// The profile: Constrained Baseline by default, since every receiver takes it: ffmpeg decodes
// either, but browsers behind a media server that passes the description on (a Janus streaming
// mountpoint) accept only the profiles they list (Chromium: 42001f, 42e01f, 4d001f, f4001f), so a
// High stream announced as such is refused there. High saves some bit rate for receivers known to
// take it. The description's profile-level-id is the profile and level the encoder keeps to.
//
// RTCP (RFC 3550): each stream sends from a local port P and takes RTCP on P+1 (or on P with
// --rtcp-mux), symmetric: sender reports (NTP and RTP time of one instant, packet and octet
// counts) with the CNAME shared by both streams go to port+1 (port+3 for audio) about once a
// second, so that a receiver can line audio up with video, and a BYE at the end. Key-frame
// requests that come back (PLI, FIR) force a key frame, at most one per 300 ms: a late viewer's
// request within that time of the last forced key frame is kept and served when it ends, so it
// waits no longer than that, while a storm of requests (a media server asking for each of many
// viewers, a receiver repeating its request until a key frame arrives) cannot turn the stream
// into key frames.
//
// Ctrl+C ends the streams at the next video frame. One that nothing answers for a second (a
// device that sends nothing, before or while sending) ends the program at once, with a message.
// When a message cannot be written to standard output (a full disk, a closed pipe), the streams
// go on; the failure is reported at the end.
// Exit status: 0 after Ctrl+C or the end of the stream, 2 on a usage error, a failure, a failed
// message, or Ctrl+C that a silent device left unanswered.
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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
#include "lumora/rtp/random.h"
#include "lumora/rtp/rtcp.h"
#include "lumora/rtpreader.h"
#include "lumora/track.h"
#include "lumora/version.h"
#include "tools/lumora-rtp/report.h"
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

// What the command line asks for.
struct Options {
  std::string address;
  std::string sdpPath;
  bool audio = false;
  x264::Profile profile = x264::ProfileConstrainedBaseline;
  int64_t keyInterval = 60;
  bool rtcpMux = false;
};

// The longest key-frame interval taken: ten minutes at 30 frames a second.
constexpr int64_t kMaxKeyInterval = 18000;
// At most one key frame forced for receivers' requests in this time (see the top of the file).
constexpr auto kKeyFrameWindow = std::chrono::milliseconds(300);

// The x264 encoder builder that keeps track of the encoder it builds, so that key-frame requests
// can reach it from the RTCP thread (its ForceKeyFrame may be called from any thread). It holds
// the encoder weakly: the encoder's reader chain leads back to the track, and the track to this
// builder.
struct KeyedX264 final : x264::Params {
  struct Slot {
    std::mutex mu;
    std::weak_ptr<codec::ReadCloser> encoder;
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();

  Expected<codec::ReadCloserPtr> BuildVideoEncoder(video::ReaderPtr reader,
                                                   const prop::Media& media) const override {
    Expected<codec::ReadCloserPtr> e = x264::Params::BuildVideoEncoder(std::move(reader), media);
    if (e) {
      std::lock_guard lock(slot->mu);
      slot->encoder = *e;
    }
    return e;
  }
  void ForceKeyFrame() const {
    std::lock_guard lock(slot->mu);
    if (codec::ReadCloserPtr e = slot->encoder.lock()) (void)e->ForceKeyFrame();
  }
};

// Packets and frames one stream has sent.
struct Counts {
  uint64_t frames = 0;
  uint64_t packets = 0;
};

// Sends what `reader` yields through `sender` until `stop` says so or the stream ends; end of
// stream is no error.
Error sendAll(RTPReadCloser& reader, rtptool::UDPSender& sender, rtptool::StreamReport& report,
              const std::atomic<bool>& stop, Counts& counts) {
  // Every packet is written into this one buffer as it is handed out and sent from it; the first
  // error ends the stream (the rest of that frame is not sent).
  struct send final : rtp::PacketViewSink {
    rtptool::UDPSender& sender;
    rtptool::StreamReport& report;
    std::vector<uint8_t> wire = std::vector<uint8_t>(kMTU);
    uint64_t packets = 0;
    Error err;
    send(rtptool::UDPSender& s, rtptool::StreamReport& r) : sender(s), report(r) {}
    void operator()(const rtp::PacketView& p) override {
      if (err) return;
      if (p.MarshalSize() > wire.size()) wire.resize(p.MarshalSize());
      Expected<size_t> n = p.MarshalTo(wire);
      if (!n) {
        err = n.error();
        return;
      }
      err = sender.Send(std::span<const uint8_t>(wire.data(), *n));
      if (err) return;
      ++packets;
      report.Sent(p.SSRC, p.Timestamp, p.Payload.size(), std::chrono::steady_clock::now());
    }
  } out(sender, report);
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

// The RTCP side of one stream.
struct RTCPStream {
  rtptool::StreamReport& report;
  rtptool::UDPSender& socket;
  bool video = false;
  std::chrono::steady_clock::time_point nextReport{};
  int lastFIR = -1;
};

// Until `stop`: sends each stream's sender reports, about once a second (0.5 to 1.5 s apart, at
// random, so that many senders do not keep in step), and reads what comes back. Key-frame
// requests for the video go through `gate` to `encoder`. A malformed packet is skipped, the first
// one said; the counts are said at the end, after the last reports, which carry a BYE.
void rtcpLoop(std::vector<RTCPStream>& streams, const KeyedX264& encoder, bool mux,
              const std::atomic<bool>& stop, base::Messages& messages) {
  using Clock = std::chrono::steady_clock;
  rtptool::KeyFrameGate gate(kKeyFrameWindow);
  std::vector<uint8_t> buf(65536);  // the largest datagram: none is cut
  uint64_t received = 0, requests = 0, forced = 0, malformed = 0;
  const auto nextInterval = [] {
    return std::chrono::milliseconds(500 + rtp::RandomUint32n(1000));
  };
  const auto sendReport = [](RTCPStream& s, bool bye) {
    if (auto r = s.report.Report(std::chrono::system_clock::now(), Clock::now(), bye)) {
      (void)s.socket.Send(*r);  // RTCP is best effort: a lost report is followed by another
    }
  };
  std::vector<pollfd> fds;
  for (const RTCPStream& s : streams) fds.push_back({s.socket.fd(), POLLIN, 0});
  while (!stop.load(std::memory_order_relaxed)) {
    Clock::time_point now = Clock::now();
    for (RTCPStream& s : streams) {
      if (now >= s.nextReport && s.report.SSRC()) {
        sendReport(s, false);
        s.nextReport = now + nextInterval();
      }
    }
    if (gate.Due(now)) {
      encoder.ForceKeyFrame();
      ++forced;
      messages.Say("Forcing a key frame: a receiver asked for one\n");
    }
    // A tenth of a second at most, for `stop`; less when a held request falls due sooner.
    Clock::duration wait = std::chrono::milliseconds(100);
    if (auto due = gate.NextDue()) wait = std::clamp(*due - now, Clock::duration::zero(), wait);
    for (pollfd& f : fds) f.revents = 0;
    const int ready =
        ::poll(fds.data(), fds.size(),
               static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready <= 0) continue;
    for (size_t i = 0; i < streams.size(); ++i) {
      // An error pending on the socket (an ICMP refusal of a report sent to a port where nothing
      // listens yet) is read, and so cleared, like a datagram: left there, poll would return at
      // once again and again.
      if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
      RTCPStream& s = streams[i];
      // A bounded number of datagrams a turn, so that a flood cannot hold off the reports.
      for (int n = 0; n < 64; ++n) {
        Expected<std::optional<size_t>> got = s.socket.Receive(buf);
        if (!got || !*got) break;
        const std::span<const uint8_t> datagram(buf.data(), **got);
        if (mux && !rtp::IsRTCP(datagram)) continue;
        Expected<std::vector<rtp::RTCPPacket>> parts = rtp::UnmarshalRTCP(datagram);
        if (!parts) {
          if (malformed++ == 0) {
            messages.Say(fmt::format("Skipping a malformed RTCP packet ({}), and any after it\n",
                                     parts.error().str()));
          }
          continue;
        }
        ++received;
        if (!s.video) continue;
        const std::optional<uint32_t> ssrc = s.report.SSRC();
        if (ssrc && rtp::RequestsKeyFrame(*parts, *ssrc, &s.lastFIR)) {
          ++requests;
          gate.Request();
        }
      }
    }
  }
  for (RTCPStream& s : streams) sendReport(s, true);
  messages.Say(
      fmt::format("Received {} RTCP packets ({} key frame requests, {} key frames "
                  "forced), skipped {} malformed\n",
                  received, requests, forced, malformed));
}

// Every failure returns its error; the clean-ups arranged so far run on the way out.
Error run(const Options& opts, base::Messages& messages) {
  const std::string& address = opts.address;
  const bool withAudio = opts.audio;
  Expected<rtptool::Destination> dest = rtptool::ParseDestination(address);
  if (!dest) return dest.error();
  Expected<rtptool::StreamSockets> sockets = rtptool::OpenStream(*dest, opts.rtcpMux);
  if (!sockets) return sockets.error();
  rtptool::UDPSender* sender = &sockets->rtp;
  rtptool::Destination audioDest = *dest;
  if (withAudio) {
    if (dest->port > (opts.rtcpMux ? 65533 : 65532)) {
      return Errorf(
          "address \"{}\": the audio port, port+2, must be at most 65535, and 65534 "
          "with its RTCP on the port after it",
          address);
    }
    audioDest = dest->WithPort(static_cast<uint16_t>(dest->port + 2));
  }

  base::Queue<int> sigs(1);
  Expected<std::unique_ptr<base::SignalNotifier>> notifier = base::SignalNotifier::New(
      sigs, {.after = std::chrono::seconds(1), .repeat = false, .onUnanswered = stopUnanswered});
  if (!notifier) return notifier.error();

  auto x264Params = std::make_shared<KeyedX264>();
  x264Params->BitRate = 1'000'000;
  x264Params->KeyFrameInterval = opts.keyInterval;
  x264Params->Preset = x264::PresetMedium;
  x264Params->Profile = opts.profile;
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
  std::vector<rtptool::StreamDescription> descriptions{{codec->Name, codec->ClockRate,
                                                        codec->PayloadType, codec->SDPFmtpLine,
                                                        "video", 0, 0, opts.rtcpMux}};
  if (withAudio) {
    descriptions.push_back({audioCodec->Name, audioCodec->ClockRate, audioCodec->PayloadType,
                            audioCodec->SDPFmtpLine, "audio", audioCodec->Channels, audioDest.port,
                            opts.rtcpMux});
  }
  if (Error err = rtptool::WriteFileAtomically(opts.sdpPath,
                                               rtptool::SessionDescription(*dest, descriptions))) {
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
  std::optional<rtptool::StreamSockets> audioSockets;
  if (audioReader) {
    Expected<rtptool::StreamSockets> s = rtptool::OpenStream(audioDest, opts.rtcpMux);
    if (!s) return s.error();
    audioSockets.emplace(std::move(*s));
  }

  // One CNAME for both streams: it tells a receiver that they come from one sender, to be played
  // in step.
  const std::string cname =
      fmt::format("lumora-rtp-{:08x}{:08x}", rtp::RandomUint32(), rtp::RandomUint32());
  rtptool::StreamReport videoReport(codec->ClockRate, cname);
  rtptool::StreamReport audioReport(audioCodec->ClockRate, cname);

  sending.store(true);
  messages.Say(fmt::format("Sending RTP to {}... Press Ctrl+c to stop\n", address));
  if (audioSockets) {
    messages.Say(fmt::format("RTP from local ports {} (video) and {} (audio), RTCP {}\n",
                             sockets->rtp.LocalPort(), audioSockets->rtp.LocalPort(),
                             opts.rtcpMux ? "on the same ports" : "on the ports after them"));
  } else {
    messages.Say(fmt::format("RTP from local port {}, RTCP {}\n", sockets->rtp.LocalPort(),
                             opts.rtcpMux ? "on the same port" : "on the port after it"));
  }

  // RTCP runs on a thread of its own until the streams end; it is the only one to say anything
  // while they run.
  std::vector<RTCPStream> rtcpStreams{{videoReport, sockets->rtcp(), true}};
  if (audioSockets) rtcpStreams.push_back({audioReport, audioSockets->rtcp(), false});
  std::atomic<bool> stopRTCP{false};
  std::thread rtcpThread(
      [&] { rtcpLoop(rtcpStreams, *x264Params, opts.rtcpMux, stopRTCP, messages); });
  struct RTCPJoiner {
    std::atomic<bool>& stop;
    std::thread& t;
    void operator()() {
      stop.store(true, std::memory_order_relaxed);
      if (t.joinable()) t.join();
    }
    ~RTCPJoiner() { (*this)(); }
  } joinRTCP{stopRTCP, rtcpThread};

  // The audio goes out from a thread of its own, at the pace of its chunks. It stops at Ctrl+C or
  // when the video ends; its failure ends the video at the next frame.
  std::atomic<bool> stopAudio{false};
  std::atomic<bool> audioFailed{false};
  Error audioErr;
  Counts audioCounts;
  std::thread audioThread;
  if (audioReader) {
    audioThread = std::thread([&] {
      audioErr = sendAll(*audioReader, audioSockets->rtp, audioReport, stopAudio, audioCounts);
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
  Error err = sendAll(**reader, *sender, videoReport, audioFailed, video);
  joinAudio();
  joinRTCP();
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
  const std::string usage = fmt::format(
      "usage: {} [--audio] [--profile constrained-baseline|high] [--key-interval N] "
      "[--rtcp-mux] <host:port> <file.sdp>\n",
      name);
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
                 "file.sdp, with RTCP on the ports after them (on the same ports with "
                 "--rtcp-mux).\n"
                 "  --profile P       constrained-baseline (the default: every receiver takes "
                 "it) or high\n"
                 "  --key-interval N  a key frame at least every N frames (default 60)\n");
    return finish(0);
  }
  if (args.size() == 1 && args[0] == "--version") {
    messages.Say(fmt::format("lumora-rtp (lumora) {}\n", lumora::kVersion));
    return finish(0);
  }
  Options opts;
  std::vector<std::string> positional;
  const auto usageError = [&](const std::string& what) {
    std::fprintf(stderr, "%s: %s\n%s", name.c_str(), what.c_str(), usage.c_str());
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> const std::string* {
      return i + 1 < args.size() ? &args[++i] : nullptr;
    };
    if (arg == "--audio") {
      opts.audio = true;
    } else if (arg == "--rtcp-mux") {
      opts.rtcpMux = true;
    } else if (arg == "--profile") {
      const std::string* v = value();
      if (v == nullptr) return usageError("--profile wants constrained-baseline or high");
      if (*v == "constrained-baseline") {
        opts.profile = lumora::x264::ProfileConstrainedBaseline;
      } else if (*v == "high") {
        opts.profile = lumora::x264::ProfileHigh;
      } else {
        return usageError("--profile " + *v + ": want constrained-baseline or high");
      }
    } else if (arg == "--key-interval") {
      const std::string* v = value();
      int64_t n = 0;
      const auto [end, ec] = v == nullptr
                                 ? std::from_chars_result{nullptr, std::errc::invalid_argument}
                                 : std::from_chars(v->data(), v->data() + v->size(), n);
      if (v == nullptr || ec != std::errc() || end != v->data() + v->size() || n < 1 ||
          n > kMaxKeyInterval) {
        return usageError(
            fmt::format("--key-interval wants a number of frames from 1 to {}", kMaxKeyInterval));
      }
      opts.keyInterval = n;
    } else if (arg.starts_with('-')) {
      std::fprintf(stderr, "%s: unknown option %s (write ./%s for a file of that name)\n%s",
                   name.c_str(), arg.c_str(), arg.c_str(), usage.c_str());
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  opts.address = positional[0];
  opts.sdpPath = positional[1];
  if (lumora::Error err = run(opts, messages)) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return 2;
  }
  return finish(0);
}
