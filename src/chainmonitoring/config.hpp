#pragma once

#include <cstdint>
#include <string>

namespace quillon::chainmonitoring {

// The `chain_monitoring` block of the configuration file.
struct ChainMonitoringConfig {
  std::string SpoolDirectory;  // key spool_directory; empty keeps the default
  std::int64_t Interval = 0;   // key interval_in_sec; 0 means 5 seconds
  bool PublishHealth = false;  // key publish_health: the service's own health as a local check
};

}  // namespace quillon::chainmonitoring
