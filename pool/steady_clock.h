#pragma once

#include <chrono>
#include <cstdint>

namespace korvane {

// Steady-clock time in nanoseconds, the unit of every duration the pool client keeps.
inline int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace korvane
