/*
 * Keeps undelivered changes of state in memory and in a file, so they can be sent again after an
 * outage or a restart. Settled compares a report's state with the last known one of its kind and
 * keeps it when it differs; Oldest and RemoveOldest drain the queue from the front. Changes go to
 * memory first and to the file second, so the file can be rebuilt from memory after a failed
 * write.
 */
#include "outage/journal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "outage/state.hpp"
#include "util/io.hpp"

namespace quillon::outage {

namespace {

using std::chrono::steady_clock;

// While the disk fails, how often the journal tries to write itself whole again.
constexpr std::chrono::minutes kRetryWrite{1};

std::size_t index(health::Kind kind) {
  return static_cast<std::size_t>(kind);
}

const char* reportsWord(std::size_t count) {
  return count == 1 ? "report" : "reports";
}

}  // namespace

std::unique_ptr<Journal> Journal::Open(const JournalConfig& config, health::Counters& counters,
                                       Clocks clocks) {
  // EEXIST also covers a plain file of that name, which the stat below rules out.
  if (::mkdir(config.Directory.c_str(), 0700) != 0 && errno != EEXIST) {
    log::Warn("cannot create the outage journal's directory {}: {}: running without the journal",
              config.Directory, util::ErrnoText(errno));
    return nullptr;
  }
  struct stat info {};
  if (::stat(config.Directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    log::Warn("the outage journal's directory {} is no directory: running without the journal",
              config.Directory);
    return nullptr;
  }
  std::unique_ptr<Journal> journal{new Journal(config, counters, std::move(clocks))};
  journal->load();
  return journal;
}

Journal::Journal(const JournalConfig& config, health::Counters& counters, Clocks clocks)
    : maxReports_(static_cast<std::size_t>(std::max<std::int64_t>(config.MaxReports, 1))),
      maxAge_(std::chrono::hours{std::max<std::int64_t>(config.MaxAgeInHours, 1)}),
      counters_(counters),
      clocks_(std::move(clocks)),
      file_(config.Directory) {}

void Journal::load() {
  Contents contents = ReadJournal(file_.Path(), maxReports_);
  for (const std::string& problem : contents.Problems)
    log::Warn("outage journal {}: {}", file_.Path(), problem);
  std::uint64_t dropped = contents.Damaged + contents.Overflow;
  // Numbering goes on after the last number in the file, because a removal frame names records by
  // number.
  nextSequence_ = contents.LastSequence + 1;
  // A report from an earlier run is aged by the wall clock it was made by;
  // from here on the monotonic clock takes over.
  const auto wallNow = clocks_.Wall();
  const auto steadyNow = clocks_.Steady();
  std::optional<steady_clock::time_point> previous;
  for (Record& record : contents.Records) {
    const std::chrono::system_clock::time_point madeAt{std::chrono::nanoseconds{record.MadeAt}};
    const auto age = std::max(std::chrono::duration_cast<steady_clock::duration>(wallNow - madeAt),
                              steady_clock::duration::zero());
    if (age > maxAge_) {
      ++dropped;
      continue;
    }
    // A clock stepped back between two reports must not make the later one older.
    const auto madeSteady = previous ? std::max(steadyNow - age, *previous) : steadyNow - age;
    // With the steady clock at 100 h, ages of 2 h and then 3 h give 98 h and again 98 h, not 97 h.
    // expire stops at the first report young enough, so it needs this order.
    previous = madeSteady;
    lastKept_[index(record.Kind)] = record.Sequence;
    const std::size_t bytes = EncodeRecord(record).size();
    liveBytes_ += bytes;
    held_.push_back({std::move(record), madeSteady, bytes});
  }
  if (dropped > 0) {
    counters_.CountJournalDropped(dropped);
    log::Warn("outage journal {}: {} {} dropped at start", file_.Path(), dropped,
              reportsWord(dropped));
  }
  // Only the newest of each kind tells its state; the reader found each one whole.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    std::optional<std::string>& last = last_[index(it->record.Kind)];
    if (last) continue;
    if (const auto plain = UnpackRecord(it->record, unpacked_)) last = std::string{plain->State};
  }
  if (!held_.empty())
    log::Info("outage journal {}: {} {} to send again", file_.Path(), held_.size(),
              reportsWord(held_.size()));
  rewrite();
  publish();
}

// The view points into the reused unpacked_ buffer and lasts only until the next report is
// unpacked.
std::optional<std::string_view> Journal::Oldest() noexcept {
  expire();
  try {
    return unpackOldest();
  } catch (const std::exception& e) {
    log::Warn("outage journal {}: cannot unpack the oldest report: {}", file_.Path(), e.what());
    return std::nullopt;
  }
}

std::optional<std::string_view> Journal::unpackOldest() {
  while (!held_.empty()) {
    if (const auto plain = UnpackRecord(held_.front().record, unpacked_)) return plain->Body;
    // Packed here or found whole at start: only memory gone bad comes this way.
    log::Warn("outage journal {}: 1 damaged record dropped", file_.Path());
    removeOldest(1, std::nullopt);
  }
  return std::nullopt;
}

void Journal::RemoveOldest(Removal why) noexcept {
  if (!held_.empty()) removeOldest(1, why);
}

void Journal::Settled(const morvel::DeviceStatus& report, Delivery delivery) noexcept {
  if (!report.Kind) return;
  try {
    std::string state = StateOf(report);
    std::optional<std::string>& last = last_[index(*report.Kind)];
    if (delivery == Delivery::Accepted) {
      // A lastKept_ of 0 matches no record, as numbering starts at 1, so removing older held
      // reports of this kind later leaves this state standing.
      last = std::move(state);
      lastKept_[index(*report.Kind)] = 0;
      return;
    }
    // Expiry may forget the last state, so it has to run before the comparison.
    expire();
    // After a kept A, further As are skipped; a B is kept, and so is an A after it. With no known
    // last state the report is kept.
    if (last && *last == state) return;
    keep(report, std::move(state), *report.Kind);
  } catch (const std::exception& e) {
    log::Warn("outage journal {}: a report not accepted is lost: {}", file_.Path(), e.what());
  }
}

void Journal::keep(const morvel::DeviceStatus& report, std::string state, health::Kind kind) {
  const std::string body = morvel::ToJson(report);
  // Returning here leaves last_ untouched, so the next unaccepted report with this state is tried
  // again.
  if (const std::size_t size = UnpackedSize(state, body); size > kLongestRecord) {
    log::Warn("outage journal {}: the report made at {} is too long to keep ({} bytes)",
              file_.Path(), report.Header.TimeOfGeneration, size);
    return;
  }
  Record record = PackRecord(
      nextSequence_, kind,
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks_.Wall().time_since_epoch())
          .count(),
      state, body);
  std::string frame = EncodeRecord(record);
  // Packing and encoding, which may throw, are done; keep has changed no member until here.
  ++nextSequence_;
  last_[index(kind)] = std::move(state);
  // Set before room is made: if a record dropped below is of this kind, its number no longer
  // matches and the new state survives.
  lastKept_[index(kind)] = record.Sequence;
  if (held_.size() >= maxReports_) {
    // At 1000 held of 1000 this is 1, leaving 999, and the new report brings it back to 1000.
    const std::size_t over = held_.size() - maxReports_ + 1;
    log::Warn("outage journal {}: full with {} reports, the oldest dropped", file_.Path(),
              held_.size());
    removeOldest(over, std::nullopt);
  }
  // Held before it is written, because write may rewrite the file from held_ instead of appending
  // the frame.
  held_.push_back({std::move(record), clocks_.Steady(), frame.size()});
  liveBytes_ += frame.size();
  write(frame);
  // Said once the record is synced, so a kill after this line cannot lose it.
  log::Info("outage journal {}: kept the report made at {} ({} held)", file_.Path(),
            report.Header.TimeOfGeneration, held_.size());
  publish();
}

// Pops up to `count` records and covers them with one removal frame that holds the highest number
// removed. An empty `why` also differs from Accepted, so drops and refusals alike can forget the
// last state.
void Journal::removeOldest(std::size_t count, std::optional<Removal> why) {
  std::uint64_t through = 0;
  std::size_t removed = 0;
  for (; removed < count && !held_.empty(); ++removed) {
    const Record& record = held_.front().record;
    through = record.Sequence;
    // What the back end last has of this kind is no longer known when the
    // last state kept goes undelivered: the next report not accepted is kept.
    if (why != Removal::Accepted && lastKept_[index(record.Kind)] == through) {
      last_[index(record.Kind)].reset();
      lastKept_[index(record.Kind)] = 0;
    }
    liveBytes_ -= held_.front().bytes;
    deadBytes_ += held_.front().bytes;
    held_.pop_front();
  }
  if (removed == 0) return;
  if (!why)
    counters_.CountJournalDropped(removed);
  else if (*why == Removal::Refused)
    counters_.CountJournalRejected();
  try {
    const std::string frame = EncodeRemoval(through);
    deadBytes_ += frame.size();
    // With 300 live bytes the file may carry 300 dead ones; at 301 it is rewritten. Removing the
    // last record leaves 0 live bytes, so that asks for a rewrite too.
    if (deadBytes_ > liveBytes_)
      rewrite();
    else
      write(frame);
  } catch (const std::exception& e) {
    // The records are already gone from memory, so the file is marked as stale and a later write
    // replaces it whole.
    broken_ = true;
    log::Warn("outage journal {}: {}", file_.Path(), e.what());
  }
  publish();
}

void Journal::expire() {
  const auto now = clocks_.Steady();
  std::size_t old = 0;
  while (old < held_.size() && now - held_[old].madeAt > maxAge_)
    ++old;
  if (old == 0) return;
  log::Warn("outage journal {}: {} {} older than {} h dropped", file_.Path(), old, reportsWord(old),
            std::chrono::duration_cast<std::chrono::hours>(maxAge_).count());
  removeOldest(old, std::nullopt);
}

void Journal::write(std::string_view frame) {
  // The frame is not needed here: callers have changed held_ already, and the rewrite takes its
  // records from there.
  if (broken_) return rewrite();
  if (auto written = file_.Append(frame); !written) {
    log::Warn("outage journal: {}: reports are held in memory until it can be written",
              written.error());
    broken_ = true;
  }
}

void Journal::rewrite() {
  const auto now = clocks_.Steady();
  // Only a broken file is held back. After a failed try at 0 s, a change at 30 s returns at once
  // and one at 60 s tries again.
  if (broken_ && lastTry_ && now - *lastTry_ < kRetryWrite) return;
  lastTry_ = now;
  std::vector<const Record*> records;
  records.reserve(held_.size());
  for (const Entry& held : held_)
    records.push_back(&held.record);
  if (auto written = file_.Rewrite(records); !written) {
    if (!broken_)
      log::Warn("outage journal: {}: reports are held in memory until it can be written",
                written.error());
    broken_ = true;
    return;
  }
  if (broken_) log::Info("outage journal {} is written again", file_.Path());
  broken_ = false;
  // The file now holds just the live records, whose sizes liveBytes_ already counts.
  deadBytes_ = 0;
}

void Journal::publish() {
  counters_.SetJournalHeld(held_.size(),
                           held_.empty() ? std::nullopt : std::optional{held_.front().madeAt});
}

}  // namespace quillon::outage
