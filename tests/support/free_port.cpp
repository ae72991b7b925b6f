#include "support/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillon::testing {

namespace {

constexpr int kLowest = 10000;  // the ports below are left to the machine's own services
constexpr int kBlockSize = 32;  // a case needs a few; a whole program run takes more blocks

// Where the kernel picks the port of a socket bound to 0 or connected unbound.
struct Range {
  int first = 32768;
  int last = 60999;
};

Range ephemeralRange() {
  Range range;
  std::ifstream in{"/proc/sys/net/ipv4/ip_local_port_range"};
  in >> range.first >> range.last;
  return range;
}

// The claim on a block is an abstract unix socket named after it: its name
// is unique in the network namespace, like the ports, and the kernel frees it
// with the process, however that ends. Never closed, and not inherited.
bool claim(int first) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "quillon-test-ports-" + std::to_string(first);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// Whether a program outside the tests holds `port`. IPv6's any address takes
// IPv4 too, as the service binds it, so either family's socket is found.
bool bindable(int type, int port) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  } else {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ::close(fd);
  return ok;
}

std::mutex mutex;
int next = 0;  // the next port of the block this process holds
int end = 0;   // past its last

// The first port of a block that this process now holds.
int claimBlock() {
  static const Range ephemeral = ephemeralRange();
  static int first = kLowest;
  for (; first + kBlockSize <= 65536; first += kBlockSize) {
    const bool overlaps = first <= ephemeral.last && first + kBlockSize > ephemeral.first;
    if (!overlaps && claim(first)) return std::exchange(first, first + kBlockSize);
  }
  throw std::runtime_error("no block of test ports left");
}

int freePort(int type) {
  const std::lock_guard lock{mutex};
  for (;;) {
    if (next == end) {
      next = claimBlock();
      end = next + kBlockSize;
    }
    if (const int port = next++; bindable(type, port)) return port;
  }
}

}  // namespace

int FreeTcpPort() {
  return freePort(SOCK_STREAM);
}

int FreeUdpPort() {
  return freePort(SOCK_DGRAM);
}

}  // namespace quillon::testing
