/*
 * Checks the way from an address text to a bound UDP socket: parsing and its error texts, the
 * socket family that BindUdp chooses, and the error for a taken port. Expected values stand in
 * tables, and the socket tests ask the kernel through getsockname, getsockopt and fcntl what was
 * really bound. Sockets are bound to port 0, so the kernel picks a free one and the tests need no
 * fixed port.
 */
#include "udp/address.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "udp/udp_listener.hpp"

namespace quillon::udp {
namespace {

TEST(ResolveUdpAddress, AcceptsHostAndPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0:5000", "0.0.0.0:5000"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {":5000", "0.0.0.0:5000"},
      {"0.0.0.0:00080", "0.0.0.0:80"},
      {"[::1]:7", "[::1]:7"},
      {"[::]:9", "[::]:9"},
  };
  for (const auto& [text, shown] : cases) {
    auto resolved = ResolveUdpAddress(text);
    ASSERT_TRUE(resolved) << text << ": " << resolved.error();
    EXPECT_EQ(FormatAddress(*resolved), shown);
  }
}

// The port must be plain digits up to 65535: a sign, a space, a service name or nothing at all is
// refused, and the message quotes the port as given. A number too long for any integer type gets
// the same message as 65536.
TEST(ResolveUdpAddress, RejectsBadPortsAndAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0:65536", "invalid port \"65536\""},
      {"0.0.0.0:99999999999999999999", "invalid port \"99999999999999999999\""},
      {"0.0.0.0:-1", "invalid port \"-1\""},
      {"0.0.0.0:+80", "invalid port \"+80\""},
      {"0.0.0.0:http", "invalid port \"http\""},
      {"0.0.0.0: 80", "invalid port \" 80\""},
      {"0.0.0.0:", "invalid port \"\""},
      {"0.0.0.0", "missing port in address \"0.0.0.0\""},
      {"::1:5000", "IPv6 host needs brackets in address \"::1:5000\""},
      {"[::1:5000", "missing ']' in address \"[::1:5000\""},
      {"[::1]", "missing port in address \"[::1]\""},
  };
  for (const auto& [text, error] : cases) {
    auto resolved = ResolveUdpAddress(text);
    ASSERT_FALSE(resolved) << text;
    EXPECT_EQ(resolved.error(), error);
    // The listener must pass the parser's message on unchanged. The queue is only there to satisfy
    // the call, as no listener comes to exist.
    sync::Channel<Arrived> queue{0};
    auto made = UdpListener::NewUdpListener(text, queue);
    ASSERT_FALSE(made) << text;
    EXPECT_EQ(made.error(), error);
  }
}

// The address family a socket is bound with, and whether an IPv6 one takes IPv4 too.
struct Bound {
  int family = 0;
  bool takesIpv4 = false;
  bool operator==(const Bound&) const = default;
};

Bound boundOf(const util::Fd& sock) {
  Address address;
  // getsockname reads length as the room available and overwrites it with the size of the address,
  // so it must be set before the call.
  address.length = sizeof address.storage;
  EXPECT_EQ(
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address.storage), &address.length), 0);
  // An IPv4 socket takes IPv4 by nature; for IPv6 the answer depends on IPV6_V6ONLY, read below.
  Bound bound{address.storage.ss_family, address.storage.ss_family == AF_INET};
  if (bound.family == AF_INET6) {
    // Starts at 1 so that a failed getsockopt does not pass for a dual-stack socket.
    int only = 1;
    socklen_t length = sizeof only;
    EXPECT_EQ(::getsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &length), 0);
    bound.takesIpv4 = only == 0;
  }
  return bound;
}

TEST(BindUdp, UnspecifiedAddressIsDualStackOthersAsGiven) {
  if (!util::Fd{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)})
    GTEST_SKIP() << "no IPv6 on this host";
  const std::pair<std::string, Bound> cases[] = {
      {"0.0.0.0:0", {AF_INET6, true}}, {":0", {AF_INET6, true}},
      {"[::]:0", {AF_INET6, true}},    {"127.0.0.1:0", {AF_INET, true}},
      {"[::1]:0", {AF_INET6, false}},
  };
  for (const auto& [text, want] : cases) {
    const auto address = ResolveUdpAddress(text);
    ASSERT_TRUE(address) << text;
    const auto sock = BindUdp(*address);
    // A host can offer IPv6 sockets and still have no ::1 on an interface; just that case with
    // just that errno is passed over, any other failure counts.
    if (!sock && text == "[::1]:0" && sock.error().err == EADDRNOTAVAIL) continue;  // no ::1
    ASSERT_TRUE(sock) << text << ": " << sock.error().reason;
    EXPECT_EQ(boundOf(*sock), want) << text;
    // The listener never blocks in a read, and no child inherits the socket.
    EXPECT_EQ(::fcntl(sock->get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK) << text;
    EXPECT_EQ(::fcntl(sock->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << text;
  }
}

TEST(BindUdp, PortInUseGivesTheErrnoAndItsText) {
  // This socket must stay open to the end of the test, since it is what makes the later binds
  // fail.
  const auto held = BindUdp(AnyAddress(0));
  ASSERT_TRUE(held) << held.error().reason;
  Address address;
  address.length = sizeof address.storage;
  ASSERT_EQ(
      ::getsockname(held->get(), reinterpret_cast<sockaddr*>(&address.storage), &address.length),
      0);
  const std::uint16_t port = PortOf(address);
  for (const std::string host : {"0.0.0.0", "127.0.0.1"}) {
    const auto again = ResolveUdpAddress(host + ":" + std::to_string(port));
    ASSERT_TRUE(again) << host;
    const auto sock = BindUdp(*again);
    ASSERT_FALSE(sock) << host;
    EXPECT_EQ(sock.error().err, EADDRINUSE) << host;
    EXPECT_EQ(sock.error().reason, "address already in use") << host;
  }
}

TEST(AnyAddress, IsTheUnspecifiedIpv4AddressWithThePort) {
  // 0 and 65535 are the ends of the port range; 5000 has two different bytes, so a port left in
  // the wrong byte order would show.
  for (const std::uint16_t port : {0, 1, 5000, 65535}) {
    const Address address = AnyAddress(port);
    EXPECT_EQ(FormatAddress(address), "0.0.0.0:" + std::to_string(port));
    EXPECT_EQ(PortOf(address), port);
  }
}

}  // namespace
}  // namespace quillon::udp
