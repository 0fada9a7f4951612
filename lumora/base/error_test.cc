/*
 * Pins down that errors compare by identity rather than text, that a default read result can be
 * released, and that a panic ends the process.
 */
#include "lumora/base/error.h"

#include <gtest/gtest.h>

#include "lumora/base/panic.h"
#include "lumora/base/read.h"

namespace lumora {
namespace {

LUMORA_SENTINEL(errTestSentinel, "sentinel text");

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(e, Error());
}

TEST(ErrorTest, IdentityNotText) {
  Error a = NewError("boom");
  Error b = NewError("boom");
  Error a2 = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a.message(), "boom");
  EXPECT_EQ(a, a2);
  // Each NewError call allocates its own string, and equality compares the pointers, not the
  // characters.
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == Error());
}

TEST(ErrorTest, SentinelKeepsIdentityThroughCopies) {
  Error copy = errTestSentinel;
  EXPECT_EQ(copy, errTestSentinel);
  EXPECT_EQ(copy.message(), "sentinel text");
  // One side holds an allocated string, the other a pointer to its ErrorDef, so equal wording
  // cannot match.
  EXPECT_FALSE(NewError("sentinel text") == errTestSentinel);
}

TEST(ErrorTest, ErrorfFormats) {
  Error e = Errorf("frame length ({}) less than expected ({})", 11, 12);
  EXPECT_EQ(e.message(), "frame length (11) less than expected (12)");
  EXPECT_EQ(fmt::format("{}", e), "frame length (11) less than expected (12)");
}

TEST(ReadResultTest, DefaultReleaseIsCallable) {
  ReadResult<int> r;
  ASSERT_TRUE(static_cast<bool>(r.release));
  r.release();
}

TEST(PanicDeathTest, WritesMessageAndAborts) {
  // The statement runs in a child process, and the pattern is matched against its standard error.
  EXPECT_DEATH(Panic("unsupported constraint type"), "panic: unsupported constraint type");
}

}  // namespace
}  // namespace lumora
