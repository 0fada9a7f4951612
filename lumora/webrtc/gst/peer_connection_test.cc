#include "lumora/webrtc/gst/peer_connection.h"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

// GLib, GStreamer and its plugins are not built with the sanitizers: the suppressions that the
// programs loading them run with (tests/tsan.supp, tests/lsan.supp) apply here too.
extern "C" const char* __tsan_default_options() { return "suppressions=" LUMORA_TSAN_SUPPRESSIONS; }
// The sanitizer runtime looks this function up by its plain name, hence the C linkage. The path
// macro must expand to a string literal, since the pieces are joined at compile time.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" LUMORA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

namespace lumora::gst {
namespace {

// Puts the session-level lines that SDP wants ahead of the media sections. An empty `media` gives
// a well-formed session without a section, which the "no media" case relies on.
std::string Offer(const std::string& media) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + media;
}

// Every line in `attributes` must bring its own "\r\n": nothing is added after it, so another "m="
// section can be appended directly.
std::string Video(const std::string& formats, const std::string& attributes) {
  return "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" +
         attributes;
}

// One offer given to FindH264 or FindOpus, and the entry or the error it must give.
struct FindCase {
  const char* name;
  std::string offer;
  int pt;  // -1: an error containing `error`
  const char* fmtp;
  const char* error;
  bool nack = false;  // what the entry says of repair
  int rtx = -1;
};

void ExpectFound(const FindCase& c, Expected<OfferedCodec> (*find)(std::string_view)) {
  SCOPED_TRACE(c.name);
  Expected<OfferedCodec> got = find(c.offer);
  if (c.pt < 0) {
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().str().find(c.error), std::string::npos) << got.error().str();
    return;
  }
  ASSERT_TRUE(got) << got.error().str();
  EXPECT_EQ(got->payloadType, c.pt);
  EXPECT_EQ(got->fmtp, c.fmtp);
  EXPECT_EQ(got->nack, c.nack);
  EXPECT_EQ(got->rtxPayloadType ? int{*got->rtxPayloadType} : -1, c.rtx);
}

TEST(FindH264, TakesTheEntryThatBestFitsConstrainedBaseline) {
  const FindCase cases[] = {
      {"Chromium's Baseline and Constrained Baseline, mode 0 and 1",
       Offer(Video(
           "96 102 104 108",
           "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
           "a=rtpmap:104 H264/90000\r\n"
           "a=fmtp:104 packetization-mode=0;profile-level-id=42e01f\r\n"
           "a=rtpmap:108 h264/90000\r\n"
           "a=fmtp:108 "
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n")),
       108, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", ""},
      {"NACK and the RTX format of the entry taken, not those of another",
       Offer(Video("102 103 108 109 110",
                   "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
                   "a=fmtp:102 packetization-mode=1;profile-level-id=42001f\r\n"
                   "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
                   "a=rtpmap:108 H264/90000\r\na=rtcp-fb:108 nack pli\r\n"
                   "a=rtcp-fb:108 NACK\r\n"
                   "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n"
                   "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=1080\r\n"
                   "a=rtpmap:110 rtx/90000\r\na=fmtp:110 apt=108\r\n")),
       108, "packetization-mode=1;profile-level-id=42e01f", "", true, 110},
      {"PLI alone, and an RTX format without NACK",
       Offer(Video("108 109",
                   "a=rtpmap:108 H264/90000\r\na=rtcp-fb:108 nack pli\r\n"
                   "a=fmtp:108 packetization-mode=1\r\n"
                   "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n")),
       108, "packetization-mode=1", "", false, 109},
      {"High only still plays Constrained Baseline",
       Offer(Video("100",
                   "a=rtpmap:100 H264/90000\r\n"
                   "a=fmtp:100 packetization-mode=1;profile-level-id=640c1f\r\n")),
       100, "packetization-mode=1;profile-level-id=640c1f", ""},
      {"audio first, then video",
       Offer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n" +
             Video("97", "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n")),
       97, "packetization-mode=1", ""},
      {"not SDP", "hello", -1, "", "must start with \"v=0\""},
      {"no media", Offer(""), -1, "", "no media"},
      {"audio only", Offer("m=audio 9 RTP/AVP 0\r\n"), -1, "", "no video"},
      {"VP8 only", Offer(Video("96", "a=rtpmap:96 VP8/90000\r\n")), -1, "", "no H.264"},
      {"mode 0 only",
       Offer(Video("98", "a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f\r\n")), -1,
       "", "offered: 98 (profile-level-id=42e01f, packetization-mode=0)"},
      {"unknown profile",
       Offer(Video("98",
                   "a=rtpmap:98 H264/90000\r\n"
                   "a=fmtp:98 packetization-mode=1;profile-level-id=f4001f\r\n")),
       -1, "", "takes no Constrained Baseline"},
      {"malformed profile and payload type",
       Offer(Video("x 300 98",
                   "a=rtpmap:98 H264/90000\r\n"
                   "a=fmtp:98 packetization-mode=1;profile-level-id=zz\r\n")),
       -1, "", "takes no Constrained Baseline"},
  };
  for (const FindCase& c : cases) ExpectFound(c, FindH264);
}

TEST(FindOpus, TakesTheFirstAudioSectionsOpusOrSaysWhatIsMissing) {
  const std::string video = Video("97", "a=rtpmap:97 H264/90000\r\n");
  const FindCase cases[] = {
      {"Chromium's audio after the video",
       Offer(video + "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\na=mid:1\r\n"
                     "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
                     "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\n"
                     "a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"),
       111, "minptime=10;useinbandfec=1", ""},
      {"Opus with NACK",
       Offer(video + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                     "a=rtcp-fb:111 nack\r\n"),
       111, "", "", true},
      {"another payload type, upper case, no fmtp",
       Offer("m=audio 9 UDP/TLS/RTP/SAVPF 0 96\r\na=rtpmap:0 PCMU/8000\r\n"
             "a=rtpmap:96 OPUS/48000/2\r\n" +
             video),
       96, "", ""},
      {"no audio", Offer(video), -1, "", "the offer has no audio"},
      {"no Opus", Offer(video + "m=audio 9 UDP/TLS/RTP/SAVPF 0 8\r\na=rtpmap:0 PCMU/8000\r\n"), -1,
       "", "takes no Opus (opus/48000/2); offered: 0 (pcmu/8000), 8 (no rtpmap)"},
      {"Opus at another rate",
       Offer(video + "m=audio 9 UDP/TLS/RTP/SAVPF 100\r\na=rtpmap:100 opus/16000/1\r\n"), -1, "",
       "offered: 100 (opus/16000/1)"},
      {"no formats at all", Offer(video + "m=audio 9 UDP/TLS/RTP/SAVPF x\r\n"), -1, "",
       "offered: nothing"},
      {"not SDP", "hello", -1, "", "must start with \"v=0\""},
  };
  for (const FindCase& c : cases) ExpectFound(c, FindOpus);
}

// Audio is sent only where the offer takes Opus: without it the connection registers no audio
// codec, and an audio track asked for all the same fails with what the offer lacks, while the
// video track is made as ever.
TEST(PeerConnection, AudioOnlyWhereTheOfferTakesOpus) {
  // The peer only receives, which leaves the sending to this side.
  const std::string video =
      Video("97", "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\na=recvonly\r\n");
  const std::string opus =
      "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
      "a=rtpmap:109 opus/48000/2\r\na=fmtp:109 useinbandfec=1\r\n";
  {
    Expected<PeerConnectionPtr> pc = PeerConnection::NewAnswerer(Offer(video), {});
    ASSERT_TRUE(pc) << pc.error().str();
    EXPECT_TRUE((*pc)->GetRegisteredRTPCodecs(webrtc::RTPCodecTypeAudio).empty());
    Expected<webrtc::TrackPtr> a = (*pc)->NewTrack(111, 1, "mic", "audio/opus");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().str().find("the offer has no audio"), std::string::npos) << a.error().str();
    // The offer has H.264 under 97 while the call says 102: the number asked for need not be the
    // offer's. The audio failure just before must not have spoiled the connection for video.
    EXPECT_TRUE((*pc)->NewTrack(102, 2, "camera", "video/H264"));
    (*pc)->Close();
  }
  {
    Expected<PeerConnectionPtr> pc = PeerConnection::NewAnswerer(Offer(video + opus), {});
    ASSERT_TRUE(pc) << pc.error().str();
    std::vector<webrtc::RTPCodecPtr> codecs =
        (*pc)->GetRegisteredRTPCodecs(webrtc::RTPCodecTypeAudio);
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(codecs.size(), 1u);
    EXPECT_EQ(codecs[0]->Name, "opus");
    EXPECT_EQ(codecs[0]->PayloadType, 109) << "the offer's payload type";
    EXPECT_EQ(codecs[0]->ClockRate, 48000u);
    EXPECT_TRUE((*pc)->NewTrack(111, 1, "mic", "audio/opus"));
    // A new SSRC does not help: the limit is one track per kind, whatever its number.
    Expected<webrtc::TrackPtr> again = (*pc)->NewTrack(111, 3, "mic", "audio/opus");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().str().find("already has its audio track"), std::string::npos);
    EXPECT_TRUE((*pc)->NewTrack(102, 2, "camera", "video/H264"));
    (*pc)->Close();
  }
}

// The sections of a session description: the "m=" line, then its attributes.
std::vector<std::string> Sections(const std::string& sdp) {
  std::vector<std::string> out;
  // The first search is not tied to a line start, so the session lines must not contain "m="
  // themselves.
  for (size_t at = sdp.find("m="); at != std::string::npos;) {
    const size_t next = sdp.find("\r\nm=", at);
    // The 2 keeps the closing "\r\n" in this section. With `at` 10 and `next` 40 the section is 32
    // characters long and the next one starts at 42.
    out.push_back(sdp.substr(at, next == std::string::npos ? std::string::npos : next + 2 - at));
    at = next == std::string::npos ? next : next + 2;
  }
  return out;
}

// The parameters of the "a=fmtp:PT" line of `section`, in order, as (key, value); every key that
// occurs, as often as it occurs.
std::vector<std::pair<std::string, std::string>> FmtpOf(const std::string& section, int pt) {
  // The trailing space ends the number, so that asking for 10 does not match "a=fmtp:109 ".
  const std::string tag = "a=fmtp:" + std::to_string(pt) + " ";
  const size_t at = section.find(tag);
  if (at == std::string::npos) return {};
  const size_t end = section.find("\r\n", at);
  const std::string line = section.substr(at + tag.size(), end - at - tag.size());
  std::vector<std::pair<std::string, std::string>> out;
  // The `<=` lets a trailing ";" yield one more, empty item: "a=1;" gives (a, 1) and then an empty
  // pair, so a stray separator shows up in a comparison. For "a=1;b=2" `from` goes 0, 4, 8 and the
  // loop ends.
  for (size_t from = 0; from <= line.size();) {
    size_t semi = line.find(';', from);
    if (semi == std::string::npos) semi = line.size();
    const std::string item = line.substr(from, semi - from);
    const size_t eq = item.find('=');
    // Without a "=", `eq` is npos and the whole item becomes the key, with an empty value.
    out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    from = semi + 1;
  }
  return out;
}

// Tracks of one kind asked for at the same time: one is made, the others fail and leave nothing
// behind, so the offer has one section of each kind.
TEST(PeerConnection, SimultaneousTracksOfOneKindMakeOneSection) {
  Expected<PeerConnectionPtr> pc = PeerConnection::NewOfferer({});
  ASSERT_TRUE(pc) << pc.error().str();
  constexpr int kPerKind = 6;
  const char* const labels[] = {"video/H264", "audio/opus"};
  // Holds all twelve threads until the last has arrived, so that the NewTrack calls overlap as far
  // as possible.
  std::barrier start(2 * kPerKind);
  // Each thread writes only its own slot, so the vector needs no lock. The filler text does not
  // contain "already has its", so a slot left unwritten would fail the check below.
  std::vector<Expected<webrtc::TrackPtr>> got(2 * kPerKind, Unexpected(NewError("not run")));
  {
    // The threads join when this vector goes out of scope; the enclosing block makes that happen
    // before `got` is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2 * kPerKind; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Indexes 0 to 5 ask for video and 6 to 11 for audio; the division picks the label to
        // match. Each call has its own SSRC, so a refusal cannot come from a repeated one.
        got[i] = (*pc)->NewTrack(i < kPerKind ? 102 : 111, 1000 + i, "track", labels[i / kPerKind]);
      });
    }
  }
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(labels[kind]);
    int made = 0;
    for (int i = kind * kPerKind; i < (kind + 1) * kPerKind; ++i) {
      if (got[i]) {
        ++made;
      } else {
        EXPECT_NE(got[i].error().str().find("already has its"), std::string::npos)
            << got[i].error().str();
      }
    }
    EXPECT_EQ(made, 1);
  }
  Expected<std::string> offer = (*pc)->Offer();
  ASSERT_TRUE(offer) << offer.error().str();
  std::map<std::string, int> kinds;
  // Takes the text between "m=" and the first space: in "m=video 9" the space is at 7, which gives
  // 5 characters, "video".
  for (const std::string& s : Sections(*offer)) ++kinds[s.substr(2, s.find(' ') - 2)];
  // Comparing whole maps also catches a section of an unexpected kind.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"audio", 1}, {"video", 1}})) << *offer;
  (*pc)->Close();
}

// The answer takes the offer's payload types and format parameters, each parameter once.
TEST(PeerConnection, AnswerNamesEachFormatParameterOnce) {
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=setup:actpass\r\na=rtcp-mux\r\na=recvonly\r\n";
  std::string fingerprint = "a=fingerprint:sha-256 AB";
  // One byte before the loop and 31 in it make the 32 bytes of a SHA-256 fingerprint.
  for (int i = 1; i < 32; ++i) fingerprint += ":AB";
  const std::string offer =
      Offer("a=group:BUNDLE 0 1\r\n" + fingerprint + "\r\n" +
            "m=video 9 UDP/TLS/RTP/SAVPF 96 108\r\n" + transport +
            "a=mid:0\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:108 H264/90000\r\n"
            "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\n" +
            transport +
            "a=mid:1\r\na=rtpmap:109 opus/48000/2\r\na=fmtp:109 minptime=10;useinbandfec=1\r\n");
  Expected<PeerConnectionPtr> pc = PeerConnection::NewAnswerer(offer, {});
  ASSERT_TRUE(pc) << pc.error().str();
  // Tracks come before the answer, and ask for 102 and 111 while the offer has 108 and 109. The
  // answer must carry the offer's numbers all the same.
  ASSERT_TRUE((*pc)->NewTrack(102, 1, "camera", "video/H264"));
  ASSERT_TRUE((*pc)->NewTrack(111, 2, "mic", "audio/opus"));
  Expected<std::string> answer = (*pc)->Answer();
  ASSERT_TRUE(answer) << answer.error().str();
  (*pc)->Close();
  const std::vector<std::string> sections = Sections(*answer);
  // Fatal, because the loop below uses the section index on `want`, which has two entries.
  ASSERT_EQ(sections.size(), 2u) << *answer;
  struct Want {
    std::string mline;
    int pt;
    std::vector<std::pair<std::string, std::string>> fmtp;
  };
  // Parameters are listed in key order, to match the sorted list below. The media lines include
  // their "\r\n", so an answer that also kept VP8's 96 would not match.
  const Want want[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 108\r\n",
       108,
       {{"level-asymmetry-allowed", "1"},
        {"packetization-mode", "1"},
        {"profile-level-id", "42e01f"}}},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 109\r\n", 109, {{"minptime", "10"}, {"useinbandfec", "1"}}},
  };
  for (size_t i = 0; i < sections.size(); ++i) {
    SCOPED_TRACE(want[i].mline);
    EXPECT_TRUE(sections[i].starts_with(want[i].mline)) << sections[i];
    std::vector<std::pair<std::string, std::string>> fmtp = FmtpOf(sections[i], want[i].pt);
    // Sorting makes the order irrelevant but keeps repeats: a second packetization-mode would
    // leave four pairs against three.
    std::sort(fmtp.begin(), fmtp.end());
    EXPECT_EQ(fmtp, want[i].fmtp) << sections[i];
  }
}

// How lost packets are asked for again is what the offer says, per codec: NACKs answered with RTX
// where it has an rtx format for the codec (the answer then names the RTX stream's SSRC beside the
// track's), NACKs answered with the packets themselves where it has none, nothing where it asks
// for no NACK; our own offer asks for NACKs and RTX for the video, as browsers do.
TEST(PeerConnection, RetransmissionAsTheOfferAsksForIt) {
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=setup:actpass\r\na=rtcp-mux\r\na=recvonly\r\n";
  std::string fingerprint = "a=fingerprint:sha-256 AB";
  for (int i = 1; i < 32; ++i) fingerprint += ":AB";
  const auto offer = [&](const std::string& videoFormats, const std::string& video,
                         const std::string& audio) {
    return Offer("a=group:BUNDLE 0 1\r\n" + fingerprint + "\r\n" + "m=video 9 UDP/TLS/RTP/SAVPF " +
                 videoFormats + "\r\n" + transport + "a=mid:0\r\na=rtpmap:108 H264/90000\r\n" +
                 "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n" + video +
                 "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\n" + transport +
                 "a=mid:1\r\na=rtpmap:109 opus/48000/2\r\n" + audio);
  };
  const std::string nackPli = "a=rtcp-fb:108 nack pli\r\n";
  const std::string nack = "a=rtcp-fb:108 nack\r\n";
  const std::string rtx = "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n";
  struct Case {
    const char* name;
    std::string offer;
    bool videoNack;
    bool videoRtx;
    bool audioNack;
  };
  const Case cases[] = {
      {"NACK and RTX (browsers)", offer("108 109", nackPli + nack + rtx, ""), true, true, false},
      {"NACK without RTX", offer("108", nackPli + nack, ""), true, false, false},
      {"neither: key frames alone", offer("108", nackPli, ""), false, false, false},
      {"NACK for Opus too", offer("108", nackPli + nack, "a=rtcp-fb:109 nack\r\n"), true, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<PeerConnectionPtr> pc = PeerConnection::NewAnswerer(c.offer, {});
    ASSERT_TRUE(pc) << pc.error().str();
    ASSERT_TRUE((*pc)->NewTrack(102, 1111, "camera", "video/H264"));
    ASSERT_TRUE((*pc)->NewTrack(111, 2222, "mic", "audio/opus"));
    Expected<std::string> answer = (*pc)->Answer();
    ASSERT_TRUE(answer) << answer.error().str();
    (*pc)->Close();
    const std::vector<std::string> sections = Sections(*answer);
    ASSERT_EQ(sections.size(), 2u) << *answer;
    const std::string& v = sections[0];
    EXPECT_EQ(v.find("a=rtcp-fb:108 nack\r\n") != std::string::npos, c.videoNack) << v;
    EXPECT_NE(v.find("a=rtcp-fb:108 nack pli\r\n"), std::string::npos) << v;
    EXPECT_EQ(v.find("a=rtpmap:109 rtx/90000\r\n") != std::string::npos, c.videoRtx) << v;
    EXPECT_EQ(v.find("a=ssrc-group:FID 1111 ") != std::string::npos, c.videoRtx) << v;
    EXPECT_EQ(v.starts_with("m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\n"), c.videoRtx) << v;
    EXPECT_EQ(sections[1].find("a=rtcp-fb:109 nack") != std::string::npos, c.audioNack)
        << sections[1];
  }

  Expected<PeerConnectionPtr> pc = PeerConnection::NewOfferer({});
  ASSERT_TRUE(pc) << pc.error().str();
  ASSERT_TRUE((*pc)->NewTrack(102, 1111, "camera", "video/H264"));
  ASSERT_TRUE((*pc)->NewTrack(111, 2222, "mic", "audio/opus"));
  Expected<std::string> ours = (*pc)->Offer();
  ASSERT_TRUE(ours) << ours.error().str();
  (*pc)->Close();
  const std::vector<std::string> sections = Sections(*ours);
  ASSERT_EQ(sections.size(), 2u) << *ours;
  EXPECT_NE(sections[0].find("a=rtcp-fb:102 nack\r\n"), std::string::npos) << sections[0];
  EXPECT_NE(sections[0].find(" rtx/90000\r\n"), std::string::npos) << sections[0];
  EXPECT_NE(sections[0].find(" apt=102"), std::string::npos) << sections[0];
  EXPECT_EQ(sections[1].find(" nack"), std::string::npos) << sections[1];
}

// GStreamer's SDP writer leaves out goog-remb whatever the caps say: the connection adds it where
// the peer offered it, and to its own offers.
TEST(PeerConnection, AsksForRembWhereThePeerOffersItAndInItsOwnOffer) {
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=setup:actpass\r\na=rtcp-mux\r\na=recvonly\r\na=mid:0\r\n"
      "a=rtpmap:108 H264/90000\r\n"
      "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  std::string fingerprint = "a=fingerprint:sha-256 AB";
  for (int i = 1; i < 32; ++i) fingerprint += ":AB";
  const struct {
    const char* name;
    std::string feedback;
    bool remb;
  } cases[] = {
      {"offered for the format", "a=rtcp-fb:108 goog-remb\r\n", true},
      {"offered for every format", "a=rtcp-fb:* goog-remb\r\n", true},
      {"offered for another format", "a=rtcp-fb:96 goog-remb\r\n", false},
      {"not offered", "a=rtcp-fb:108 nack pli\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<PeerConnectionPtr> pc = PeerConnection::NewAnswerer(
        Offer("a=group:BUNDLE 0\r\n" + fingerprint + "\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\n" +
              transport + c.feedback),
        {});
    ASSERT_TRUE(pc) << pc.error().str();
    ASSERT_TRUE((*pc)->NewTrack(102, 1, "camera", "video/H264"));
    Expected<std::string> answer = (*pc)->Answer();
    (*pc)->Close();
    ASSERT_TRUE(answer) << answer.error().str();
    EXPECT_EQ(answer->find("a=rtcp-fb:108 goog-remb\r\n") != std::string::npos, c.remb) << *answer;
    EXPECT_EQ((*pc)->Estimate().BitRate, webrtc::BandwidthLimits{}.Start)
        << "no feedback: the start rate";
  }
  Expected<PeerConnectionPtr> offerer = PeerConnection::NewOfferer({});
  ASSERT_TRUE(offerer) << offerer.error().str();
  ASSERT_TRUE((*offerer)->NewTrack(102, 1, "camera", "video/H264"));
  Expected<std::string> offer = (*offerer)->Offer();
  (*offerer)->Close();
  ASSERT_TRUE(offer) << offer.error().str();
  EXPECT_NE(offer->find("a=rtcp-fb:102 goog-remb\r\n"), std::string::npos) << *offer;
}

// What the process holds now.
struct Held {
  int fds = 0;
  int threads = 0;
};

int Entries(const char* dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

Held HeldNow() { return {Entries("/proc/self/fd"), Entries("/proc/self/task")}; }

// An offerer and an answerer described to each other, their ICE checks under way, then closed and
// dropped.
void ConnectAndClose() {
  Expected<PeerConnectionPtr> offerer = PeerConnection::NewOfferer({});
  ASSERT_TRUE(offerer) << offerer.error().str();
  ASSERT_TRUE((*offerer)->NewTrack(102, 1, "camera", "video/H264"));
  Expected<std::string> offer = (*offerer)->Offer();
  ASSERT_TRUE(offer) << offer.error().str();
  Expected<PeerConnectionPtr> answerer = PeerConnection::NewAnswerer(*offer, {});
  ASSERT_TRUE(answerer) << answerer.error().str();
  ASSERT_TRUE((*answerer)->NewTrack(102, 2, "camera", "video/H264"));
  Expected<std::string> answer = (*answerer)->Answer();
  ASSERT_TRUE(answer) << answer.error().str();
  ASSERT_FALSE((*offerer)->SetAnswer(*answer));
  (*offerer)->Close();
  (*answerer)->Close();
}

// A closed connection gives back every descriptor (sockets, wakeup pipes) and thread it took: a
// message or a reference kept anywhere keeps webrtcbin and its ICE agent alive, some 18
// descriptors and 4 threads each.
TEST(PeerConnection, ClosedConnectionsGiveBackTheirDescriptorsAndThreads) {
  ConnectAndClose();  // what GStreamer keeps for the process, made once
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Held before = HeldNow();
  for (int i = 0; i < 5; ++i) ConnectAndClose();
  Held after = HeldNow();
  // A thread ends a moment after its connection.
  for (int i = 0; i < 50 && (after.fds > before.fds || after.threads > before.threads + 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = HeldNow();
  }
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.threads, before.threads + 1);
}

// Near the descriptor limit a connection is refused before anything is built, with the error that
// says so; with room again, connections are made as before.
TEST(PeerConnection, RefusedWhenDescriptorsRunShort) {
  const std::string offer = Offer(
      Video("97", "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\na=recvonly\r\n"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(HeldNow().fds + 20);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  Expected<PeerConnectionPtr> answerer = PeerConnection::NewAnswerer(offer, {});
  Expected<PeerConnectionPtr> offerer = PeerConnection::NewOfferer({});
  const Held held = HeldNow();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(answerer);
  EXPECT_EQ(answerer.error(), ErrResourcesExhausted) << answerer.error().str();
  ASSERT_FALSE(offerer);
  EXPECT_EQ(offerer.error(), ErrResourcesExhausted) << offerer.error().str();
  EXPECT_LE(held.fds, static_cast<int>(tight.rlim_cur)) << "nothing was opened";

  answerer = PeerConnection::NewAnswerer(offer, {});
  ASSERT_TRUE(answerer) << answerer.error().str();
  (*answerer)->Close();
}

// A peer that gave no candidate never connects: the connection reports that it failed once the
// connect timeout has passed after the answer.
TEST(PeerConnection, FailsWhenTheConnectionNeverComes) {
  const std::string offer = Offer(Video(
      "97",
      "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\na=recvonly\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=setup:actpass\r\na=rtcp-mux\r\n"
      "a=fingerprint:sha-256 " +
          [] {
            std::string f = "AB";
            for (int i = 1; i < 32; ++i) f += ":AB";
            return f;
          }() +
          "\r\n"));
  std::mutex mu;
  std::condition_variable changed;
  std::vector<State> states;
  Config config;
  config.connectTimeout = std::chrono::milliseconds(1000);
  config.onState = [&](State s) {
    std::lock_guard lock(mu);
    states.push_back(s);
    changed.notify_all();
  };
  Expected<PeerConnectionPtr> pc = PeerConnection::NewAnswerer(offer, config);
  ASSERT_TRUE(pc) << pc.error().str();
  ASSERT_TRUE((*pc)->NewTrack(102, 1, "camera", "video/H264"));
  ASSERT_TRUE((*pc)->Answer());
  const auto answered = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(states.begin(), states.end(), State::Failed) != states.end();
    }));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(900));
  EXPECT_EQ((*pc)->CurrentState(), State::Failed);
  (*pc)->Close();
}

// The states a connection reports, as its handler learns them.
class States {
 public:
  StateHandler Handler() {
    return [this](State s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      changed_.notify_all();
    };
  }
  bool WaitFor(State s, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return Saw(s); });
  }
  bool Seen(State s) {
    std::lock_guard lock(mu_);
    return Saw(s);
  }

 private:
  bool Saw(State s) const { return std::find(seen_.begin(), seen_.end(), s) != seen_.end(); }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<State> seen_;
};

// Runs an nftables script; false where that cannot be done, or where this process is not in a
// network namespace with loopback alone (the test wrapper's), whose rules no one else sees.
bool Nft(const std::string& script) {
  std::ifstream devices("/proc/self/net/dev");  // this namespace's interfaces, after two headers
  std::string line;
  for (int n = 0; std::getline(devices, line); ++n) {
    if (n >= 2 && line.find("lo:") == std::string::npos) return false;
  }
  FILE* nft = popen("nft -f - 2>/dev/null", "w");
  if (nft == nullptr) return false;
  std::fputs(script.c_str(), nft);
  return pclose(nft) == 0;
}

// Two of our connections, each told that the other receives, and no sample written to either:
// connected, they exchange nothing but ICE's checks and their answers (no media, so no RTCP
// either). That keeps each one there past the consent timeout. Once nothing more gets through
// (every UDP packet dropped), each reports `Failed` within the timeout.
TEST(PeerConnection, APeerIsGoneWhenItNoLongerAnswers) {
  // Above ICE's interval between checks (about 5 s), under which a quiet peer would be lost.
  constexpr auto kConsent = std::chrono::milliseconds(7000);
  States offering, answering;
  Config config;
  for (const auto bad : {std::chrono::milliseconds(0), std::chrono::milliseconds(-1)}) {
    config.consentTimeout = bad;
    Expected<PeerConnectionPtr> refused = PeerConnection::NewOfferer(config);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().str().find("consent timeout must be positive"), std::string::npos)
        << refused.error().str();
  }
  config.consentTimeout = kConsent;
  config.onState = offering.Handler();
  Expected<PeerConnectionPtr> offerer = PeerConnection::NewOfferer(config);
  ASSERT_TRUE(offerer) << offerer.error().str();
  ASSERT_TRUE((*offerer)->NewTrack(102, 1, "camera", "video/H264"));
  Expected<std::string> offer = (*offerer)->Offer();
  ASSERT_TRUE(offer) << offer.error().str();
  config.onState = answering.Handler();
  const auto receiving = [](std::string sdp) {
    const size_t at = sdp.find("a=sendonly");
    if (at != std::string::npos) sdp.replace(at, 10, "a=recvonly");
    return sdp;
  };
  Expected<PeerConnectionPtr> answerer = PeerConnection::NewAnswerer(receiving(*offer), config);
  ASSERT_TRUE(answerer) << answerer.error().str();
  ASSERT_TRUE((*answerer)->NewTrack(102, 2, "camera", "video/H264"));
  Expected<std::string> answer = (*answerer)->Answer();
  ASSERT_TRUE(answer) << answer.error().str();
  ASSERT_FALSE((*offerer)->SetAnswer(receiving(*answer)));
  ASSERT_TRUE(offering.WaitFor(State::Connected, std::chrono::seconds(10)));
  ASSERT_TRUE(answering.WaitFor(State::Connected, std::chrono::seconds(10)));

  std::this_thread::sleep_for(kConsent + std::chrono::seconds(2));
  EXPECT_FALSE(offering.Seen(State::Failed));
  EXPECT_EQ((*offerer)->CurrentState(), State::Connected);

  if (!Nft("table inet lumora_gone {\n chain out {\n"
           "  type filter hook output priority 0; meta l4proto udp drop\n }\n}\n")) {
    GTEST_SKIP() << "no nftables in a namespace of the test's own: a silent peer is not tried";
  }
  const auto cut = std::chrono::steady_clock::now();
  const bool failed = offering.WaitFor(State::Failed, std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - cut;
  EXPECT_TRUE(answering.WaitFor(State::Failed, std::chrono::seconds(5)));
  EXPECT_TRUE(Nft("delete table inet lumora_gone\n"));
  EXPECT_TRUE(failed);
  // Counted from the last packet, which came up to a check's interval before the cut.
  EXPECT_LE(took, kConsent + std::chrono::seconds(2));
  (*answerer)->Close();
  (*offerer)->Close();
}

// GLib keeps every name that webrtcbin makes a caps field of for the life of the process, so names
// that only a peer knows (of attributes, format parameters, feedback, SSRCs) must never reach it:
// after an answer to an offer full of them, GLib has none of them, and the answer is still made.
TEST(PeerConnection, NamesOnlyThePeerKnowsAreNotKept) {
  const std::string tag = fmt::format("zq{}", std::random_device{}());
  const std::string offer = Offer(Video(
      "96 97", fmt::format(
                   "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n"
                   "a=rtcp-mux\r\na=recvonly\r\na=fingerprint:sha-256 {}\r\n"
                   "a={}attr:1\r\na=ssrc:{} cname:x\r\n"
                   "a=rtpmap:96 VP8/90000\r\na=fmtp:96 {}vp8=1\r\na=rtcp-fb:96 {}fb\r\n"
                   "a=rtpmap:97 H264/90000\r\n"
                   "a=fmtp:97 packetization-mode=1;{}h264=2;profile-level-id=42e01f\r\n",
                   [] {
                     std::string f = "AB";
                     for (int i = 1; i < 32; ++i) f += ":AB";
                     return f;
                   }(),
                   tag, std::random_device{}() | 1u, tag, tag, tag)));
  Expected<PeerConnectionPtr> pc = PeerConnection::NewAnswerer(offer, {});
  ASSERT_TRUE(pc) << pc.error().str();
  ASSERT_TRUE((*pc)->NewTrack(102, 1, "camera", "video/H264"));
  Expected<std::string> answer = (*pc)->Answer();
  ASSERT_TRUE(answer) << answer.error().str();
  (*pc)->Close();
  EXPECT_NE(answer->find("packetization-mode=1"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find(tag), std::string::npos) << *answer;
  for (const std::string& name :
       {"a-" + tag + "attr", tag + "vp8", tag + "h264", "rtcp-fb-" + tag + "fb", tag + "attr"}) {
    EXPECT_EQ(g_quark_try_string(name.c_str()), 0u) << name;
  }
}

// A UDP socket on loopback that takes STUN requests and never answers, as a server that the network
// loses: ICE gathering waits for it for seconds.
class SilentStunServer {
 public:
  SilentStunServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    url_ = fmt::format("stun://127.0.0.1:{}", ntohs(a.sin_port));
  }
  ~SilentStunServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentStunServer(const SilentStunServer&) = delete;
  SilentStunServer& operator=(const SilentStunServer&) = delete;
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// A bad ICE server refuses the connection before anything runs; a STUN server that never answers
// holds gathering, and so `Offer`, until the gather timeout.
TEST(PeerConnection, GatheringWaitsForTheStunServer) {
  IceServer noCredentials;
  noCredentials.scheme = IceServer::Scheme::Turn;
  noCredentials.host = "127.0.0.1";
  noCredentials.port = 3478;
  Expected<IceServer> stunOnly = ParseIceServer("stun:127.0.0.1");
  ASSERT_TRUE(stunOnly);
  const auto stunURL = [](const char* url) {
    Config c;
    c.stunServer = url;
    return c;
  };
  const auto servers = [](std::vector<IceServer> list, bool relayOnly) {
    Config c;
    c.iceServers = std::move(list);
    c.relayOnly = relayOnly;
    return c;
  };
  const std::pair<Config, const char*> bad[] = {
      {stunURL("127.0.0.1:3478"), "scheme is none of"},
      {stunURL("stun://:3478"), "names no host"},
      {stunURL("stun://127.0.0.1:70000"), "port is not a number"},
      {stunURL("turn://u:p@h:3478"), "is a TURN server"},
      {servers({noCredentials}, false), "needs a username and a credential"},
      {servers({*stunOnly}, true), "needs a TURN server"},
  };
  for (const auto& [config, error] : bad) {
    SCOPED_TRACE(error);
    Expected<PeerConnectionPtr> pc = PeerConnection::NewOfferer(config);
    ASSERT_FALSE(pc);
    EXPECT_NE(pc.error().str().find(error), std::string::npos) << pc.error().str();
  }
  SilentStunServer stun;
  ASSERT_FALSE(stun.url().empty());
  Config config;
  config.stunServer = stun.url();
  config.gatherTimeout = std::chrono::milliseconds(700);
  Expected<PeerConnectionPtr> pc = PeerConnection::NewOfferer(config);
  ASSERT_TRUE(pc) << pc.error().str();
  ASSERT_TRUE((*pc)->NewTrack(102, 1, "camera", "video/H264"));
  const auto start = std::chrono::steady_clock::now();
  Expected<std::string> offer = (*pc)->Offer();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(offer) << *offer;
  EXPECT_NE(offer.error().str().find("did not complete in time"), std::string::npos)
      << offer.error().str();
  EXPECT_GE(took, std::chrono::milliseconds(600));
  (*pc)->Close();
}

// `Offer` and `Answer` waiting for a gathering that takes long end at once when the connection is
// closed, here by several threads at the same moment and by a state handler that closes it as it
// learns of the end; every `Close` returns.
TEST(PeerConnection, CloseFromManyThreadsEndsAWaitingDescription) {
  Expected<PeerConnectionPtr> offerer = PeerConnection::NewOfferer({});
  ASSERT_TRUE(offerer) << offerer.error().str();
  ASSERT_TRUE((*offerer)->NewTrack(102, 1, "camera", "video/H264"));
  Expected<std::string> offer = (*offerer)->Offer();
  ASSERT_TRUE(offer) << offer.error().str();
  (*offerer)->Close();

  SilentStunServer stun;
  ASSERT_FALSE(stun.url().empty());
  for (const bool answering : {false, true}) {
    SCOPED_TRACE(answering ? "Answer" : "Offer");
    // The handler closes the connection it belongs to, known once it is made.
    struct Slot {
      std::mutex mu;
      std::weak_ptr<PeerConnection> pc;
      std::atomic<int> closes{0};
    };
    auto slot = std::make_shared<Slot>();
    Config config;
    config.stunServer = stun.url();
    config.gatherTimeout = std::chrono::seconds(30);
    config.onState = [slot](State s) {
      if (s != State::Closed) return;
      std::shared_ptr<PeerConnection> pc;
      {
        std::lock_guard lock(slot->mu);
        pc = slot->pc.lock();
      }
      if (pc) {
        pc->Close();
        ++slot->closes;
      }
    };
    Expected<PeerConnectionPtr> pc = answering ? PeerConnection::NewAnswerer(*offer, config)
                                               : PeerConnection::NewOfferer(config);
    ASSERT_TRUE(pc) << pc.error().str();
    {
      std::lock_guard lock(slot->mu);
      slot->pc = *pc;
    }
    ASSERT_TRUE((*pc)->NewTrack(102, 2, "camera", "video/H264"));

    std::atomic<bool> described{false};
    Expected<std::string> got = Unexpected(NewError("not run"));
    std::chrono::steady_clock::time_point returned;
    std::jthread describing([&] {
      got = answering ? (*pc)->Answer() : (*pc)->Offer();
      returned = std::chrono::steady_clock::now();
      described = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(described) << "gathering was expected to wait for the STUN server";

    constexpr int kClosers = 4;
    std::barrier start(kClosers + 1);
    std::atomic<int> closed{0};
    std::chrono::steady_clock::time_point closing;
    {
      std::vector<std::jthread> closers;
      for (int i = 0; i < kClosers; ++i) {
        closers.emplace_back([&] {
          start.arrive_and_wait();
          (*pc)->Close();
          // Every call returns once the connection is closed, not before.
          EXPECT_EQ((*pc)->CurrentState(), State::Closed);
          ++closed;
        });
      }
      closing = std::chrono::steady_clock::now();
      start.arrive_and_wait();
    }
    describing.join();
    EXPECT_EQ(closed, kClosers);
    ASSERT_FALSE(got) << *got;
    EXPECT_NE(got.error().str().find("closed"), std::string::npos) << got.error().str();
    EXPECT_LT(returned - closing, std::chrono::seconds(3));
    EXPECT_EQ(slot->closes, 1) << "the handler learns of the end once, and its Close returns";
    if (!answering) {
      Error err = (*pc)->SetAnswer(*offer);
      EXPECT_NE(err.str().find("closed"), std::string::npos) << err.str();
    }
    (*pc)->Close();  // once more, after all the others
  }
}

// `sdp` without its candidate lines: a description sent before any candidate was gathered.
std::string WithoutCandidates(const std::string& sdp) {
  std::string out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string line = sdp.substr(at, end - at);
    if (!line.starts_with("a=candidate:")) out += line;
    at = end;
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Hands the candidates that `from` gathers to `to` until `from` has gathered them all; those.
std::vector<Candidate> Trickle(PeerConnection& from, PeerConnection& to) {
  std::vector<Candidate> sent;
  for (int i = 0; i < 100; ++i) {
    Expected<Gathered> g = from.NextCandidates(std::chrono::milliseconds(100));
    EXPECT_TRUE(g) << g.error().str();
    if (!g) return sent;
    for (const Candidate& c : g->candidates) {
      EXPECT_EQ(c.mid, "video0");
      EXPECT_FALSE(to.AddRemoteCandidate(c)) << c.candidate;
      sent.push_back(c);
    }
    if (g->complete) {
      EXPECT_FALSE(to.EndOfRemoteCandidates());
      return sent;
    }
  }
  ADD_FAILURE() << "gathering never ended";
  return sent;
}

// The candidate values in the description `sdp`.
std::set<std::string> Described(const std::string& sdp) {
  std::set<std::string> out;
  for (size_t at = sdp.find("a=candidate:"); at != std::string::npos;
       at = sdp.find("a=candidate:", at + 1)) {
    out.insert(sdp.substr(at + 2, sdp.find("\r\n", at) - at - 2));
  }
  return out;
}

// A trickled description and the candidates that follow it hold every candidate once, and the
// peer takes each; a trickled description does not say that no candidate follows, and both say
// that the peer may trickle. (Two of our connections only send, so they never connect to each
// other: the end-to-end tests connect trickled sessions to browsers and aiortc.)
TEST(PeerConnection, TrickledDescriptionsAndTheCandidatesAfterThemHoldEveryCandidateOnce) {
  Expected<PeerConnectionPtr> offerer = PeerConnection::NewOfferer({});
  ASSERT_TRUE(offerer) << offerer.error().str();
  ASSERT_TRUE((*offerer)->NewTrack(102, 1, "camera", "video/H264"));
  EXPECT_FALSE((*offerer)->NextCandidates(std::chrono::milliseconds(0)))
      << "no candidates before the description";
  Expected<std::string> offer = (*offerer)->TrickleOffer();
  ASSERT_TRUE(offer) << offer.error().str();
  EXPECT_EQ(Count(*offer, "a=end-of-candidates"), 0U) << *offer;
  EXPECT_EQ(Count(*offer, "a=ice-options:trickle"), 1U) << *offer;

  Expected<PeerConnectionPtr> answerer = PeerConnection::NewAnswerer(WithoutCandidates(*offer), {});
  ASSERT_TRUE(answerer) << answerer.error().str();
  ASSERT_TRUE((*answerer)->NewTrack(102, 2, "camera", "video/H264"));
  Expected<std::string> answer = (*answerer)->TrickleAnswer();
  ASSERT_TRUE(answer) << answer.error().str();
  EXPECT_EQ(Count(*answer, "a=end-of-candidates"), 0U) << *answer;
  EXPECT_EQ(Count(*answer, "a=ice-options:trickle"), 1U) << *answer;
  ASSERT_FALSE((*offerer)->SetAnswer(WithoutCandidates(*answer)));

  // The candidates that a description held, then the others as they come, each once: together
  // what a whole description holds.
  for (auto [from, to, described] :
       {std::tuple{*offerer, *answerer, *offer}, std::tuple{*answerer, *offerer, *answer}}) {
    std::set<std::string> all = Described(described);
    const size_t inDescription = all.size();
    for (const Candidate& c : Trickle(*from, *to)) {
      EXPECT_TRUE(all.insert(c.candidate).second) << "given twice: " << c.candidate;
    }
    EXPECT_GT(all.size(), 0U);
    EXPECT_GE(all.size(), inDescription);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& c) {
      return c.find(" 127.0.0.1 ") != std::string::npos;
    }));
  }
  (*offerer)->Close();
  (*answerer)->Close();
  EXPECT_FALSE((*offerer)->NextCandidates(std::chrono::milliseconds(0)));
}

TEST(PeerConnection, WholeDescriptionsEndTheirCandidatesAndNothingFollows) {
  Expected<PeerConnectionPtr> offerer = PeerConnection::NewOfferer({});
  ASSERT_TRUE(offerer) << offerer.error().str();
  ASSERT_TRUE((*offerer)->NewTrack(102, 1, "camera", "video/H264"));
  ASSERT_TRUE((*offerer)->NewTrack(111, 3, "microphone", "audio/opus"));
  Expected<std::string> offer = (*offerer)->Offer();
  ASSERT_TRUE(offer) << offer.error().str();
  EXPECT_EQ(Count(*offer, "a=end-of-candidates"), 2U) << *offer;
  EXPECT_EQ(Count(*offer, "a=ice-options:trickle"), 1U) << *offer;
  EXPECT_GT(Count(*offer, "a=candidate:"), 0U) << *offer;
  Expected<Gathered> rest = (*offerer)->NextCandidates(std::chrono::milliseconds(0));
  ASSERT_TRUE(rest) << rest.error().str();
  EXPECT_TRUE(rest->complete);
  EXPECT_TRUE(rest->candidates.empty()) << "the offer held them all";

  Expected<PeerConnectionPtr> answerer = PeerConnection::NewAnswerer(*offer, {});
  ASSERT_TRUE(answerer) << answerer.error().str();
  ASSERT_TRUE((*answerer)->NewTrack(102, 2, "camera", "video/H264"));
  Expected<std::string> answer = (*answerer)->Answer();
  ASSERT_TRUE(answer) << answer.error().str();
  EXPECT_EQ(Count(*answer, "a=end-of-candidates"), Count(*answer, "m=")) << *answer;
  EXPECT_EQ(Count(*answer, "a=ice-options:trickle"), 1U) << *answer;
  (*offerer)->Close();
  (*answerer)->Close();
}

TEST(PeerConnection, RemoteCandidatesThatCannotBeTakenAreRefusedAndChangeNothing) {
  Expected<PeerConnectionPtr> offerer = PeerConnection::NewOfferer({});
  ASSERT_TRUE(offerer) << offerer.error().str();
  ASSERT_TRUE((*offerer)->NewTrack(102, 1, "camera", "video/H264"));
  const std::string good = "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host";
  EXPECT_TRUE((*offerer)->AddRemoteCandidate({"video0", 0, good})) << "before the description";
  EXPECT_TRUE((*offerer)->EndOfRemoteCandidates()) << "before the description";
  ASSERT_TRUE((*offerer)->TrickleOffer());
  struct Case {
    const char* name;
    Candidate c;
    bool ok;
  };
  const Case cases[] = {
      {"a host candidate", {"video0", 0, good}, true},
      {"with a=", {"video0", 0, "a=" + good}, true},
      {"TCP, dropped",
       {"video0", 0, "candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active"},
       true},
      {"unknown mid", {"7", 0, good}, false},
      {"no mid", {"", 0, good}, false},
      {"not a candidate", {"video0", 0, "hello"}, false},
      {"too few fields", {"video0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 9"}, false},
      {"no typ", {"video0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 9 type host"}, false},
      {"bad port", {"video0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host"}, false},
      {"a line break", {"video0", 0, good + "\r\na=candidate:" + good}, false},
  };
  for (const Case& c : cases) {
    Error err = (*offerer)->AddRemoteCandidate(c.c);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.str();
  }
  EXPECT_FALSE((*offerer)->EndOfRemoteCandidates());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE((*offerer)->CurrentState(), State::Failed);
  (*offerer)->Close();
  EXPECT_TRUE((*offerer)->AddRemoteCandidate({"video0", 0, good})) << "once closed";
}

}  // namespace
}  // namespace lumora::gst
