#pragma once
// What the kernel tells about a datagram besides its bytes: when it arrived,
// and how many datagrams the socket had dropped for want of room by then.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace quillon::udp {

struct Arrival {
  // The kernel's receive time; nullopt when the datagram came without one.
  std::optional<std::chrono::system_clock::time_point> at;
  // The socket's running count of dropped datagrams (it wraps), as of this arrival.
  std::uint32_t dropCount = 0;
};

// Asks the kernel to tell both with every datagram read from `sock`. Throws
// only bad_alloc.
std::expected<void, std::string> AskForArrivals(int sock);

// One non-blocking read into `buffer`, as recv does (-1 with errno set on
// failure), filling `arrival` when a datagram was read.
ssize_t ReceiveWithArrival(int sock, std::span<std::uint8_t> buffer, Arrival& arrival) noexcept;

// How long a datagram may have waited to be read: min(`timeoutSeconds`, 30)
// seconds, and 30 s when the timeout is 0 or less.
std::chrono::nanoseconds StaleLimit(std::int64_t timeoutSeconds) noexcept;

// True when a datagram that waited `waited` must be dropped: longer than
// `limit`, which switches the check off when it is 0 or less.
bool IsStale(std::chrono::nanoseconds waited, std::chrono::nanoseconds limit) noexcept;

}  // namespace quillon::udp
