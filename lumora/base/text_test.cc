/*
 * Checks the ASCII text helpers on a table of inputs: TrimSpace strips spaces, tabs and line ends
 * from both sides, TrimBlanks leaves line ends alone, and AsciiLower keeps bytes outside ASCII.
 */
#include "lumora/base/text.h"

#include <gtest/gtest.h>

namespace lumora::base {
namespace {

TEST(Text, TrimAndLower) {
  const struct {
    std::string_view in, space, blanks;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", "\r\n"},
      {"a", "a", "a"},
      {"\t a b \t", "a b", "a b"},
      {"\r\nvalue\r\n", "value", "\r\nvalue\r\n"},
      {"x ", "x", "x"},
  };
  for (const auto& c : cases) {
    // Names the failing row's input in the output.
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.space);
    EXPECT_EQ(TrimBlanks(c.in), c.blanks);
  }
  EXPECT_EQ(AsciiLower("H264/90000 OPUS Zz"), "h264/90000 opus zz");
  EXPECT_EQ(AsciiLower("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // only ASCII letters change
}

}  // namespace
}  // namespace lumora::base
