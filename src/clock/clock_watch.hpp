#pragma once
// Whether the service can vouch for the system clock: the kernel's word on its
// synchronisation, and steps of the wall clock against the monotonic clock.

#include <sys/timex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quillon::clock {

// What a look reads. Each source is injected, so that tests can step them.
struct Sources {
  // adjtimex(2) with modes 0: the clock state, or -1 with errno set.
  std::function<int(timex&)> Kernel;
  std::function<std::chrono::system_clock::time_point()> Wall;
  std::function<std::chrono::steady_clock::time_point()> Monotonic;
};

// The kernel, the system clock and the steady clock.
Sources SystemSources();

// Looks at the clock when asked and logs what an operator must know of it: an
// unsynchronised clock at start (info, and info when it synchronises), one
// not synchronised 10 minutes after start (warning, once, and once more when
// it synchronises), and every step at once. Not thread-safe: one thread looks
// and asks for the line, or hands the watch over with a happens-before.
class ClockWatch {
 public:
  // Takes the look at start.
  explicit ClockWatch(Sources sources);

  void Look() noexcept;

  // The local-check line "quillon clock", line feed included: 1 while the
  // clock is not synchronised (or cannot be asked) or the last look saw a
  // step, with the last step's size in seconds.
  std::string HealthLine() const;

 private:
  enum class Sync : std::uint8_t { Synchronised, Unsynchronised, Unknown };

  Sync askKernel() noexcept;
  void judgeSync(Sync sync, std::chrono::steady_clock::time_point now) noexcept;

  Sources sources_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds offset_{};  // wall minus monotonic at the last look
  Sync sync_ = Sync::Unknown;
  bool decided_ = false;        // the look 10 minutes after start is taken
  bool toldUnsynced_ = false;   // the last record said "not synchronised"
  bool warnedLate_ = false;     // that record was the warning after 10 minutes
  bool refusalWarned_ = false;  // the kernel refused once, and that was warned of
  bool stepped_ = false;        // the last look saw a step
  std::chrono::nanoseconds lastStep_{};
};

}  // namespace quillon::clock
