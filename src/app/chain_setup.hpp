#pragma once

#include <thread>

#include "app/config.hpp"

namespace quillon::app {

// What the spool writer does besides the configured files.
struct ChainOptions {
  // Looks at the system clock at start and at every pass (clock::ClockWatch),
  // and adds its line to the health file.
  bool WatchClock = false;
};

// Configures the process-wide chain-monitoring registry from `config` (spool
// directory, service "quillon", application "YB", the health file
// `<A>quillon_health.txt` when asked for, every other health file removed)
// and starts its spool writer:
// one pass at once, then one per `interval_in_sec` (5 s when 0 or negative).
// The writer runs until the returned thread is destroyed or asked to stop.
std::jthread setupChainMonitoring(const ServiceConfig& config, ChainOptions options = {});

}  // namespace quillon::app
