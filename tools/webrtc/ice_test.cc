/*
 * Checks the ICE options, the shared-secret credentials and the `Link` headers through the public
 * functions alone. Tests that call IceConfig::Make use a fixture that clears the environment
 * variables first, since Make reads them and a developer's own settings would change the outcome.
 * Times are passed to ForPeer explicitly, so that expiries and HMACs can be compared with fixed
 * values. One known credential, for the secret "north" and expiry 1700000000, ties the direct HMAC
 * test to the tests that read the secret from a file or a variable.
 */
#include "tools/webrtc/ice.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace lumora::webrtctool {
namespace {

// The environment variables of the options, unset while a test runs and restored after.
class IceEnv : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // Copied before unsetenv, after which the pointer from getenv may no longer be valid. An
      // empty optional records that the variable was unset, as distinct from set to nothing.
      saved_.emplace_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    // saved_ has one element per name in the order of kNames, so the same index serves both.
    // Variables that were unset before are removed again, in case the test set them.
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  static constexpr const char* kNames[] = {kIceServersVariable, kIceUsernameVariable,
                                           kIceCredentialVariable, kTurnSecretVariable};
  std::vector<std::optional<std::string>> saved_;
};

// coturn's shared-secret form: the username is "EXPIRY:NAME", the credential the base64 of the
// HMAC-SHA1 of the username under the secret (the value here is Python's hmac module's).
TEST(MakeTurnCredentials, IsBase64OfTheHmacSha1OfTheUsername) {
  TurnCredentials c = MakeTurnCredentials("north", "viewer", 1700000000);
  EXPECT_EQ(c.username, "1700000000:viewer");
  EXPECT_EQ(c.credential, "6+yi/bVtfd33MEvbIUAHKkmAKPw=");
  // The same username under another secret has to give another credential, which shows that the
  // key takes part.
  EXPECT_NE(MakeTurnCredentials("south", "viewer", 1700000000).credential, c.credential);
}

// What the options give, and the errors of options that do not go together.
TEST_F(IceEnv, OptionsAndEnvironmentMakeTheServers) {
  using namespace std::chrono;
  const auto at = system_clock::time_point(seconds(1700000000));

  IceOptions o;
  // One server of each kind: STUN, TURN that needs the common credentials, and TURN with its own
  // in the URL.
  o.servers = {"stun:s.example:3478", "turn:t.example?transport=tcp", "turn:own:pw@u.example"};
  o.username = "alice";
  o.credential = "pw1";
  Expected<IceConfig> c = IceConfig::Make(o);
  ASSERT_TRUE(c) << c.error().str();
  std::vector<gst::IceServer> got = c->ForPeer("x", at);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0].URL(), "stun:s.example:3478");
  // The port was not given; the parser fills in 3478 and the URL is written with it.
  EXPECT_EQ(got[1].URL(), "turn:t.example:3478?transport=tcp");
  EXPECT_EQ(got[1].username, "alice");
  // Credentials in the URL win over --ice-username.
  EXPECT_EQ(got[2].username, "own");

  // With a secret, each peer's TURN credentials are made for it; a URL's own ones stay.
  o = {};
  o.servers = {"turn:t.example", "turn:own:pw@u.example", "stun:s.example"};
  o.turnSecret = "north";
  o.turnTTL = "3600";
  c = IceConfig::Make(o);
  ASSERT_TRUE(c) << c.error().str();
  got = c->ForPeer("viewer", at);
  ASSERT_EQ(got.size(), 3U);
  // The fixed time plus the TTL: 1700000000 + 3600.
  EXPECT_EQ(got[0].username, "1700003600:viewer");
  EXPECT_EQ(got[0].credential, MakeTurnCredentials("north", "viewer", 1700003600).credential);
  EXPECT_EQ(got[1].username, "own");
  // STUN takes no credentials, so the secret leaves this entry alone.
  EXPECT_TRUE(got[2].username.empty());

  // The environment, when the command line names none.
  setenv(kIceServersVariable, "  turn:e.example \n stun:f.example ", 1);
  setenv(kIceUsernameVariable, "bob", 1);
  setenv(kIceCredentialVariable, "pw2", 1);
  // No options at all: both servers and their credentials come from the variables, and the extra
  // blanks and the newline make no empty entries.
  c = IceConfig::Make({});
  ASSERT_TRUE(c) << c.error().str();
  got = c->ForPeer("x", at);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].URL(), "turn:e.example:3478");
  EXPECT_EQ(got[0].credential, "pw2");
  o = {};
  o.servers = {"stun:g.example"};
  c = IceConfig::Make(o);
  ASSERT_TRUE(c) << c.error().str();
  // One server rather than three: the command line's list replaces the variable's.
  EXPECT_EQ(c->ForPeer("x", at).size(), 1U);
  // Cleared before the table below, whose first row expects a TURN server to fail for want of
  // credentials and would pass with these still set.
  unsetenv(kIceServersVariable);
  unsetenv(kIceUsernameVariable);
  unsetenv(kIceCredentialVariable);

  // Mirrors the fields of IceOptions; `error` is a part of the message that Make must return.
  struct Bad {
    std::vector<std::string> servers;
    std::optional<std::string> username, credential, secret, secretFile, ttl;
    bool relayOnly;
    const char* error;
  };
  const std::nullopt_t no = std::nullopt;
  // Each row breaks one rule. The row with both a secret and "/x" expects "not both" rather than a
  // read error, as Make compares the options before it opens the file. "59" is one below the
  // smallest TTL, and "1h" has a unit after its number.
  const Bad bad[] = {
      {{"turn:t"}, no, no, no, no, no, false, "needs a username and a credential"},
      {{"turn:t"}, "a", no, no, no, no, false, "go together"},
      {{"turn:t"}, "a", "hunter2", "s", no, no, false, "not both"},
      {{"turn:t"}, no, no, "s", "/x", no, false, "not both"},
      {{"stun:s"}, no, no, "s", no, no, false, "needs a TURN server"},
      {{"stun:s"}, no, no, no, no, no, true, "needs a TURN server"},
      {{"turn:t"}, no, no, "", no, no, false, "is empty"},
      {{"turn:t"}, no, no, "s", no, "59", false, "--turn-ttl"},
      {{"turn:t"}, no, no, "s", no, "1h", false, "--turn-ttl"},
      {{"turn:t"}, no, no, no, "/nonexistent/secret", no, false, "cannot read"},
      {{"turn:u:hunter2@t:0"}, no, no, no, no, no, false, "port is not a number"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.error);
    IceOptions options;
    options.servers = b.servers;
    options.username = b.username;
    options.credential = b.credential;
    options.turnSecret = b.secret;
    options.turnSecretFile = b.secretFile;
    options.turnTTL = b.ttl;
    options.relayOnly = b.relayOnly;
    Expected<IceConfig> made = IceConfig::Make(options);
    ASSERT_FALSE(made);
    const std::string text = made.error().str();
    EXPECT_NE(text.find(b.error), std::string::npos) << text;
    // "hunter2" stands as the password in two rows, once as an option and once inside a URL, and
    // must not turn up in any message.
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST_F(IceEnv, TheSecretComesFromItsFileOrTheEnvironment) {
  char path[] = "/tmp/lumora-ice-secret-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // 19 bytes: 5 of "north", 2 of CRLF, 11 of "second line" and a newline. The secret matches below
  // only if the '\r' and the second line are both dropped.
  ASSERT_EQ(write(fd, "north\r\nsecond line\n", 19), 19);
  close(fd);
  // A day early, so that the default TTL of 86400 seconds brings the expiry to exactly 1700000000
  // and the known credential applies.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 - 86400));
  IceOptions o;
  o.servers = {"turn:t"};
  o.turnSecretFile = path;
  Expected<IceConfig> c = IceConfig::Make(o);
  ASSERT_TRUE(c) << c.error().str();
  EXPECT_EQ(c->ForPeer("viewer", at)[0].credential, "6+yi/bVtfd33MEvbIUAHKkmAKPw=");
  // The secret was read when Make ran; ForPeer works from the copy in the config and needs no
  // file.
  unlink(path);

  setenv(kTurnSecretVariable, "north", 1);
  // Resets the options so that the file is no longer named; otherwise it would take precedence
  // over the variable.
  o = {};
  o.servers = {"turn:t"};
  c = IceConfig::Make(o);
  ASSERT_TRUE(c) << c.error().str();
  EXPECT_EQ(c->ForPeer("viewer", at)[0].credential, "6+yi/bVtfd33MEvbIUAHKkmAKPw=");
}

// How long a peer may go unheard: the connections' default, or whole or fractional seconds from
// one to an hour.
TEST_F(IceEnv, PeerTimeoutInSeconds) {
  // A null `given` leaves the option out and expects the default of 30 seconds. Both ends of the
  // range are tried with a value just outside: "0.5" below 1 and "3601" above 3600. "nan" and
  // "inf" are there because strtod accepts them as numbers.
  const struct {
    const char* given;
    long long millis;  // -1: refused
  } cases[] = {
      {nullptr, 30'000}, {"8", 8'000}, {"2.5", 2'500}, {"3600", 3'600'000},
      {"0.5", -1},       {"0", -1},    {"-5", -1},     {"3601", -1},
      {"10s", -1},       {"", -1},     {"nan", -1},    {"inf", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given != nullptr ? c.given : "(none)");
    IceOptions o;
    if (c.given != nullptr) o.peerTimeout = c.given;
    Expected<IceConfig> made = IceConfig::Make(o);
    if (c.millis < 0) {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().str().find("--peer-timeout"), std::string::npos);
    } else {
      ASSERT_TRUE(made) << made.error().str();
      EXPECT_EQ(made->peerTimeout().count(), c.millis);
    }
  }
}

// A credential or a secret on the command line is taken, then overwritten there.
TEST(TakeIceOption, TakesBothFormsAndHidesSecrets) {
  // Strings rather than literals, since TakeIceOption writes into the arguments and literals may
  // not be modified.
  std::string args[] = {"prog",
                        "--ice-server",
                        "turn:u:pw@h",
                        "--ice-server=stun:s",
                        "--ice-credential=pw",
                        "--ice-username",
                        "u",
                        "--turn-secret",
                        "sec",
                        "--ice-relay-only",
                        "--other",
                        "--turn-ttl"};
  std::vector<char*> argv;
  // argv points into the buffers of `args`, so overwriting through it shows up in `args` below.
  // The strings must not be resized from here on.
  for (std::string& a : args) argv.push_back(a.data());
  IceOptions o;
  std::vector<std::string> rest;
  bool missing = false;
  // `i` is passed by reference and moves past a value given as a separate argument, so "u" and
  // "sec" are not offered as options themselves.
  for (int i = 1; i < static_cast<int>(argv.size()); ++i) {
    if (!TakeIceOption(static_cast<int>(argv.size()), argv.data(), i, o, missing)) {
      rest.emplace_back(argv[i]);
    }
  }
  EXPECT_EQ(o.servers, (std::vector<std::string>{"turn:u:pw@h", "stun:s"}));
  EXPECT_EQ(o.username, "u");
  EXPECT_EQ(o.credential, "pw");
  EXPECT_EQ(o.turnSecret, "sec");
  EXPECT_TRUE(o.relayOnly);
  EXPECT_TRUE(missing);  // --turn-ttl at the end
  // --turn-ttl is absent here: without its value it is still recognised, and only `missing`
  // reports it.
  EXPECT_EQ(rest, (std::vector<std::string>{"--other"}));
  // The whole URL is covered, 11 characters for 11, because it holds an '@'; the next one has none
  // and stays as it was.
  EXPECT_EQ(args[2], "xxxxxxxxxxx");
  EXPECT_EQ(args[3], "--ice-server=stun:s");
  // With the "=" form just the part after it is overwritten, so the option's name remains legible.
  EXPECT_EQ(args[4], "--ice-credential=xx");
  EXPECT_EQ(args[8], "xxx");
}

// Link headers made for servers read back as the same servers, credentials with quotes and
// backslashes included; what does not read as an ICE server is skipped and said why.
TEST(LinkHeaders, RoundTripAndSkipWhatIsNotAServer) {
  // The credential holds a quote, a backslash, a comma and a semicolon: the characters that need
  // escaping and the two that separate links and parameters.
  Expected<gst::IceServer> turn =
      gst::ParseIceServer("turn:[fd00::3]:3479?transport=tcp", "1700000000:v", "a\"b\\c,d;e");
  Expected<gst::IceServer> stun = gst::ParseIceServer("stun:s.example");
  ASSERT_TRUE(turn && stun);
  EXPECT_EQ(LinkHeader(*stun), "<stun:s.example:3478>; rel=\"ice-server\"");
  EXPECT_EQ(LinkHeader(*turn),
            "<turn:[fd00::3]:3479?transport=tcp>; rel=\"ice-server\"; username=\"1700000000:v\"; "
            "credential=\"a\\\"b\\\\c,d;e\"; credential-type=\"password\"");

  // The first value holds three links, of which the "next" one is ignored without a reason.
  // "garbage, ," gives one reason, as its blank pieces are dropped. The last value tries an
  // upper-case parameter name, no space after ';' and a rel of two words.
  const std::vector<std::string> values = {
      LinkHeader(*stun) + ", <https://example.org/x>; rel=\"next\", " + LinkHeader(*turn),
      "<turn:t.example>; rel=\"ice-server\"",  // no credentials
      "<turn:o.example>; rel=ice-server; username=u; credential=c; credential-type=oauth",
      "garbage, ,",
      "<stun:other.example:1>;REL=\"preload ice-server\"",
  };
  LinkedServers got = ParseLinkHeaders(values);
  ASSERT_EQ(got.servers.size(), 3U);
  EXPECT_EQ(got.servers[0].URL(), "stun:s.example:3478");
  EXPECT_EQ(got.servers[1].URL(), turn->URL());
  EXPECT_EQ(got.servers[1].username, turn->username);
  EXPECT_EQ(got.servers[1].credential, turn->credential);
  EXPECT_EQ(got.servers[2].URL(), "stun:other.example:1");
  // One reason each for the TURN link without credentials, the oauth one and "garbage", in the
  // order of the values.
  ASSERT_EQ(got.skipped.size(), 3U);
  EXPECT_NE(got.skipped[0].find("needs a username"), std::string::npos) << got.skipped[0];
  EXPECT_NE(got.skipped[1].find("credential-type"), std::string::npos) << got.skipped[1];
  EXPECT_NE(got.skipped[2].find("without <URL>"), std::string::npos) << got.skipped[2];

  // A flood of links is cut short.
  std::string many;
  // Each round adds one good link and one bad: 2000 in all, of which 16 are taken. Of the 1984
  // skipped, 16 keep their reason and the last string counts the other 1968.
  for (int i = 0; i < 1000; ++i) many += LinkHeader(*stun) + ", x,";
  got = ParseLinkHeaders({many});
  EXPECT_EQ(got.servers.size(), kMaxLinkedServers);
  EXPECT_LE(got.skipped.size(), kMaxLinkedServers + 1);
  // Unterminated quotes and brackets end the value without reading past it.
  got = ParseLinkHeaders({"<stun:h; rel=\"ice-server", "<stun:h>; rel=\"ice-server; x=\"\\"});
  // The first value never closes its '<', so it is refused as a link without a URL. In the second
  // a stray backslash follows the closing quote, so the rel is not unquoted and no word of it
  // equals "ice-server".
  EXPECT_LE(got.servers.size(), 1U);
}

}  // namespace
}  // namespace lumora::webrtctool
