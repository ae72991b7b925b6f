// One writer pass over as many variables as the service mirrors: 142
// diagnostic and 41 software-version properties.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "chainmonitoring/chainmonitoring.hpp"

namespace {

using quillon::chainmonitoring::chainMonitoring;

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
