/*
 * Drives a ClockWatch through hand-moved clocks and a scripted kernel answer, so ten-minute limits
 * and hour-long steps are checked without waiting. The sources refer back to a FakeClock, so a
 * change to the fake shows at the watch's next reading. One table walks through sequences of looks
 * and compares the log records and the final health line; the other checks how the single reading
 * at construction is judged. The log capture is opened before the watch, because construction
 * itself can log.
 */
#include "clock/clock_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quillon::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

enum class Kernel { Synced, Unsynced, Refused };

// The three sources, stepped by hand.
struct FakeClock {
  int state = TIME_OK;
  int status = 0;
  int error = 0;  // refuses with it when set
  std::chrono::system_clock::time_point wall{1700000000s};
  std::chrono::steady_clock::time_point mono{1000s};

  // Refused leaves a good state and flag behind, since the reader returns on `error` before it
  // looks at either. Each call sets all three fields, so nothing lingers from an earlier look.
  void set(Kernel kernel) {
    state = kernel == Kernel::Unsynced ? TIME_ERROR : TIME_OK;
    status = kernel == Kernel::Unsynced ? STA_UNSYNC : STA_PLL;
    error = kernel == Kernel::Refused ? EPERM : 0;
  }
  // Both clocks go on by `elapsed`, the wall clock also by `step`.
  void pass(milliseconds elapsed, milliseconds step) {
    // Only the gap between the two clocks gives a step away: pass(5s, 3600200ms) moves mono by 5 s
    // and wall by 3605.2 s, which leaves the 3600.2 s that the records show.
    mono += elapsed;
    wall += elapsed + step;
  }
  // The lambdas capture `this`, so the fake must outlive the watch and stay where it is; the tests
  // declare it first.
  Sources sources() {
    return {
        [this](timex& t) {
          if (error != 0) {
            // Follows the C convention of adjtimex, -1 with the reason in errno; the expected
            // warning spells EPERM out as "operation not permitted".
            errno = error;
            return -1;
          }
          t.status = status;
          return state;
        },
        [this] { return wall; },
        [this] { return mono; },
    };
  }
};

std::vector<std::string> texts(const std::vector<testing::CapturedRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(fmt::format("{}: {}", log::LevelName(r.level), r.message));
  return out;
}

constexpr const char* kAtStart =
    "info: system clock not synchronised at start, report times may be wrong";
constexpr const char* kLate =
    "warning: system clock not synchronised 10 minutes after start, report times may be wrong";
// In the cases below this follows kAtStart alone; once kLate was logged, the recovery is the
// warning kAgain instead.
constexpr const char* kSynced = "info: system clock synchronised";
constexpr const char* kAgain = "warning: system clock synchronised again";

TEST(ClockWatch, RecordsAndHealthLineFollowTheKernelAndTheSteps) {
  struct Look {
    // Counted from the look before, not from the start: 9min + 59s and then 1s make exactly 10
    // minutes, where kLate is already due.
    milliseconds after;
    // Judged look by look: two looks of +1 s each leave the wall clock 2 s ahead and yet record no
    // step, while 2 s within one look is recorded.
    milliseconds step;
    Kernel kernel;
  };
  const struct {
    const char* name;
    Kernel atStart;
    std::vector<Look> looks;
    std::vector<std::string> records;
    // Read once, after the last look, so a step from an earlier look still shows in last_step but
    // no longer as "stepped by".
    std::string line;
  } cases[] = {
      {"synchronised throughout",
       Kernel::Synced,
       {{5s, 0ms, Kernel::Synced}, {10min, 0ms, Kernel::Synced}},
       {},
       "0 \"quillon clock\" last_step=0.0 synchronised\n"},
      {"unsynchronised at start, synchronised within 10 minutes",
       Kernel::Unsynced,
       {{5min, 0ms, Kernel::Unsynced}, {2min, 0ms, Kernel::Synced}, {10min, 0ms, Kernel::Synced}},
       {kAtStart, kSynced},
       "0 \"quillon clock\" last_step=0.0 synchronised\n"},
      {"still unsynchronised at 10 minutes: one warning",
       Kernel::Unsynced,
       {{9min + 59s, 0ms, Kernel::Unsynced},
        {1s, 0ms, Kernel::Unsynced},
        {5min, 0ms, Kernel::Unsynced}},
       {kAtStart, kLate},
       "1 \"quillon clock\" last_step=0.0 not synchronised\n"},
      {"synchronised again after the warning, said once",
       Kernel::Unsynced,
       {{10min, 0ms, Kernel::Unsynced},
        {1min, 0ms, Kernel::Synced},
        {1min, 0ms, Kernel::Unsynced},
        {1min, 0ms, Kernel::Synced}},
       {kAtStart, kLate, kAgain},
       "0 \"quillon clock\" last_step=0.0 synchronised\n"},
      {"synchronised at start, lost at 10 minutes",
       Kernel::Synced,
       {{10min, 0ms, Kernel::Unsynced}, {1min, 0ms, Kernel::Synced}},
       {kLate, kAgain},
       "0 \"quillon clock\" last_step=0.0 synchronised\n"},
      {"step of +1 h",
       Kernel::Synced,
       {{5s, 3600200ms, Kernel::Synced}},
       {"warning: system clock stepped by +3600.2 s"},
       "1 \"quillon clock\" last_step=3600.2 synchronised; stepped by +3600.2 s\n"},
      {"step of -1 h",
       Kernel::Synced,
       {{5s, -3600s, Kernel::Synced}},
       {"warning: system clock stepped by -3600.0 s"},
       "1 \"quillon clock\" last_step=-3600.0 synchronised; stepped by -3600.0 s\n"},
      {"0.5 s is no step",
       Kernel::Synced,
       {{5s, 500ms, Kernel::Synced}},
       {},
       "0 \"quillon clock\" last_step=0.0 synchronised\n"},
      {"a second between two looks is no step, however often",
       Kernel::Synced,
       {{5s, 1s, Kernel::Synced}, {5s, 1s, Kernel::Synced}, {5s, -1s, Kernel::Synced}},
       {},
       "0 \"quillon clock\" last_step=0.0 synchronised\n"},
      {"a step is shown for one interval, its size stays",
       Kernel::Synced,
       {{5s, 3600200ms, Kernel::Synced}, {5s, 0ms, Kernel::Synced}},
       {"warning: system clock stepped by +3600.2 s"},
       "0 \"quillon clock\" last_step=3600.2 synchronised\n"},
      {"the time server's first answer steps and synchronises",
       Kernel::Unsynced,
       {{5s, 0ms, Kernel::Unsynced}, {2min, 3600200ms, Kernel::Synced}},
       {kAtStart, "warning: system clock stepped by +3600.2 s", kSynced},
       "1 \"quillon clock\" last_step=3600.2 synchronised; stepped by +3600.2 s\n"},
      {"stepped while unsynchronised",
       Kernel::Unsynced,
       {{5s, -7200s, Kernel::Unsynced}},
       {kAtStart, "warning: system clock stepped by -7200.0 s"},
       "1 \"quillon clock\" last_step=-7200.0 not synchronised; stepped by -7200.0 s\n"},
      {"a kernel that refuses: one warning, steps still seen",
       Kernel::Refused,
       {{5s, 0ms, Kernel::Refused}, {10min, 2s, Kernel::Refused}, {5s, 0ms, Kernel::Refused}},
       {"warning: cannot tell whether the system clock is synchronised: the kernel refused "
        "adjtimex (operation not permitted)",
        "warning: system clock stepped by +2.0 s"},
       "1 \"quillon clock\" last_step=2.0 synchronisation unknown\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture{log::Level::Info};
    FakeClock fake;
    // The constructor takes the first reading, so the start state must be set by now; kAtStart is
    // due before any Look.
    fake.set(c.atStart);
    ClockWatch watch{fake.sources()};
    for (const Look& look : c.looks) {
      fake.pass(look.after, look.step);
      fake.set(look.kernel);
      watch.Look();
    }
    // The same records in the same order and none besides; an empty list demands silence at info
    // level and above.
    EXPECT_THAT(texts(capture.records()), ::testing::ElementsAreArray(c.records));
    EXPECT_EQ(watch.HealthLine(), c.line);
  }
}

// Either the kernel's answer or its flag alone makes the clock unsynchronised.
TEST(ClockWatch, TimeErrorOrTheUnsyncFlagEachMeanNotSynchronised) {
  // TIME_INS, an announced leap second, still counts as synchronised. In the last row STA_PLL
  // stands beside both signs of trouble and does not outweigh them.
  const struct {
    int state;
    int status;
    bool synced;
  } cases[] = {
      {TIME_OK, STA_PLL, true},
      {TIME_INS, 0, true},
      {TIME_ERROR, 0, false},
      {TIME_OK, STA_UNSYNC, false},
      {TIME_ERROR, STA_UNSYNC | STA_PLL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.state << " " << c.status);
    testing::LogCapture capture{log::Level::Info};
    FakeClock fake;
    fake.state = c.state;
    fake.status = c.status;
    const ClockWatch watch{fake.sources()};
    EXPECT_EQ(watch.HealthLine(), c.synced
                                      ? "0 \"quillon clock\" last_step=0.0 synchronised\n"
                                      : "1 \"quillon clock\" last_step=0.0 not synchronised\n");
    EXPECT_EQ(capture.records().size(), c.synced ? 0U : 1U);
  }
}

}  // namespace
}  // namespace quillon::clock
