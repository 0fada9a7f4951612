/*
 * Tests the fragment parser, the writer and the candidate checks with fixed texts. One test reads
 * a full fragment and sends it through the writer and parser again; the other two run tables of
 * cases. Refused fragments are matched on a piece of the error text, so a case fails if the input
 * is turned down for a different reason.
 */
#include "lumora/webrtc/sdpfrag.h"

#include <gtest/gtest.h>

#include <string>

namespace lumora::webrtc {
namespace {

constexpr const char* kHost = "candidate:1387637174 1 udp 2122260223 192.0.2.1 61764 typ host";

TEST(Fragment, ReadsCredentialsSectionsCandidatesAndTheirEnd) {
  // The first section uses CRLF and the second plain LF, so both endings are covered. The second
  // repeats the same username, which is allowed, and `ice-options` and `x-unknown` must be passed
  // over without an error.
  const std::string text =
      std::string("a=ice-ufrag:EsAw\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n") +
      "a=ice-options:trickle ice2\r\nm=audio 9 RTP/AVP 0\r\na=mid:0\r\na=" + kHost +
      "\r\na=x-unknown:1\r\na=end-of-candidates\r\n" +
      "m=video 9 RTP/AVP 0\na=mid:v\na=ice-ufrag:EsAw\n";
  Expected<Fragment> f = ParseFragment(text);
  ASSERT_TRUE(f) << f.error().str();
  EXPECT_EQ(f->ufrag, "EsAw");
  EXPECT_EQ(f->pwd, "P2uYro0UCOQ4zxjKXaWCBui1");
  ASSERT_EQ(f->sections.size(), 2U);
  EXPECT_EQ(f->sections[0].mid, "0");
  EXPECT_EQ(f->sections[0].candidates, std::vector<std::string>{kHost});
  EXPECT_TRUE(f->sections[0].endOfCandidates);
  EXPECT_EQ(f->sections[1].mid, "v");
  EXPECT_FALSE(f->sections[1].endOfCandidates);
  // No session-level line says this; the first section's end raises the fragment's flag as well.
  EXPECT_TRUE(f->endOfCandidates);

  Expected<Fragment> again = ParseFragment(WriteFragment(*f));
  ASSERT_TRUE(again) << again.error().str();
  EXPECT_EQ(again->ufrag, f->ufrag);
  EXPECT_EQ(again->sections[0].candidates, f->sections[0].candidates);
  EXPECT_TRUE(again->sections[0].endOfCandidates);
  Fragment end;
  end.endOfCandidates = true;
  EXPECT_EQ(WriteFragment(end), "a=end-of-candidates\r\n");
}

TEST(Fragment, RefusesWhatIsNotOneAndSaysWhy) {
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  const std::string many = [] {
    std::string s = "m=audio 9 RTP/AVP 0\r\na=mid:0\r\n";
    // `<=` makes one candidate more than the limit: 65 where 64 are allowed.
    for (size_t i = 0; i <= kMaxFragmentCandidates; ++i) s += std::string("a=") + kHost + "\r\n";
    return s;
  }();
  // The mid case ends without a newline or another `m=` line, so it reaches the check after the
  // parser's loop. The NUL case gives its length, 15, because a plain C string would end at the
  // NUL and lose the byte being tested.
  const Case cases[] = {
      {"empty", "", "no credentials"},
      {"an SDP offer", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "neither an attribute"},
      {"a candidate outside a section", std::string("a=") + kHost + "\r\n", "outside"},
      {"a section without a mid", std::string("m=audio 9 RTP/AVP 0\r\na=") + kHost, "no a=mid"},
      {"a bad candidate", "m=audio 9 RTP/AVP 0\r\na=mid:0\r\na=candidate:1 1 udp\r\n", "fields"},
      {"two usernames", "a=ice-ufrag:a\r\nm=audio 9 RTP/AVP 0\r\na=mid:0\r\na=ice-ufrag:b\r\n",
       "two different"},
      {"a NUL byte", std::string("a=ice-ufrag:a\0b\r\n", 15), "not printable"},
      {"too many candidates", many, "more than"},
  };
  for (const Case& c : cases) {
    Expected<Fragment> f = ParseFragment(c.text);
    // Must be an assertion that stops the test, because the next line reads the error, which
    // exists only on failure.
    ASSERT_FALSE(f) << c.name;
    EXPECT_NE(f.error().str().find(c.says), std::string::npos) << c.name << ": " << f.error().str();
  }
}

TEST(Candidate, TakesCandidateLinesAndTellsUDPFromOthers) {
  struct Case {
    std::string value;
    bool ok;
    bool udp;
  };
  // Most refused rows break a single rule: seven fields, a port above 65535, a component that is
  // no number, or nine fields. The last row has ten fields, an even count, so its length alone
  // gets it refused.
  const Case cases[] = {
      {kHost, true, true},
      {"candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active", true, false},
      {"candidate:3 1 UDP 1677729535 203.0.113.7 50000 typ srflx raddr 0.0.0.0 rport 0", true,
       true},
      {"candidate:1 1 udp 2122260223 192.0.2.1 61764 typ", false, false},
      {"candidate:1 1 udp 2122260223 192.0.2.1 99999 typ host", false, false},
      {"candidate:1 x udp 2122260223 192.0.2.1 9 typ host", false, false},
      {"candidate:1 1 udp 2122260223 192.0.2.1 9 typ host generation", false, false},
      {"a=candidate:1 1 udp 2122260223 192.0.2.1 9 typ host", false, false},
      {std::string(kHost) + " x " + std::string(1024, 'y'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!CheckCandidate(c.value), c.ok) << c.value;
    // `IsUDPCandidate` reads just the prefix and the third field, so it would return true for some
    // refused rows; their `udp` value is not compared.
    if (c.ok) {
      EXPECT_EQ(IsUDPCandidate(c.value), c.udp) << c.value;
    }
  }
}

}  // namespace
}  // namespace lumora::webrtc
