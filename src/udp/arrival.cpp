#include "udp/arrival.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace quillon::udp {

namespace {

constexpr std::chrono::seconds kLongestStaleLimit{30};

}  // namespace

ArrivalRefusals AskForArrivals(int sock, SetSocketOption setOption) noexcept {
  const int on = 1;
  const auto ask = [&](int name) {
    return setOption(sock, SOL_SOCKET, name, &on, sizeof on) == 0 ? 0 : errno;
  };
  ArrivalRefusals refused;
  refused.receiveTimes = ask(SO_TIMESTAMPNS);
  refused.dropCounts = ask(SO_RXQ_OVFL);
  return refused;
}

ssize_t ReceiveWithArrival(int sock, std::span<std::uint8_t> buffer, Arrival& arrival) noexcept {
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))];
  } control{};
  iovec data{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  const ssize_t received = ::recvmsg(sock, &message, MSG_DONTWAIT);
  if (received < 0) return received;

  arrival = {};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      arrival.at = std::chrono::system_clock::time_point{
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds{at.tv_sec} + std::chrono::nanoseconds{at.tv_nsec})};
      arrival.stamped = true;
    } else if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
      // Only sent once the count is above 0.
      std::memcpy(&arrival.dropCount, CMSG_DATA(c), sizeof arrival.dropCount);
    }
  }
  // Without the kernel's time the datagram's age counts from now, its read.
  if (!arrival.stamped) arrival.at = std::chrono::system_clock::now();
  return received;
}

std::chrono::nanoseconds StaleLimit(std::int64_t timeoutSeconds) noexcept {
  // Testing the range first also keeps a huge timeout from overflowing in nanoseconds. 5 gives 5
  // s; 45, 0 and -1 give 30 s.
  if (timeoutSeconds <= 0 || timeoutSeconds > kLongestStaleLimit.count()) return kLongestStaleLimit;
  return std::chrono::seconds{timeoutSeconds};
}

std::chrono::steady_clock::time_point ArrivedAt(const Arrival& arrival, Reading now,
                                                std::optional<Reading> emptyUntil) noexcept {
  if (!arrival.stamped) return now.monotonic;
  // The kernel's time is on the wall clock, which may have stepped between
  // the stamp and the read. The socket held the datagram at most since it was
  // last seen empty, and the wall clock can only have stepped by the change
  // of its offset to the monotonic clock since then: the stamp is read
  // against the wall clock of now or of that moment, whichever gives an age
  // the socket can have held it for (the older where both can: a fresh state
  // dropped is better than an old one sent), and clamped to that window
  // otherwise.
  using std::chrono::nanoseconds;
  const nanoseconds age = now.wall - arrival.at;
  if (!emptyUntil) return now.monotonic - std::max(age, nanoseconds::zero());
  const nanoseconds held = now.monotonic - emptyUntil->monotonic;
  const nanoseconds window = std::max(held, nanoseconds::zero());
  const nanoseconds stepped = (now.wall - emptyUntil->wall) - held;
  const auto possible = [&](nanoseconds a) { return a >= a.zero() && a <= window; };
  const nanoseconds then = age - stepped;
  if (possible(age) && possible(then)) return now.monotonic - std::max(age, then);
  if (possible(then)) return now.monotonic - then;
  return now.monotonic - std::clamp(age, age.zero(), window);
}

bool IsStale(std::chrono::nanoseconds waited, std::chrono::nanoseconds limit) noexcept {
  // A wait equal to the limit is still fresh, and so is a negative one, as after the wall clock
  // was set back.
  return limit > limit.zero() && waited > limit;
}

}  // namespace quillon::udp
