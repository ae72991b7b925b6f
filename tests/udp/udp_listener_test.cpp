#include "udp/udp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <numeric>
#include <thread>

#include "support/emulation.hpp"
#include "support/log_capture.hpp"
#include "support/proc_stats.hpp"
#include "udp/process_counts.hpp"
#include "util/io.hpp"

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

// The first field of /proc's syscall file of thread `tid`: the number of the
// call it sleeps in, or "running"; nullopt where the kernel hides it.
std::optional<std::string> callOf(pid_t tid) {
  std::ifstream file{"/proc/self/task/" + std::to_string(tid) + "/syscall"};
  if (!file) return std::nullopt;
  std::string call;
  file >> call;
  return call;
}

// The call a thread asleep in poll shows there. Under qemu-user it is the
// host's number for the call qemu made (x86-64 ppoll: 271), not the target's.
// Nullopt where the kernel hides it or no thread was seen asleep.
std::optional<std::string> callShownAsleepInPoll() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const Fd readEnd{ends[0]};
  const Fd writeEnd{ends[1]};
  std::atomic<pid_t> tid{0};
  std::jthread sleeper{[&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    pollfd fd{readEnd.get(), POLLIN, 0};
    (void)::poll(&fd, 1, -1);
  }};
  // The same call twice 20 ms apart: asleep in poll, not passing through another call.
  std::optional<std::string> shown;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (tid == 0 || !shown) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
    if (tid == 0) continue;
    const auto first = callOf(tid);
    if (!first) break;
    std::this_thread::sleep_for(20ms);
    if (*first != "running" && callOf(tid) == first) shown = first;
  }
  (void)!::write(writeEnd.get(), "x", 1);
  return shown;
}

// True once thread `tid` sleeps in poll: then a stop can only reach it as a
// woken receive, never between passes. Nullopt where the kernel hides it.
std::optional<bool> waitUntilInPoll(pid_t tid) {
  const auto asleepInPoll = callShownAsleepInPoll();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto call = callOf(tid);
    if (!call) return std::nullopt;
#ifdef SYS_poll  // aarch64 has only ppoll
    if (*call == std::to_string(SYS_poll)) return true;
#endif
    if (*call == std::to_string(SYS_ppoll) || call == asleepInPoll) return true;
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

// The errno with which this kernel refuses socket option `name`, 0 when it grants it.
int kernelRefusal(int name) {
  const Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const int on = 1;
  return ::setsockopt(sock.get(), SOL_SOCKET, name, &on, sizeof on) == 0 ? 0 : errno;
}

// Sets socket options as setsockopt does, but refuses each of `Refused` as a
// kernel without it would.
template <int... Refused>
int refusing(int sock, int level, int name, const void* value, socklen_t length) {
  if (level == SOL_SOCKET && ((name == Refused) || ...)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return ::setsockopt(sock, level, name, value, length);
}

// The warnings of a listener on `where` whose socket was refused an option with `err`.
std::string noReceiveTimes(const std::string& where, int err) {
  return "No receive times on " + where + ": the kernel refused SO_TIMESTAMPNS (" +
         util::ErrnoText(err) +
         "); a datagram's age counts from its read, so one that waited in the socket is not "
         "dropped as stale";
}
std::string noDropCounts(const std::string& where, int err) {
  return "No drop counts on " + where + ": the kernel refused SO_RXQ_OVFL (" +
         util::ErrnoText(err) +
         "); datagrams it drops for want of room in the socket buffer are not counted";
}

// The records of a listener's creation on `where` by a kernel that refuses
// receive times with `timesErr` and drop counts with `dropsErr` (0: grants them).
std::vector<CapturedRecord> creationRecords(const std::string& where, int timesErr, int dropsErr) {
  std::vector<CapturedRecord> records;
  if (timesErr != 0) records.push_back({log::Level::Warning, noReceiveTimes(where, timesErr), {}});
  if (dropsErr != 0) records.push_back({log::Level::Warning, noDropCounts(where, dropsErr), {}});
  records.push_back({log::Level::Debug, "Listening on " + where, {}});
  return records;
}

bool setReceiveBuffer(int sock, int bytes) {
  return ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// The port `sock` is bound to; 0 when it cannot be read.
std::uint16_t portOf(int sock) {
  Address bound;
  bound.length = sizeof bound.storage;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0)
    return 0;
  return PortOf(bound);
}

// The kernel turns receive times on for the whole system a moment after the
// first socket asks for them (in a deferred work item); until then it stamps
// a datagram when it is read. Waits, while a socket that asked is open, until
// the kernel stamps on arrival; false when it never did within the bound.
bool kernelStampsOnArrival() {
  auto sock = BindUdp(*ResolveUdpAddress("127.0.0.1:0"));
  if (!sock || AskForArrivals(sock->get()).receiveTimes != 0) return false;
  const std::uint16_t port = portOf(sock->get());
  return eventually([&] {
    if (sendTo("127.0.0.1", port, bytes(1, 0)) != 0) return false;
    std::this_thread::sleep_for(1ms);
    const auto before = std::chrono::system_clock::now();
    std::uint8_t buffer[4];
    Arrival arrival;
    return ReceiveWithArrival(sock->get(), buffer, arrival) >= 0 && arrival.at < before;
  });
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

  // A bound socket that nobody reads yet; `created` keeps the records of its creation.
  void create(std::chrono::nanoseconds holdDown, const std::string& address = "0.0.0.0:0",
              SetSocketOption setOption = ::setsockopt) {
    auto made = UdpListener::NewUdpListener(address, queue, setOption);
    ASSERT_TRUE(made) << made.error();
    created = logs.records();
    listener = std::move(*made);
    listener->SetHoldDown(holdDown);
    listener->SetKind(health::Kind::Swv);
    before = ProcessCounts(health::Kind::Swv);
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

  // Datagrams 0 to kBacklog - 1 into the kernel's smallest receive buffer, so
  // that it drops most of them, then room again and kBacklogMarker.
  static constexpr int kBacklog = 64;
  const Datagram kBacklogMarker = bytes(4, 200);
  void overflowBacklog() {
    const int sock = socketOnPort(listener->BoundPort());
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(setReceiveBuffer(sock, 1));
    for (int i = 0; i < kBacklog; ++i)
      send(bytes(4, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(setReceiveBuffer(sock, 1 << 16));
    send(kBacklogMarker);
  }

  std::optional<Arrived> takeArrived() {
    Arrived out;
    if (queue.receive_for(kBound, {}, out) != sync::Received::Item) return std::nullopt;
    return out;
  }
  std::optional<Datagram> take() {
    auto out = takeArrived();
    if (!out) return std::nullopt;
    return std::move(out->Bytes);
  }

  health::KindCounts counts() const { return CountedSince(before, health::Kind::Swv); }

  LogCapture logs;
  std::vector<CapturedRecord> created;
  health::KindCounts before;
  sync::Channel<Arrived> queue{0};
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

// A datagram's age is the kernel's stamp read against the wall clock, kept
// within how long the socket can have held it (40 s here, since it was last
// seen empty), and read against the wall clock of that moment when a step of
// the wall clock since then would make it impossible. No step makes it look
// younger than it is.
TEST(Arrival, AgeSurvivesAStepOfTheWallClock) {
  using std::chrono::system_clock;
  const Reading emptyUntil{system_clock::time_point{} + 24h * 20000,
                           std::chrono::steady_clock::time_point{} + 1h};
  constexpr auto kHeld = 40s;
  struct Case {
    const char* name;
    std::chrono::nanoseconds step;  // of the wall clock between emptyUntil and now
    bool stampedAfterStep;
    std::optional<std::chrono::nanoseconds> waited;  // nullopt: no stamp
    std::chrono::nanoseconds age;
    bool known = true;  // emptyUntil
  };
  const Case cases[] = {
      {"no stamp", 0s, false, std::nullopt, 0s},
      {"no step", 0s, false, 10s, 10s},
      {"just arrived", 0s, false, 0s, 0s},
      {"the whole window", 0s, false, kHeld, kHeld},
      {"forward after the stamp", 1h, false, 10s, 10s},
      {"back after the stamp", -1h, false, 10s, 10s},
      {"forward before the stamp", 1h, true, 10s, 10s},
      {"back before the stamp", -1h, true, 10s, 10s},
      {"back after a stale one's stamp", -1h, false, 35s, 35s},
      {"forward after a fresh one's stamp", 1h, false, 1s, 1s},
      // A step shorter than the wait leaves two readings: the older is taken.
      {"5 s forward after the stamp", 5s, false, 10s, 15s},
      {"5 s forward before the stamp", 5s, true, 10s, 10s},
      {"5 s back after the stamp", -5s, false, 10s, 10s},
      {"5 s back before the stamp", -5s, true, 10s, 15s},
      {"stamped after the read", 0s, false, -2s, 0s},
      {"stamped before the socket was empty", 0s, false, kHeld + 1s, kHeld},
      {"not yet seen empty", 0s, false, 50s, 50s, false},
      {"not yet seen empty, stamped after the read", 0s, false, -2s, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading now{emptyUntil.wall + kHeld + c.step, emptyUntil.monotonic + kHeld};
    Arrival arrival;
    if (c.waited) {
      arrival.stamped = true;
      arrival.at = emptyUntil.wall + kHeld - *c.waited + (c.stampedAfterStep ? c.step : 0s);
    }
    EXPECT_EQ(
        now.monotonic - ArrivedAt(arrival, now, c.known ? std::optional{emptyUntil} : std::nullopt),
        c.age);
  }
}

TEST(Arrival, RefusalsAreToldNotFatal) {
  const Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ASSERT_TRUE(sock);
  EXPECT_EQ(AskForArrivals(sock.get(), refusing<SO_TIMESTAMPNS>),
            (ArrivalRefusals{ENOPROTOOPT, kernelRefusal(SO_RXQ_OVFL)}));
  EXPECT_EQ(AskForArrivals(sock.get(), refusing<SO_RXQ_OVFL>),
            (ArrivalRefusals{kernelRefusal(SO_TIMESTAMPNS), ENOPROTOOPT}));
  EXPECT_EQ(AskForArrivals(sock.get(), refusing<SO_TIMESTAMPNS, SO_RXQ_OVFL>),
            (ArrivalRefusals{ENOPROTOOPT, ENOPROTOOPT}));
  EXPECT_EQ(AskForArrivals(sock.get()),
            (ArrivalRefusals{kernelRefusal(SO_TIMESTAMPNS), kernelRefusal(SO_RXQ_OVFL)}));
}

// Without the kernel's receive time a datagram is stamped when it is read, on
// the clock the kernel's time uses; with it, when it came.
TEST(Arrival, WithoutReceiveTimesTheReadIsTheArrival) {
  for (const bool refused : {true, false}) {
    if (!refused && kernelRefusal(SO_TIMESTAMPNS) != 0) continue;
    auto receiver = BindUdp(*ResolveUdpAddress("127.0.0.1:0"));
    ASSERT_TRUE(receiver) << receiver.error().reason;
    const SetSocketOption setOption =
        refused ? SetSocketOption{refusing<SO_TIMESTAMPNS>} : SetSocketOption{::setsockopt};
    AskForArrivals(receiver->get(), setOption);
    if (!refused) {
      ASSERT_TRUE(kernelStampsOnArrival());
    }
    const auto sent = std::chrono::system_clock::now();
    ASSERT_EQ(sendTo("127.0.0.1", portOf(receiver->get()), bytes(4, 1)), 0);
    std::this_thread::sleep_for(50ms);

    std::uint8_t buffer[16];
    Arrival arrival;
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(ReceiveWithArrival(receiver->get(), buffer, arrival), 4) << std::strerror(errno);
    const auto after = std::chrono::system_clock::now();
    if (refused) {
      EXPECT_GE(arrival.at, before);
      EXPECT_LE(arrival.at, after);
    } else {
      EXPECT_GE(arrival.at, sent);
      EXPECT_LT(arrival.at, before);
    }
    EXPECT_EQ(arrival.dropCount, 0u);
  }
}

TEST(UdpListener, CreationAndHoldDownRecords) {
  LogCapture logs;
  sync::Channel<Arrived> queue{0};
  auto made = UdpListener::NewUdpListener("0.0.0.0:0", queue);
  ASSERT_TRUE(made) << made.error();
  EXPECT_NE((*made)->BoundPort(), 0);
  // The resolved address, not the port the system picked; a warning before it
  // for each option a kernel (or qemu-user) refuses.
  EXPECT_EQ(logs.records(), creationRecords("0.0.0.0:0", kernelRefusal(SO_TIMESTAMPNS),
                                            kernelRefusal(SO_RXQ_OVFL)));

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
  sync::Channel<Arrived> queue{0};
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
  if (testing::kUnderEmulation && kernelRefusal(SO_TIMESTAMPNS) != 0)
    GTEST_SKIP() << "under emulation: the emulator refuses receive times (SO_TIMESTAMPNS)";
  constexpr auto kStaleLimit = 20ms;
  create(0ns);
  ASSERT_TRUE(kernelStampsOnArrival());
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
  if (testing::kUnderEmulation && kernelRefusal(SO_RXQ_OVFL) != 0)
    GTEST_SKIP() << "under emulation: the emulator refuses drop counts (SO_RXQ_OVFL)";
  create(0ns);
  // The marker, sent with room again, tells the count.
  ASSERT_NO_FATAL_FAILURE(overflowBacklog());
  startLoop();

  int queued = 0;
  for (;;) {
    auto data = take();
    ASSERT_TRUE(data) << "after " << queued;
    if (*data == kBacklogMarker) break;
    EXPECT_EQ(*data, bytes(4, static_cast<std::uint8_t>(queued)));
    ++queued;
  }
  const int lost = kBacklog - queued;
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

// A kernel that refuses receive times or drop counts (qemu-user refuses both)
// costs what they tell, not the datagrams: each refusal is warned of once, a
// datagram's age counts from its read, and the kernel's drops go uncounted.
struct Refusal {
  const char* name;
  SetSocketOption setOption;
  bool receiveTimes;  // refused
  bool dropCounts;    // refused
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

class RefusedArrivalOption : public UdpListenerTest,
                             public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedArrivalOption, WarnsOnceAndDeliversEveryDatagramReadWithoutIt) {
  const Refusal& refusal = GetParam();
  // What this kernel refuses by itself is refused too.
  const int timesErr = refusal.receiveTimes ? ENOPROTOOPT : kernelRefusal(SO_TIMESTAMPNS);
  const int dropsErr = refusal.dropCounts ? ENOPROTOOPT : kernelRefusal(SO_RXQ_OVFL);
  create(0ns, "0.0.0.0:0", refusal.setOption);
  EXPECT_EQ(created, creationRecords("0.0.0.0:0", timesErr, dropsErr));
  if (timesErr == 0) {
    ASSERT_TRUE(kernelStampsOnArrival());
  }

  // A backlog that overflows the socket's buffer and waits past the stale limit.
  constexpr auto kStaleLimit = 100ms;
  listener->SetStaleLimit(kStaleLimit);
  ASSERT_NO_FATAL_FAILURE(overflowBacklog());
  std::this_thread::sleep_for(kStaleLimit + 50ms);
  // Counted after the wait, in case the kernel delivered on loopback after the sends returned.
  const long long lost = testing::KernelDrops(static_cast<int>(::getpid()), listener->BoundPort());
  const int queued = kBacklog - static_cast<int>(lost);
  ASSERT_GT(lost, 0);
  ASSERT_GT(queued, 0);
  startLoop();

  if (timesErr != 0) {
    // Aged from their read, they are fresh: every one the kernel kept is handed over.
    for (int i = 0; i < queued; ++i)
      ASSERT_EQ(take(), bytes(4, static_cast<std::uint8_t>(i))) << "datagram " << i;
    ASSERT_EQ(take(), kBacklogMarker);
  } else {
    ASSERT_TRUE(eventually([&] { return counts().stale == static_cast<unsigned>(queued + 1); }));
    EXPECT_EQ(queue.size(), 0u);
  }
  listener->SetStaleLimit(10s);
  send(bytes(4, 201));
  EXPECT_EQ(take(), bytes(4, 201));

  const std::uint64_t stale = timesErr != 0 ? 0 : static_cast<std::uint64_t>(queued + 1);
  const std::uint64_t overflow = dropsErr != 0 ? 0 : static_cast<std::uint64_t>(lost);
  std::vector<CapturedRecord> losses;
  if (stale > 0 || overflow > 0) {
    losses = {{log::Level::Warning, stale > 0 ? kStaleBegins : kLostBegins, {}},
              {log::Level::Warning,
               "Reading fresh datagrams again: " + std::to_string(stale) + " dropped as stale, " +
                   std::to_string(overflow) + " lost to a full buffer",
               {}}};
  }
  EXPECT_EQ(logs.records(), losses);
  const health::KindCounts c = counts();
  EXPECT_EQ(c.received, static_cast<std::uint64_t>(queued + 2));
  EXPECT_EQ(c.stale, stale);
  EXPECT_EQ(c.overflow, overflow);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedArrivalOption,
    ::testing::Values(Refusal{"ReceiveTimes", refusing<SO_TIMESTAMPNS>, true, false},
                      Refusal{"DropCounts", refusing<SO_RXQ_OVFL>, false, true},
                      Refusal{"Both", refusing<SO_TIMESTAMPNS, SO_RXQ_OVFL>, true, true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string{info.param.name}; });

// The wall clock as the listener reads it: `offset` off the kernel's, which
// stamps the datagrams. Changing the offset is a step of the wall clock.
struct WallStep {
  const char* name;
  std::chrono::nanoseconds atWake;  // when the loop woke to the first datagram
  std::chrono::nanoseconds atRead;  // from the stamps of the others on
};

void PrintTo(const WallStep& step, std::ostream* out) {
  *out << step.name;
}

class WallClockStep : public UdpListenerTest, public ::testing::WithParamInterface<WallStep> {};

// While the listener is held up in a hand-over, one datagram waits past the
// limit and one arrives just before the listener reads on; a step of the wall
// clock by an hour, before or after their stamps, keeps the first stale and
// the second fresh, its arrival within a second of its sending.
TEST_P(WallClockStep, KeepsTheStaleRuleAndTheArrival) {
  if (testing::kUnderEmulation && kernelRefusal(SO_TIMESTAMPNS) != 0)
    GTEST_SKIP() << "under emulation: the emulator refuses receive times (SO_TIMESTAMPNS)";
  constexpr auto kStaleLimit = 500ms;
  std::atomic<std::chrono::nanoseconds> offset{GetParam().atWake};
  create(0ns);
  ASSERT_TRUE(kernelStampsOnArrival());
  listener->SetStaleLimit(kStaleLimit);
  util::Clocks clocks;
  clocks.Wall = [&offset] { return std::chrono::system_clock::now() + offset.load(); };
  listener->SetClocks(clocks);
  startLoop();
  const auto inPoll = waitUntilInPoll(loopTid);
  if (!inPoll) GTEST_SKIP() << "cannot see where the loop thread waits";
  ASSERT_TRUE(*inPoll);

  send(bytes(4, 0));
  ASSERT_TRUE(eventually([&] { return counts().received == 1; }));
  offset = GetParam().atRead;
  send(bytes(4, 1));
  std::this_thread::sleep_for(kStaleLimit + 100ms);
  const auto sentAt = std::chrono::steady_clock::now();
  send(bytes(4, 2));

  EXPECT_EQ(take(), bytes(4, 0));
  const auto fresh = takeArrived();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Bytes, bytes(4, 2));
  EXPECT_LT(std::chrono::abs(fresh->At - sentAt), 1s);
  EXPECT_EQ(counts().stale, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, WallClockStep,
                         ::testing::Values(WallStep{"None", 0h, 0h},
                                           WallStep{"ForwardAfterTheStamps", 0h, 1h},
                                           WallStep{"BackAfterTheStamps", 0h, -1h},
                                           WallStep{"ForwardBeforeTheStamps", -1h, 0h},
                                           WallStep{"BackBeforeTheStamps", 1h, 0h}),
                         [](const ::testing::TestParamInfo<WallStep>& info) {
                           return std::string{info.param.name};
                         });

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
