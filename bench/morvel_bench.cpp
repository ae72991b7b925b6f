// The report body, and reports per second through the sender against a local
// back end next to a bare libcurl PUT loop of the same body (the ceiling).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/testing.hpp"
#include "morvel/device_status.hpp"
#include "morvel/sender.hpp"
#include "morvel/timeformat.hpp"
#include "sync/channel.hpp"

// The back end comes with the test helpers; without them only the body is measured.
#if __has_include("support/http_backend.hpp")
#include "bare_put.hpp"
#include "support/http_backend.hpp"
#define QUILLON_BENCH_HAS_BACKEND 1
#endif

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

// Shaped like a diagnostic report: one device, 142 text properties.
morvel::DeviceStatus fullReport() {
  const std::string now = morvel::ToMVTimestamp(std::chrono::system_clock::now());
  std::vector<morvel::DeviceProperty> properties;
  for (int i = 0; i < 142; ++i) {
    properties.push_back({fmt::format("ETH_CCTV_mBvk1_CAM{}_PROPERTY_{:03}", i % 6, i), true,
                          i % 3 == 0 ? "true" : fmt::format("{}", i * 37), now});
  }
  return {{"9999", now}, std::vector<morvel::Device>{{"CCTV", true, std::move(properties)}}};
}

void JsonBodyOf142Properties(benchmark::State& state) {
  const auto report = fullReport();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = morvel::ToJson(report);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(JsonBodyOf142Properties);

// As the sender writes it: into one buffer that keeps its room.
void JsonBodyOf142PropertiesIntoReusedBuffer(benchmark::State& state) {
  const auto report = fullReport();
  std::string body;
  std::size_t bytes = 0;
  for (auto _ : state) {
    morvel::WriteJson(report, body);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(JsonBodyOf142PropertiesIntoReusedBuffer);

#ifdef QUILLON_BENCH_HAS_BACKEND

// Each iteration delivers one batch through the sender and one through the
// bare loop; the counters give both rates and the sender's share of the ceiling.
void SenderAgainstBareCurl(benchmark::State& state) {
  constexpr std::size_t kBatch = 100;
  log::testing::SetLevel(log::Level::Warning);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const testing::HttpBackend backend;
  const auto report = std::make_shared<const morvel::DeviceStatus>(fullReport());
  const std::string body = morvel::ToJson(*report);

  sync::Channel<morvel::Report> queue{10};
  std::jthread sender{[&](std::stop_token stop) {
    morvel::Sender(morvel::SenderConfig{backend.url("/sender"), stop}, queue);
  }};
  bench::BarePut bare{backend.url("/bare"), body};

  Clock::duration senderTime{};
  Clock::duration bareTime{};
  std::size_t expected = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i)
      queue.send(report);
    expected += kBatch;
    if (!backend.waitForRequests(expected, std::chrono::seconds(30))) {
      state.SkipWithError("sender fell behind");
      break;
    }
    senderTime += Clock::now() - begin;

    begin = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      if (!bare.put()) {
        state.SkipWithError("bare PUT failed");
        break;
      }
    }
    expected += kBatch;
    bareTime += Clock::now() - begin;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double reports = static_cast<double>(state.iterations() * kBatch);
  if (senderTime.count() > 0 && bareTime.count() > 0) {
    const double senderRate = reports / seconds(senderTime);
    const double bareRate = reports / seconds(bareTime);
    state.counters["sender_reports_per_s"] = senderRate;
    state.counters["bare_curl_puts_per_s"] = bareRate;
    state.counters["sender_to_bare_ratio"] = senderRate / bareRate;
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(SenderAgainstBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif  // QUILLON_BENCH_HAS_BACKEND

}  // namespace
