/*
 * Adds up the runs of each rate and prints the final report. Pool folds one run into its rate's
 * total, keeping raw counts and seconds; PrintTable derives rates, costs and ratios only from
 * these sums. The small helpers return 0 where a divisor is 0, so a run without deliveries prints
 * as zeros rather than as infinity or not-a-number. The idle, memory and exit figures come from
 * Ending, which belongs to the whole session and not to a rate.
 */
#include "load/table.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace quillon::load {

namespace {

double perSecond(long long count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

// Seconds to milliseconds and one report to a thousand give the factor 1e6: 2.5 s for 50000
// reports is 50 ms per thousand.
double msPerThousand(double cpu, long long count) {
  return count > 0 ? cpu * 1e6 / static_cast<double>(count) : 0;
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

// Where a report's CPU goes: each thread's run time per delivered report.
std::string byThread(const ServiceRun& run) {
  std::string text;
  for (const auto& [name, ns] : run.threadNs) {
    // Nanoseconds to microseconds, then per report: 30000000 ns over 2000 reports is 15 us.
    const double us =
        run.delivered > 0 ? static_cast<double>(ns) / 1000 / static_cast<double>(run.delivered) : 0;
    // Threads below half a microsecond are left out, as they would print as 0. Each entry ends in
    // a comma, and the last one is removed below.
    if (us >= 0.5) text += fmt::format(" {} {:.0f},", name, us);
  }
  if (!text.empty()) text.pop_back();
  return text;
}

}  // namespace

// Summing before dividing weights each run by its length: 10000 in 10 s and 9000 in 12 s give
// 19000 / 22, about 864 a second, not the mean of 1000 and 750. The rate itself is left alone, so
// the caller must set it in the total.
void Pool(Row& total, const Row& run) {
  ServiceRun& service = total.service;
  service.offered += run.service.offered;
  service.delivered += run.service.delivered;
  service.window += run.service.window;
  service.cpu += run.service.cpu;
  service.drops += run.service.drops;
  service.switches += run.service.switches;
  for (const auto& [name, ns] : run.service.threadNs)
    service.threadNs[name] += ns;
  BareRun& bare = total.bare;
  bare.delivered += run.bare.delivered;
  bare.failures += run.bare.failures;
  bare.window += run.bare.window;
  bare.cpu += run.bare.cpu;
  // Each run has its own child process, so the peaks are compared, not added.
  bare.rssKiB = std::max(bare.rssKiB, run.bare.rssKiB);
}

void PrintTable(const Options& options, const std::vector<Row>& rows, const Ending& ending) {
  fmt::print(
      "body {} bytes, {} s per rate and run, {} run{} pooled; CPU and peak RSS of whole "
      "processes; {}\n",
      ending.bodyBytes, options.seconds, options.runs, options.runs == 1 ? "" : "s",
      options.cpu < 0 ? std::string{"on any CPU"}
                      : fmt::format("each on CPU {} only", options.cpu));
  // The two heading lines and the row format below share their column widths; change all three
  // together.
  fmt::print("{:>7} | {:>9} {:>9} {:>6} | {:>8} {:>8} {:>6} | {:>7} {:>9} | {:>8}\n", "offered",
             "delivered", "/s", "", "CPU ms", "/1000", "", "kernel", "delivered", "switches");
  fmt::print("{:>7} | {:>9} {:>9} {:>6} | {:>8} {:>8} {:>6} | {:>7} {:>9} | {:>8}\n", "/s",
             "quillon", "bare", "ratio", "quillon", "bare", "ratio", "drops", "fraction",
             "/report");
  // The two bests are kept apart and may come from different rates, so their ratio need not appear
  // in any row.
  double bestService = 0;
  double bestBare = 0;
  long bareRss = 0;
  for (const Row& row : rows) {
    const double service = perSecond(row.service.delivered, row.service.window);
    const double bare = perSecond(row.bare.delivered, row.bare.window);
    const double serviceCpu = msPerThousand(row.service.cpu, row.service.delivered);
    const double bareCpu = msPerThousand(row.bare.cpu, row.bare.delivered);
    bestService = std::max(bestService, service);
    bestBare = std::max(bestBare, bare);
    bareRss = std::max(bareRss, row.bare.rssKiB);
    // A CPU ratio above 1 means the service spends more per report than the bare loop. The
    // fraction is delivered over offered datagrams, for the service alone.
    fmt::print(
        "{:>7} | {:>9.0f} {:>9.0f} {:>6.3f} | {:>8.0f} {:>8.0f} {:>6.2f} | {:>7} {:>9.4f} | "
        "{:>8.2f}\n",
        RateName(row.rate), service, bare, ratio(service, bare), serviceCpu, bareCpu,
        ratio(serviceCpu, bareCpu), row.service.drops,
        ratio(static_cast<double>(row.service.delivered), static_cast<double>(row.service.offered)),
        ratio(static_cast<double>(row.service.switches),
              static_cast<double>(row.service.delivered)));
  }
  fmt::print("best delivered/s: quillon {:.0f}, bare {:.0f}, ratio {:.3f}\n", bestService, bestBare,
             ratio(bestService, bestBare));
  for (const Row& row : rows)
    fmt::print("CPU us per report by thread at {}/s:{}\n", RateName(row.rate),
               byThread(row.service));
  fmt::print("peak RSS: quillon {:.1f} MiB, bare {:.1f} MiB\n",
             static_cast<double>(ending.peakRssKiB) / 1024, static_cast<double>(bareRss) / 1024);
  const double idleWindow = static_cast<double>(ending.idleWindow.count());
  // Relative to one CPU: 0.15 s over a window of 30 s is 0.5 %. Several busy threads could exceed
  // 100 %.
  const auto percent = [&](double seconds) {
    return idleWindow > 0 ? 100 * seconds / idleWindow : 0;
  };
  fmt::print(
      "idle CPU: quillon {:.2f} % over {} s ({:.1f} ms, {} voluntary switches over all threads; a "
      "spool pass every 5 s)\n",
      percent(ending.idleCpuSeconds), ending.idleWindow.count(), ending.idleCpuSeconds * 1000,
      ending.idleWakeUps);
  // Empty when the thread was not found at both ends of the idle window. The others' share is the
  // remainder of the total, not a measurement of its own.
  if (ending.idleSpoolSeconds) {
    const double spool = *ending.idleSpoolSeconds;
    const double others = ending.idleCpuSeconds - spool;
    fmt::print(
        "idle CPU by thread: spool-writer {:.2f} % ({:.1f} ms), the others {:.2f} % ({:.1f} ms)\n",
        percent(spool), spool * 1000, percent(others), others * 1000);
  } else {
    fmt::print("idle CPU by thread: no spool-writer thread found\n");
  }
  fmt::print("spool file carries the datagram's values: {}\n",
             ending.spoolHasValues ? "yes" : "no");
  // An empty status means the process had not ended within the wait, which is distinct from ending
  // with a non-zero status.
  fmt::print("exit status after SIGTERM: {}\n",
             ending.exitStatus ? std::to_string(*ending.exitStatus) : "none in 5 s");
}

}  // namespace quillon::load
