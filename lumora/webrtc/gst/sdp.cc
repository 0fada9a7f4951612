/*
 * Picks the H.264 and Opus formats to answer an SDP offer with, and edits session descriptions in
 * place through GStreamer's SDP types. FindH264 and FindOpus each parse the offer text into a
 * message of their own, prune it, walk the formats of the first video or audio section, and return
 * one OfferedCodec or an error that lists what was offered; PlanAnswer joins the two. Pruning has
 * to come between parsing and reading, since the choice must rest on the lines that remain. The
 * remaining public steps rewrite a given message or build RTP caps from a format's parameters, and
 * nothing is kept between calls.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include "lumora/base/text.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/webrtc/gst/sdp_internal.h"

namespace lumora::gst {
namespace internal {
namespace {}  // namespace

// Splits the part of an fmtp value after the payload type into name and value pairs, in order and
// with repeats kept. Names are lowered so that lookups can compare exactly, while values keep
// their case; items without "=" are dropped. " Stereo = 1;foo;x=" gives {"stereo", "1"} and {"x",
// ""}.
std::vector<std::pair<std::string, std::string>> fmtpParams(std::string_view fmtp) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!fmtp.empty()) {
    size_t end = fmtp.find(';');
    std::string_view item = base::TrimSpace(fmtp.substr(0, end));
    // The last item has no ";" after it, so the rest is emptied explicitly: npos + 1 wraps to 0,
    // and the loop would read the same item forever.
    fmtp = end == std::string_view::npos ? std::string_view() : fmtp.substr(end + 1);
    size_t eq = item.find('=');
    if (item.empty() || eq == std::string_view::npos) continue;
    out.emplace_back(base::AsciiLower(base::TrimSpace(item.substr(0, eq))),
                     std::string(base::TrimSpace(item.substr(eq + 1))));
  }
  return out;
}

namespace {

// The first pair wins when a name is repeated. The match is exact, so `key` must be in lower case,
// as fmtpParams leaves the names.
std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& ps,
                                 std::string_view key) {
  for (const auto& [k, v] : ps) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// How well a profile-level-id fits the Constrained Baseline stream that the connection sends: 3 for
// Constrained Baseline itself, 2 for Baseline, 1 for Main and 0 for High (their decoders all play
// it); nothing for any other profile or a malformed id.
std::optional<int> profileRank(std::string_view id) {
  // std::stoul throws on text that is not a number, so the six hex digits are checked first. The
  // cast matters because std::isxdigit is undefined for negative char values.
  if (id.size() != 6 || !std::all_of(id.begin(), id.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::nullopt;
  }
  const unsigned long v = std::stoul(std::string(id), nullptr, 16);
  const unsigned long profile = v >> 16;
  const unsigned long flags = (v >> 8) & 0xff;
  // The top byte is the profile and the middle byte holds its constraint flags. "42e01f" gives
  // profile 0x42 = 66 and flags 0xe0, where bit 0x40 is set, so 3; "42001f" has no flags and gives
  // 2; "640028" gives 0x64 = 100, so 0. The level in the last byte plays no part.
  if (profile == 66) return (flags & 0x40) != 0 ? 3 : 2;
  if (profile == 77) return 1;
  if (profile == 100) return 0;
  return std::nullopt;
}

}  // namespace

// Fills `out` and returns an empty Error on success. Errors after the allocation leave the message
// in out.msg, perhaps partly filled, so its contents count only when no error is returned.
Error parseSdp(std::string_view text, SdpMessage& out) {
  // The line end is part of the comparison, so "v=01" is refused here. Text shorter than four
  // characters simply compares unequal, and nothing has been allocated yet.
  if (text.substr(0, 4) != "v=0\r" && text.substr(0, 4) != "v=0\n") {
    return NewError("not a session description: it must start with \"v=0\"");
  }
  if (gst_sdp_message_new(&out.msg) != GST_SDP_OK) return NewError("out of memory");
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                   static_cast<guint>(text.size()), out.msg) != GST_SDP_OK) {
    return NewError("the session description does not parse");
  }
  // A later "v=" line replaces the first.
  if (g_strcmp0(gst_sdp_message_get_version(out.msg), "0") != 0) {
    return NewError("not a session description: its version is not 0");
  }
  if (gst_sdp_message_medias_len(out.msg) == 0) {
    return NewError("the session description has no media section");
  }
  return {};
}

namespace {

// The value of the first attribute `key` of `m`, or null.
const char* mediaAttribute(const GstSDPMedia* m, const char* key) {
  // The string still belongs to `m` and goes away when that attribute is replaced or removed, so
  // copy it before editing the section.
  return gst_sdp_media_get_attribute_val(m, key);
}

}  // namespace

// Gives all sections of a BUNDLE group the ICE credentials of the one the group names first, which
// need not be the first in the message: with "BUNDLE 1 0", mid 1 is the source. Only the first
// "group" attribute is looked at. Values are replaced but not added, so a section without
// ice-ufrag stays without it.
void shareBundleCredentials(GstSDPMessage* msg) {
  const char* group = gst_sdp_message_get_attribute_val(msg, "group");
  if (group == nullptr || !g_str_has_prefix(group, "BUNDLE ")) return;
  gchar** mids = g_strsplit(group + 7, " ", -1);
  std::vector<GstSDPMedia*> bundled;
  for (gchar** mid = mids; *mid != nullptr; ++mid) {
    for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
      // GStreamer's getter returns a const section, so the array is indexed directly to get one
      // that can be edited. The pointers stay valid because no section is added or removed here.
      GstSDPMedia* m = &g_array_index(msg->medias, GstSDPMedia, i);
      // Two spaces in a row in the group line make g_strsplit yield an empty string, which must
      // not match a section whose mid is empty.
      if (**mid != '\0' && g_strcmp0(mediaAttribute(m, "mid"), *mid) == 0) bundled.push_back(m);
    }
  }
  g_strfreev(mids);
  if (bundled.size() < 2) return;
  for (const char* key : {"ice-ufrag", "ice-pwd"}) {
    const char* first = mediaAttribute(bundled.front(), key);
    if (first == nullptr) continue;
    const std::string value(first);
    for (size_t b = 1; b < bundled.size(); ++b) {
      GstSDPMedia* m = bundled[b];
      for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
        if (g_strcmp0(attr->key, key) != 0 || g_strcmp0(attr->value, value.c_str()) == 0) continue;
        // gst_sdp_attribute_set copies both strings and the replace call takes them over while
        // freeing the old ones, so `replaced` must not be cleared afterwards.
        GstSDPAttribute replaced{};
        gst_sdp_attribute_set(&replaced, key, value.c_str());
        gst_sdp_media_replace_attribute(m, a, &replaced);
      }
    }
  }
}

// Adds an "rtcp-fb" line for goog-remb to each video format that lacks one. With an offer, a
// format gets it only if the offer's section at the same index names it too: for formats 96 and 97
// and an offer with just "96 goog-remb", only 96 gets the line. With a null offer, all video
// formats get it.
void askForRemb(GstSDPMessage* msg, const GstSDPMessage* offer) {
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    GstSDPMedia* m = &g_array_index(msg->medias, GstSDPMedia, i);
    if (g_strcmp0(gst_sdp_media_get_media(m), "video") != 0) continue;
    const GstSDPMedia* offered = nullptr;
    if (offer != nullptr) {
      if (i >= gst_sdp_message_medias_len(offer)) continue;
      offered = gst_sdp_message_get_media(offer, i);
    }
    // Whether `media` names goog-remb for `pt` (or for every format, "*").
    const auto names = [](const GstSDPMedia* media, std::string_view pt) {
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (g_strcmp0(attr->key, "rtcp-fb") != 0 || attr->value == nullptr) continue;
        const std::string_view v = base::TrimSpace(attr->value);
        const size_t space = v.find(' ');
        // A value without a space has a payload type or a feedback type but not both, so it names
        // nothing for `pt`.
        if (space == std::string_view::npos) continue;
        const std::string_view which = v.substr(0, space);
        if ((which == pt || which == "*") &&
            base::AsciiLower(base::TrimSpace(v.substr(space + 1))) == "goog-remb") {
          return true;
        }
      }
      return false;
    };
    for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
      const std::string pt = gst_sdp_media_get_format(m, f);
      if (names(m, pt) || (offered != nullptr && !names(offered, pt))) continue;
      gst_sdp_media_add_attribute(m, "rtcp-fb", (pt + " goog-remb").c_str());
    }
  }
}

// Keeps the first of each repeated parameter name in an fmtp line, ignoring case: "96 a=1;A=2;b"
// becomes "96 a=1;b". Lines without a repeat are left exactly as they were, spacing included.
void uniqueFormatParameters(GstSDPMessage* msg) {
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    GstSDPMedia* m = &g_array_index(msg->medias, GstSDPMedia, i);
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      if (g_strcmp0(attr->key, "fmtp") != 0 || attr->value == nullptr) continue;
      const std::string_view value(attr->value);
      const size_t space = value.find(' ');
      if (space == std::string_view::npos) continue;
      std::string out(value.substr(0, space + 1));
      std::vector<std::string> seen;
      bool repeated = false;
      for (std::string_view rest = value.substr(space + 1); !rest.empty();) {
        const size_t end = rest.find(';');
        const std::string_view item = base::TrimSpace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (item.empty()) continue;
        // Without "=", find returns npos and the whole item becomes the name, so bare flags are
        // compared for repeats as well.
        std::string name = base::AsciiLower(base::TrimSpace(item.substr(0, item.find('='))));
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
          repeated = true;
          continue;
        }
        seen.push_back(std::move(name));
        if (seen.size() > 1) out += ';';
        out += item;
      }
      if (!repeated) continue;
      GstSDPAttribute replaced{};
      gst_sdp_attribute_set(&replaced, "fmtp", out.c_str());
      gst_sdp_media_replace_attribute(m, a, &replaced);
    }
  }
}

namespace {

// Whether `key` is a format parameter that the answer may carry for `kind`: those that H.264
// (RFC 6184) and Opus (RFC 7587) define. Every other name is left out: it could name a field of
// the caps themselves (payload, SSRC, ...) or one that webrtcbin writes as something else than a
// format parameter (a-*, rtcp-fb-*), and each new name would stay in GLib's table of names for the
// life of the process.
bool knownFormatParameter(webrtc::RTPCodecType kind, std::string_view key) {
  static constexpr std::string_view h264[] = {"profile-level-id",
                                              "packetization-mode",
                                              "level-asymmetry-allowed",
                                              "max-mbps",
                                              "max-smbps",
                                              "max-fs",
                                              "max-cpb",
                                              "max-dpb",
                                              "max-br",
                                              "max-recv-level"};
  static constexpr std::string_view opus[] = {"maxplaybackrate",
                                              "sprop-maxcapturerate",
                                              "maxptime",
                                              "ptime",
                                              "minptime",
                                              "maxaveragebitrate",
                                              "stereo",
                                              "sprop-stereo",
                                              "cbr",
                                              "useinbandfec",
                                              "usedtx"};
  const auto known = [&](const auto& names) {
    return std::find(std::begin(names), std::end(names), key) != std::end(names);
  };
  // Any kind but audio gets the H.264 list. The comparison is exact, so callers pass names in
  // lower case.
  return kind == webrtc::RTPCodecTypeAudio ? known(opus) : known(h264);
}

}  // namespace

namespace {

// Whether `m` has the attribute `key`, a flag without a value or not.
bool hasAttribute(const GstSDPMedia* m, std::string_view key) {
  // Keys are compared one by one because a lookup by value returns null both for a missing
  // attribute and for one stored without a value. markTrickle adds "end-of-candidates" in that
  // second form and relies on finding it again.
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (a->key != nullptr && key == a->key) return true;
  }
  return false;
}

}  // namespace

// Announces trickle ICE at session level unless the session or a section already does, and with
// `complete` also marks the end of candidates in each section in use. Calling it again adds
// nothing, since both additions are looked for first.
void markTrickle(GstSDPMessage* msg, bool complete) {
  const auto saysTrickle = [](const gchar* v) {
    return v != nullptr && std::string_view(v).find("trickle") != std::string_view::npos;
  };
  bool trickle = saysTrickle(gst_sdp_message_get_attribute_val(msg, "ice-options"));
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    trickle = trickle || saysTrickle(gst_sdp_media_get_attribute_val(
                             gst_sdp_message_get_media(msg, i), "ice-options"));
  }
  if (!trickle) gst_sdp_message_add_attribute(msg, "ice-options", "trickle");
  if (!complete) return;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    GstSDPMedia* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg, i));
    // Port 0 normally means a rejected section, but a bundle-only section also carries port 0 and
    // is in use. So port 0 alone is skipped, while port 0 with "bundle-only" still gets the mark.
    const bool declined = gst_sdp_media_get_port(m) == 0 && !hasAttribute(m, "bundle-only");
    if (declined || hasAttribute(m, "end-of-candidates")) continue;
    gst_sdp_media_add_attribute(m, "end-of-candidates", nullptr);
  }
}

// Builds RTP caps for one track and hands the caller the reference to them. `fmtp` must come
// without its payload type, as formatsOf leaves it: in "96 profile-level-id=42e01f" the name would
// read "96 profile-level-id" and be filtered out.
GstCaps* trackCaps(webrtc::RTPCodecType kind, uint8_t pt, const std::string& fmtp,
                   std::optional<uint32_t> ssrc) {
  GstCaps* caps = kind == webrtc::RTPCodecTypeAudio
                      ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                            "encoding-name", G_TYPE_STRING, "OPUS", "clock-rate",
                                            G_TYPE_INT, 48000, "encoding-params", G_TYPE_STRING,
                                            "2", "payload", G_TYPE_INT, int{pt}, nullptr)
                      : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                            "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
                                            G_TYPE_INT, 90000, "payload", G_TYPE_INT, int{pt},
                                            "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                                            "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
  // The structure may be changed only while the caps have a single reference, so the parameters
  // and SSRC are set before the caps are returned.
  GstStructure* s = gst_caps_get_structure(caps, 0);
  for (const auto& [k, v] : fmtpParams(fmtp)) {
    if (knownFormatParameter(kind, k)) {
      // Values go in as strings even when they are numbers, since that is how GStreamer's RTP caps
      // carry format parameters.
      gst_structure_set(s, k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
    }
  }
  if (ssrc) gst_structure_set(s, "ssrc", G_TYPE_UINT, *ssrc, nullptr);
  return caps;
}

namespace {

// One format of a media section: its payload type, and its rtpmap (in lower case) and fmtp values.
struct Format {
  uint8_t pt = 0;
  std::string rtpmap;
  std::string fmtp;
};

// The formats of `m` whose payload types are numbers an RTP header can carry, in offer order.
std::vector<Format> formatsOf(const GstSDPMedia* m) {
  std::vector<Format> out;
  for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
    const char* fmt = gst_sdp_media_get_format(m, f);
    char* end = nullptr;
    const long pt = std::strtol(fmt, &end, 10);
    // Refuses formats with no digits ("webrtc-datachannel"), with trailing text ("96x") and
    // outside the 7-bit range (128).
    if (end == fmt || *end != '\0' || pt < 0 || pt > 127) continue;
    Format format{static_cast<uint8_t>(pt), {}, {}};
    // The space keeps payload type 9 from matching the lines of 96. If a format has several rtpmap
    // or fmtp lines, the last one is kept.
    const std::string prefix = std::to_string(pt) + " ";
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      if (attr->value == nullptr || !g_str_has_prefix(attr->value, prefix.c_str())) continue;
      if (g_strcmp0(attr->key, "rtpmap") == 0)
        format.rtpmap = base::AsciiLower(base::TrimSpace(attr->value + prefix.size()));
      if (g_strcmp0(attr->key, "fmtp") == 0)
        format.fmtp = std::string(base::TrimSpace(attr->value + prefix.size()));
    }
    out.push_back(std::move(format));
  }
  return out;
}

// The index of the first media section of `kind` ("video", "audio"), or -1.
int firstSection(const SdpMessage& sdp, const char* kind) {
  const guint n = gst_sdp_message_medias_len(sdp.msg);
  for (guint i = 0; i < n; ++i) {
    if (g_strcmp0(gst_sdp_media_get_media(gst_sdp_message_get_media(sdp.msg, i)), kind) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Whether `m` asks for generic NACKs (plain "nack", not "nack pli") for `pt`, and the payload type
// of its first `rtx` format whose apt is `pt`.
void readRepair(const GstSDPMedia* m, OfferedCodec& c) {
  // The whole value has to match, which is what tells "96 nack" from "96 nack pli".
  // `c.payloadType` must be set before the call.
  const std::string nack = fmt::format("{} nack", c.payloadType);
  for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
    if (g_strcmp0(attr->key, "rtcp-fb") == 0 && attr->value != nullptr &&
        base::AsciiLower(base::TrimSpace(attr->value)) == nack) {
      c.nack = true;
    }
  }
  for (const Format& f : formatsOf(m)) {
    // Once an RTX format is found, later ones are passed over. For payload type 96, a format 97
    // with rtpmap "rtx/90000" and fmtp "apt=96" sets rtxPayloadType to 97.
    if (c.rtxPayloadType || !f.rtpmap.starts_with("rtx/")) continue;
    const std::optional<std::string> apt = param(fmtpParams(f.fmtp), "apt");
    if (apt && *apt == std::to_string(c.payloadType)) c.rtxPayloadType = f.pt;
  }
}

}  // namespace

namespace {

bool oneOf(std::string_view key, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// An exact, case-sensitive list shared by the session and its sections. Attributes not listed,
// such as "ssrc", are removed by pruneAttributes, so code that starts to read another attribute
// after pruning needs its name added here.
bool keptAttribute(std::string_view key) {
  return oneOf(key, {"group",
                     "msid-semantic",
                     "ice-ufrag",
                     "ice-pwd",
                     "ice-options",
                     "ice-lite",
                     "fingerprint",
                     "setup",
                     "mid",
                     "sendrecv",
                     "sendonly",
                     "recvonly",
                     "inactive",
                     "rtcp-mux",
                     "rtcp-rsize",
                     "rtcp",
                     "rtpmap",
                     "fmtp",
                     "rtcp-fb",
                     "candidate",
                     "end-of-candidates",
                     "extmap",
                     "extmap-allow-mixed",
                     "msid",
                     "bundle-only",
                     "sctp-port",
                     "max-message-size",
                     "sctpmap"});
}

// Format parameters of the codecs a peer may offer beside ours (RTX, VP8, VP9, AV1, H.265).
bool knownFormatParameterOfAnyCodec(std::string_view key) {
  // The format's own codec is not checked, so an Opus name on a video line is kept. "apt" has to
  // stay in the list, or readRepair could not tie an RTX format to its codec.
  return knownFormatParameter(webrtc::RTPCodecTypeVideo, key) ||
         knownFormatParameter(webrtc::RTPCodecTypeAudio, key) ||
         oneOf(key, {"apt", "rtx-time", "max-fr", "profile-id", "profile", "level-idx", "tier",
                     "level-id", "tx-mode"});
}

bool knownFeedback(std::string_view value) {
  // "PT type [parameter]"
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) return false;
  // The entire remainder is compared, so "96 nack pli" is kept while "96 ccm tmmbr" is not.
  const std::string fb = base::AsciiLower(base::TrimSpace(value.substr(space + 1)));
  return oneOf(fb, {"nack", "nack pli", "ccm fir", "transport-cc", "goog-remb"});
}

// Whether a parameter's value is plain printable ASCII, as every value of the known parameters is
// (GStreamer takes only UTF-8 in caps, and warns of anything else).
bool token(std::string_view v) {
  // Bytes from 0x80 up fail on either kind of char: as negative values they are not above the
  // space, and as unsigned ones they are not below 0x7f. An empty value passes.
  return std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The fmtp value "PT k=v;..." with only known parameters; nothing when none is left.
std::optional<std::string> knownFormatLine(std::string_view value) {
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string out(value.substr(0, space + 1));
  bool any = false;
  for (const auto& [k, v] : fmtpParams(value.substr(space + 1))) {
    if (!knownFormatParameterOfAnyCodec(k) || !token(v)) continue;
    out += fmt::format("{}{}={}", any ? ";" : "", k, v);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Removes or rewrites the attributes of one list (the session's or a section's).
template <typename Len, typename Get, typename Remove, typename Replace>
void pruneAttributes(Len len, Get get, Remove remove, Replace replace) {
  // Runs from the end so that a removal shifts only attributes already visited. The decrement
  // inside the test also makes an empty list end at once, although `a` is unsigned.
  for (guint a = len(); a-- > 0;) {
    const GstSDPAttribute* attr = get(a);
    // A string_view must not be built from null. A missing key becomes "", which is not in the
    // list, so the attribute is removed.
    const std::string_view key = attr->key != nullptr ? attr->key : "";
    const std::string_view value = attr->value != nullptr ? attr->value : "";
    if (!keptAttribute(key) || (key == "rtcp-fb" && !knownFeedback(value))) {
      remove(a);
      continue;
    }
    if (key != "fmtp") continue;
    const std::optional<std::string> line = knownFormatLine(value);
    if (!line) {
      remove(a);
    } else if (*line != value) {
      // `line` owns its text, whereas `key` and `value` point into the attribute that is about to
      // be freed and must not be used after this.
      GstSDPAttribute replaced{};
      gst_sdp_attribute_set(&replaced, "fmtp", line->c_str());
      replace(a, &replaced);
    }
  }
}

}  // namespace

// Removes or rewrites attributes of the session and then of each section. Strings and attribute
// pointers taken from `msg` earlier may be stale afterwards, so read them after this call.
void dropUnknownNames(GstSDPMessage* msg) {
  pruneAttributes(
      [&] { return gst_sdp_message_attributes_len(msg); },
      [&](guint a) { return gst_sdp_message_get_attribute(msg, a); },
      [&](guint a) { gst_sdp_message_remove_attribute(msg, a); },
      [&](guint a, GstSDPAttribute* r) { gst_sdp_message_replace_attribute(msg, a, r); });
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    GstSDPMedia* m = &g_array_index(msg->medias, GstSDPMedia, i);
    pruneAttributes([&] { return gst_sdp_media_attributes_len(m); },
                    [&](guint a) { return gst_sdp_media_get_attribute(m, a); },
                    [&](guint a) { gst_sdp_media_remove_attribute(m, a); },
                    [&](guint a, GstSDPAttribute* r) { gst_sdp_media_replace_attribute(m, a, r); });
  }
}

// H.264 is required and its error ends the plan. A failure to find Opus does not: the result of
// FindOpus is passed into the plan, whichever way it turned out.
Expected<AnswerPlan> PlanAnswer(std::string_view offer) {
  Expected<OfferedCodec> h264 = FindH264(offer);
  if (!h264) return Unexpected(h264.error());
  return AnswerPlan{*h264, FindOpus(offer)};
}

}  // namespace internal

// Takes the best-ranked H.264 format of the first video section that has packetization-mode=1.
// Offered 96 with "42001f" in mode 1, 98 with "42e01f" in mode 1 and 100 with "42e01f" in mode 0,
// it returns 98: rank 3 beats rank 2, and 100 is never ranked.
Expected<OfferedCodec> FindH264(std::string_view offer) {
  internal::SdpMessage sdp;
  if (Error err = internal::parseSdp(offer, sdp)) return Unexpected(err);
  // What webrtcbin is given, so that the choice is made on the same lines.
  internal::dropUnknownNames(sdp.msg);
  const int i = internal::firstSection(sdp, "video");
  if (i < 0) return Unexpected(NewError("the offer has no video"));
  const GstSDPMedia* m = gst_sdp_message_get_media(sdp.msg, static_cast<guint>(i));
  bool anyH264 = false;
  std::string offered;
  std::optional<OfferedCodec> best;
  int bestRank = -1;
  for (const auto& [pt, rtpmap, fmtp] : internal::formatsOf(m)) {
    if (rtpmap != "h264/90000") continue;
    anyH264 = true;
    const auto ps = internal::fmtpParams(fmtp);
    // Recorded before the filters below, so that the error can show the formats that were turned
    // down and why.
    offered +=
        fmt::format("{}{} ({}={}, packetization-mode={})", offered.empty() ? "" : ", ", pt,
                    "profile-level-id", internal::param(ps, "profile-level-id").value_or("none"),
                    internal::param(ps, "packetization-mode").value_or("0"));
    // A missing packetization-mode counts as 0, the default in RFC 6184, so the peer must state 1
    // explicitly.
    if (internal::param(ps, "packetization-mode").value_or("0") != "1") continue;
    // No profile-level-id means Baseline level 1.0 (RFC 6184); peers mean 42e01f by it.
    std::optional<int> rank =
        internal::profileRank(internal::param(ps, "profile-level-id").value_or("42e01f"));
    if (!rank) continue;
    // The strict comparison lets the earlier format win a tie, which follows the peer's order of
    // preference. Starting from -1 lets High, with rank 0, be chosen when nothing better is there.
    if (*rank > bestRank) {
      bestRank = *rank;
      best = OfferedCodec{pt, fmtp, i, false, std::nullopt};
    }
  }
  if (best) {
    // NACK and RTX are read only for the winner, as both depend on its payload type.
    internal::readRepair(m, *best);
    return *best;
  }
  if (!anyH264) return Unexpected(NewError("the offer's video takes no H.264"));
  return Unexpected(
      Errorf("the offer's H.264 takes no Constrained Baseline (or a profile above it) with "
             "packetization-mode=1, which is what is sent; offered: {}",
             offered));
}

// Returns the first Opus format of the first audio section, without ranking, since the parameters
// do not affect the choice.
Expected<OfferedCodec> FindOpus(std::string_view offer) {
  internal::SdpMessage sdp;
  if (Error err = internal::parseSdp(offer, sdp)) return Unexpected(err);
  // What webrtcbin is given, so that the choice is made on the same lines.
  internal::dropUnknownNames(sdp.msg);
  const int i = internal::firstSection(sdp, "audio");
  if (i < 0) return Unexpected(NewError("the offer has no audio"));
  std::string offered;
  const GstSDPMedia* m = gst_sdp_message_get_media(sdp.msg, static_cast<guint>(i));
  for (const internal::Format& f : internal::formatsOf(m)) {
    // formatsOf has lowered the rtpmap, so "OPUS/48000/2" matches too. The channel count is part
    // of the match, and "opus/48000" alone is refused.
    if (f.rtpmap == "opus/48000/2") {
      OfferedCodec c{f.pt, f.fmtp, i, false, std::nullopt};
      internal::readRepair(m, c);
      return c;
    }
    // Static payload types may come without an rtpmap, so the message says so instead of showing
    // empty brackets: "0 (no rtpmap), 8 (pcma/8000)".
    offered += fmt::format("{}{} ({})", offered.empty() ? "" : ", ", f.pt,
                           f.rtpmap.empty() ? "no rtpmap" : f.rtpmap);
  }
  return Unexpected(Errorf("the offer's audio takes no Opus (opus/48000/2); offered: {}",
                           offered.empty() ? "nothing" : offered));
}

}  // namespace lumora::gst
