// One writer pass over as many variables as the service mirrors: 142
// diagnostic and 41 software-version properties.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "chainmon/chainmon.hpp"
#include "chainmonitoring/chainmonitoring.hpp"
#include "nvr/nvr_diag.hpp"

namespace {

using quillon::chainmonitoring::chainMonitoring;
namespace chainmon = quillon::chainmon;
namespace nvr = quillon::nvr;

// Two diagnostic reports that differ in a few values, as a stream of them does.
std::array<quillon::morvel::DeviceStatus, 2> twoReports() {
  ::setenv("VARN_RSU_NR", "9999", 1);
  nvr::DiagMessage message{.SystemLifeSign = 1, .IGenSystemMod = 0x8000};
  auto first = nvr::parseDiagMessageToDeviceStatus(message);
  message.SystemLifeSign = 2;
  message.DiagCamABv5 = 0x20000000;
  return {std::move(first), nvr::parseDiagMessageToDeviceStatus(message)};
}

// The mirroring of one diagnostic report into a registry that has its variables,
// as the mirroring worker does it.
void MirrorDiagReportByName(benchmark::State& state) {
  chainMonitoring registry;
  const auto reports = twoReports();
  std::size_t i = 0;
  for (auto _ : state)
    chainmon::UpdateChainMonitoring(registry, reports[i++ % 2]);
  state.SetItemsProcessed(state.iterations() * 142);
}
BENCHMARK(MirrorDiagReportByName);

void SpoolPass183Variables(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  chainMonitoring registry;
  if (!registry.SetSpoolDirectory(folder)) {
    state.SkipWithError("no spool directory");
    return;
  }
  registry.SetServiceName("quillon");
  registry.SetApplicationName("YB");
  for (int i = 0; i < 142; ++i) {
    registry.UpdateStringVariable(fmt::format("ETH_CCTV_DIAG_Property_{:03}", i), "", "false");
  }
  for (int i = 0; i < 41; ++i) {
    registry.UpdateStringVariable(fmt::format("ETH_CCTV_SWV_Version_{:02}", i), "", "2.5.0.17");
  }

  for (auto _ : state) {
    if (auto done = registry.serialize(); !done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 183);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(SpoolPass183Variables);

}  // namespace
