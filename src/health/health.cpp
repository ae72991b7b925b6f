/*
 * Collects the service's health counts and turns them into a status text and a local-check
 * section. Outcomes, recorder values and journal counts go into counts_ under the mutex, while
 * bytes and datagrams are counted in atomics beside it. Take joins the two into a Snapshot, and
 * the text functions work on that copy alone, without a lock. They take the present time as an
 * argument, so every age in one output is measured from the same instant.
 */
#include "health/health.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillon::health {

void Counters::RecordAnswer(std::optional<long> status, Clock::time_point now,
                            std::string_view error) noexcept {
  const std::lock_guard lock{mutex_};
  // Must come before answered is set, since that flag is what marks the first try.
  if (!counts_.answered) counts_.firstTried = now;
  counts_.answered = true;
  counts_.lastStatus = status;
  try {
    // Any status, even a refusal, clears the text of an earlier failure.
    counts_.lastError = status ? std::string_view{} : error;
  } catch (...) {
    counts_.lastError.clear();  // out of memory: the text is lost, the counts are not
  }
  if (!status) {
    ++counts_.failed;
  } else if (*status == 200 || *status == 204) {
    // Only these two statuses move lastDelivery. deliveryLine tests the same pair, so a change
    // here must be made there too.
    ++counts_.delivered;
    counts_.lastDelivery = now;
  } else {
    ++counts_.refused;
  }
}

void Counters::RecordValues(std::uint64_t offHealthy,
                            std::span<const std::string_view> firstNames) noexcept {
  const std::lock_guard lock{mutex_};
  // The existing object is reused, so that its strings keep their memory for the assignment below.
  RecorderValues& values = counts_.values ? *counts_.values : counts_.values.emplace();
  values.offHealthy = offHealthy;
  try {
    // Assigned in place: from one report to the next the names rarely change,
    // and then nothing is allocated.
    values.firstNames.resize(std::min(firstNames.size(), kNamedValues));
    for (std::size_t i = 0; i < values.firstNames.size(); ++i)
      values.firstNames[i].assign(firstNames[i]);
  } catch (...) {
    values.firstNames.clear();  // out of memory: the names are lost, the count is not
  }
}

void Counters::SetJournalHeld(std::uint64_t held,
                              std::optional<Clock::time_point> oldest) noexcept {
  const std::lock_guard lock{mutex_};
  JournalCounts& journal = counts_.journal ? *counts_.journal : counts_.journal.emplace();
  journal.held = held;
  journal.oldest = oldest;
}

// Makes the journal counts if they are not there yet. SetJournalHeld writes only held and oldest,
// so drops counted before its first call are kept.
void Counters::CountJournalDropped(std::uint64_t count) noexcept {
  const std::lock_guard lock{mutex_};
  (counts_.journal ? *counts_.journal : counts_.journal.emplace()).dropped += count;
}

void Counters::CountJournalRejected() noexcept {
  const std::lock_guard lock{mutex_};
  ++(counts_.journal ? *counts_.journal : counts_.journal.emplace()).rejected;
}

Snapshot Counters::Take() const noexcept {
  Snapshot snapshot;
  {
    const std::lock_guard lock{mutex_};
    try {
      // The copy allocates and may throw. Members are assigned in the order of their declaration,
      // so the counts and times ahead of lastError have arrived by then.
      snapshot = counts_;
    } catch (...) {
      snapshot.lastError.clear();
    }
  }
  // These fields are not kept up in counts_ and are filled in from the atomics here. Each value is
  // right by itself, but they are not read at one instant: bytes may already include a report
  // whose outcome is not yet counted.
  snapshot.bytesSent = bytesSent_.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < datagrams_.size(); ++k) {
    snapshot.kinds[k] = {datagrams_[k].received.load(std::memory_order_relaxed),
                         datagrams_[k].wrongSize.load(std::memory_order_relaxed),
                         datagrams_[k].heldDown.load(std::memory_order_relaxed),
                         datagrams_[k].stale.load(std::memory_order_relaxed),
                         datagrams_[k].overflow.load(std::memory_order_relaxed),
                         datagrams_[k].silent.load(std::memory_order_relaxed)};
  }
  return snapshot;
}

Counters& Process() noexcept {
  // Left on the heap for good, so that a thread still counting while the process exits finds it
  // alive.
  static Counters* const counters = new Counters;
  return *counters;
}

std::string StatusText(const Snapshot& s, Clock::time_point now) {
  std::string text = fmt::format("delivered {}, refused {}, failed {}, {} bytes sent since start",
                                 s.delivered, s.refused, s.failed, s.bytesSent);
  if (s.lastDelivery) {
    // A delivery recorded after the caller took `now` gives a negative age: -0.2 s is floored to
    // -1 and then raised to 0. An age of 4.9 s reads as 4.
    const auto ago = std::chrono::floor<std::chrono::seconds>(now - *s.lastDelivery);
    text += fmt::format("; last delivery {} s ago", std::max<long long>(ago.count(), 0));
  } else {
    text += "; no delivery yet";
  }
  if (!s.answered)
    text += "; no report sent yet";
  else if (s.lastStatus)
    text += fmt::format("; last answer {}", *s.lastStatus);
  else
    text += "; last answer none (no response)";
  if (s.journal)
    text += fmt::format("; {} {} held for resending", s.journal->held,
                        s.journal->held == 1 ? "report" : "reports");
  return text;
}

namespace {

// Whole seconds rounded down, and 0 when `to` lies before `from`.
long long secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::max<long long>(std::chrono::floor<std::chrono::seconds>(to - from).count(), 0);
}

// A local check's text ends at the line: control characters become blanks.
std::string oneLine(std::string_view text) {
  std::string line{text};
  for (char& c : line) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and being
    // blanked where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

// State 0 while the last answer was an acceptance, however old, or nothing was tried yet; 1 after
// a refusal or failure; 2 once that has lasted longer than the limit.
std::string deliveryLine(const Snapshot& s, Clock::time_point now,
                         std::chrono::seconds noAcceptLimit) {
  int state = 0;
  std::string text = "no report sent yet";
  if (s.answered) {
    const bool accepted = s.lastStatus && (*s.lastStatus == 200 || *s.lastStatus == 204);
    text = s.lastStatus ? fmt::format("last answer {}", *s.lastStatus)
                        : oneLine(fmt::format("last error: {}", s.lastError));
    if (!accepted) {
      state = 1;
      // Since the last acceptance, or since the first try when none was accepted.
      const Clock::time_point since = s.lastDelivery.value_or(s.firstTried.value_or(now));
      // With a limit of 300 s, a last delivery 400 s ago and a last answer of 503, the text
      // becomes "no report accepted for 400 s; last answer 503". At exactly 300 s the state is
      // still 1.
      if (now - since > noAcceptLimit) {
        state = 2;
        text = fmt::format("no report accepted for {} s; {}", secondsBetween(since, now), text);
      }
    }
  }
  // The metrics are one field that ends at the first blank, so they are joined by bars alone.
  // since_accepted is left out until there is an acceptance to measure from.
  std::string metrics = fmt::format("delivered={}|refused={}|failed={}|bytes_sent={}", s.delivered,
                                    s.refused, s.failed, s.bytesSent);
  if (s.lastDelivery)
    metrics += fmt::format("|since_accepted={}", secondsBetween(*s.lastDelivery, now));
  return fmt::format("{} \"quillon delivery\" {} {}\n", state, metrics, text);
}

std::string recorderLine(const Snapshot& s) {
  const KindCounts& diag = s.kinds[static_cast<std::size_t>(Kind::Diag)];
  const KindCounts& swv = s.kinds[static_cast<std::size_t>(Kind::Swv)];
  // One silent kind gives 1, both give 2. A kind merely not heard yet changes the text, not the
  // state.
  const int state = (diag.silent ? 1 : 0) + (swv.silent ? 1 : 0);
  const bool diagHeard = diag.received > 0;
  const bool swvHeard = swv.received > 0;
  std::string text = "both kinds heard";
  // Silence is tested first, so the text names what raised the state: with one kind silent and the
  // other not heard yet, only the silent one is mentioned.
  if (diag.silent && swv.silent) {
    text = "diagnostic and software version silent";
  } else if (diag.silent) {
    text = "diagnostic silent";
  } else if (swv.silent) {
    text = "software version silent";
  } else if (!diagHeard && !swvHeard) {
    text = "nothing heard yet";
  } else if (!diagHeard) {
    text = "diagnostic not heard yet";
  } else if (!swvHeard) {
    text = "software version not heard yet";
  }
  return fmt::format(
      "{} \"quillon recorder\" diag_received={}|diag_wrong_size={}|diag_held_down={}|"
      "swv_received={}|swv_wrong_size={}|swv_held_down={}|"
      "diag_stale={}|diag_overflow={}|swv_stale={}|swv_overflow={} {}\n",
      state, diag.received, diag.wrongSize, diag.heldDown, swv.received, swv.wrongSize,
      swv.heldDown, diag.stale, diag.overflow, swv.stale, swv.overflow, text);
}

std::string valuesLine(const Snapshot& s) {
  // The hyphen fills the metrics field when there are none.
  if (!s.values) return "0 \"quillon recorder values\" - no diagnostic report yet\n";
  const RecorderValues& v = *s.values;
  if (v.offHealthy == 0) return "0 \"quillon recorder values\" off_healthy=0 every value healthy\n";
  std::string text =
      fmt::format("{} {} not healthy: {}", v.offHealthy, v.offHealthy == 1 ? "value" : "values",
                  fmt::join(v.firstNames, ", "));
  // The count covers all values, the names only the first few: 7 values with 5 names end in "and 2
  // more".
  if (v.offHealthy > v.firstNames.size())
    text += fmt::format(" and {} more", v.offHealthy - v.firstNames.size());
  return fmt::format("1 \"quillon recorder values\" off_healthy={} {}\n", v.offHealthy,
                     oneLine(text));
}

std::string journalLine(const JournalCounts& j, Clock::time_point now) {
  const long long age = j.oldest ? secondsBetween(*j.oldest, now) : 0;
  std::string text = j.held == 0 ? std::string{"empty"}
                                 : fmt::format("{} {} held, the oldest made {} s ago", j.held,
                                               j.held == 1 ? "report" : "reports", age);
  if (j.dropped > 0 || j.rejected > 0)
    text += fmt::format("; since start {} dropped, {} refused for good", j.dropped, j.rejected);
  // Dropped and rejected only grow, so one lost report keeps the state at 1 until the process
  // restarts, even with nothing held: 3 drops read "empty; since start 3 dropped, 0 refused for
  // good".
  const int state = j.held > 0 || j.dropped > 0 || j.rejected > 0 ? 1 : 0;
  return fmt::format(
      "{} \"quillon outage journal\" held={}|oldest_age={}|dropped={}|rejected={} {}\n", state,
      j.held, age, j.dropped, j.rejected, text);
}

}  // namespace

std::string LocalCheck(const Snapshot& snapshot, Clock::time_point now,
                       std::chrono::seconds noAcceptLimit) {
  // Each line function ends its own line, so they are simply strung together. sep(0) has the lines
  // taken whole rather than split at blanks.
  return "<<<local:sep(0)>>>\n" + deliveryLine(snapshot, now, noAcceptLimit) +
         recorderLine(snapshot) + valuesLine(snapshot) +
         (snapshot.journal ? journalLine(*snapshot.journal, now) : std::string{});
}

}  // namespace quillon::health
