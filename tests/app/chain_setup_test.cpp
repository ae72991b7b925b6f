#include "app/chain_setup.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "health/health.hpp"
#include "support/temp_dir.hpp"

namespace quillon::app {
namespace {

using namespace std::chrono_literals;

// One pass of the real writer each: the health file is today's without the
// watch, and today's followed by the clock line with it.
TEST(ChainSetup, ClockLineOnlyWhenTheClockIsWatched) {
  static const std::regex clockLine{
      R"([01] "quillon clock" last_step=-?\d+\.\d )"
      R"((synchronised|not synchronised|synchronisation unknown)(; stepped by [+-]\d+\.\d s)?\n)"};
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
    const std::string text = testing::ReadFile(dir / "60quillon_health.txt");
    const std::string today =
        health::LocalCheck(health::Process().Take(), health::Clock::now(), 180s);
    if (!watchClock) {
      EXPECT_EQ(text, today);
    } else {
      ASSERT_TRUE(text.starts_with(today)) << text;
      EXPECT_TRUE(std::regex_match(text.substr(today.size()), clockLine)) << text;
    }
  }
}

}  // namespace
}  // namespace quillon::app
