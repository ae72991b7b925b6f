#pragma once
// The outage journal: every change of state among the reports the back end
// did not accept, kept on disk until it is accepted, refused for good, too
// old or one too many. A change is a report whose state (see StateOf)
// differs from the last of its kind that was accepted or kept. Only the
// sender's thread calls it; failures of the disk are warned about and never
// lose what is held in memory.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "health/health.hpp"
#include "morvel/backlog.hpp"
#include "outage/config.hpp"
#include "outage/store.hpp"

namespace quillon::outage {

// The clocks the journal ages its reports by; tests give their own.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> Steady = std::chrono::steady_clock::now;
  std::function<std::chrono::system_clock::time_point()> Wall = std::chrono::system_clock::now;
};

class Journal final : public morvel::Backlog {
 public:
  // Creates the directory (0700) when it is missing, reads the journal there
  // and rewrites it without what is dead, torn, damaged or past the bounds.
  // nullptr, with a warning, when the directory cannot be made. `counters`
  // must outlive the journal.
  static std::unique_ptr<Journal> Open(const JournalConfig& config, health::Counters& counters,
                                       Clocks clocks = {});

  std::optional<std::string_view> Oldest() noexcept override;
  void RemoveOldest(Removal why) noexcept override;
  void Settled(const morvel::DeviceStatus& report, Delivery delivery) noexcept override;

  std::size_t Held() const { return held_.size(); }

 private:
  struct Entry {
    Record record;
    std::chrono::steady_clock::time_point madeAt;  // for its age within this run
    std::size_t bytes = 0;                         // of its frame
  };
  // The oldest held report's body, unpacked; nullopt when none is held.
  std::optional<std::string_view> unpackOldest();

  Journal(const JournalConfig& config, health::Counters& counters, Clocks clocks);
  void load();
  void keep(const morvel::DeviceStatus& report, std::string state, health::Kind kind);
  // Drops the oldest `count`, counted as dropped unless `why` says otherwise.
  void removeOldest(std::size_t count, std::optional<Removal> why);
  void expire();
  void write(std::string_view frame);
  void rewrite();
  void publish();

  std::size_t maxReports_;
  std::chrono::steady_clock::duration maxAge_;
  health::Counters& counters_;
  Clocks clocks_;
  JournalFile file_;
  std::deque<Entry> held_;
  std::string unpacked_;  // the last report Oldest() gave, reused for the next
  std::array<std::optional<std::string>, 2> last_;  // the last state of each kind, if known
  // The report that gave last_ its state, while held; 0: accepted, or gone.
  std::array<std::uint64_t, 2> lastKept_{};
  std::uint64_t nextSequence_ = 1;
  std::uint64_t liveBytes_ = 0;
  std::uint64_t deadBytes_ = 0;
  // The file lacks what memory holds: the next change rewrites it whole,
  // once a minute at most.
  bool broken_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastTry_;
};

}  // namespace quillon::outage
