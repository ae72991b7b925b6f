#include "sync/wake_word.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace quillon::sync {

namespace {

// A futex call that fails otherwise than by a change, a signal or the deadline
// would turn every wait into a spin; end the process instead, as the C
// library's own waits do.
void check(long result) noexcept {
  if (result >= 0 || errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT) return;
  constexpr char kText[] = "quillon: futex failed unexpectedly\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  std::abort();
}

}  // namespace

void WakeWord::wakeAll() noexcept {
  check(::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0));
}

void WakeWord::sleep(std::uint32_t seen, TimePoint deadline) noexcept {
  if (deadline == TimePoint::max()) {
    check(::syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0));
    return;
  }
  // An absolute deadline on the monotonic clock, which the steady clock reads.
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec at{
      .tv_sec = static_cast<time_t>(seconds.count()),
      .tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
  check(::syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr,
                  FUTEX_BITSET_MATCH_ANY));
}

}  // namespace quillon::sync
