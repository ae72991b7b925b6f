// One diagnostic datagram from its bytes to the JSON body the sender PUTs.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "morvel/device_status.hpp"
#include "nvr/nvr_diag.hpp"

namespace {

using namespace quillon;

// The worked example of the diagnostic datagram.
constexpr std::array<std::uint8_t, nvr::kDiagMessageSize> kDatagram{
    0x2A, 0x01, 0x80, 0x00, 0x80, 0x20, 0x04, 0x40, 0x40, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};

void DiagDatagramToJson(benchmark::State& state) {
  ::setenv("VARN_RSU_NR", "9999", 1);
  for (auto _ : state) {
    const auto status = nvr::parseDiagMessageToDeviceStatus(nvr::decodeDiagMessage(kDatagram));
    auto body = morvel::ToJson(status);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(DiagDatagramToJson);

// The report alone, to tell building from writing.
void DiagDatagramToReport(benchmark::State& state) {
  ::setenv("VARN_RSU_NR", "9999", 1);
  for (auto _ : state) {
    auto status = nvr::parseDiagMessageToDeviceStatus(nvr::decodeDiagMessage(kDatagram));
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(DiagDatagramToReport);

}  // namespace
