// Points and rectangles on the integer pixel grid.
//
// A `Rectangle` holds the points Min.X <= x < Max.X, Min.Y <= y < Max.Y: its max edges are
// exclusive, so Rect(0, 0, 4, 2) is four pixels wide and two high. A rectangle is well-formed
// when Min <= Max in both axes; `Rect` always builds a well-formed one, while a rectangle written
// field by field may not be (such a rectangle is empty). `==` compares the four fields; use
// `Empty()` to ask whether a rectangle holds no point.
#pragma once

#include <fmt/format.h>

#include <algorithm>

namespace lumora::image {

struct Point {
  int X = 0, Y = 0;

  constexpr Point Add(Point q) const { return {X + q.X, Y + q.Y}; }
  constexpr Point Sub(Point q) const { return {X - q.X, Y - q.Y}; }
  friend constexpr bool operator==(Point, Point) = default;
};

constexpr Point Pt(int x, int y) { return {x, y}; }

struct Rectangle {
  Point Min, Max;

  constexpr int Dx() const { return Max.X - Min.X; }
  constexpr int Dy() const { return Max.Y - Min.Y; }
  constexpr Point Size() const { return {Dx(), Dy()}; }

  // True when the rectangle holds no point (also for a rectangle with Max < Min).
  constexpr bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }

  constexpr bool Contains(Point p) const {
    return Min.X <= p.X && p.X < Max.X && Min.Y <= p.Y && p.Y < Max.Y;
  }

  // True when every point of this rectangle lies in s; an empty rectangle lies in any other.
  constexpr bool In(const Rectangle& s) const {
    if (Empty()) return true;
    return s.Min.X <= Min.X && Max.X <= s.Max.X && s.Min.Y <= Min.Y && Max.Y <= s.Max.Y;
  }

  // The largest rectangle inside both; the zero rectangle when they do not overlap.
  constexpr Rectangle Intersect(const Rectangle& s) const {
    Rectangle r{{std::max(Min.X, s.Min.X), std::max(Min.Y, s.Min.Y)},
                {std::min(Max.X, s.Max.X), std::min(Max.Y, s.Max.Y)}};
    if (r.Empty()) return Rectangle{};
    return r;
  }

  // The smallest rectangle holding both; an empty operand is ignored.
  constexpr Rectangle Union(const Rectangle& s) const {
    if (Empty()) return s;
    if (s.Empty()) return *this;
    return {{std::min(Min.X, s.Min.X), std::min(Min.Y, s.Min.Y)},
            {std::max(Max.X, s.Max.X), std::max(Max.Y, s.Max.Y)}};
  }

  constexpr bool Overlaps(const Rectangle& s) const { return !Intersect(s).Empty(); }

  constexpr Rectangle Add(Point p) const { return {Min.Add(p), Max.Add(p)}; }
  constexpr Rectangle Sub(Point p) const { return {Min.Sub(p), Max.Sub(p)}; }

  // The same rectangle with Min and Max swapped where needed so that Min <= Max.
  constexpr Rectangle Canon() const {
    return {{std::min(Min.X, Max.X), std::min(Min.Y, Max.Y)},
            {std::max(Min.X, Max.X), std::max(Min.Y, Max.Y)}};
  }

  friend constexpr bool operator==(const Rectangle&, const Rectangle&) = default;
};

// The well-formed rectangle with corners (x0, y0) and (x1, y1), in either order.
constexpr Rectangle Rect(int x0, int y0, int x1, int y1) {
  return Rectangle{{x0, y0}, {x1, y1}}.Canon();
}

}  // namespace lumora::image

// Points print as "(x,y)", rectangles as "(x0,y0)-(x1,y1)".
template <>
struct fmt::formatter<lumora::image::Point> : fmt::formatter<std::string_view> {
  auto format(lumora::image::Point p, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({},{})", p.X, p.Y);
  }
};
template <>
struct fmt::formatter<lumora::image::Rectangle> : fmt::formatter<std::string_view> {
  auto format(const lumora::image::Rectangle& r, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({},{})-({},{})", r.Min.X, r.Min.Y, r.Max.X, r.Max.Y);
  }
};
