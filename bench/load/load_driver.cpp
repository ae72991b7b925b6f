// End-to-end load on the built service beside a bare libcurl PUT loop, both
// against the same loopback back end (nginx answering 204, started by
// bench/load.sh) and with the same body. For each offered rate the service gets
// a paced stream of diagnostic datagrams over loopback UDP and the bare loop
// makes PUTs at the same pace, in a process of its own; both are measured as
// whole processes. Deliveries are counted in the back end's access logs.

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "load/bare_loop.hpp"
#include "load/drive.hpp"
#include "load/options.hpp"
#include "load/pace.hpp"
#include "load/table.hpp"
#include "morvel/device_status.hpp"
#include "nvr/nvr_diag.hpp"
#include "support/proc_stats.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillon::load;
using quillon::testing::Process;
using quillon::testing::ReadFile;
using quillon::testing::TempDir;

constexpr std::chrono::seconds kIdleWindow = 30s;

// The service's body for the load's datagram, as the bare loop PUTs it.
std::string diagnosticBody() {
  ::setenv("VARN_RSU_NR", "9999", 1);
  return quillon::morvel::ToJson(quillon::nvr::parseDiagMessageToDeviceStatus(
      quillon::nvr::decodeDiagMessage(DiagDatagram())));
}

std::filesystem::path writeConfig(const TempDir& dir, const Options& options, int diagPort,
                                  int swvPort) {
  const auto spoolDir = dir / "spool";
  std::filesystem::create_directories(spoolDir);
  const auto config = dir / "quillon.yml";
  std::ofstream out{config};
  out << fmt::format(
      "logging:\n  default_level: info\n  stdout_level: error\n"
      "chain_monitoring:\n  spool_directory: {}\n  interval_in_sec: 5\n"
      "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 3600\nhold_down_in_seconds: 0\n"
      "mv_endpoint: {}/service\n",
      spoolDir.string(), diagPort, swvPort, options.backend);
  if (!out) throw std::runtime_error("cannot write the configuration");
  return config;
}

// Run time of all threads, and of the spool writer alone (nullopt when there
// is no thread of that name), from one look at the process.
std::pair<long long, std::optional<long long>> runAndSpoolNs(int pid) {
  long long all = 0;
  std::optional<long long> spool;
  for (const auto& [name, ns] : quillon::testing::ThreadRunNs(pid)) {
    all += ns;
    if (name == "spool-writer") spool = ns;
  }
  return {all, spool};
}

int run(const Options& options) {
  const TempDir dir;
  const int diagPort = FreeUdpPort();
  int swvPort = FreeUdpPort();
  while (swvPort == diagPort)
    swvPort = FreeUdpPort();
  const auto config = writeConfig(dir, options, diagPort, swvPort);
  if (::access(options.binary.c_str(), X_OK) != 0)
    throw std::runtime_error(fmt::format("no service binary at {}", options.binary));

  // The environment of the packaged unit, gnutls's included.
  auto [program, args] = OnCpu(options.cpu, options.binary, {"-config", config.string()});
  Process service{program,
                  args,
                  {{"PATH", "/usr/bin:/bin"},
                   {"TZ", "UTC"},
                   {"GNUTLS_NO_IMPLICIT_INIT", "1"},
                   {"VARN_RSU_ZKR_TYPE", "KOLT48B"},
                   {"VARN_RSU_NR", "9999"}},
                  dir.path().string()};

  // A report at the back end proves the whole road; its body is the bare loop's.
  const auto spoolFile = dir / "spool" / "quillon.txt";
  const auto upBy = Clock::now() + 10s;
  while (!std::filesystem::exists(spoolFile)) {
    CheckInterrupted();
    if (service.wait(0ms)) throw std::runtime_error("the service ended at start");
    if (Clock::now() > upBy) throw std::runtime_error("the service wrote no spool file in 10 s");
    std::this_thread::sleep_for(20ms);
  }
  {
    const DatagramSocket socket{diagPort};
    while (Answered(options.serviceLog) == 0) {
      CheckInterrupted();
      if (Clock::now() > upBy) throw std::runtime_error("no report at the back end in 10 s");
      socket.send();
      std::this_thread::sleep_for(100ms);
    }
  }
  std::this_thread::sleep_for(1s);
  const std::string body = diagnosticBody();
  const auto bodyFile = dir / "body.json";
  std::ofstream{bodyFile, std::ios::binary} << body;

  std::vector<Row> rows;
  for (const long rate : options.rates)
    rows.push_back(Row{.rate = rate});
  // Whole sweeps one after the other, so that a slow spell of the machine
  // falls on several rates rather than on every run of one.
  for (long run = 1; run <= options.runs; ++run) {
    for (Row& total : rows) {
      Row row{.rate = total.rate};
      row.service = DriveService(row.rate, options.seconds, options.serviceLog, service, diagPort);
      row.bare = RunBareLoop(options.backend + "/bare", bodyFile.string(), row.rate,
                             options.seconds, options.cpu);
      if (row.bare.failures > 0)
        fmt::print("bare PUTs that failed at {}/s: {}\n", RateName(row.rate), row.bare.failures);
      Pool(total, row);
      fmt::print(stderr, "done: {}/s, run {} of {}\n", RateName(total.rate), run, options.runs);
    }
  }
  Ending ending;
  ending.bodyBytes = body.size();
  ending.idleWindow = kIdleWindow;
  const auto [idleBefore, spoolBefore] = runAndSpoolNs(service.pid());
  const long long sleepsBefore = quillon::testing::VoluntarySwitches(service.pid());
  std::this_thread::sleep_for(kIdleWindow);
  const auto [idleAfter, spoolAfter] = runAndSpoolNs(service.pid());
  ending.idleCpuSeconds = static_cast<double>(idleAfter - idleBefore) / 1e9;
  if (spoolBefore && spoolAfter)
    ending.idleSpoolSeconds = static_cast<double>(*spoolAfter - *spoolBefore) / 1e9;
  ending.idleWakeUps = quillon::testing::VoluntarySwitches(service.pid()) - sleepsBefore;
  ending.peakRssKiB = quillon::testing::PeakRssKiB(service.pid());
  ending.spoolHasValues = ReadFile(spoolFile).find("ETH_CCTV_SystemLifeSign") != std::string::npos;
  service.signal(SIGTERM);
  ending.exitStatus = service.wait(5s);

  PrintTable(options, rows, ending);
  return ending.exitStatus == 0 && ending.spoolHasValues ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view{argv[1]} == kBareLoopFlag) return BareLoopMain(argc, argv);
  std::optional<Options> options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const UsageError& e) {
    fmt::print(stderr, "quillon_load: {}\n{}", e.what(), kUsage);
    return 2;
  }
  if (!options) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const sigset_t blocked = StopSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  int status = 1;
  try {
    status = run(*options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "quillon_load: {}\n", e.what());
  }
  return status;
}
