#include "udp/arrival.hpp"

#include <sys/socket.h>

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
  bool stamped = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      arrival.at = std::chrono::system_clock::time_point{
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds{at.tv_sec} + std::chrono::nanoseconds{at.tv_nsec})};
      stamped = true;
    } else if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
      // Only sent once the count is above 0.
      std::memcpy(&arrival.dropCount, CMSG_DATA(c), sizeof arrival.dropCount);
    }
  }
  // Without the kernel's time the datagram's age counts from now, its read.
  if (!stamped) arrival.at = std::chrono::system_clock::now();
  return received;
}

std::chrono::nanoseconds StaleLimit(std::int64_t timeoutSeconds) noexcept {
  if (timeoutSeconds <= 0 || timeoutSeconds > kLongestStaleLimit.count()) return kLongestStaleLimit;
  return std::chrono::seconds{timeoutSeconds};
}

bool IsStale(std::chrono::nanoseconds waited, std::chrono::nanoseconds limit) noexcept {
  return limit > limit.zero() && waited > limit;
}

}  // namespace quillon::udp
