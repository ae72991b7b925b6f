/*
 * Judges the system clock in two ways: by the kernel's word on its synchronisation, and by how far
 * the wall clock's distance from the monotonic clock has moved between two looks. The constructor
 * stores the first distance and the first answer. Look replaces both and passes the answer to
 * judgeSync, which picks what to log, while HealthLine reads only what the last look stored.
 */
#include "clock/clock_watch.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/io.hpp"

namespace quillon::clock {

namespace {

constexpr std::chrono::minutes kGraceAfterStart{10};
// NTP slews at most 0.5 ms a second; a second between two looks is a step.
constexpr std::chrono::seconds kStepLimit{1};

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Sources SystemSources() {
  return {
      [](timex& t) { return ::adjtimex(&t); },
      [] { return std::chrono::system_clock::now(); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

ClockWatch::ClockWatch(Sources sources) : sources_(std::move(sources)) {
  start_ = sources_.Monotonic();
  offset_ = sources_.Wall().time_since_epoch() - start_.time_since_epoch();
  sync_ = askKernel();
  if (sync_ == Sync::Unsynchronised) {
    log::Info("system clock not synchronised at start, report times may be wrong");
    toldUnsynced_ = true;
  }
}

void ClockWatch::Look() noexcept {
  const auto now = sources_.Monotonic();
  const std::chrono::nanoseconds offset =
      sources_.Wall().time_since_epoch() - now.time_since_epoch();
  // The monotonic clock is never set, so a change of the distance is the wall clock's own: put
  // forward by 5 s between two looks, it gives +5 s here. Exactly 1 s is not yet a step.
  const std::chrono::nanoseconds moved = offset - offset_;
  // Stored at once, so that a step counts in one look only; lastStep_ keeps its size afterwards.
  offset_ = offset;
  stepped_ = moved > kStepLimit || moved < -kStepLimit;
  if (stepped_) {
    lastStep_ = moved;
    log::Warn("system clock stepped by {:+.1f} s", seconds(moved));
  }
  sync_ = askKernel();
  judgeSync(sync_, now);
}

ClockWatch::Sync ClockWatch::askKernel() noexcept {
  // Zeroed, so modes is 0 and the call reads the clock state without adjusting anything.
  timex t{};
  const int state = sources_.Kernel(t);
  if (state == -1) {
    if (!refusalWarned_) {
      log::Warn(
          "cannot tell whether the system clock is synchronised: the kernel refused "
          "adjtimex ({})",
          util::ErrnoText(errno));
      refusalWarned_ = true;
    }
    return Sync::Unknown;
  }
  // The kernel says TIME_ERROR while STA_UNSYNC is set, but either alone is enough.
  if (state == TIME_ERROR || (t.status & STA_UNSYNC) != 0) return Sync::Unsynchronised;
  return Sync::Synchronised;
}

void ClockWatch::judgeSync(Sync sync, std::chrono::steady_clock::time_point now) noexcept {
  // Unknown leaves toldUnsynced_ set, so the good news still follows once the kernel answers.
  if (sync == Sync::Synchronised && toldUnsynced_) {
    if (warnedLate_) {
      log::Warn("system clock synchronised again");
    } else {
      log::Info("system clock synchronised");
    }
    toldUnsynced_ = false;
  }
  // Decided once, by the first look at or past the limit: with looks at 9 and 11 minutes, the one
  // at 11 decides.
  if (!decided_ && now - start_ >= kGraceAfterStart) {
    decided_ = true;
    if (sync == Sync::Unsynchronised) {
      log::Warn("system clock not synchronised 10 minutes after start, report times may be wrong");
      toldUnsynced_ = true;
      warnedLate_ = true;
    }
  }
}

std::string ClockWatch::HealthLine() const {
  std::string text = sync_ == Sync::Synchronised     ? "synchronised"
                     : sync_ == Sync::Unsynchronised ? "not synchronised"
                                                     : "synchronisation unknown";
  if (stepped_) text += fmt::format("; stepped by {:+.1f} s", seconds(lastStep_));
  const int state = sync_ == Sync::Synchronised && !stepped_ ? 0 : 1;
  return fmt::format("{} \"quillon clock\" last_step={:.1f} {}\n", state, seconds(lastStep_), text);
}

}  // namespace quillon::clock
