#pragma once

#include <chrono>

namespace quillon::util {

// The longest wait anything here arms. Configured times may be absurd, and a
// deadline of now + forever overflows the clock; a century is forever enough.
inline constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace quillon::util
