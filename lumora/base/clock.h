// Clocks that can be replaced in tests.
#pragma once

#include <chrono>
#include <functional>

namespace lumora::base {

using Duration = std::chrono::nanoseconds;

// Monotonic time, for measuring intervals.
using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;
inline MonoTime SteadyNow() { return std::chrono::steady_clock::now(); }

// Wall-clock time, for timestamps that leave the process.
using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;
inline WallTime SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace lumora::base
