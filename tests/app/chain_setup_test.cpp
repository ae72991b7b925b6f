#include "app/chain_setup.hpp"

#include <gtest/gtest.h>
#include <sys/timex.h>

#include <string>

#include "health/health.hpp"
#include "support/temp_dir.hpp"

namespace quillon::app {
namespace {

using namespace std::chrono_literals;

// One pass of the real writer each: the health file is today's without the
// watch, and today's followed by the clock line with it.
TEST(ChainSetup, ClockLineOnlyWhenTheClockIsWatched) {
  // What this machine's kernel says; nothing steps the clock within the test.
  timex t{};
  const int state = ::adjtimex(&t);
  const std::string clockLine = state == -1
                                    ? "1 \"quillon clock\" last_step=0.0 synchronisation unknown\n"
                                : state == TIME_ERROR || (t.status & STA_UNSYNC) != 0
                                    ? "1 \"quillon clock\" last_step=0.0 not synchronised\n"
                                    : "0 \"quillon clock\" last_step=0.0 synchronised\n";
  for (const bool watchClock : {false, true}) {
    SCOPED_TRACE(watchClock);
    const testing::TempDir dir;
    ServiceConfig config;
    config.Timeout = 60;
    config.ChainMonitoringConfig = {dir.path().string(), 5, true};
    {
      std::jthread writer = setupChainMonitoring(config, {.WatchClock = watchClock});
      writer.request_stop();  // after the pass it makes at once
    }
    const std::string today =
        health::LocalCheck(health::Process().Take(), health::Clock::now(), 180s);
    EXPECT_EQ(testing::ReadFile(dir / "60quillon_health.txt"),
              watchClock ? today + clockLine : today);
  }
}

}  // namespace
}  // namespace quillon::app
