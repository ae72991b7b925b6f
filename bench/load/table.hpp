#pragma once
// The driver's results: one row per offered rate, pooled over the runs, and
// the table printed from them.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "load/bare_loop.hpp"
#include "load/drive.hpp"
#include "load/options.hpp"

namespace quillon::load {

struct Row {
  long rate = 0;
  ServiceRun service{};
  BareRun bare{};
};

// Another run of the same rate pooled into `total`: its rates and per-1000
// figures are then those of all runs together.
void Pool(Row& total, const Row& run);

// What the driver saw of the service after the sweeps.
struct Ending {
  std::size_t bodyBytes = 0;
  long peakRssKiB = 0;
  double idleCpuSeconds = 0;
  // The part of it the spool writer spent on its passes; nullopt without such a thread.
  std::optional<double> idleSpoolSeconds;
  std::chrono::seconds idleWindow{};
  long long idleWakeUps = 0;  // voluntary switches of all threads over the idle window
  bool spoolHasValues = false;
  std::optional<int> exitStatus;  // after SIGTERM; nullopt when it did not end in time
};

// Prints the table of `rows` and the lines of `ending` on standard output.
void PrintTable(const Options& options, const std::vector<Row>& rows, const Ending& ending);

}  // namespace quillon::load
