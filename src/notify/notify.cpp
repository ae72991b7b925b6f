/*
 * Talks to the service manager over its notify socket and watches for steps that hang. Step enters
 * the calling thread in a table shared under one mutex, Waiting takes that entry out and puts it
 * back with a later start, and FindStuck scans the table for the longest overdue entry. The thread
 * that Pinger starts calls FindStuck on every tick and leaves the watchdog ping out while
 * something is stuck. Step and Waiting must end on the thread that began them, because the thread
 * id is the key.
 */
#include "notify/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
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

// An empty variable counts as unset, so callers may call front() on the result. The view points
// into the environment itself and is not a copy.
std::optional<std::string_view> environment(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view{value};
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) noexcept {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "30s" stops early and is refused, as are an empty text and a
  // value too large for T.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using util::Fd;

// ---- step liveness ------------------------------------------------------------

// The outer step each thread is running, if any, and since when.
struct Running {
  Task task;
  Clock::time_point since;
};

std::mutex runningMutex;
// At most one entry per thread; a thread inside a Waiting has none, so FindStuck cannot see it.
std::map<std::thread::id, Running> running;

// Steps are timed only when a watchdog is asked for; read once.
bool watched() noexcept {
  static const bool on = WatchdogInterval().has_value();
  return on;
}

// ---- pinger -------------------------------------------------------------------

constexpr milliseconds kStatusPeriod{5000};

void runPinger(std::optional<std::chrono::microseconds> watchdog, std::stop_token stop) noexcept {
  // The period is both the ping interval and the limit for a stuck step. A watchdog of 30 s gives
  // 15000 ms; one of 1000 us would round down to 0 ms and spin, hence the floor of 1 ms.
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
      if (stuck && !reported) {
        log::Warn("{} step running for {} ms, watchdog not pinged", TaskName(stuck->task),
                  stuck->running.count());
      } else if (!stuck && reported) {
        log::Info("No step stuck any more, watchdog pinged again");
      }
      // Remembering the last tick's verdict logs a stuck spell once at its start and once at its
      // end, not on every tick.
      reported = stuck.has_value();
      Notify(watchdog && !stuck ? "WATCHDOG=1\n" + status : status);
    } catch (const std::exception& e) {
      // This function is noexcept, so an exception from building the status would end the process
      // if not caught; here it costs one tick.
      log::ErrorWith(e.what(), "failed to notify the service manager");
    }
    std::unique_lock lock{mutex};
    // The predicate stays false, so the wait ends by timeout or by a stop request, which lets
    // Pinger's destructor join without sitting out the period. The mutex guards no data; the wait
    // just needs a lock.
    stopped.wait_for(lock, stop, period, [] { return false; });
  }
}

}  // namespace

bool Notify(std::string_view state) noexcept {
  const auto path = environment("NOTIFY_SOCKET");
  if (!path || (path->front() != '/' && path->front() != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which keeps a terminating zero from the zeroed
  // address.
  if (path->size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path->data(), path->size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  // The length covers exactly the name: in the abstract namespace trailing zeros would count as
  // part of it.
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
  // The upper bound, 2^40 us or about 12.7 days, also keeps the cast to a signed count below from
  // overflowing.
  if (!value || *value == 0 || *value > std::uint64_t{1} << 40) return std::nullopt;
  if (const auto pid = environment("WATCHDOG_PID")) {
    // An unparsable pid yields nullopt, which compares unequal to any pid and so turns the
    // watchdog off.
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
  const std::lock_guard lock{runningMutex};
  // try_emplace leaves an existing entry alone, so a nested step keeps the outer task and start
  // time, and its own destructor erases nothing.
  outer_ = running.try_emplace(std::this_thread::get_id(), Running{task, Clock::now()}).second;
}

Step::~Step() {
  if (!outer_) return;
  const std::lock_guard lock{runningMutex};
  running.erase(std::this_thread::get_id());
}

Waiting::Waiting() noexcept {
  if (!watched()) return;
  const std::lock_guard lock{runningMutex};
  const auto it = running.find(std::this_thread::get_id());
  // No entry means no step, or a Waiting already in force; step_ then stays empty and the
  // destructor does nothing.
  if (it == running.end()) return;
  step_ = it->second.task;
  stepSince_ = it->second.since;
  started_ = Clock::now();
  running.erase(it);
}

Waiting::~Waiting() {
  if (!step_) return;
  // The step goes on as if it had started later by the time it waited.
  const Clock::time_point since = stepSince_ + (Clock::now() - started_);
  const std::lock_guard lock{runningMutex};
  running.insert_or_assign(std::this_thread::get_id(), Running{*step_, since});
}

std::optional<Stuck> FindStuck(milliseconds limit) noexcept {
  const Clock::time_point now = Clock::now();
  const std::lock_guard lock{runningMutex};
  std::optional<Stuck> longest;
  for (const auto& [thread, step] : running) {
    // The clock was read before the lock, so a step entered meanwhile can show a negative time,
    // which does not pass a positive limit.
    const auto ran = std::chrono::duration_cast<milliseconds>(now - step.since);
    if (ran > limit && (!longest || ran > longest->running)) longest = Stuck{step.task, ran};
  }
  return longest;
}

Pinger::Pinger() {
  if (!environment("NOTIFY_SOCKET")) return;
  // The interval is read on the constructing thread; jthread supplies the stop token itself.
  thread_ = std::jthread{[watchdog = WatchdogInterval()](std::stop_token stop) {
    util::NameThisThread("notify");
    runPinger(watchdog, std::move(stop));
  }};
}

}  // namespace quillon::notify
