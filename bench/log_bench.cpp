// What a log record costs: below the level gate, and as one JSON line in a file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/logger.hpp"
#include "log/log.hpp"
#include "log/testing.hpp"

namespace {

using namespace quillon;

// A scratch folder for the log files, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_RecordBelowTheGate(benchmark::State& state) {
  log::testing::Reset();
  app::initLogger({"info", "error", std::nullopt});
  int value = 0;
  for (auto _ : state) {
    log::Debug("Received datagram of {} bytes from {}", ++value, "192.0.2.7:5000");
    benchmark::DoNotOptimize(value);
  }
  log::testing::Reset();
}
BENCHMARK(BM_RecordBelowTheGate);

void BM_JsonLineToFile(benchmark::State& state) {
  ScratchDir dir;
  // Standard output takes only panic records here, so the file sink does all the work.
  log::testing::Reset();
  app::initLogger(
      {"info", "panic",
       std::vector{app::LogFile{(dir.path() / "bench.log").string(), std::nullopt, 0}}});
  int value = 0;
  for (auto _ : state) {
    log::ErrorWith("invalid message size", "Handler reported an error for datagram {}", ++value);
  }
  state.SetItemsProcessed(state.iterations());
  log::testing::Reset();
}
BENCHMARK(BM_JsonLineToFile);

}  // namespace
