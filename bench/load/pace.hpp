#pragma once
// The clock and the pace both sides of the load keep.

#include <chrono>

namespace quillon::load {

using Clock = std::chrono::steady_clock;

// When request `i` is due at `rate` a second from `start`.
inline Clock::time_point DueAt(Clock::time_point start, long long i, long rate) {
  return start + std::chrono::nanoseconds(i * 1'000'000'000LL / rate);
}

inline double SecondsOf(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace quillon::load
