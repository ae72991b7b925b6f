#pragma once
// What the kernel tells about a datagram besides its bytes: when it arrived,
// and how many datagrams the socket had dropped for want of room by then.
// Both are optional socket features: a kernel that refuses one (as qemu-user
// does) costs what it tells, not the datagrams.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace quillon::udp {

struct Arrival {
  // The kernel's receive time; for a datagram that came without one (the
  // kernel refused SO_TIMESTAMPNS), the time it was read, on the same clock.
  std::chrono::system_clock::time_point at;
  // The socket's running count of dropped datagrams (it wraps), as of this
  // arrival; stays 0 where the kernel refused SO_RXQ_OVFL.
  std::uint32_t dropCount = 0;
  // Whether `at` is the kernel's time.
  bool stamped = false;
};

// One moment read on both clocks.
struct Reading {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
};

// Sets a socket option, as setsockopt(2) does.
using SetSocketOption = int (*)(int sock, int level, int name, const void* value, socklen_t length);

// The errno with which the kernel refused each of the two, 0 where it granted it.
struct ArrivalRefusals {
  int receiveTimes = 0;  // SO_TIMESTAMPNS
  int dropCounts = 0;    // SO_RXQ_OVFL
  bool operator==(const ArrivalRefusals&) const = default;
};

// Asks the kernel, through `setOption`, to tell both with every datagram read
// from `sock`. A refusal is no failure: the socket reads on without it.
ArrivalRefusals AskForArrivals(int sock, SetSocketOption setOption = ::setsockopt) noexcept;

// One non-blocking read into `buffer`, as recv does (-1 with errno set on
// failure), filling `arrival` when a datagram was read.
ssize_t ReceiveWithArrival(int sock, std::span<std::uint8_t> buffer, Arrival& arrival) noexcept;

// How long a datagram may have waited to be read: min(`timeoutSeconds`, 30)
// seconds, and 30 s when the timeout is 0 or less.
std::chrono::nanoseconds StaleLimit(std::int64_t timeoutSeconds) noexcept;

// When a datagram read at `now` reached the socket, on the monotonic clock.
// `emptyUntil` is the moment the socket was last known to be empty (nullopt
// when it never was): nothing read since can be older. A datagram without
// the kernel's time arrived `now`.
std::chrono::steady_clock::time_point ArrivedAt(const Arrival& arrival, Reading now,
                                                std::optional<Reading> emptyUntil) noexcept;

// True when a datagram that waited `waited` must be dropped: longer than
// `limit`, which switches the check off when it is 0 or less.
bool IsStale(std::chrono::nanoseconds waited, std::chrono::nanoseconds limit) noexcept;

}  // namespace quillon::udp
