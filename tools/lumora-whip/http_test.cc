/*
 * Table-driven tests of the URL functions, which need no network. ParseURL is checked for what it
 * normalises, shows and refuses; Resolve is then run on bases that ParseURL made, and its results
 * go to SameOrigin.
 */
#include "tools/lumora-whip/http.h"

#include <gtest/gtest.h>

#include <string>

namespace lumora::whiptool {
namespace {

TEST(ParseURLTest, ReadsSchemeHostPortAndWhatIsShown) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    unsigned port;
    const char* shown;
  };
  // Covers both default ports, upper-case input, a missing path shown as "/", and an IPv6 host
  // that keeps its brackets.
  const Case cases[] = {
      {"http://127.0.0.1:8080/whip", "http", "127.0.0.1", 8080, "http://127.0.0.1:8080/whip"},
      {"https://Media.Example.COM/whip/ep", "https", "media.example.com", 443,
       "https://media.example.com/whip/ep"},
      {"HTTP://h", "http", "h", 80, "http://h/"},
      {"https://[::1]:8443/w", "https", "[::1]", 8443, "https://[::1]:8443/w"},
      // What may hold a secret stays out of messages.
      {"https://user:pw@h:8443/p?token=abc#x", "https", "h", 8443, "https://h:8443/p"},
  };
  for (const Case& c : cases) {
    Expected<URL> u = ParseURL(c.text);
    // ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(u) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->shown, c.shown) << c.text;
  }
}

TEST(ParseURLTest, RefusesWhatIsNotAnHttpURL) {
  // Each entry fails for its own reason: no scheme, another scheme, no host, a port above 65535,
  // or a control character.
  const char* bad[] = {
      "",      "ftp://example/whip",  "file:///etc/passwd", "http://",      "example.com/whip",
      "/whip", "http://h:99999/whip", "http://h/wh\nip",    "http://h/\x7f"};
  for (const char* text : bad) {
    Expected<URL> u = ParseURL(text);
    EXPECT_FALSE(u) << text << " gave " << u->text;
    if (!u) {
      EXPECT_FALSE(u.error().message().empty());
    }
  }
}

TEST(ResolveTest, LocationsAgainstTheURLThatAnswered) {
  Expected<URL> base = ParseURL("https://Media.example.com:8443/whip/endpoint?x=1");
  ASSERT_TRUE(base) << base.error().message();
  struct Case {
    const char* location;
    const char* url;
    bool sameOrigin;
  };
  // "session/1" replaces the last path segment and drops the base's query, and "../s" climbs out
  // of /whip/. The entries marked false differ from the base in host, in scheme or in port, where
  // a missing port means 443 and not the base's 8443.
  const Case cases[] = {
      {"/whip/session/1", "https://media.example.com:8443/whip/session/1", true},
      {"session/1", "https://media.example.com:8443/whip/session/1", true},
      {"../s?id=2", "https://media.example.com:8443/s?id=2", true},
      {"https://MEDIA.example.com:8443/s", "https://media.example.com:8443/s", true},
      {"//other.example/s", "https://other.example/s", false},
      {"http://media.example.com:8443/s", "http://media.example.com:8443/s", false},
      {"https://media.example.com/s", "https://media.example.com/s", false},
      {"https://127.0.0.2:8443/s", "https://127.0.0.2:8443/s", false},
  };
  for (const Case& c : cases) {
    Expected<URL> u = Resolve(*base, c.location);
    ASSERT_TRUE(u) << c.location << ": " << u.error().message();
    EXPECT_EQ(u->text, c.url) << c.location;
    EXPECT_EQ(SameOrigin(*u, *base), c.sameOrigin) << c.location;
  }
}

TEST(ResolveTest, RefusesLocationsThatLeadNowhereUsable) {
  Expected<URL> base = ParseURL("http://127.0.0.1:8080/whip");
  ASSERT_TRUE(base);
  // The entry with a line break is refused before libcurl parses it, the empty one before that.
  const char* bad[] = {"", "ftp://127.0.0.1/s", "file:///etc/passwd", "/s\r\nX-Injected: 1",
                       "http://"};
  for (const char* location : bad) {
    Expected<URL> u = Resolve(*base, location);
    EXPECT_FALSE(u) << location << " gave " << u->text;
  }
}

}  // namespace
}  // namespace lumora::whiptool
