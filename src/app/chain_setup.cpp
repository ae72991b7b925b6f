#include "app/chain_setup.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "chainmonitoring/chainmonitoring.hpp"
#include "chainmonitoring/health_file.hpp"
#include "health/health.hpp"
#include "util/wait.hpp"

namespace quillon::app {

std::jthread setupChainMonitoring(const ServiceConfig& config) {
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
  if (config.ChainMonitoringConfig.PublishHealth) {
    // A back end that has accepted nothing for three timeouts (a minute at
    // least) is critical: by then offline reports have failed too.
    const auto limit = std::max(std::chrono::seconds{60},
                                3 * std::chrono::seconds{std::clamp<std::int64_t>(
                                        config.Timeout, 0, util::kLongestWait.count() / 3)});
    registry.SetHealthSource(
        [limit] {
          return health::LocalCheck(health::Process().Take(), health::Clock::now(), limit);
        },
        healthFile);
  }
  return chainmonitoring::StartWriter(registry, interval);
}

}  // namespace quillon::app
