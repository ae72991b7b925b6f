#pragma once
// The two clocks a staleness check reads, replaceable so that tests can step
// the wall clock. Copyable; the defaults are the system's clocks.

#include <chrono>
#include <functional>

namespace quillon::util {

struct Clocks {
  // What the kernel's receive times are stamped on; it steps when the time is set.
  std::function<std::chrono::system_clock::time_point()> Wall = [] {
    return std::chrono::system_clock::now();
  };
  // What ages are measured on; never steps.
  std::function<std::chrono::steady_clock::time_point()> Monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

}  // namespace quillon::util
