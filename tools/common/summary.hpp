#pragma once
// One line per received report, as the sink prints it.

#include <string>
#include <string_view>
#include <vector>

#include "morvel/device_status.hpp"

namespace quillon::tools {

enum class ReportKind { Diagnostic, SoftwareVersion, Offline, Unknown };

// Offline: one unavailable device without properties. Otherwise the kind
// whose first property the report carries.
ReportKind KindOf(const morvel::DeviceStatus& status);
std::string_view KindName(ReportKind kind);

struct Deviation {
  std::string Name;
  std::string Value;
};

// The properties whose value is not their healthy one, in report order.
std::vector<Deviation> Unhealthy(const morvel::DeviceStatus& status);

// "<time> <kind> <availability> <n> properties[, all healthy | , not healthy: name=value ...]"
std::string SummaryLine(const morvel::DeviceStatus& status);

}  // namespace quillon::tools
