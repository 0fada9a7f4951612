/*
 * Tests for the token functions, mostly as tables of input and expected result. The file tests
 * share a fixture that gives each test its own temporary directory, since `ReadTokenFile` needs
 * real paths. Failure cases also look through the error message, to see that it doesn't repeat the
 * token.
 */
#include "tools/lumora-whip/token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumora::whiptool {
namespace {

TEST(CheckTokenTest, OnlyVisibleASCIIGoesInAHeader) {
  // An `Error` converts to true when it holds a failure, so false means the token was accepted.
  EXPECT_FALSE(CheckToken("eyJhbGciOi.J9-_~+/abc=="));
  for (std::string bad :
       {std::string(""), std::string("tok en"), std::string("tok\r\nX-Evil: 1"),
        std::string("tok\ten"), std::string("tok\0en", 6), std::string("tok\xc3\xa9")}) {
    Error err = CheckToken(bad);
    ASSERT_TRUE(err) << bad;
    // An empty string is found in any message, so the search below would fail for the empty token.
    if (bad.size() > 1) {
      EXPECT_EQ(err.message().find(bad), std::string_view::npos);
    }
  }
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumora-whip-token-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. Binary mode keeps "\r\n" as given, and writing to the same name
    // again replaces the old content.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(TokenFileTest, OneTrailingLineBreakIsTrimmed) {
  struct Case {
    std::string content, token;
  };
  const Case cases[] = {{"s3cret", "s3cret"}, {"s3cret\n", "s3cret"}, {"s3cret\r\n", "s3cret"}};
  for (const Case& c : cases) {
    Expected<std::string> t = ReadTokenFile(write("t", c.content));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.token);
  }
}

TEST_F(TokenFileTest, ErrorsNameTheFileAndTheFaultButNeverTheToken) {
  struct Case {
    std::string path;
    const char* says;
  };
  // The directory can be opened but not read, which reaches the check after `fread` instead of the
  // one after `fopen`. "newline" is empty only once trimmed, and "blank-line" loses one "\n" and
  // is refused for the other. "big" is one byte over the limit.
  const Case cases[] = {
      {(dir_ / "missing").string(), "No such file"},
      {dir_.string(), "Is a directory"},
      {write("empty", ""), "is empty"},
      {write("newline", "\n"), "is empty"},
      {write("two-lines", "s3cret\nmore\n"), "cannot go in an HTTP header"},
      {write("blank-line", "s3cret\n\n"), "cannot go in an HTTP header"},
      {write("space", "s3cret token\n"), "cannot go in an HTTP header"},
      {write("big", std::string(kMaxTokenFile + 1, 'a')), "larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    Expected<std::string> t = ReadTokenFile(c.path);
    ASSERT_FALSE(t) << c.path;
    const std::string message = t.error().str();
    EXPECT_NE(message.find(c.path), std::string::npos) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
}

TEST(MaskTest, EveryFormOfTheSecretIsMasked) {
  struct Case {
    const char* text;
    const char* secret;
    const char* masked;
  };
  // The third case has both cases of the hex digits in one text, so each needs its own form.
  // "xtokx" shows that a match needs no word boundary.
  const Case cases[] = {
      {"Authorization: Bearer ab/c+d=", "ab/c+d=", "Authorization: Bearer ***"},
      {R"({"auth":"Bearer ab\/c+d="})", "ab/c+d=", R"({"auth":"Bearer ***"})"},
      {"?t=ab%2Fc%2Bd%3D&u=ab%2fc%2bd%3d", "ab/c+d=", "?t=***&u=***"},
      {"tok tok xtokx", "tok", "*** *** x***x"},
      {"nothing here", "tok", "nothing here"},
      {"no secret", "", "no secret"},
  };
  for (const Case& c : cases) EXPECT_EQ(Mask(c.text, c.secret), c.masked) << c.text;
}

TEST(PrintableTest, NothingReachesTheTerminalButPlainText) {
  struct Case {
    std::string text;
    size_t max;
    std::string shown;
  };
  // Without its ESC byte a terminal sequence is left as harmless letters, and "\xc3\xa9", one
  // character in UTF-8, gives two "?" because bytes are replaced one by one. The explicit length
  // of 3 keeps the NUL in the string.
  const Case cases[] = {
      {"  go\r\n\taway \n", 200, "go away"},
      {"\x1b[2J\x1b]0;title\x07x", 200, "?[2J?]0;title?x"},
      {"caf\xc3\xa9", 200, "caf??"},
      {std::string("a\0b", 3), 200, "a?b"},
      {"abcdefgh", 4, "abcd..."},
      {"ab cd", 3, "ab..."},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.text, c.max), c.shown) << c.text;
}

}  // namespace
}  // namespace lumora::whiptool
