#include "lumora/base/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace lumora {
namespace {

Expected<std::string> Parse(bool good) {
  if (!good) return Unexpected(NewError("bad input"));
  return std::string("ok");
}

TEST(ExpectedTest, ValueOrError) {
  auto good = Parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "ok");
  EXPECT_EQ(good->size(), 2u);
  auto bad = Parse(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad input");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

TEST(ExpectedTest, MoveOnlyValues) {
  Expected<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  // Moving from `*r` empties the pointer inside, yet `r` still counts as holding a value.
  std::unique_ptr<int> p = std::move(*r);
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace lumora
