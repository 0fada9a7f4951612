// Takes arbitrary bytes as a viewer's offer through everything an answerer does with it before
// webrtcbin sees it: the checks and the choice of codecs (`PlanAnswer`, `FindH264`, `FindOpus`),
// the fix of the bundle's ICE credentials, the names left out, the caps of each track, and the fix
// of repeated format parameters (which the answer gets, here tried on the offer itself). Checks
// that the choice is consistent and points into the offer, that the caps keep the fields the track
// set whatever the format parameters say, and that a fixed description still reads back with the
// same choice.
#include <gst/gst.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumora/webrtc/gst/peer_connection.h"
#include "lumora/webrtc/gst/sdp_internal.h"

namespace {

namespace gi = lumora::gst::internal;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkCaps(lumora::webrtc::RTPCodecType kind, const lumora::gst::OfferedCodec& c) {
  GstCaps* caps = gi::trackCaps(kind, c.payloadType, c.fmtp, 1234);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  int pt = -1;
  int rate = 0;
  guint ssrc = 0;
  check(gst_structure_get_int(s, "payload", &pt) && pt == c.payloadType);
  check(gst_structure_get_int(s, "clock-rate", &rate) &&
        rate == (kind == lumora::webrtc::RTPCodecTypeAudio ? 48000 : 90000));
  check(gst_structure_get_uint(s, "ssrc", &ssrc) && ssrc == 1234);
  const char* name = gst_structure_get_string(s, "encoding-name");
  check(name != nullptr &&
        std::string_view(name) == (kind == lumora::webrtc::RTPCodecTypeAudio ? "OPUS" : "H264"));
  gst_caps_unref(caps);
}

// Every format line of `msg` names each parameter once.
void checkUnique(const GstSDPMessage* msg) {
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      if (g_strcmp0(attr->key, "fmtp") != 0 || attr->value == nullptr) continue;
      const std::string_view value(attr->value);
      const size_t space = value.find(' ');
      if (space == std::string_view::npos) continue;
      const auto ps = gi::fmtpParams(value.substr(space + 1));
      for (size_t x = 0; x < ps.size(); ++x) {
        for (size_t y = x + 1; y < ps.size(); ++y) check(ps[x].first != ps[y].first);
      }
    }
  }
}

}  // namespace

// GStreamer's types and tables, made once for the process and never freed, are not leaks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __lsan_disable();
  gst_init(nullptr, nullptr);
  gst_caps_unref(gi::trackCaps(lumora::webrtc::RTPCodecTypeVideo, 96, "", 1));
  gst_caps_unref(gi::trackCaps(lumora::webrtc::RTPCodecTypeAudio, 111, "", 1));
  __lsan_enable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string offer(reinterpret_cast<const char*>(data), size);
  const lumora::Expected<gi::AnswerPlan> plan = gi::PlanAnswer(offer);
  const lumora::Expected<lumora::gst::OfferedCodec> h264 = lumora::gst::FindH264(offer);
  check(plan.has_value() == h264.has_value());
  gi::SdpMessage sdp;
  const lumora::Error parsed = gi::parseSdp(offer, sdp);
  if (!plan) return 0;
  check(!parsed);
  check(plan->h264.payloadType == h264->payloadType && plan->h264.fmtp == h264->fmtp);
  const guint sections = gst_sdp_message_medias_len(sdp.msg);
  check(plan->h264.mline >= 0 && static_cast<guint>(plan->h264.mline) < sections);
  check(plan->h264.payloadType <= 127);
  checkCaps(lumora::webrtc::RTPCodecTypeVideo, plan->h264);
  if (plan->opus) {
    check(plan->opus->mline >= 0 && static_cast<guint>(plan->opus->mline) < sections);
    check(plan->opus->payloadType <= 127);
    checkCaps(lumora::webrtc::RTPCodecTypeAudio, *plan->opus);
  }

  // What webrtcbin is given reads back with the same choice.
  gi::shareBundleCredentials(sdp.msg);
  gi::dropUnknownNames(sdp.msg);
  gi::uniqueFormatParameters(sdp.msg);
  checkUnique(sdp.msg);
  gchar* text = gst_sdp_message_as_text(sdp.msg);
  const lumora::Expected<gi::AnswerPlan> again = gi::PlanAnswer(text);
  g_free(text);
  check(again.has_value());
  check(again->h264.payloadType == plan->h264.payloadType && again->h264.mline == plan->h264.mline);
  return 0;
}
