#include "udp/udp_listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "util/io.hpp"

namespace quillon::udp {

namespace {

constexpr std::size_t kBufferSize = 2048;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kReadFailed = "error reading datagram from UDP connection";
constexpr std::string_view kClosed = "connection closed while waiting for a datagram";

}  // namespace

bool WithinHoldDown(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds holdDown) noexcept {
  return holdDown > holdDown.zero() && elapsed < holdDown;
}

std::expected<std::unique_ptr<UdpListener>, std::string> UdpListener::NewUdpListener(
    const std::string& address, sync::Channel<Arrived>& queue, SetSocketOption setOption) {
  auto addr = ResolveUdpAddress(address);
  if (!addr) return std::unexpected(addr.error());
  auto sock = BindUdp(*addr);
  if (!sock) {
    return std::unexpected(
        fmt::format("cannot bind {}: {}", FormatAddress(*addr), sock.error().reason));
  }
  const ArrivalRefusals refused = AskForArrivals(sock->get(), setOption);

  Address bound;
  bound.length = sizeof bound.storage;
  if (::getsockname(sock->get(), reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
    return std::unexpected(fmt::format("cannot read bound address: {}", util::ErrnoText(errno)));
  }
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (!wake)
    return std::unexpected(fmt::format("cannot create eventfd: {}", util::ErrnoText(errno)));

  if (refused.receiveTimes != 0) {
    log::Warn(
        "No receive times on {}: the kernel refused SO_TIMESTAMPNS ({}); a datagram's age "
        "counts from its read, so one that waited in the socket is not dropped as stale",
        FormatAddress(*addr), util::ErrnoText(refused.receiveTimes));
  }
  if (refused.dropCounts != 0) {
    log::Warn(
        "No drop counts on {}: the kernel refused SO_RXQ_OVFL ({}); datagrams it drops for "
        "want of room in the socket buffer are not counted",
        FormatAddress(*addr), util::ErrnoText(refused.dropCounts));
  }
  log::Debug("Listening on {}", FormatAddress(*addr));
  return std::unique_ptr<UdpListener>{
      new UdpListener(std::move(*sock), std::move(wake), PortOf(bound), queue)};
}

UdpListener::UdpListener(Fd sock, Fd wake, std::uint16_t boundPort, sync::Channel<Arrived>& queue)
    : boundPort_(boundPort), queue_(queue), wake_(std::move(wake)), sock_(std::move(sock)) {}

UdpListener::~UdpListener() {
  Stop();
}

void UdpListener::SetHoldDownTime(std::int64_t seconds) noexcept {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t nanos = 0;
  if (seconds > kMax / kNanosPerSecond || seconds < kMin / kNanosPerSecond) {
    // Beyond about 292 years: keep the sign rather than let the product wrap.
    nanos = seconds > 0 ? kMax : kMin;
    log::Warn("Hold down time of {} seconds is out of range, using {} nanoseconds", seconds, nanos);
  } else {
    nanos = seconds * kNanosPerSecond;
  }
  SetHoldDown(std::chrono::nanoseconds{nanos});
}

void UdpListener::SetHoldDown(std::chrono::nanoseconds holdDown) noexcept {
  holdDownNanos_.store(holdDown.count(), std::memory_order_relaxed);
  log::Debug("Configuring hold down time to {}", holdDown.count());
}

void UdpListener::Start() noexcept {
  int sock = -1;
  {
    std::lock_guard lock{mutex_};
    if (running_) return;
    running_ = true;
    // Stop clears sock_ only while no loop runs, so this fd stays open for the loop.
    sock = sock_.get();
  }
  receiveLoop(sock);
  {
    std::lock_guard lock{mutex_};
    running_ = false;
  }
  loopEnded_.notify_all();
}

void UdpListener::Stop() noexcept {
  if (stop_.request_stop()) {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter overflow, which one write per listener never reaches.
    if (::write(wake_.get(), &one, sizeof one) < 0) {
    }
  }
  std::unique_lock lock{mutex_};
  loopEnded_.wait(lock, [&] { return !running_; });
  sock_.reset();
}

UdpListener::Ready UdpListener::waitReadable(int sock) const noexcept {
  // Closing the socket would not wake a thread blocked on it, hence the eventfd.
  pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {sock, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) log::ErrorWith(util::ErrnoText(errno), "{}", kReadFailed);
    return Ready::Again;
  }
  if (fds[0].revents != 0) return Ready::Stopped;
  if (fds[1].revents != 0) return Ready::Datagram;
  return Ready::Again;
}

void UdpListener::receiveLoop(int sock) {
  std::vector<std::uint8_t> buffer(kBufferSize);
  // Empty until the first hand-over: the first datagram is judged against the
  // Unix epoch on the wall clock, later ones on the steady clock.
  std::optional<std::chrono::steady_clock::time_point> lastHandOver;
  const std::stop_token stop = stop_.get_token();

  // Set when the loop wakes from a wait it began with the socket found empty;
  // until then, what queued up before the loop ran is aged by the kernel alone.
  std::optional<Reading> emptyUntil;
  const auto read = [&] { return Reading{clocks_.Wall(), clocks_.Monotonic()}; };

  while (!stop.stop_requested()) {
    try {
      // The socket is read until it is empty and only then waited on, so that
      // the loop knows since when what it reads can have waited.
      Arrival arrival;
      const ssize_t received = ReceiveWithArrival(sock, buffer, arrival);
      if (received < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        // Readiness can be withdrawn (a datagram with a bad checksum): then this comes again.
        const bool empty = err == EAGAIN || err == EWOULDBLOCK;
        if (!empty) log::ErrorWith(util::ErrnoText(err), "{}", kReadFailed);
        const Ready ready = waitReadable(sock);
        if (ready == Ready::Stopped) {
          log::ErrorWith(kClosed, "{}", kReadFailed);
        } else if (ready == Ready::Datagram && empty) {
          emptyUntil = read();
        }
        continue;
      }
      health::Process().CountReceived(kind_);
      // A datagram that queued up while the listener was held up tells an old
      // state; without the kernel's time its age counts from the read.
      const Reading now = read();
      const auto arrivedAt = ArrivedAt(arrival, now, emptyUntil);
      const std::chrono::nanoseconds staleLimit{staleLimitNanos_.load(std::memory_order_relaxed)};
      const bool stale = IsStale(now.monotonic - arrivedAt, staleLimit);
      losses_.Read(stale, arrival.dropCount);
      if (stale) continue;
      if (received == 0) {
        log::Warn("Received an empty datagram, nothing to hand over");
        continue;
      }

      const std::chrono::nanoseconds holdDown{holdDownNanos_.load(std::memory_order_relaxed)};
      if (holdDown > holdDown.zero()) {
        const auto elapsed = lastHandOver ? std::chrono::steady_clock::now() - *lastHandOver
                                          : std::chrono::system_clock::now().time_since_epoch();
        if (WithinHoldDown(elapsed, holdDown)) {
          health::Process().CountHeldDown(kind_);
          log::Warn("Message received within hold down time, dropping");
          continue;
        }
      }

      // A hand-over nobody takes must not hold up shutdown: Stop withdraws it.
      if (!queue_.send(Arrived{Datagram(buffer.begin(), buffer.begin() + received), arrivedAt},
                       stop))
        continue;
      lastHandOver = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
      log::ErrorWith(e.what(), "{}", kReadFailed);
    }
  }
  log::Info("ReadHandler received Done signal");
}

}  // namespace quillon::udp
