#include "udp/udp_listener.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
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

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::expected<std::uint16_t, std::string> parsePort(std::string_view text) {
  bool valid = !text.empty();
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 65535) {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || value > 65535) return std::unexpected(fmt::format("invalid port \"{}\"", text));
  return static_cast<std::uint16_t>(value);
}

void setPort(Address& address, std::uint16_t port) {
  if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  }
}

std::uint16_t portOf(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

Address ipv4Any(std::uint16_t port) {
  Address address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  in->sin_port = htons(port);
  address.length = sizeof(sockaddr_in);
  return address;
}

Address ipv6Any(std::uint16_t port) {
  Address address;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_any;
  in6->sin6_port = htons(port);
  address.length = sizeof(sockaddr_in6);
  return address;
}

bool isUnspecified(const Address& address) {
  if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    return IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr ==
         htonl(INADDR_ANY);
}

struct BindError {
  int err;
  std::string reason;
};

BindError bindError(std::string_view step) {
  const int err = errno;
  return BindError{
      err, step.empty() ? util::ErrnoText(err) : fmt::format("{}: {}", step, util::ErrnoText(err))};
}

std::expected<Fd, BindError> bindSocket(const Address& address, bool dualStack) {
  Fd sock{::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!sock) return std::unexpected(bindError("cannot create socket"));
  if (dualStack) {
    const int off = 0;
    if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return std::unexpected(bindError("cannot take IPv4 on an IPv6 socket"));
    }
  }
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    return std::unexpected(bindError(""));
  }
  return sock;
}

// The unspecified address gets one IPv6 socket that takes IPv4 as well; a host
// without IPv6 gets an IPv4 socket instead.
std::expected<Fd, std::string> bindListening(const Address& address) {
  const bool unspecified = isUnspecified(address);
  auto sock =
      unspecified ? bindSocket(ipv6Any(portOf(address.storage)), true) : bindSocket(address, false);
  if (!sock && unspecified &&
      (sock.error().err == EAFNOSUPPORT || sock.error().err == EADDRNOTAVAIL ||
       sock.error().err == ENOPROTOOPT)) {
    sock = bindSocket(ipv4Any(portOf(address.storage)), false);
  }
  if (!sock) {
    return std::unexpected(
        fmt::format("cannot bind {}: {}", FormatAddress(address), sock.error().reason));
  }
  return std::move(*sock);
}

}  // namespace

std::expected<Address, std::string> ResolveUdpAddress(const std::string& address) {
  std::string_view text{address};
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(fmt::format("missing ']' in address \"{}\"", address));
    }
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(fmt::format("missing port in address \"{}\"", address));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(fmt::format("missing port in address \"{}\"", address));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(fmt::format("IPv6 host needs brackets in address \"{}\"", address));
    }
  }
  auto number = parsePort(port);
  if (!number) return std::unexpected(number.error());
  if (host.empty()) return ipv4Any(*number);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string hostText{host};
  if (const int rc = ::getaddrinfo(hostText.c_str(), nullptr, &hints, &found); rc != 0) {
    const std::string reason =
        rc == EAI_SYSTEM ? util::ErrnoText(errno) : lowerFirst(gai_strerror(rc));
    return std::unexpected(fmt::format("cannot resolve \"{}\": {}", hostText, reason));
  }
  // IPv4 first when a name has both, as a bind to a name mostly means IPv4.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      chosen = it;
      break;
    }
    if (it->ai_family == AF_INET6 && chosen == nullptr) chosen = it;
  }
  Address result;
  if (chosen != nullptr && chosen->ai_addrlen <= sizeof result.storage) {
    std::memcpy(&result.storage, chosen->ai_addr, chosen->ai_addrlen);
    result.length = chosen->ai_addrlen;
  }
  ::freeaddrinfo(found);
  if (result.length == 0) {
    return std::unexpected(fmt::format("no IP address for \"{}\"", hostText));
  }
  setPort(result, *number);
  return result;
}

bool WithinHoldDown(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds holdDown) noexcept {
  return holdDown > holdDown.zero() && elapsed < holdDown;
}

std::string FormatAddress(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string host{text};
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += '%';
      host += ::if_indextoname(in6->sin6_scope_id, name) != nullptr
                  ? std::string{name}
                  : std::to_string(in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in->sin_port));
}

std::expected<std::unique_ptr<UdpListener>, std::string> UdpListener::NewUdpListener(
    const std::string& address, sync::Channel<Datagram>& queue) {
  auto addr = ResolveUdpAddress(address);
  if (!addr) return std::unexpected(addr.error());
  auto sock = bindListening(*addr);
  if (!sock) return std::unexpected(sock.error());
  if (auto asked = AskForArrivals(sock->get()); !asked) return std::unexpected(asked.error());

  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(sock->get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    return std::unexpected(fmt::format("cannot read bound address: {}", util::ErrnoText(errno)));
  }
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (!wake)
    return std::unexpected(fmt::format("cannot create eventfd: {}", util::ErrnoText(errno)));

  log::Debug("Listening on {}", FormatAddress(*addr));
  return std::unique_ptr<UdpListener>{
      new UdpListener(std::move(*sock), std::move(wake), portOf(bound), queue)};
}

UdpListener::UdpListener(Fd sock, Fd wake, std::uint16_t boundPort, sync::Channel<Datagram>& queue)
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

  while (!stop.stop_requested()) {
    try {
      if (waitReadable(sock) == Ready::Stopped) {
        log::ErrorWith(kClosed, "{}", kReadFailed);
        continue;
      }
      Arrival arrival;
      const ssize_t received = ReceiveWithArrival(sock, buffer, arrival);
      if (received < 0) {
        // Readiness can be withdrawn (a datagram with a bad checksum): then this comes again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          log::ErrorWith(util::ErrnoText(errno), "{}", kReadFailed);
        }
        continue;
      }
      if (counters_ != nullptr) counters_->CountReceived(kind_);
      // A datagram that queued up while the listener was held up tells an old
      // state; without the kernel's time it counts as fresh.
      const std::chrono::nanoseconds staleLimit{staleLimitNanos_.load(std::memory_order_relaxed)};
      const bool stale =
          arrival.at && IsStale(std::chrono::system_clock::now() - *arrival.at, staleLimit);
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
          if (counters_ != nullptr) counters_->CountHeldDown(kind_);
          log::Warn("Message received within hold down time, dropping");
          continue;
        }
      }

      // A hand-over nobody takes must not hold up shutdown: Stop withdraws it.
      if (!queue_.send(Datagram(buffer.begin(), buffer.begin() + received), stop)) continue;
      lastHandOver = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
      log::ErrorWith(e.what(), "{}", kReadFailed);
    }
  }
  log::Info("ReadHandler received Done signal");
}

}  // namespace quillon::udp
