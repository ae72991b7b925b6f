#pragma once
// The timestamp text of every report.

#include <chrono>
#include <string>

namespace quillon::morvel {

// "2024-03-05T07:08:09.012Z": the instant in UTC whatever the local zone, the
// milliseconds cut (never rounded).
std::string ToMVTimestamp(std::chrono::system_clock::time_point instant);

}  // namespace quillon::morvel
