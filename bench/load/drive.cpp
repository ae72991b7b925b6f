/*
 * Offers datagrams to the running service and measures what became of them. DriveService takes the
 * service's counters, sends either on a fixed schedule or by topping up what is in flight, lets
 * drain wait for the remaining answers, and then reports each counter as a difference. Deliveries
 * are inferred from the growth of the back end's access log, which keeps growing from run to run,
 * so each run counts from its own base. Stop signals have to be blocked beforehand, since
 * CheckInterrupted looks for pending ones.
 */
#include "load/drive.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "load/pace.hpp"
#include "support/proc_stats.hpp"

namespace quillon::load {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kDiagDatagram[32] = {
    0x2A, 0x01, 0x80, 0x00, 0x80, 0x20, 0x04, 0x40, 0x40, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
// At full speed the service is offered a datagram whenever fewer than
// kInFlight are still on their way, so the generator spends no core on
// datagrams the kernel drops.
constexpr long long kInFlight = 48;
// At most 48 datagrams go out per tick of 500 us, so full speed tops out near 96000 a second.
constexpr auto kFullSpeedTick = 500us;

// Waits until `expected` more requests arrived at `log` since `base`, or none for a second.
std::pair<long long, Clock::time_point> drain(const std::string& log, long long base,
                                              long long expected, Clock::time_point start) {
  long long seen = Answered(log) - base;
  // With no answer yet the end equals the start, so a run without deliveries has a window of 0.
  auto last = seen > 0 ? Clock::now() : start;
  for (const auto giveUp = Clock::now() + 20s; seen < expected && Clock::now() < giveUp;) {
    // The quiet second is only waited out, not measured: the window ends at the last arrival seen,
    // to within about the 10 ms poll.
    if (Clock::now() - last > 1s) break;
    CheckInterrupted();
    std::this_thread::sleep_for(10ms);
    if (const long long now = Answered(log) - base; now > seen) {
      seen = now;
      last = Clock::now();
    }
  }
  return {seen, last};
}

}  // namespace

std::span<const std::uint8_t, 32> DiagDatagram() noexcept {
  return kDiagDatagram;
}

// Binding to port 0 makes the kernel choose, and getsockname tells which port it chose. The socket
// is closed again, so the port is not reserved for the caller.
int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free UDP port");
  return ntohs(addr.sin_port);
}

long long Answered(const std::string& log) {
  struct stat info {};
  // A log of 2000 bytes means 1000 requests; a log that cannot be examined counts as none.
  return ::stat(log.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) / 2 : 0;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// sigpending does not consume the signal, so once one is pending each later call throws as well.
void CheckInterrupted() {
  sigset_t pending;
  sigpending(&pending);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, sig) == 1) throw std::runtime_error("interrupted");
  }
}

DatagramSocket::DatagramSocket(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Connecting a UDP socket sends nothing; it fixes the peer for send. The destructor does not run
  // when a constructor throws, so the descriptor is closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect on UDP failed");
  }
}

DatagramSocket::~DatagramSocket() {
  ::close(fd_);
}

bool DatagramSocket::send() const {
  return ::send(fd_, kDiagDatagram, sizeof kDiagDatagram, 0) ==
         static_cast<ssize_t>(sizeof kDiagDatagram);
}

ServiceRun DriveService(long rate, long seconds, const std::string& log, testing::Process& service,
                        int diagPort) {
  ServiceRun run;
  const DatagramSocket socket{diagPort};
  const long long base = Answered(log);
  const long long dropsBefore = testing::KernelDrops(service.pid(), diagPort);
  const double cpuBefore = testing::CpuSeconds(service.pid());
  const long long switchesBefore = testing::ContextSwitches(service.pid());
  const auto threadsBefore = testing::ThreadRunNs(service.pid());
  const auto start = Clock::now();
  if (rate == kFullSpeed) {
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      CheckInterrupted();
      // With 100 offered and 70 answered, 30 are in flight and 18 more are sent. A refused send is
      // not counted as offered, so the next tick tries to make up for it.
      const long long inFlight = run.offered - (Answered(log) - base);
      for (long long n = inFlight; n < kInFlight; ++n) {
        if (socket.send()) ++run.offered;
      }
      std::this_thread::sleep_for(kFullSpeedTick);
    }
  } else {
    const long long total = rate * seconds;
    for (long long i = 0; i < total; ++i) {
      std::this_thread::sleep_until(DueAt(start, i, rate));
      // At 1000 a second this looks for a stop signal every 64 ms, sparing most sends the system
      // call.
      if (i % 64 == 0) CheckInterrupted();
      if (socket.send()) ++run.offered;
    }
  }
  // Draining comes before the closing counters so that they include the work for late deliveries.
  const auto [seen, last] = drain(log, base, run.offered, start);
  run.delivered = seen;
  run.window = SecondsOf(last - start);
  run.cpu = testing::CpuSeconds(service.pid()) - cpuBefore;
  run.switches = testing::ContextSwitches(service.pid()) - switchesBefore;
  for (const auto& [name, ns] : testing::ThreadRunNs(service.pid())) {
    // A thread name that was absent at the start counts from 0.
    const auto before = threadsBefore.find(name);
    run.threadNs[name] = ns - (before == threadsBefore.end() ? 0 : before->second);
  }
  run.drops = testing::KernelDrops(service.pid(), diagPort) - dropsBefore;
  // A timeout of zero only asks whether the process has ended; if so, the run's figures are
  // discarded.
  if (const auto status = service.wait(0ms))
    throw std::runtime_error(fmt::format("the service ended with status {}", *status));
  return run;
}

}  // namespace quillon::load
