#pragma once
// One datagram as a listener hands it on to its watchdog.

#include <chrono>
#include <cstdint>
#include <vector>

namespace quillon::util {

struct Arrived {
  std::vector<std::uint8_t> Bytes;
  // When it reached the socket, on the monotonic clock.
  std::chrono::steady_clock::time_point At{};
};

}  // namespace quillon::util
