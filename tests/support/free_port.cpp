#include "support/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

// 0 when a socket of `family` and `type` could bind the any address's
// `port`, else why not.
int tryBind(int family, int type, int port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof address;
  } else {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof address;
  }
  const int err = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Whether no program outside the tests holds `port`. IPv6's any address
// takes IPv4 too, as the service binds it, so a socket of either family is
// found; without IPv6, IPv4's alone.
bool bindable(int type, int port) {
  const int err = tryBind(AF_INET6, type, port);
  if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return err == 0;
  return tryBind(AF_INET, type, port) == 0;
}

std::mutex mutex;
int nextPort = 0;  // the next port of the block this process holds
int endPort = 0;   // past its last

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
    if (nextPort == endPort) {
      nextPort = claimBlock();
      endPort = nextPort + kBlockSize;
    }
    if (const int port = nextPort++; bindable(type, port)) return port;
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
