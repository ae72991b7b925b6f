#pragma once
// The process-wide counters of report delivery, read by the service manager's
// status line. One set per process; safe from any thread, one short lock per call.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quillon::health {

using Clock = std::chrono::steady_clock;

struct Snapshot {
  std::uint64_t delivered = 0;  // answered 200 or 204
  std::uint64_t refused = 0;    // answered with another status
  std::uint64_t failed = 0;     // no answer: not sent, or no response in time
  std::optional<Clock::time_point> lastDelivery;
  bool answered = false;           // whether any report was tried yet
  std::optional<long> lastStatus;  // the last status; nullopt after a failure
};

// One set of counters. The service uses Process(); tests make their own.
class Counters {
 public:
  // One report's outcome: the back end's status, or nullopt when none came.
  void RecordAnswer(std::optional<long> status, Clock::time_point now = Clock::now()) noexcept;
  Snapshot Take() const noexcept;

 private:
  mutable std::mutex mutex_;
  Snapshot counts_;
};

// The counters of this process, never destroyed.
Counters& Process() noexcept;

// "delivered 3, refused 1, failed 2 since start; last delivery 4 s ago; last answer 204"
std::string StatusText(const Snapshot& snapshot, Clock::time_point now);

}  // namespace quillon::health
