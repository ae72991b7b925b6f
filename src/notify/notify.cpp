/*
 * Talks to the service manager over its datagram socket and withholds the watchdog ping while some
 * thread's step runs too long. Step and Waiting write start times into a shared table of atomic
 * slots, one slot per thread, and FindStuck reads that table from the Pinger's thread without a
 * lock. The Pinger's loop turns the result into either a ping with a status line or the status
 * line alone. A start time of 0 means that no step is being timed, and the rest relies on that.
 */
#include "notify/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "health/health.hpp"
#include "log/log.hpp"
#include "util/fd.hpp"
#include "util/thread_name.hpp"

namespace quillon::notify {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The steady clock keeps a change of the system time from making a step look stuck.
std::int64_t nowNs() noexcept {
  // Never 0, which marks an idle slot.
  return std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
             .count());
}

// An empty variable counts as unset, so callers may use front() on the result. The view points
// into the environment itself and holds only while that is unchanged.
std::optional<std::string_view> environment(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view{value};
}

// The whole text must be the number: "30s", an empty text and a value too large for T all give
// nullopt.
template <typename T>
std::optional<T> parseNumber(std::string_view text) noexcept {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using util::Fd;

// ---- step liveness ------------------------------------------------------------

// One slot per thread that has run a step; a thread gives its slot back when it ends.
struct Slot {
  std::atomic<bool> owned{false};
  std::atomic<std::int64_t> sinceNs{0};  // start of the running step; 0 when none
  std::atomic<Task> task{Task::Handler};
};

constexpr std::size_t kSlots = 64;
std::array<Slot, kSlots> slots;

// Gives the slot back at thread end. The start is cleared before `owned`; the other way round, a
// new owner's start could be wiped.
struct Claim {
  Slot* slot = nullptr;
  ~Claim() {
    if (slot == nullptr) return;
    slot->sinceNs.store(0);
    slot->owned.store(false);
  }
};

thread_local Claim claim;

// The calling thread's slot; nullptr when all are taken (the step then goes unwatched).
Slot* mySlot() noexcept {
  if (claim.slot != nullptr) return claim.slot;
  for (Slot& slot : slots) {
    // Set anew for each slot, because a failed exchange overwrites it with true.
    bool expected = false;
    if (slot.owned.compare_exchange_strong(expected, true)) return claim.slot = &slot;
  }
  return nullptr;
}

// Steps are timed only when a watchdog is asked for; read once.
bool watched() noexcept {
  static const bool on = WatchdogInterval().has_value();
  return on;
}

#ifdef QUILLON_TEST_HOOKS
// Test builds only: a step of the task is held for as long as the file that
// QUILLON_TEST_HOLD_<TASK> names exists, to play a hung step.
void holdForTest(Task task) noexcept {
  const char* variable = task == Task::Spool    ? "QUILLON_TEST_HOLD_SPOOL"
                         : task == Task::Sender ? "QUILLON_TEST_HOLD_SENDER"
                                                : "QUILLON_TEST_HOLD_HANDLER";
  const auto path = environment(variable);
  if (!path) return;
  const std::string file{*path};
  while (::access(file.c_str(), F_OK) == 0)
    std::this_thread::sleep_for(milliseconds{20});
}
#endif

// ---- pinger -------------------------------------------------------------------

constexpr milliseconds kStatusPeriod{5000};

// Half the watchdog interval leaves room for a late tick: 30 s gives a period of 15 s, which is
// also the limit beyond which a step counts as stuck. An interval under 2 ms would round to 0 and
// spin, hence the floor of 1 ms.
void runPinger(std::optional<std::chrono::microseconds> watchdog, std::stop_token stop) noexcept {
  const milliseconds period =
      watchdog ? std::max(milliseconds{1}, std::chrono::duration_cast<milliseconds>(*watchdog / 2))
               : kStatusPeriod;
  std::mutex mutex;
  std::condition_variable_any stopped;  // woken only by the stop token
  bool reported = false;
  while (!stop.stop_requested()) {
    try {
      const auto status =
          "STATUS=" + health::StatusText(health::Process().Take(), health::Clock::now());
      const auto stuck = watchdog ? FindStuck(period) : std::nullopt;
      // `reported` holds the last tick's verdict, so a long hang is logged once at its start and
      // once at its end, not every period.
      if (stuck && !reported) {
        log::Warn("{} step running for {} ms, watchdog not pinged", TaskName(stuck->task),
                  stuck->running.count());
      } else if (!stuck && reported) {
        log::Info("No step stuck any more, watchdog pinged again");
      }
      reported = stuck.has_value();
      // One datagram can carry several lines. During a hang the status still goes out but the ping
      // does not, so the manager's timeout runs on.
      Notify(watchdog && !stuck ? "WATCHDOG=1\n" + status : status);
    } catch (const std::exception& e) {
      log::ErrorWith(e.what(), "failed to notify the service manager");
    }
    std::unique_lock lock{mutex};
    // The predicate is always false, so the wait ends only at the period or at once on a stop
    // request; destroying the Pinger does not sit out a period.
    stopped.wait_for(lock, stop, period, [] { return false; });
  }
}

}  // namespace

bool Notify(std::string_view state) noexcept {
  const auto path = environment("NOTIFY_SOCKET");
  if (!path || (path->front() != '/' && path->front() != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves a byte for the terminating zero of a path.
  if (path->size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path->data(), path->size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  // The exact length matters for an abstract name, where trailing zeros would be part of the name
  // and address another socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());

  const Fd sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.get() < 0) return false;
  // A manager that does not read must not hold up the caller for long.
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const ssize_t sent = ::sendto(sock.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> WatchdogInterval() noexcept {
  if (!environment("NOTIFY_SOCKET")) return std::nullopt;
  const auto usec = environment("WATCHDOG_USEC");
  if (!usec) return std::nullopt;
  const auto value = parseNumber<std::uint64_t>(*usec);
  // The bound of 2^40 microseconds, about 12.7 days, keeps the cast to a signed count in range.
  if (!value || *value == 0 || *value > std::uint64_t{1} << 40) return std::nullopt;
  if (const auto pid = environment("WATCHDOG_PID")) {
    // An unreadable pid compares unequal as well. A child process that inherited the variables
    // therefore sees no watchdog.
    if (parseNumber<pid_t>(*pid) != ::getpid()) return std::nullopt;
  }
  return std::chrono::microseconds{static_cast<std::int64_t>(*value)};
}

std::string_view TaskName(Task task) noexcept {
  switch (task) {
    case Task::Handler:
      return "handler";
    case Task::Sender:
      return "sender";
    case Task::Spool:
      break;
  }
  return "spool";
}

Step::Step(Task task) noexcept {
  if (!watched()) return;
  Slot* slot = mySlot();
  // A start that is already set belongs to an outer step on this thread. outer_ then stays false,
  // so the inner destructor leaves the outer step's time alone.
  if (slot == nullptr || slot->sinceNs.load() != 0) return;
  // Stored before the start, so FindStuck cannot pair a new start with the previous step's task.
  slot->task.store(task);
  slot->sinceNs.store(nowNs());
  outer_ = true;
#ifdef QUILLON_TEST_HOOKS
  holdForTest(task);
#endif
}

Step::~Step() {
  // claim is per thread, so a Step must end on the thread it began on.
  if (outer_) claim.slot->sinceNs.store(0);
}

Waiting::Waiting() noexcept {
  if (!watched() || claim.slot == nullptr) return;
  stepSinceNs_ = claim.slot->sinceNs.load();
  // Zero outside a step and also within another Waiting; startedNs_ then stays 0 and the
  // destructor does nothing.
  if (stepSinceNs_ == 0) return;
  startedNs_ = nowNs();
  claim.slot->sinceNs.store(0);
}

Waiting::~Waiting() {
  // With a step begun at 100 and a wait from 130 to 180, the start becomes 100 + 50 = 150, so at
  // 180 the step has run for 30, as before the wait.
  if (startedNs_ == 0) return;
  // The step goes on as if it had started later by the time it waited.
  claim.slot->sinceNs.store(std::max<std::int64_t>(1, stepSinceNs_ + (nowNs() - startedNs_)));
}

std::optional<Stuck> FindStuck(milliseconds limit) noexcept {
  const std::int64_t now = nowNs();
  std::optional<Stuck> longest;
  for (const Slot& slot : slots) {
    // Read once, since the owner may clear or move it at any moment. A start later than `now`
    // gives a negative time, which is never over the limit.
    const std::int64_t since = slot.sinceNs.load();
    if (since == 0) continue;
    const milliseconds running{(now - since) / 1'000'000};
    if (running > limit && (!longest || running > longest->running))
      longest = Stuck{slot.task.load(), running};
  }
  return longest;
}

Pinger::Pinger() {
  if (!environment("NOTIFY_SOCKET")) return;
  // The jthread's destructor requests the stop and joins.
  thread_ = std::jthread{[watchdog = WatchdogInterval()](std::stop_token stop) {
    util::NameThisThread("notify");
    runPinger(watchdog, std::move(stop));
  }};
}

}  // namespace quillon::notify
