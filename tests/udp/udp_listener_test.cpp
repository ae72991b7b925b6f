#include "udp/udp_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <numeric>
#include <thread>

#include "support/log_capture.hpp"

namespace quillon::udp {
namespace {

using namespace std::chrono_literals;
using testing::CapturedRecord;
using testing::LogCapture;

constexpr auto kBound = 5s;
const std::string kReadFailed = "error reading datagram from UDP connection";
const std::string kDone = "ReadHandler received Done signal";
const std::string kDropped = "Message received within hold down time, dropping";
const std::string kEmpty = "Received an empty datagram, nothing to hand over";
const std::string kStaleBegins = "Datagrams waited too long to be read, dropping stale ones";
const std::string kLostBegins = "Socket receive buffer full, datagrams lost";

Datagram bytes(std::size_t size, std::uint8_t first) {
  Datagram data(size);
  std::iota(data.begin(), data.end(), first);
  return data;
}

// Sends one datagram to `host` (a numeric IPv4 or IPv6 address); the errno on failure.
int sendTo(const std::string& host, std::uint16_t port, const Datagram& data) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof *in;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof *in6;
  } else {
    return EINVAL;
  }
  Fd sock{::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (!sock) return errno;
  if (::sendto(sock.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&storage),
               length) < 0) {
    return errno;
  }
  return 0;
}

// True once thread `tid` sleeps in poll: then a stop can only reach it as a
// woken receive, never between passes. Nullopt where the kernel hides it.
std::optional<bool> waitUntilInPoll(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file{"/proc/self/task/" + std::to_string(tid) + "/syscall"};
    if (!file) return std::nullopt;
    std::string call;
    file >> call;
    if (call == std::to_string(SYS_poll) || call == std::to_string(SYS_ppoll)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits until `done` holds, within the bound; false when it never did.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The listener's own socket, found by the port it is bound to: -1 when none is.
int socketOnPort(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      continue;
    }
    const std::uint16_t boundPort =
        bound.ss_family == AF_INET6  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
        : bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                     : 0;
    if (boundPort == port) return fd;
  }
  return -1;
}

bool setReceiveBuffer(int sock, int bytes) {
  return ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// Runs `call` on a thread of its own; false when it has not returned within the bound.
bool returnsWithinBound(std::function<void()> call) {
  auto done = std::async(std::launch::async, std::move(call));
  return done.wait_for(kBound) == std::future_status::ready;
}

// A listener on a free loopback-reachable port with its loop on a thread.
class UdpListenerTest : public ::testing::Test {
 protected:
  ~UdpListenerTest() override {
    if (listener) listener->Stop();
  }

  void start(std::chrono::nanoseconds holdDown, const std::string& address = "0.0.0.0:0") {
    create(holdDown, address);
    startLoop();
  }

  // A bound socket that nobody reads yet.
  void create(std::chrono::nanoseconds holdDown, const std::string& address = "0.0.0.0:0") {
    auto made = UdpListener::NewUdpListener(address, queue);
    ASSERT_TRUE(made) << made.error();
    listener = std::move(*made);
    listener->SetHoldDown(holdDown);
    listener->SetCounters(&counters, health::Kind::Swv);
    logs.clear();
  }

  void startLoop() {
    std::latch started{1};
    loop = std::jthread{[this, &started] {
      loopTid = static_cast<pid_t>(::syscall(SYS_gettid));
      started.count_down();
      listener->Start();
    }};
    started.wait();
  }

  void send(const Datagram& data, const std::string& host = "127.0.0.1") {
    const int err = sendTo(host, listener->BoundPort(), data);
    ASSERT_EQ(err, 0) << std::strerror(err);
  }

  std::optional<Datagram> take() {
    Datagram out;
    if (queue.receive_for(kBound, {}, out) != sync::Received::Item) return std::nullopt;
    return out;
  }

  health::KindCounts counts() const {
    return counters.Take().kinds[static_cast<std::size_t>(health::Kind::Swv)];
  }

  LogCapture logs;
  health::Counters counters;
  sync::Channel<Datagram> queue{0};
  std::unique_ptr<UdpListener> listener;
  pid_t loopTid = 0;
  std::jthread loop;
};

TEST(HoldDown, RuleOnTheBoundaries) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds holdDown;
    bool dropped;
  };
  const Case cases[] = {
      {0ns, 0ns, false},    {1ns, 0ns, false},   {0ns, -5s, false},
      {-1s, -5s, false},    {4999ms, 5s, true},  {5s, 5s, false},
      {5s - 1ns, 5s, true}, {5001ms, 5s, false}, {0ns, 1ns, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithinHoldDown(c.elapsed, c.holdDown), c.dropped)
        << c.elapsed.count() << "ns after, hold-down " << c.holdDown.count() << "ns";
  }
}

TEST(Staleness, LimitFollowsTheTimeoutUpTo30Seconds) {
  const std::pair<std::int64_t, std::chrono::nanoseconds> cases[] = {
      {1, 1s},
      {5, 5s},
      {29, 29s},
      {30, 30s},
      {31, 30s},
      {0, 30s},
      {-1, 30s},
      {std::numeric_limits<std::int64_t>::max(), 30s},
      {std::numeric_limits<std::int64_t>::min(), 30s},
  };
  for (const auto& [timeout, limit] : cases) {
    EXPECT_EQ(StaleLimit(timeout), limit) << timeout;
  }
}

TEST(Staleness, RuleOnTheBoundaries) {
  struct Case {
    std::chrono::nanoseconds waited;
    std::chrono::nanoseconds limit;
    bool stale;
  };
  const Case cases[] = {
      {0ns, 30s, false}, {30s, 30s, false}, {30s + 1ns, 30s, true}, {-1h, 30s, false},
      {1h, 0ns, false},  {1h, -1s, false},  {2ms, 1ms, true},       {1ms, 1ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStale(c.waited, c.limit), c.stale)
        << c.waited.count() << "ns waited, limit " << c.limit.count() << "ns";
  }
}

TEST(UdpListener, CreationAndHoldDownRecords) {
  LogCapture logs;
  sync::Channel<Datagram> queue{0};
  auto made = UdpListener::NewUdpListener("0.0.0.0:0", queue);
  ASSERT_TRUE(made) << made.error();
  EXPECT_NE((*made)->BoundPort(), 0);
  // The resolved address, not the port the system picked.
  EXPECT_EQ(logs.records(),
            (std::vector<CapturedRecord>{{log::Level::Debug, "Listening on 0.0.0.0:0", {}}}));

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {5, 5'000'000'000},
      {0, 0},
      {-3, -3'000'000'000},
      {9'223'372'036, 9'223'372'036'000'000'000},
      {9'223'372'037, kMax},
      {kMax, kMax},
      {-9'223'372'036, -9'223'372'036'000'000'000},
      {-9'223'372'037, kMin},
  };
  for (const auto& [seconds, nanos] : cases) {
    logs.clear();
    (*made)->SetHoldDownTime(seconds);
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(
        records.back(),
        (CapturedRecord{
            log::Level::Debug, "Configuring hold down time to " + std::to_string(nanos), {}}));
    // Only a product that would not fit is reported.
    const bool overflow = nanos / 1'000'000'000 != seconds;
    EXPECT_EQ(records.size(), overflow ? 2u : 1u) << seconds;
    if (overflow) {
      EXPECT_EQ(records.front().level, log::Level::Warning);
    }
  }
}

TEST(UdpListener, PortInUseFails) {
  sync::Channel<Datagram> queue{0};
  auto first = UdpListener::NewUdpListener("0.0.0.0:0", queue);
  ASSERT_TRUE(first) << first.error();
  const auto port = std::to_string((*first)->BoundPort());
  for (const std::string host : {"0.0.0.0", "127.0.0.1"}) {
    auto second = UdpListener::NewUdpListener(host + ":" + port, queue);
    ASSERT_FALSE(second) << host;
    EXPECT_EQ(second.error(), "cannot bind " + host + ":" + port + ": address already in use");
  }
  // A stopped listener lets go of its port.
  (*first)->Stop();
  auto again = UdpListener::NewUdpListener("0.0.0.0:" + port, queue);
  EXPECT_TRUE(again) << again.error();
}

class HoldDownOff : public UdpListenerTest,
                    public ::testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(HoldDownOff, HandsOverEveryDatagramWithItsOwnBytes) {
  start(GetParam());
  const Datagram sent[] = {bytes(32, 1), bytes(256, 100), bytes(1, 7)};
  for (const auto& data : sent)
    send(data);
  // The first copy is still held while the later ones reuse the receive buffer.
  std::vector<Datagram> received;
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    auto data = take();
    ASSERT_TRUE(data) << "datagram " << i;
    received.push_back(std::move(*data));
  }
  EXPECT_EQ(received, std::vector<Datagram>(std::begin(sent), std::end(sent)));
  EXPECT_TRUE(logs.with(kDropped).empty());
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, HoldDownOff, ::testing::Values(0ns, -5s));

TEST_F(UdpListenerTest, FirstDatagramIsJudgedAgainstTheEpoch) {
  // Ten seconds lie long behind the epoch; a century does not.
  start(10s);
  send(bytes(4, 1));
  EXPECT_EQ(take(), bytes(4, 1));
  send(bytes(4, 2));
  ASSERT_TRUE(logs.waitForMessage(kDropped));
  EXPECT_EQ(queue.size(), 0u);

  listener->Stop();
  loop.join();
  logs.clear();
  start(std::chrono::hours(24 * 365 * 100));
  send(bytes(4, 3));
  ASSERT_TRUE(logs.waitForMessage(kDropped));
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(UdpListenerTest, HoldDownCountsFromTheLastHandOverNotTheDrop) {
  // Wide margins: a loaded machine may wake any of these sleeps late.
  constexpr auto kHoldDown = 1s;
  start(kHoldDown);
  send(bytes(8, 1));
  ASSERT_EQ(take(), bytes(8, 1));
  const auto handedOver = std::chrono::steady_clock::now();

  std::this_thread::sleep_until(handedOver + kHoldDown / 2);
  send(bytes(8, 2));
  ASSERT_TRUE(logs.waitForMessage(kDropped));

  // Past the hold-down after the hand-over, yet within it after the drop.
  std::this_thread::sleep_until(handedOver + kHoldDown + 300ms);
  send(bytes(8, 3));
  EXPECT_EQ(take(), bytes(8, 3));
  EXPECT_EQ(logs.with(kDropped).size(), 1u);
}

TEST_F(UdpListenerTest, HoldDownCountsFromTheEndOfASlowHandOver) {
  constexpr auto kHoldDown = 1s;
  start(kHoldDown);
  send(bytes(8, 1));
  // The reader comes late: the datagram was read long before this take.
  std::this_thread::sleep_for(kHoldDown + 200ms);
  ASSERT_EQ(take(), bytes(8, 1));
  send(bytes(8, 2));
  ASSERT_TRUE(logs.waitForMessage(kDropped));
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(UdpListenerTest, EmptyDatagramIsNotHandedOverAndKeepsTheReference) {
  start(10s);
  send({});
  ASSERT_TRUE(logs.waitForMessage(kEmpty));
  EXPECT_EQ(logs.with(kEmpty).front().level, log::Level::Warning);
  // Still judged against the epoch: accepted.
  send(bytes(3, 9));
  EXPECT_EQ(take(), bytes(3, 9));
  logs.clear();
  send({});
  ASSERT_TRUE(logs.waitForMessage(kEmpty));
  send(bytes(3, 10));
  ASSERT_TRUE(logs.waitForMessage(kDropped));
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(UdpListenerTest, LongDatagramIsCutTo2048Bytes) {
  start(0ns);
  const Datagram sent = bytes(3000, 0);
  send(sent);
  EXPECT_EQ(take(), Datagram(sent.begin(), sent.begin() + 2048));
}

TEST_F(UdpListenerTest, UnspecifiedAddressReceivesIPv4AndIPv6) {
  start(0ns);
  send(bytes(5, 4), "127.0.0.1");
  EXPECT_EQ(take(), bytes(5, 4));
  const int err = sendTo("::1", listener->BoundPort(), bytes(5, 6));
  if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == ENETUNREACH) {
    GTEST_SKIP() << "no IPv6 loopback on this host: " << std::strerror(err);
  }
  ASSERT_EQ(err, 0) << std::strerror(err);
  EXPECT_EQ(take(), bytes(5, 6));
}

// The state a datagram tells is as old as its wait in the socket: one that
// queued up while nobody read is dropped, not handed over as current.
TEST_F(UdpListenerTest, DropsStaleDatagramsCountsAndWarnsOnceAndDeliversAFreshOne) {
  constexpr auto kStaleLimit = 20ms;
  create(0ns);
  listener->SetStaleLimit(kStaleLimit);
  for (std::uint8_t i = 0; i < 3; ++i)
    send(bytes(4, i));
  // The kernel stamped them before this.
  std::this_thread::sleep_for(kStaleLimit + 10ms);
  startLoop();
  ASSERT_TRUE(eventually([&] { return counts().stale == 3; }));
  EXPECT_EQ(queue.size(), 0u);
  // Room for a loaded machine's slow wake-up: the fresh one must not go stale on its way.
  listener->SetStaleLimit(10s);
  send(bytes(4, 9));
  EXPECT_EQ(take(), bytes(4, 9));
  EXPECT_EQ(logs.records(),
            (std::vector<CapturedRecord>{
                {log::Level::Warning, kStaleBegins, {}},
                {log::Level::Warning,
                 "Reading fresh datagrams again: 3 dropped as stale, 0 lost to a full buffer",
                 {}}}));
  const health::KindCounts c = counts();
  EXPECT_EQ(c.received, 4u);
  EXPECT_EQ(c.stale, 3u);
  EXPECT_EQ(c.overflow, 0u);
}

// What the kernel dropped for want of room is counted from the drop count the
// next datagram brings along.
TEST_F(UdpListenerTest, CountsWhatTheKernelDroppedForWantOfRoom) {
  create(0ns);
  const int sock = socketOnPort(listener->BoundPort());
  ASSERT_GE(sock, 0);
  // The kernel's smallest buffer holds a few datagrams; the rest are dropped.
  ASSERT_TRUE(setReceiveBuffer(sock, 1));
  constexpr int kSent = 64;
  for (int i = 0; i < kSent; ++i)
    send(bytes(4, static_cast<std::uint8_t>(i)));
  // Room again for the datagram that tells the count.
  ASSERT_TRUE(setReceiveBuffer(sock, 1 << 16));
  const Datagram marker = bytes(4, 200);
  send(marker);
  startLoop();

  int queued = 0;
  for (;;) {
    auto data = take();
    ASSERT_TRUE(data) << "after " << queued;
    if (*data == marker) break;
    EXPECT_EQ(*data, bytes(4, static_cast<std::uint8_t>(queued)));
    ++queued;
  }
  const int lost = kSent - queued;
  ASSERT_GT(queued, 0);
  ASSERT_GT(lost, 0);
  send(bytes(4, 201));
  EXPECT_EQ(take(), bytes(4, 201));
  EXPECT_EQ(logs.records(),
            (std::vector<CapturedRecord>{{log::Level::Warning, kLostBegins, {}},
                                         {log::Level::Warning,
                                          "Reading fresh datagrams again: 0 dropped as stale, " +
                                              std::to_string(lost) + " lost to a full buffer",
                                          {}}}));
  const health::KindCounts c = counts();
  EXPECT_EQ(c.received, static_cast<std::uint64_t>(queued + 2));
  EXPECT_EQ(c.overflow, static_cast<std::uint64_t>(lost));
  EXPECT_EQ(c.stale, 0u);
}

TEST_F(UdpListenerTest, StopWakesAWaitingReceive) {
  start(0ns);
  auto inPoll = waitUntilInPoll(loopTid);
  if (!inPoll) GTEST_SKIP() << "cannot see where the loop thread waits";
  ASSERT_TRUE(*inPoll);
  ASSERT_TRUE(returnsWithinBound([&] { listener->Stop(); }));
  // Stop waited for the loop: both records are there already, in this order.
  EXPECT_EQ(logs.records(),
            (std::vector<CapturedRecord>{
                {log::Level::Error, kReadFailed, "connection closed while waiting for a datagram"},
                {log::Level::Info, kDone, {}}}));
  loop.join();
}

TEST_F(UdpListenerTest, StopWithdrawsAHandOverNobodyTakes) {
  start(0ns);
  send(bytes(8, 1));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (queue.size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(queue.size(), 1u);
  ASSERT_TRUE(returnsWithinBound([&] { listener->Stop(); }));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(logs.records(), (std::vector<CapturedRecord>{{log::Level::Info, kDone, {}}}));
}

TEST_F(UdpListenerTest, StopTwiceAndStartAfterStop) {
  start(0ns);
  ASSERT_TRUE(returnsWithinBound([&] { listener->Stop(); }));
  logs.clear();
  ASSERT_TRUE(returnsWithinBound([&] { listener->Stop(); }));
  EXPECT_TRUE(logs.records().empty());

  // A loop started after the stop ends at its first pass.
  ASSERT_TRUE(returnsWithinBound([&] { listener->Start(); }));
  EXPECT_EQ(logs.records(), (std::vector<CapturedRecord>{{log::Level::Info, kDone, {}}}));
}

}  // namespace
}  // namespace quillon::udp
