#pragma once
// The process-wide counters of the service's own health: report delivery and
// the datagrams of each kind. The service manager's status line and the
// health spool file read the same set. Safe from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::health {

using Clock = std::chrono::steady_clock;

// The two kinds of datagram; every module that tells them apart uses this one.
enum class Kind : std::uint8_t { Diag, Swv };

struct KindCounts {
  std::uint64_t received = 0;   // every datagram read from the socket
  std::uint64_t wrongSize = 0;  // refused by its handler for its size
  std::uint64_t heldDown = 0;   // dropped within the hold-down time
  std::uint64_t stale = 0;      // dropped for waiting too long to be read or sent
  std::uint64_t overflow = 0;   // dropped by the kernel for want of room, never read
  bool silent = false;          // the watchdog's last wait ended in a timeout
};

// How the recorder's own values stood in the last diagnostic report.
struct RecorderValues {
  std::uint64_t offHealthy = 0;         // values not at their healthy value
  std::vector<std::string> firstNames;  // the first of them in report order, kNamedValues at most
};
inline constexpr std::size_t kNamedValues = 5;

// The outage journal, when one is kept.
struct JournalCounts {
  std::uint64_t held = 0;                   // reports waiting to be sent again
  std::optional<Clock::time_point> oldest;  // when the oldest held one was made; nullopt: none held
  std::uint64_t dropped = 0;                // for the bounds, or damaged on disk, since start
  std::uint64_t rejected = 0;               // sent again and refused for good, since start
};

struct Snapshot {
  std::uint64_t delivered = 0;  // answered 200 or 204
  std::uint64_t refused = 0;    // answered with another status
  std::uint64_t failed = 0;     // no answer: not sent, or no response in time
  std::uint64_t bytesSent = 0;  // request bodies, as they went out (compressed, if they were)
  std::optional<Clock::time_point> lastDelivery;
  std::optional<Clock::time_point> firstTried;  // the first report tried
  bool answered = false;                        // whether any report was tried yet
  std::optional<long> lastStatus;               // the last status; nullopt after a failure
  std::string lastError;                        // why the last report failed (masked), if it did
  std::array<KindCounts, 2> kinds;              // indexed by Kind
  std::optional<RecorderValues> values;         // nullopt before the first diagnostic report
  std::optional<JournalCounts> journal;         // nullopt without an outage journal
};

// One set of counters. The service uses Process(); tests make their own.
class Counters {
 public:
  // One report's outcome: the back end's status, or nullopt when none came;
  // then `error` says why, with any password already masked.
  void RecordAnswer(std::optional<long> status, Clock::time_point now = Clock::now(),
                    std::string_view error = {}) noexcept;

  // Body bytes one request put on the wire.
  void CountBytesSent(std::uint64_t bytes) noexcept {
    bytesSent_.fetch_add(bytes, std::memory_order_relaxed);
  }

  // Datagram counts: one relaxed atomic add each, cheap enough for every datagram.
  void CountReceived(Kind kind) noexcept { add(datagrams_[index(kind)].received); }
  void CountWrongSize(Kind kind) noexcept { add(datagrams_[index(kind)].wrongSize); }
  void CountHeldDown(Kind kind) noexcept { add(datagrams_[index(kind)].heldDown); }
  void CountStale(Kind kind) noexcept { add(datagrams_[index(kind)].stale); }
  void CountOverflow(Kind kind, std::uint64_t dropped) noexcept {
    add(datagrams_[index(kind)].overflow, dropped);
  }
  void SetSilent(Kind kind, bool silent) noexcept {
    datagrams_[index(kind)].silent.store(silent, std::memory_order_relaxed);
  }

  // The judgement of one diagnostic report: the count of values off their
  // healthy value and the names of the first ones (the first kNamedValues are kept).
  void RecordValues(std::uint64_t offHealthy,
                    std::span<const std::string_view> firstNames) noexcept;

  // The outage journal's state; the first call makes it part of every snapshot.
  void SetJournalHeld(std::uint64_t held, std::optional<Clock::time_point> oldest) noexcept;
  void CountJournalDropped(std::uint64_t count) noexcept;
  void CountJournalRejected() noexcept;

  Snapshot Take() const noexcept;

 private:
  struct AtomicKindCounts {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> wrongSize{0};
    std::atomic<std::uint64_t> heldDown{0};
    std::atomic<std::uint64_t> stale{0};
    std::atomic<std::uint64_t> overflow{0};
    std::atomic<bool> silent{false};
  };
  static std::size_t index(Kind kind) noexcept { return static_cast<std::size_t>(kind); }
  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t count = 1) noexcept {
    counter.fetch_add(count, std::memory_order_relaxed);
  }

  mutable std::mutex mutex_;  // guards counts_; the datagram counts are atomics
  Snapshot counts_;
  std::array<AtomicKindCounts, 2> datagrams_;
  std::atomic<std::uint64_t> bytesSent_{0};
};

// The counters of this process, never destroyed.
Counters& Process() noexcept;

// "delivered 3, refused 1, failed 2, 65724 bytes sent since start; last delivery 4 s ago;
// last answer 204", and with an outage journal "; 2 reports held for resending"
std::string StatusText(const Snapshot& snapshot, Clock::time_point now);

// The health spool file: a local-check section of the monitoring agent with
// the lines "quillon delivery", "quillon recorder", "quillon recorder
// values" and, with an outage journal, "quillon outage journal". Delivery is critical when no
// report was accepted for longer than `noAcceptLimit` although reports were tried. The recorder
// line judges silence, the values line the last diagnostic report's values (warning when any is off
// healthy), the journal line warns while reports are held or some were lost since start.
std::string LocalCheck(const Snapshot& snapshot, Clock::time_point now,
                       std::chrono::seconds noAcceptLimit);

}  // namespace quillon::health
