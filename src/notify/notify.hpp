#pragma once
// The service manager's notify protocol: readiness, stopping, a status line
// and watchdog pings that stop while a step of some task is stuck. Without
// NOTIFY_SOCKET in the environment none of this does anything.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace quillon::notify {

// Sends `state` ("READY=1", "STATUS=...") as one datagram to the socket that
// NOTIFY_SOCKET names ("@" for the abstract namespace). False when the
// variable is not set or the send failed. Thread-safe; never blocks for long.
bool Notify(std::string_view state) noexcept;

// The watchdog interval the manager asks for (WATCHDOG_USEC), when NOTIFY_SOCKET
// is set and WATCHDOG_PID, if set, names this process.
std::optional<std::chrono::microseconds> WatchdogInterval() noexcept;

// The tasks whose steps count for the watchdog.
enum class Task : std::uint8_t { Handler, Sender, Spool };
std::string_view TaskName(Task task) noexcept;

// Marks one step of `task` on the calling thread for its lifetime: a handler
// call, an HTTP exchange, a spool pass. Steps may nest; the outer one counts.
// Does nothing unless the manager asked for a watchdog.
class Step {
 public:
  explicit Step(Task task) noexcept;
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  bool outer_ = false;
};

// Inside a step, a wait that is no sign of a hang (queue room): its time does
// not count toward the step. Does nothing outside a step.
class Waiting {
 public:
  Waiting() noexcept;
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::optional<Task> step_;  // the step it pauses; none outside a step
  std::chrono::steady_clock::time_point stepSince_;
  std::chrono::steady_clock::time_point started_;
};

struct Stuck {
  Task task;
  std::chrono::milliseconds running;
};

// The step that has been running longest, if longer than `limit`.
std::optional<Stuck> FindStuck(std::chrono::milliseconds limit) noexcept;

// Pings the watchdog at half its interval while no step is stuck, and sends
// the status line (health::StatusText) with every tick; every 5 s without a
// watchdog. Starts no thread without NOTIFY_SOCKET. Destroying it stops it.
class Pinger {
 public:
  Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace quillon::notify
