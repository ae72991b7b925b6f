#pragma once
// Receives datagrams on one bound UDP socket and hands each accepted one, as
// bytes of its own with its arrival, to a hand-over queue; drops datagrams that come sooner
// than the hold-down after the last hand-over, and those that waited in the
// socket too long to tell the recorder's present state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "health/health.hpp"
#include "sync/channel.hpp"
#include "udp/address.hpp"
#include "udp/arrival.hpp"
#include "udp/loss_watch.hpp"
#include "util/arrived.hpp"
#include "util/clocks.hpp"
#include "util/fd.hpp"

namespace quillon::udp {

using Datagram = std::vector<std::uint8_t>;
using util::Arrived;

using util::Fd;

// True when a datagram `elapsed` after the last hand-over must be dropped;
// exactly `holdDown` is enough, and 0 or less never drops.
bool WithinHoldDown(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds holdDown) noexcept;

// One listener per socket. Call order: NewUdpListener, the setters, Start
// on a thread of its own, then Stop from any other thread. The queue must
// outlive the listener. Only NewUdpListener may throw, and only bad_alloc.
class UdpListener {
 public:
  // Resolves and binds; receives nothing yet. The unspecified address gives
  // one socket that receives on every local IPv4 and IPv6 address. Receive
  // times and drop counts are asked for through `setOption`; each the kernel
  // refuses is warned of once, and the listener does without it.
  static std::expected<std::unique_ptr<UdpListener>, std::string> NewUdpListener(
      const std::string& address, sync::Channel<Arrived>& queue,
      SetSocketOption setOption = ::setsockopt);

  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
  // Stops the loop if it still runs.
  ~UdpListener();

  // Minimum time between two hand-overs; 0 or less switches the check off.
  // Meant to be called before Start.
  void SetHoldDownTime(std::int64_t seconds) noexcept;
  // The same at any resolution; logs the same record.
  void SetHoldDown(std::chrono::nanoseconds holdDown) noexcept;

  // Datagrams that waited in the socket longer than StaleLimit(`seconds`),
  // the watchdog's timeout, are dropped. 30 s until this is called.
  void SetWatchdogTimeout(std::int64_t seconds) noexcept { SetStaleLimit(StaleLimit(seconds)); }
  // The limit itself, at any resolution; 0 or less switches the check off.
  void SetStaleLimit(std::chrono::nanoseconds limit) noexcept {
    staleLimitNanos_.store(limit.count(), std::memory_order_relaxed);
  }

  // The clocks a datagram's age is read on. Before Start.
  void SetClocks(util::Clocks clocks) noexcept { clocks_ = std::move(clocks); }

  // Counts every datagram read, every one dropped within the hold-down or as
  // stale, and those the kernel dropped, as `kind` in the process's health
  // counters; Diag until this is called. Before Start.
  void SetKind(health::Kind kind) noexcept {
    kind_ = kind;
    losses_.SetKind(kind);
  }

  // Runs the receive loop on the calling thread until Stop.
  void Start() noexcept;

  // Ends the loop, waits until it has, then closes the socket. A hand-over
  // that no reader has taken yet is withdrawn. Idempotent; thread-safe.
  void Stop() noexcept;

  // The port the socket is bound to (the one the system chose for port 0).
  std::uint16_t BoundPort() const noexcept { return boundPort_; }

 private:
  UdpListener(Fd sock, Fd wake, std::uint16_t boundPort, sync::Channel<Arrived>& queue);

  enum class Ready { Datagram, Stopped, Again };
  // Sleeps until the socket is readable or Stop has signalled.
  Ready waitReadable(int sock) const noexcept;
  void receiveLoop(int sock);

  const std::uint16_t boundPort_;
  sync::Channel<Arrived>& queue_;
  std::atomic<std::int64_t> holdDownNanos_{0};
  std::atomic<std::int64_t> staleLimitNanos_{StaleLimit(0).count()};
  util::Clocks clocks_;
  LossWatch losses_;  // the loop's own
  health::Kind kind_ = health::Kind::Diag;
  std::stop_source stop_;
  // Readable once Stop ran; open until the listener is destroyed.
  const Fd wake_;

  std::mutex mutex_;  // guards sock_ and running_
  std::condition_variable loopEnded_;
  Fd sock_;
  bool running_ = false;
};

}  // namespace quillon::udp
