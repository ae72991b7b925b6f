/*
 * Runs WatchdogHandler on a thread of its own and watches it from outside. A test passes datagrams
 * in through `incoming`; the loop calls the datagram handler for them and the timeout handler when
 * a wait runs out. Recording handlers put time-stamped entries into `events`, while real ones send
 * to a report queue and the mirror. Waits in the tests are bounded, so a loop that hangs becomes a
 * failed check. Logs and mirrored reports are counted once the loop has been stopped, when no more
 * can arrive.
 */
#include "nvr/watchdog_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"
#include "nvr_test_support.hpp"

namespace quillon::nvr {
namespace {

using namespace std::chrono_literals;
using quillon::testing::CapturedRecord;
using Clock = std::chrono::steady_clock;

// Bound on every wait for something that should happen at once.
constexpr auto kBound = 5s;
// A timeout that never runs out during a test.
constexpr std::chrono::milliseconds kNever = 1h;

// Runs WatchdogHandler on its own thread, with the report queue's write side
// bound to that thread's stop signal, as the service does.
class Watchdog {
 public:
  // Passes the timeout on in the caller's own unit. Converting std::chrono::seconds::max() to
  // milliseconds here would overflow before WatchdogHandler saw it. The channels are captured by
  // reference and must outlive this object.
  template <typename Timeout>
  Watchdog(sync::Channel<Arrived>& incoming, sync::Channel<morvel::Report>& outgoing,
           MirrorStep mirror, DatagramHandler handler, TimeoutHandler timeoutHandler,
           Timeout timeout)
      : thread_([&incoming, &outgoing, mirror = std::move(mirror), handler = std::move(handler),
                 timeoutHandler = std::move(timeoutHandler), timeout, this](std::stop_token stop) {
          // One stop signal serves both the loop and the sender, so a single request ends a wait
          // for datagrams as well as a send held up by a full queue.
          WatchdogHandler(stop, incoming, ReportSender{outgoing, stop}, mirror, handler,
                          timeoutHandler, timeout);
          // Reached once the loop has returned; this is what stopWithin waits for.
          done_.set_value();
        }) {}

  // Requests the stop; true when the loop has returned within `bound`.
  bool stopWithin(std::chrono::milliseconds bound) {
    // Does not join. The jthread's destructor does, so leaving the scope waits for the thread
    // without a bound.
    thread_.request_stop();
    return finished_.wait_for(bound) == std::future_status::ready;
  }

 private:
  // Declaration order matters: the promise and its future must exist before the thread that uses
  // them starts, and must be destroyed after that thread has been joined.
  std::promise<void> done_;
  std::future<void> finished_ = done_.get_future();
  std::jthread thread_;
};

// Hands `datagram` to the watchdog; true when it was taken within `bound`.
bool HandOver(sync::Channel<Arrived>& incoming, Datagram datagram,
              std::chrono::milliseconds bound = kBound) {
  // The send can block until the watchdog takes the datagram, so it runs on another thread while
  // this one keeps the time.
  std::stop_source giveUp;
  auto taken = std::async(std::launch::async,
                          [&] { return incoming.send(Arrived{datagram}, giveUp.get_token()); });
  // Without this stop the get() below would wait forever for a send nobody takes. If the datagram
  // is taken at the last moment, get() still returns the send's real result.
  if (taken.wait_for(bound) != std::future_status::ready) giveUp.request_stop();
  return taken.get();
}

// What a test's handlers saw, in order.
struct Event {
  enum Kind { Datagram, Timeout } kind;
  // Taken inside the handler, so delays in the test's own reading do not distort the intervals.
  Clock::time_point at;
};

class WatchdogTest : public testing::NvrTest {
 protected:
  // Reports success without queueing or mirroring anything. The lambda keeps a pointer to the
  // fixture, which outlives the Watchdog objects local to a test.
  DatagramHandler recordDatagram() {
    return [this](Arrived, const ReportSender&, const MirrorStep&) -> HandlerResult {
      events.send({Event::Datagram, Clock::now()});
      return {};
    };
  }
  TimeoutHandler recordTimeout() {
    return [this](const ReportSender&) { events.send({Event::Timeout, Clock::now()}); };
  }
  // When nothing arrives, this records a failure and returns an Event{} whose kind is Datagram,
  // the enum's zero value. A loop over events must therefore also look at HasFailure().
  Event nextEvent() {
    Event event{};
    EXPECT_EQ(events.receive_for(kBound, {}, event), sync::Received::Item);
    return event;
  }

  // Holds nothing: a send succeeds when the watchdog takes the datagram, which is why HandOver can
  // tell that it was taken.
  sync::Channel<Arrived> incoming{0};
  sync::Channel<morvel::Report> reports{10};
  // Roomy, because the recording handlers send without a stop signal and a full channel would hold
  // them up beyond the reach of stopWithin.
  sync::Channel<Event> events{1000};
};

TEST_F(WatchdogTest, OfflineReportOnEveryTimeout) {
  // Both kinds' timeout handlers build the same report.
  const std::pair<TimeoutHandler, health::Kind> handlers[] = {
      {DiagTimeoutHandler, health::Kind::Diag}, {SwvTimeoutHandler, health::Kind::Swv}};
  for (const auto& [timeoutHandler, kind] : handlers) {
    logs.clear();
    // Room for one report, so the timeout handler can be called on the test's own thread without
    // blocking.
    sync::Channel<morvel::Report> queue{1};
    timeoutHandler(ReportSender{queue});
    auto report = queue.try_receive();
    ASSERT_TRUE(report.has_value());
    const auto& status = **report;
    EXPECT_EQ(status.Header.RollingStockNumber, "9999");
    EXPECT_TRUE(testing::IsTimestamp(status.Header.TimeOfGeneration));
    ASSERT_TRUE(status.Device.has_value());
    ASSERT_EQ(status.Device->size(), 1U);
    EXPECT_EQ(status.Device->front().Identification, "CCTV");
    EXPECT_FALSE(status.Device->front().IsAvailable);
    ASSERT_TRUE(status.Device->front().Properties.has_value());
    // Present but empty, which the JSON below shows as "DeviceProperty":[] and not as a missing
    // field.
    EXPECT_TRUE(status.Device->front().Properties->empty());
    // Its watchdog's kind, which the body never shows.
    EXPECT_EQ(status.Kind, kind);
    EXPECT_EQ(
        morvel::ToJson(status),
        R"({"ZKR-Header":{"rollingStockNumber":"9999","timeOfGeneration":")" +
            status.Header.TimeOfGeneration +
            R"("},"Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":false,"DeviceProperty":[]}]})");
    EXPECT_THAT(logs.records(), ::testing::ElementsAre(CapturedRecord{
                                    log::Level::Debug,
                                    "Generating DeviceStatus offline message for RSU 9999 at " +
                                        status.Header.TimeOfGeneration,
                                    {}}));
  }
}

TEST_F(WatchdogTest, EveryWaitLastsTheFullTimeout) {
  constexpr auto timeout = 30ms;
  const auto start = Clock::now();
  {
    Watchdog watchdog{incoming,         reports,         mirrored.step(),
                      recordDatagram(), recordTimeout(), timeout};
    // The start is taken before the thread exists, so the first interval cannot come out too
    // short.
    auto previous = start;
    for (int i = 0; i < 3; ++i) {
      const Event event = nextEvent();
      EXPECT_EQ(event.kind, Event::Timeout);
      // A lower bound alone: a busy machine may add delay but must not shorten a wait. The third
      // event comes at least 90 ms after the start.
      EXPECT_GE(event.at - previous, timeout) << "timeout " << i;
      previous = event.at;
    }
    ASSERT_TRUE(watchdog.stopWithin(kBound));
  }
  // A silent recorder is no news above debug level.
  for (const auto& record : logs.records())
    EXPECT_NE(record.level, log::Level::Error);
  EXPECT_TRUE(logs.with("Handler reported an error").empty());
}

TEST_F(WatchdogTest, DatagramRestartsTheWait) {
  constexpr auto timeout = 60ms;
  Watchdog watchdog{incoming, reports, mirrored.step(), recordDatagram(), recordTimeout(), timeout};
  // Lines the test up with the loop: the second wait begins right after this event.
  ASSERT_EQ(nextEvent().kind, Event::Timeout);
  // Lands in the middle of the second wait, which it must end.
  std::this_thread::sleep_for(timeout / 2);
  ASSERT_TRUE(HandOver(incoming, Datagram(32)));
  const Event datagram = nextEvent();
  ASSERT_EQ(datagram.kind, Event::Datagram);
  const Event timeoutAfter = nextEvent();
  ASSERT_EQ(timeoutAfter.kind, Event::Timeout);
  // With a datagram about 30 ms into the wait, a wait that was not restarted would end some 30 ms
  // later; a restarted one needs the full 60 ms.
  EXPECT_GE(timeoutAfter.at - datagram.at, timeout);
  ASSERT_TRUE(watchdog.stopWithin(kBound));
}

// A handler can fail by returning an error or by throwing. Both must end up in the same log
// record, with the error's text or the exception's message, and neither may end the loop.
TEST_F(WatchdogTest, HandlerFailureIsLoggedAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    DatagramHandler handler;
    std::string error;
  };
  const Case cases[] = {
      {"wrong size", DatagramHandler{DiagHandler}, "invalid message size"},
      {"exception",
       [](Arrived, const ReportSender&, const MirrorStep&) -> HandlerResult {
         throw std::runtime_error("boom");
       },
       "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    Watchdog watchdog{incoming, reports, mirrored.step(), c.handler, recordTimeout(), kNever};
    ASSERT_TRUE(HandOver(incoming, Datagram(31)));
    ASSERT_TRUE(logs.waitForMessage("Handler reported an error"));
    // Still taking datagrams.
    ASSERT_TRUE(HandOver(incoming, Datagram(31)));
    // The second failure may not be logged yet when HandOver returns. Once the loop has ended,
    // both records are in.
    ASSERT_TRUE(watchdog.stopWithin(kBound));
    const auto errors = logs.with("Handler reported an error");
    ASSERT_EQ(errors.size(), 2U);
    for (const auto& record : errors) {
      EXPECT_EQ(record.level, log::Level::Error);
      EXPECT_EQ(record.error, c.error);
    }
    EXPECT_EQ(reports.size(), 0U);
  }
}

TEST_F(WatchdogTest, ZeroOrNegativeTimeoutDoesNotWait) {
  for (const auto timeout : {0s, -1s}) {
    SCOPED_TRACE(timeout.count());
    Watchdog watchdog{incoming,           reports, mirrored.step(), recordDatagram(),
                      DiagTimeoutHandler, timeout};
    // Offline reports back to back, held back only by the full queue.
    std::jthread drain{[this](std::stop_token stop) {
      morvel::Report report;
      while (reports.receive_for(kBound, stop, report) == sync::Received::Item) {
        if (!events.send({Event::Timeout, Clock::now()}, stop)) return;
      }
    }};
    // A waiting datagram is still taken in between.
    ASSERT_TRUE(HandOver(incoming, Datagram(32)));
    int offline = 0;
    bool datagramSeen = false;
    // The failure check ends the loop once nextEvent() has run out of time; otherwise it could go
    // on without end.
    while ((offline < 25 || !datagramSeen) && !::testing::Test::HasFailure()) {
      const Event event = nextEvent();
      if (event.kind == Event::Datagram) {
        datagramSeen = true;
      } else {
        ++offline;
      }
    }
    EXPECT_TRUE(datagramSeen);
    // Producer first, then the drain, and then both channels are emptied, so the next timeout
    // value starts without leftovers.
    ASSERT_TRUE(watchdog.stopWithin(kBound));
    drain.request_stop();
    drain.join();
    while (reports.try_receive()) {
    }
    while (events.try_receive()) {
    }
  }
}

TEST_F(WatchdogTest, StopEndsTheLoopWithItsRecords) {
  {
    // A timeout that cannot overflow a deadline, however long.
    Watchdog watchdog{incoming,         reports,         mirrored.step(),
                      recordDatagram(), recordTimeout(), std::chrono::seconds::max()};
    ASSERT_TRUE(watchdog.stopWithin(kBound));
  }
  // The full list at every captured level: a stop is logged on the way out, and no error is
  // recorded.
  EXPECT_THAT(
      logs.records(),
      ::testing::ElementsAre(CapturedRecord{log::Level::Info, "Stopping WatchdogHandler", {}},
                             CapturedRecord{log::Level::Debug, "WatchdogHandler exiting", {}}));
  // Neither handler ran.
  EXPECT_EQ(events.size(), 0U);
}

TEST_F(WatchdogTest, DatagramReportIsQueuedThenMirrored) {
  Watchdog watchdog{incoming, reports, mirrored.step(), DiagHandler, recordTimeout(), kNever};
  Datagram datagram(kDiagMessageSize, 0x00);
  ASSERT_TRUE(HandOver(incoming, datagram));
  morvel::Report report;
  ASSERT_EQ(reports.receive_for(kBound, {}, report), sync::Received::Item);
  ASSERT_NO_FATAL_FAILURE(testing::CheckReport(report, "9999", 142));
  // The handler mirrors after its send returned; once stopped, it has.
  ASSERT_TRUE(watchdog.stopWithin(kBound));
  const auto seen = mirrored.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].kind, health::Kind::Diag);
  // Equal pointers: the queue and the mirror share one report object.
  EXPECT_EQ(seen[0].report, report);
}

// A handler blocked on a full report queue ends with the watchdog; its report
// is neither queued nor mirrored.
TEST_F(WatchdogTest, StopWhileTheReportQueueIsFull) {
  struct Case {
    const char* name;
    DatagramHandler handler;
    TimeoutHandler timeoutHandler;
    std::chrono::milliseconds timeout;
    Datagram datagram;  // empty: wait for the timeout handler instead
    // Start of the record logged before the send. A prefix is enough, since the unit number and
    // time follow; the offline text differs early enough not to match the other one.
    std::string blockedAt;
  };
  const Datagram diag(kDiagMessageSize, 0x00);
  const Datagram swv(kSwvMessageSize, 0x00);
  const Case cases[] = {
      {"diag", DiagHandler, recordTimeout(), kNever, diag, "Generating DeviceStatus message"},
      {"swv", SwvHandler, recordTimeout(), kNever, swv, "Generating DeviceStatus message"},
      {"offline",
       recordDatagram(),
       DiagTimeoutHandler,
       10ms,
       {},
       "Generating DeviceStatus offline message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Filled before the watchdog starts, so the report under test cannot get in.
    sync::Channel<morvel::Report> full{1};
    ASSERT_TRUE(full.send(std::make_shared<const morvel::DeviceStatus>()));
    {
      Watchdog watchdog{incoming, full, mirrored.step(), c.handler, c.timeoutHandler, c.timeout};
      if (!c.datagram.empty()) {
        ASSERT_TRUE(HandOver(incoming, c.datagram));
      }
      // The report is built; the handler is in, or about to enter, its send.
      ASSERT_TRUE(logs.waitFor(
          [&](const CapturedRecord& r) { return r.message.starts_with(c.blockedAt); }));
      ASSERT_TRUE(watchdog.stopWithin(kBound));
    }
    // The filler is still the one entry, so the interrupted report did not slip in during the
    // stop.
    EXPECT_EQ(full.size(), 1U);
    EXPECT_TRUE(mirrored.seen().empty());
    EXPECT_EQ(logs.with("WatchdogHandler exiting").size(), 1U);
  }
}

}  // namespace
}  // namespace quillon::nvr
