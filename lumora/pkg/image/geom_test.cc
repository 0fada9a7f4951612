/*
 * Checks the half-open rectangle arithmetic on small literal cases: corner order, containment,
 * emptiness, set operations and printing. The table of set operations gives each pair its expected
 * intersection and union, and the overlap and containment checks are derived from those two, so a
 * new row needs only four rectangles.
 */
#include "lumora/pkg/image/geom.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lumora::image {
namespace {

TEST(Rect, CanonicalisesCorners) {
  EXPECT_EQ(Rect(4, 3, 1, 0), (Rectangle{{1, 0}, {4, 3}}));
  EXPECT_EQ(Rect(1, 3, 4, 0), (Rectangle{{1, 0}, {4, 3}}));
  EXPECT_EQ(Rect(-2, -1, 3, 5).Size(), Pt(5, 6));
}

TEST(Rectangle, MaxEdgesAreExclusive) {
  const Rectangle r = Rect(1, 2, 4, 3);
  EXPECT_TRUE(r.Contains({1, 2}));
  EXPECT_TRUE(r.Contains({3, 2}));
  EXPECT_FALSE(r.Contains({4, 2}));
  EXPECT_FALSE(r.Contains({1, 3}));
  EXPECT_FALSE(r.Contains({0, 2}));
  // Zero width: 2 <= 2 holds but 2 < 2 does not, so not even Min is contained.
  EXPECT_FALSE(Rect(2, 2, 2, 5).Contains({2, 2}));
}

TEST(Rectangle, Empty) {
  EXPECT_TRUE(Rectangle{}.Empty());
  EXPECT_TRUE(Rect(3, 0, 3, 9).Empty());
  EXPECT_TRUE((Rectangle{{5, 5}, {1, 9}}.Empty()));  // written field by field, Max < Min
  EXPECT_FALSE(Rect(0, 0, 1, 1).Empty());
}

TEST(Rectangle, IntersectUnionIn) {
  struct Case {
    Rectangle a, b, inter, uni;
  } cases[] = {
      {Rect(0, 0, 4, 4), Rect(2, 1, 6, 3), Rect(2, 1, 4, 3), Rect(0, 0, 6, 4)},
      {Rect(0, 0, 2, 2), Rect(2, 0, 4, 2), Rectangle{}, Rect(0, 0, 4, 2)},  // touching edges
      {Rect(-3, -3, -1, -1), Rect(5, 5, 6, 6), Rectangle{}, Rect(-3, -3, 6, 6)},
      {Rect(0, 0, 3, 3), Rect(1, 1, 1, 1), Rectangle{}, Rect(0, 0, 3, 3)},  // empty operand
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Intersect(c.b), c.inter) << fmt::format("{} {}", c.a, c.b);
    EXPECT_EQ(c.b.Intersect(c.a), c.inter);
    EXPECT_EQ(c.a.Union(c.b), c.uni);
    EXPECT_EQ(c.a.Overlaps(c.b), !c.inter.Empty());
    // Also holds for the rows without overlap: the expected zero rectangle is empty, and In
    // accepts an empty rectangle everywhere.
    EXPECT_TRUE(c.inter.In(c.a));
    EXPECT_TRUE(c.a.In(c.uni) && c.b.In(c.uni));
  }
  // Fails on the left edge alone: 1 <= 0 is false.
  EXPECT_FALSE(Rect(0, 0, 4, 4).In(Rect(1, 0, 4, 4)));
}

TEST(Rectangle, Formats) {
  EXPECT_EQ(fmt::format("{}", Rect(-1, 2, 3, 4)), "(-1,2)-(3,4)");
  EXPECT_EQ(fmt::format("{}", Pt(7, -8)), "(7,-8)");
  EXPECT_EQ(Rect(0, 0, 2, 2).Add({3, 1}), Rect(3, 1, 5, 3));
}

}  // namespace
}  // namespace lumora::image
