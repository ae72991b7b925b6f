/*
 * Checks that stopping a ListenerPair ends its read loops, can be repeated and releases the
 * sockets. Loops are counted by the log line each writes when told to stop, so the LogCapture is
 * made before the listeners.
 */
#include "udp/listener_pair.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>

#include "support/log_capture.hpp"
#include "util/fd.hpp"

namespace quillon::udp {
namespace {

// Gives null after a failure that is already recorded, so callers must check the pointer before
// they use it.
std::unique_ptr<UdpListener> listenerOnAnyPort(sync::Channel<Arrived>& queue) {
  auto listener = UdpListener::NewUdpListener("127.0.0.1:0", queue);
  EXPECT_TRUE(listener.has_value()) << listener.error();
  return listener ? std::move(*listener) : nullptr;
}

bool canBind(std::uint16_t port) {
  // No address reuse is asked for, so the bind fails while another socket holds the port; the
  // probe's own socket is closed on return.
  const util::Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST(ListenerPair, StopEndsBothLoopsOnceAndFreesThePorts) {
  const testing::LogCapture logs;
  sync::Channel<Arrived> diagQueue{0};
  sync::Channel<Arrived> swvQueue{0};
  auto diag = listenerOnAnyPort(diagQueue);
  auto swv = listenerOnAnyPort(swvQueue);
  ASSERT_TRUE(diag && swv);
  // The ports are read now because the listeners are moved into the pair below.
  const std::uint16_t ports[] = {diag->BoundPort(), swv->BoundPort()};
  {
    ListenerPair pair{std::move(diag), std::move(swv)};
    pair.Start();
    pair.Stop();
    // Both loops have ended by the time Stop returns.
    EXPECT_EQ(logs.with("ReadHandler received Done signal").size(), 2U);
    // A second Stop must neither hang nor log again: the count stays at 2, one line for each loop.
    pair.Stop();
  }  // and once more by the destructor
  EXPECT_EQ(logs.with("ReadHandler received Done signal").size(), 2U);
  for (const auto port : ports)
    EXPECT_TRUE(canBind(port)) << port;
}

TEST(ListenerPair, StopBeforeStartEndsNothingTwice) {
  const testing::LogCapture logs;
  sync::Channel<Arrived> queue{0};
  auto diag = listenerOnAnyPort(queue);
  auto swv = listenerOnAnyPort(queue);
  // The pair stops what it holds: a listener missing here would be dereferenced.
  ASSERT_TRUE(diag && swv);
  ListenerPair pair{std::move(diag), std::move(swv)};
  pair.Stop();
  pair.Stop();
  // No loop ever ran, so none may report a stop.
  EXPECT_TRUE(logs.with("ReadHandler received Done signal").empty());
}

}  // namespace
}  // namespace quillon::udp
