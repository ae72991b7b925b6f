#include "app/chain_setup.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "chainmonitoring/chainmonitoring.hpp"
#include "chainmonitoring/health_file.hpp"
#include "clock/clock_watch.hpp"
#include "health/health.hpp"
#include "util/wait.hpp"

namespace quillon::app {

std::jthread setupChainMonitoring(const ServiceConfig& config, ChainOptions options) {
  auto& registry = chainmonitoring::chainMonitoring::GetInstance();
  const auto interval = chainmonitoring::ApplyConfig(registry, config.ChainMonitoringConfig);
  registry.SetServiceName("quillon");
  registry.SetApplicationName("YB");
  // Of the health files only the one written from now on may stay; none when
  // it is not published.
  const std::string healthFile = config.ChainMonitoringConfig.PublishHealth
                                     ? chainmonitoring::HealthFileName("quillon", interval)
                                     : std::string{};
  chainmonitoring::RemoveOtherHealthFiles(registry.SpoolDirectory(), "quillon", healthFile);
  // Shared by the pass hook and the health source, both on the writer's thread.
  std::shared_ptr<clock::ClockWatch> watch;
  if (options.WatchClock) watch = std::make_shared<clock::ClockWatch>(clock::SystemSources());
  registry.SetPassHook(watch ? std::function<void()>{[watch] { watch->Look(); }} : nullptr);
  if (config.ChainMonitoringConfig.PublishHealth) {
    // A back end that has accepted nothing for three timeouts (a minute at
    // least) is critical: by then offline reports have failed too.
    const auto limit = std::max(std::chrono::seconds{60},
                                3 * std::chrono::seconds{std::clamp<std::int64_t>(
                                        config.Timeout, 0, util::kLongestWait.count() / 3)});
    registry.SetHealthSource(
        [limit, watch] {
          std::string text =
              health::LocalCheck(health::Process().Take(), health::Clock::now(), limit);
          if (watch) text += watch->HealthLine();
          return text;
        },
        healthFile);
  }
  return chainmonitoring::StartWriter(registry, interval);
}

}  // namespace quillon::app
