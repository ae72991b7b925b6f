#include "app/chain_setup.hpp"

#include "chainmonitoring/chainmonitoring.hpp"

namespace quillon::app {

std::jthread setupChainMonitoring(const ServiceConfig& config) {
  auto& registry = chainmonitoring::chainMonitoring::GetInstance();
  const auto interval = chainmonitoring::ApplyConfig(registry, config.ChainMonitoringConfig);
  registry.SetServiceName("quillon");
  registry.SetApplicationName("YB");
  return chainmonitoring::StartWriter(registry, interval);
}

}  // namespace quillon::app
