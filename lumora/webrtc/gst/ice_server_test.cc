#include "lumora/webrtc/gst/ice_server.h"

#include <gtest/gtest.h>

#include <string>

#include "lumora/webrtc/gst/ice_server_internal.h"

namespace lumora::gst {
namespace {

struct ParseCase {
  const char* url;
  const char* username;  // beside the URL
  const char* credential;
  // What it reads as: the URL without credentials, then the credentials; or, with `error`, the
  // error it must give.
  const char* shown;
  const char* user;
  const char* pass;
  const char* error;
};

TEST(ParseIceServer, ReadsStunAndTurnURLsOrSaysWhatIsWrong) {
  const ParseCase cases[] = {
      {"stun:stun.example.net", "", "", "stun:stun.example.net:3478", "", "", nullptr},
      {"STUN:Stun.Example.NET:19302", "", "", "stun:stun.example.net:19302", "", "", nullptr},
      {"stun://127.0.0.1:3478", "", "", "stun:127.0.0.1:3478", "", "", nullptr},
      {"stun:[fd00::1]:3479", "", "", "stun:[fd00::1]:3479", "", "", nullptr},
      // A STUN URL ignores the credentials given beside it (they are for the TURN servers).
      {"stun:h", "u", "p", "stun:h:3478", "", "", nullptr},
      {"turn:h", "u", "p", "turn:h:3478", "u", "p", nullptr},
      {"turn:h:3480?transport=tcp", "u", "p", "turn:h:3480?transport=tcp", "u", "p", nullptr},
      {"turn:h?transport=UDP", "u", "p", "turn:h:3478?transport=udp", "u", "p", nullptr},
      {"turns:h", "u", "p", "turns:h:5349", "u", "p", nullptr},
      {"turns:h?transport=tcp", "u", "p", "turns:h:5349?transport=tcp", "u", "p", nullptr},
      // Credentials in the URL win; escaped, they may hold ':', '@' and '%'.
      {"turn:alice:s3cret@h:3478", "u", "p", "turn:h:3478", "alice", "s3cret", nullptr},
      {"turn://a%3Ab:p%40ss%25w:rd@[::1]", "", "", "turn:[::1]:3478", "a:b", "p@ss%w:rd", nullptr},
      {"turn:1700000000%3Aviewer:c2VjcmV0PQ==@10.0.0.1", "", "", "turn:10.0.0.1:3478",
       "1700000000:viewer", "c2VjcmV0PQ==", nullptr},

      {"", "", "", nullptr, nullptr, nullptr, "has no scheme"},
      {"stun.example.net:3478", "", "", nullptr, nullptr, nullptr, "scheme is none of"},
      {"http://h", "", "", nullptr, nullptr, nullptr, "scheme is none of"},
      {"stuns:h", "", "", nullptr, nullptr, nullptr, "stuns) is not supported"},
      {"stun:", "", "", nullptr, nullptr, nullptr, "names no host"},
      {"stun::3478", "", "", nullptr, nullptr, nullptr, "names no host"},
      {"stun:h:", "", "", nullptr, nullptr, nullptr, "port is empty"},
      {"stun:h:0", "", "", nullptr, nullptr, nullptr, "port is not a number"},
      {"stun:h:65536", "", "", nullptr, nullptr, nullptr, "port is not a number"},
      {"stun:h:99999999999", "", "", nullptr, nullptr, nullptr, "port is not a number"},
      {"stun:h:34x", "", "", nullptr, nullptr, nullptr, "port is not a number"},
      {"stun:fd00::1", "", "", nullptr, nullptr, nullptr, "goes in brackets"},
      {"stun:[fd00::1", "", "", nullptr, nullptr, nullptr, "has no ']'"},
      {"stun:[nothost]:1", "", "", nullptr, nullptr, nullptr, "not an IPv6 address"},
      {"stun:[::1]x", "", "", nullptr, nullptr, nullptr, "follows its IPv6 address"},
      {"stun:h/x", "", "", nullptr, nullptr, nullptr, "not a host name"},
      {"stun:h?transport=udp", "", "", nullptr, nullptr, nullptr, "STUN URL takes no query"},
      {"stun:u:p@h", "", "", nullptr, nullptr, nullptr, "STUN server takes no credentials"},
      {"turn:h", "", "", nullptr, nullptr, nullptr, "needs a username and a credential"},
      {"turn:h", "u", "", nullptr, nullptr, nullptr, "needs a username and a credential"},
      {"turn:u@h", "", "", nullptr, nullptr, nullptr, "not of the form USER:PASS@"},
      {"turn:u:p%4@h", "", "", nullptr, nullptr, nullptr, "bad %-escape"},
      {"turn:h?transport=sctp", "u", "p", nullptr, nullptr, nullptr, "neither transport=udp"},
      {"turn:h?", "u", "p", nullptr, nullptr, nullptr, "neither transport=udp"},
      {"turns:h?transport=udp", "u", "p", nullptr, nullptr, nullptr, "DTLS"},
      {"turn:h", "u", "line\r\nbreak", nullptr, nullptr, nullptr, "control character"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.url);
    Expected<IceServer> got = ParseIceServer(c.url, c.username, c.credential);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << got->URL();
      EXPECT_NE(got.error().str().find(c.error), std::string::npos) << got.error().str();
      continue;
    }
    ASSERT_TRUE(got) << got.error().str();
    EXPECT_EQ(got->URL(), c.shown);
    EXPECT_EQ(got->username, c.user);
    EXPECT_EQ(got->credential, c.pass);
    EXPECT_FALSE(CheckIceServer(*got)) << CheckIceServer(*got).str();
    // What `URL()` gives reads back as the same server.
    Expected<IceServer> again = ParseIceServer(got->URL(), c.user, c.pass);
    ASSERT_TRUE(again) << again.error().str();
    EXPECT_EQ(again->URL(), got->URL());
  }
}

// No error shows a credential, in the URL or beside it, however the URL is wrong.
TEST(ParseIceServer, ErrorsNeverShowACredential) {
  for (const char* url :
       {"turn:hunter2:tops3cret@h:0", "turn://hunter2:tops3cret@h?transport=sctp",
        "hunter2:tops3cret@h", "turn:hunter2:tops3cret@", "turn:hunter2:tops3cret%zz@h",
        "turn:h:99999", "stun:hunter2:tops3cret@h"}) {
    SCOPED_TRACE(url);
    Expected<IceServer> got = ParseIceServer(url, "hunter2", "tops3cret");
    ASSERT_FALSE(got);
    const std::string text = got.error().str();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("tops3cret"), std::string::npos) << text;
  }
  IceServer bad;
  bad.scheme = IceServer::Scheme::Turns;
  bad.host = "h";
  bad.port = 5349;
  bad.transport = IceServer::Transport::Udp;
  bad.username = "hunter2";
  bad.credential = "tops3cret";
  const std::string text = CheckIceServer(bad).str();
  EXPECT_NE(text.find("DTLS"), std::string::npos) << text;
  EXPECT_EQ(text.find("tops3cret"), std::string::npos) << text;
}

// webrtcbin takes "turn://USER:PASS@HOST:PORT" and unescapes USER and PASS: everything outside
// the unreserved characters is escaped, so that a ':' or '@' of theirs splits nothing.
TEST(WebrtcbinURL, EscapesTheCredentials) {
  Expected<IceServer> turn =
      ParseIceServer("turns:[fd00::2]:443?transport=tcp", "1700000000:v 1", "a/b+c=@:%");
  ASSERT_TRUE(turn) << turn.error().str();
  EXPECT_EQ(internal::WebrtcbinURL(*turn),
            "turns://1700000000%3Av%201:a%2Fb%2Bc%3D%40%3A%25@[fd00::2]:443?transport=tcp");
  Expected<IceServer> stun = ParseIceServer("stun:Example.org");
  ASSERT_TRUE(stun) << stun.error().str();
  EXPECT_EQ(internal::WebrtcbinURL(*stun), "stun://example.org:3478");
}

}  // namespace
}  // namespace lumora::gst
