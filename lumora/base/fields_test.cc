/*
 * Table-driven checks of three text parsers: splitting a value at colons, reading whole numbers
 * and reading plain decimals. Where a number is refused, the tests also check that the caller's
 * variable keeps its earlier value.
 */
#include "lumora/base/fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lumora::base {
namespace {

TEST(SplitFieldsTest, FieldsThenTheRestColonsAndAll) {
  struct Case {
    std::string_view value;
    size_t count;
    std::optional<std::vector<std::string_view>> want;  // the fields, then the rest
  };
  // With a count of 3, three colons must be present: "a:b:c" has two and yields nothing, while
  // "::::" spends three on empty fields and leaves ":" as the rest. A count of 0 makes the whole
  // value the rest.
  const Case cases[] = {
      {"S16LE:48000:2:/tmp/a:b", 3, {{"S16LE", "48000", "2", "/tmp/a:b"}}},
      {"a:b:c:", 3, {{"a", "b", "c", ""}}},
      {"::::", 3, {{"", "", "", ":"}}},
      {"a:b:c", 3, std::nullopt},
      {"", 1, std::nullopt},
      {"path", 0, {{"path"}}},
  };
  for (const Case& c : cases) {
    // The size of this vector tells SplitFields how many fields to cut off before the rest.
    std::vector<std::string_view> fields(c.count);
    std::optional<std::string_view> rest = SplitFields(c.value, fields);
    if (!c.want) {
      EXPECT_FALSE(rest) << c.value;
      continue;
    }
    ASSERT_TRUE(rest) << c.value;
    fields.push_back(*rest);
    EXPECT_EQ(fields, *c.want) << c.value;
  }
}

TEST(ParseWholeTest, OnlyAWholeNumberInRange) {
  struct Case {
    std::string_view s;
    bool ok;
    int want;
  };
  const Case cases[] = {
      {"640", true, 640}, {"-2", true, -2},  {"0", true, 0},
      {"", false, 7},     {"64x", false, 7}, {" 64", false, 7},
      {"+64", false, 7},  {"1.5", false, 7}, {"2147483648", false, 7},
  };
  for (const Case& c : cases) {
    // 7 appears in no accepted row, so finding it afterwards shows that a failed parse wrote
    // nothing.
    int v = 7;
    EXPECT_EQ(ParseWhole(c.s, &v), c.ok) << c.s;
    EXPECT_EQ(v, c.want) << c.s;
  }
  // One more than the largest 32-bit int: refused above for an int, accepted here because the
  // range follows the destination's type.
  int64_t big = 0;
  EXPECT_TRUE(ParseWhole("2147483648", &big));
  EXPECT_EQ(big, 2147483648);
}

TEST(ParseDecimalTest, DigitsAndOnePointOnly) {
  struct Case {
    std::string_view s;
    bool ok;
    double want;
  };
  // The last two rows mark the length limit: 17 digits are refused, 16 are accepted and must come
  // out exact.
  const Case cases[] = {
      {"30", true, 30},
      {"29.97", true, 29.97},
      {".5", true, 0.5},
      {"0", true, 0},
      {"7.", true, 7},
      {"", false, -1},
      {".", false, -1},
      {"1.2.3", false, -1},
      {"-1", false, -1},
      {"1e3", false, -1},
      {"inf", false, -1},
      {"nan", false, -1},
      {" 1", false, -1},
      {"0x10", false, -1},
      {"12345678901234567", false, -1},
      {"1234567890123456", true, 1234567890123456.0},
  };
  for (const Case& c : cases) {
    double v = -1;
    EXPECT_EQ(ParseDecimal(c.s, &v), c.ok) << c.s;
    EXPECT_EQ(v, c.want) << c.s;
  }
}

}  // namespace
}  // namespace lumora::base
