/*
 * Feeds scripted answers, received reports and journal figures into Counters, takes a snapshot
 * with Take, and compares the status text and the local-check text built from it with the expected
 * wording. Times are passed in as arguments where ages matter, so the expected ages are exact and
 * no test has to sleep. Where a table of steps shares one Counters, the totals build up from row
 * to row, so the rows depend on their order. lineOf cuts a single check out of the longer text for
 * tests that look at just one.
 */
#include "health/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon::health {
namespace {

using namespace std::chrono_literals;

TEST(Health, AnswersAreSortedAndTheLastOneKept) {
  Counters counters;
  const Clock::time_point t0{};
  struct Step {
    std::optional<long> answer;
    Clock::time_point at;
    std::string text;  // the status at t0 + 10 s after this answer
  };
  // Only 200 and 204 count as delivered here; 201 counts as refused although it is a success
  // status. The age follows the last delivery, not the last answer: after the 200 at 4 s it stays
  // at 6 s through the 500, the 201 and the failure, since each text is made for t0 + 10 s.
  const Step steps[] = {
      {204, t0 + 1s,
       "delivered 1, refused 0, failed 0, 0 bytes sent since start; last delivery 9 s ago; last "
       "answer 204"},
      {200, t0 + 4s,
       "delivered 2, refused 0, failed 0, 0 bytes sent since start; last delivery 6 s ago; last "
       "answer 200"},
      {500, t0 + 5s,
       "delivered 2, refused 1, failed 0, 0 bytes sent since start; last delivery 6 s ago; last "
       "answer 500"},
      {201, t0 + 6s,
       "delivered 2, refused 2, failed 0, 0 bytes sent since start; last delivery 6 s ago; last "
       "answer 201"},
      {std::nullopt, t0 + 7s,
       "delivered 2, refused 2, failed 1, 0 bytes sent since start; last delivery 6 s ago; last "
       "answer none (no "
       "response)"},
  };
  EXPECT_EQ(StatusText(counters.Take(), t0),
            "delivered 0, refused 0, failed 0, 0 bytes sent since start; no delivery yet; no "
            "report sent yet");
  for (const Step& step : steps) {
    counters.RecordAnswer(step.answer, step.at);
    EXPECT_EQ(StatusText(counters.Take(), t0 + 10s), step.text);
  }
}

TEST(Health, FailuresOnlyMeanNoDeliveryYet) {
  Counters counters;
  // A failed try sets the last answer but no delivery time, so both phrases appear together.
  counters.RecordAnswer(std::nullopt);
  EXPECT_EQ(StatusText(counters.Take(), Clock::now()),
            "delivered 0, refused 0, failed 1, 0 bytes sent since start; no delivery yet; last "
            "answer none (no "
            "response)");
}

// Every request's body bytes, refused or not, in both texts.
TEST(Health, BytesSentAddUpInTheStatusLineAndTheDeliveryLine) {
  Counters counters;
  const Clock::time_point t0{std::chrono::hours{1}};
  // 21908 + 884 gives 22792: the second body counts although its answer is a refusal.
  counters.CountBytesSent(21908);
  counters.RecordAnswer(204, t0);
  counters.CountBytesSent(884);
  counters.RecordAnswer(500, t0);
  const Snapshot s = counters.Take();
  EXPECT_EQ(s.bytesSent, 22792u);
  EXPECT_EQ(StatusText(s, t0 + 2s),
            "delivered 1, refused 1, failed 0, 22792 bytes sent since start; last delivery 2 s "
            "ago; last answer 500");
  // The state is 1 in spite of a delivery 2 s ago, because the last answer was a refusal.
  // Comparing only the start leaves the recorder lines out.
  EXPECT_TRUE(LocalCheck(s, t0 + 2s, 60s)
                  .starts_with("<<<local:sep(0)>>>\n1 \"quillon delivery\" "
                               "delivered=1|refused=1|failed=0|bytes_sent=22792|since_accepted=2 "
                               "last answer 500\n"));
}

TEST(Health, CountsFromManyThreadsAddUp) {
  Counters counters;
  {
    // The jthreads join when this block closes, so the snapshot below sees every call finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&counters, t] {
        // Thread 0 fails, thread 1 delivers and threads 2 and 3 are refused, 1000 times each,
        // which makes 1000, 1000 and 2000. A lost update would leave a total short.
        for (int i = 0; i < 1000; ++i)
          counters.RecordAnswer(t == 0 ? std::nullopt : std::optional<long>{t == 1 ? 204 : 404});
      });
  }
  const Snapshot s = counters.Take();
  EXPECT_EQ(s.failed, 1000u);
  EXPECT_EQ(s.delivered, 1000u);
  EXPECT_EQ(s.refused, 2000u);
}

TEST(LocalCheck, DeliveryMovesWithTheLastAnswerAndTurnsCriticalWithoutAcceptance) {
  const Clock::time_point t0{std::chrono::hours{1}};
  constexpr std::chrono::seconds kLimit{60};
  const std::string header = "<<<local:sep(0)>>>\n";
  const std::string recorder =
      "0 \"quillon recorder\" diag_received=0|diag_wrong_size=0|diag_held_down=0|"
      "swv_received=0|swv_wrong_size=0|swv_held_down=0|diag_stale=0|diag_overflow=0|"
      "swv_stale=0|swv_overflow=0 nothing heard yet\n"
      "0 \"quillon recorder values\" - no diagnostic report yet\n";
  struct Step {
    std::optional<long> answer;  // nullopt: failed with the error below
    std::chrono::seconds at;     // answer time; the check is made 5 s later
    std::string delivery;
  };
  // The first digit is the state: 0 after an accepted answer, 1 after a refusal or failure, 2 once
  // the limit has passed without acceptance. The 500 at 65 s is checked at 70 s, and the last
  // acceptance was at 0 s, so 70 is over 60. One accepted answer brings the state back to 0.
  const Step steps[] = {
      {204, 0s,
       "0 \"quillon delivery\" delivered=1|refused=0|failed=0|bytes_sent=0|since_accepted=5 last "
       "answer 204"},
      {500, 10s,
       "1 \"quillon delivery\" delivered=1|refused=1|failed=0|bytes_sent=0|since_accepted=15 last "
       "answer 500"},
      {std::nullopt, 20s,
       "1 \"quillon delivery\" delivered=1|refused=1|failed=1|bytes_sent=0|since_accepted=25 last "
       "error: PUT "
       "\"http://mv:xxxxx@h/\": refused  now"},
      // 70 s after the last acceptance: critical.
      {500, 65s,
       "2 \"quillon delivery\" delivered=1|refused=2|failed=1|bytes_sent=0|since_accepted=70 no "
       "report accepted "
       "for 70 s; last answer 500"},
      {200, 80s,
       "0 \"quillon delivery\" delivered=2|refused=2|failed=1|bytes_sent=0|since_accepted=5 last "
       "answer 200"},
  };
  Counters counters;
  EXPECT_EQ(LocalCheck(counters.Take(), t0, kLimit),
            header +
                "0 \"quillon delivery\" delivered=0|refused=0|failed=0|bytes_sent=0 no report sent "
                "yet\n" +
                recorder);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    // The error text goes along with every answer, but shows only when there was none. Its
    // carriage return and line feed each become a space, as a raw one would break the check's
    // single line.
    counters.RecordAnswer(step.answer, t0 + step.at, "PUT \"http://mv:xxxxx@h/\": refused\r\nnow");
    EXPECT_EQ(LocalCheck(counters.Take(), t0 + step.at + 5s, kLimit),
              header + step.delivery + "\n" + recorder);
  }
}

TEST(LocalCheck, NeverAcceptedCountsFromTheFirstTry) {
  const Clock::time_point t0{std::chrono::hours{1}};
  Counters counters;
  counters.RecordAnswer(std::nullopt, t0, "down");
  // This second try must not restart the count. At 61 s it is just 11 s old, but the first one is
  // 61 s old, so the state turns to 2; at 59 s it is still 1.
  counters.RecordAnswer(std::nullopt, t0 + 50s, "down");
  EXPECT_TRUE(LocalCheck(counters.Take(), t0 + 59s, 60s)
                  .starts_with("<<<local:sep(0)>>>\n1 \"quillon delivery\" "
                               "delivered=0|refused=0|failed=2|bytes_sent=0 last error: down\n"));
  EXPECT_TRUE(LocalCheck(counters.Take(), t0 + 61s, 60s)
                  .starts_with("<<<local:sep(0)>>>\n2 \"quillon delivery\" "
                               "delivered=0|refused=0|failed=2|bytes_sent=0 no report "
                               "accepted for 61 s; last error: down\n"));
}

// The line of the check `name` in a local-check text, line feed included.
std::string lineOf(const std::string& check, const std::string& name) {
  // The closing quote and blank belong to the search text: without them, quillon recorder could
  // also match quillon recorder values.
  const auto start = check.find("\"" + name + "\" ");
  if (start == std::string::npos) return "";
  // On the first line rfind finds nothing, and npos + 1 wraps to 0, the start of the text.
  const auto begin = check.rfind('\n', start) + 1;
  return check.substr(begin, check.find('\n', start) + 1 - begin);
}

TEST(LocalCheck, RecorderStateCountsTheSilentKinds) {
  struct Case {
    bool diagSilent, swvSilent;
    std::string line;
  };
  // The state equals the number of silent kinds, so 0, 1, 1 and 2.
  const Case cases[] = {
      {false, false,
       "0 \"quillon recorder\" diag_received=3|diag_wrong_size=1|diag_held_down=1|"
       "swv_received=1|swv_wrong_size=0|swv_held_down=0|diag_stale=2|diag_overflow=40|"
       "swv_stale=0|swv_overflow=7 both kinds heard\n"},
      {true, false,
       "1 \"quillon recorder\" diag_received=3|diag_wrong_size=1|diag_held_down=1|"
       "swv_received=1|swv_wrong_size=0|swv_held_down=0|diag_stale=2|diag_overflow=40|"
       "swv_stale=0|swv_overflow=7 diagnostic silent\n"},
      {false, true,
       "1 \"quillon recorder\" diag_received=3|diag_wrong_size=1|diag_held_down=1|"
       "swv_received=1|swv_wrong_size=0|swv_held_down=0|diag_stale=2|diag_overflow=40|"
       "swv_stale=0|swv_overflow=7 software version silent\n"},
      {true, true,
       "2 \"quillon recorder\" diag_received=3|diag_wrong_size=1|diag_held_down=1|"
       "swv_received=1|swv_wrong_size=0|swv_held_down=0|diag_stale=2|diag_overflow=40|"
       "swv_stale=0|swv_overflow=7 diagnostic and software "
       "version silent\n"},
  };
  // The counts are set once and only the silent flags change per case. Overflow adds the given
  // amount, so 3 and 4 make swv_overflow=7, while each stale call adds one.
  Counters counters;
  for (int i = 0; i < 3; ++i)
    counters.CountReceived(Kind::Diag);
  counters.CountWrongSize(Kind::Diag);
  counters.CountHeldDown(Kind::Diag);
  counters.CountReceived(Kind::Swv);
  counters.CountStale(Kind::Diag);
  counters.CountStale(Kind::Diag);
  counters.CountOverflow(Kind::Diag, 40);
  counters.CountOverflow(Kind::Swv, 3);
  counters.CountOverflow(Kind::Swv, 4);
  for (const Case& c : cases) {
    counters.SetSilent(Kind::Diag, c.diagSilent);
    counters.SetSilent(Kind::Swv, c.swvSilent);
    EXPECT_EQ(lineOf(LocalCheck(counters.Take(), Clock::now(), 60s), "quillon recorder"), c.line);
  }
}

TEST(LocalCheck, RecorderSaysWhatItHasNotHeardYet) {
  const struct {
    int diag, swv;
    std::string tail;
  } cases[] = {
      {0, 0,
       "diag_received=0|diag_wrong_size=0|diag_held_down=0|swv_received=0|swv_wrong_size=0|"
       "swv_held_down=0|diag_stale=0|diag_overflow=0|swv_stale=0|swv_overflow=0 nothing heard "
       "yet\n"},
      {2, 0,
       "diag_received=2|diag_wrong_size=0|diag_held_down=0|swv_received=0|swv_wrong_size=0|"
       "swv_held_down=0|diag_stale=0|diag_overflow=0|swv_stale=0|swv_overflow=0 software version "
       "not heard yet\n"},
      {0, 1,
       "diag_received=0|diag_wrong_size=0|diag_held_down=0|swv_received=1|swv_wrong_size=0|"
       "swv_held_down=0|diag_stale=0|diag_overflow=0|swv_stale=0|swv_overflow=0 diagnostic not "
       "heard yet\n"},
  };
  for (const auto& c : cases) {
    // A fresh object per case, because counts would carry over into the next one. A kind not heard
    // yet leaves the state at 0, unlike a silent one.
    Counters counters;
    for (int i = 0; i < c.diag; ++i)
      counters.CountReceived(Kind::Diag);
    for (int i = 0; i < c.swv; ++i)
      counters.CountReceived(Kind::Swv);
    EXPECT_EQ(lineOf(LocalCheck(counters.Take(), Clock::now(), 60s), "quillon recorder"),
              "0 \"quillon recorder\" " + c.tail);
  }
}

TEST(LocalCheck, ValuesLineJudgesTheLastDiagnosticReport) {
  using Names = std::vector<std::string_view>;
  const struct {
    // The total comes from off, not from the number of names: with 136 and seven names, five are
    // listed and 136 - 5 = 131 are left for the tail.
    std::uint64_t off;
    Names names;
    std::string line;
  } cases[] = {
      {0, {}, "0 \"quillon recorder values\" off_healthy=0 every value healthy\n"},
      {1,
       {"ETH_CCTV_DIAG_DVR_FIpWatch"},
       "1 \"quillon recorder values\" off_healthy=1 1 value not healthy: "
       "ETH_CCTV_DIAG_DVR_FIpWatch\n"},
      {5,
       {"A", "B", "C", "D", "E"},
       "1 \"quillon recorder values\" off_healthy=5 5 values not healthy: A, B, C, D, E\n"},
      {136,
       {"A", "B", "C", "D", "E", "F", "G"},
       "1 \"quillon recorder values\" off_healthy=136 136 values not healthy: A, B, C, D, E and "
       "131 more\n"},
      {2,
       {"A\nB", "C"},
       "1 \"quillon recorder values\" off_healthy=2 2 values not healthy: A B, C\n"},
      // Back to healthy after a fault: no name of the fault is left.
      {0, {}, "0 \"quillon recorder values\" off_healthy=0 every value healthy\n"},
  };
  Counters counters;
  EXPECT_EQ(lineOf(LocalCheck(counters.Take(), Clock::now(), 60s), "quillon recorder values"),
            "0 \"quillon recorder values\" - no diagnostic report yet\n");
  for (const auto& c : cases) {
    // Each call replaces the names of the one before, which the shrinking lists and the final
    // empty one put to the test.
    counters.RecordValues(c.off, c.names);
    const std::string check = LocalCheck(counters.Take(), Clock::now(), 60s);
    EXPECT_EQ(lineOf(check, "quillon recorder values"), c.line);
    // Silence is the recorder line's business, never this one's.
    counters.SetSilent(Kind::Diag, true);
    EXPECT_EQ(lineOf(LocalCheck(counters.Take(), Clock::now(), 60s), "quillon recorder values"),
              c.line);
    counters.SetSilent(Kind::Diag, false);
    // With no journal set up, the values line closes the whole text.
    EXPECT_TRUE(check.ends_with(c.line));
  }
}

// Only a configured journal shows, in the status text and as the last line.
TEST(LocalCheck, JournalLineWarnsWhileReportsAreHeldOrLost) {
  const Clock::time_point t0{std::chrono::hours{1}};
  Counters counters;
  // Taken before SetJournalHeld is first called. Each step compares against this text plus one
  // line, so the journal must leave the other checks alone.
  const std::string before = LocalCheck(counters.Take(), t0, 60s);
  EXPECT_EQ(before.find("outage journal"), std::string::npos);
  EXPECT_EQ(StatusText(counters.Take(), t0).find("held"), std::string::npos);
  struct Step {
    std::uint64_t held;
    std::optional<std::chrono::seconds> oldestAgo;
    // The held figure is absolute, while these two add up: the 2 dropped in the third step still
    // show in the fourth.
    std::uint64_t dropped, rejected;  // added at this step
    std::string line;
    std::string status;  // the status text's end
  };
  // The first step holds nothing, yet its line appears: calling SetJournalHeld is enough to bring
  // it in.
  const Step steps[] = {
      {0, std::nullopt, 0, 0,
       "0 \"quillon outage journal\" held=0|oldest_age=0|dropped=0|rejected=0 empty\n",
       "; 0 reports held for resending"},
      {1, 30s, 0, 0,
       "1 \"quillon outage journal\" held=1|oldest_age=30|dropped=0|rejected=0 1 report held, "
       "the oldest made 30 s ago\n",
       "; 1 report held for resending"},
      {3, 90s, 2, 0,
       "1 \"quillon outage journal\" held=3|oldest_age=90|dropped=2|rejected=0 3 reports held, "
       "the oldest made 90 s ago; since start 2 dropped, 0 refused for good\n",
       "; 3 reports held for resending"},
      // Emptied again: what was lost still warns until the next start.
      {0, std::nullopt, 0, 1,
       "1 \"quillon outage journal\" held=0|oldest_age=0|dropped=2|rejected=1 empty; since "
       "start 2 dropped, 1 refused for good\n",
       "; 0 reports held for resending"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.held);
    // The age is turned into a time here and back into an age by LocalCheck: 30 s becomes t0 - 30
    // s, read at t0.
    counters.SetJournalHeld(step.held,
                            step.oldestAgo ? std::optional{t0 - *step.oldestAgo} : std::nullopt);
    if (step.dropped) counters.CountJournalDropped(step.dropped);
    if (step.rejected) counters.CountJournalRejected();
    const std::string check = LocalCheck(counters.Take(), t0, 60s);
    EXPECT_EQ(check, before + step.line);
    EXPECT_TRUE(StatusText(counters.Take(), t0).ends_with(step.status))
        << StatusText(counters.Take(), t0);
  }
}

}  // namespace
}  // namespace quillon::health
