#include "common/summary.hpp"

#include <fmt/format.h>

#include "nvr/healthy.hpp"

namespace quillon::tools {

namespace {

// The pointer leads into status, so it is valid only as long as that object lives unchanged.
const std::vector<morvel::DeviceProperty>* propertiesOf(const morvel::DeviceStatus& status) {
  if (!status.Device || status.Device->size() != 1) return nullptr;
  const auto& properties = status.Device->front().Properties;
  return properties ? &*properties : nullptr;
}

bool carries(const morvel::DeviceStatus& status, std::string_view name) {
  if (const auto* properties = propertiesOf(status))
    for (const auto& p : *properties)
      if (p.Name == name) return true;
  return false;
}

}  // namespace

ReportKind KindOf(const morvel::DeviceStatus& status) {
  if (!status.Device || status.Device->size() != 1) return ReportKind::Unknown;
  const morvel::Device& device = status.Device->front();
  // Tested before the property names: an unavailable device that still carries properties falls
  // through and is sorted by them.
  if (!device.IsAvailable && (!device.Properties || device.Properties->empty()))
    return ReportKind::Offline;
  if (carries(status, "ETH_CCTV_SystemLifeSign")) return ReportKind::Diagnostic;
  if (carries(status, "ETH_CCTV_DVRSysSwV")) return ReportKind::SoftwareVersion;
  return ReportKind::Unknown;
}

std::string_view KindName(ReportKind kind) {
  switch (kind) {
    case ReportKind::Diagnostic:
      return "diagnostic";
    case ReportKind::SoftwareVersion:
      return "software version";
    case ReportKind::Offline:
      return "offline";
    case ReportKind::Unknown:
      break;
  }
  return "unknown";
}

std::vector<Deviation> Unhealthy(const morvel::DeviceStatus& status) {
  std::vector<Deviation> deviations;
  if (const auto* properties = propertiesOf(status)) {
    for (const auto& p : *properties) {
      const auto healthy = nvr::HealthyValue(p.Name);
      if (healthy && p.Value != *healthy) deviations.push_back({p.Name, p.Value.value_or("null")});
    }
  }
  return deviations;
}

std::string SummaryLine(const morvel::DeviceStatus& status) {
  const ReportKind kind = KindOf(status);
  std::string availability = "no single device";
  std::size_t count = 0;
  bool judged = false;
  if (status.Device && status.Device->size() == 1) {
    const morvel::Device& device = status.Device->front();
    availability = device.IsAvailable ? "available" : "unavailable";
    if (device.Properties) {
      count = device.Properties->size();
      // One property with a healthy value is enough to allow "all healthy" below; without one the
      // line ends after the count.
      for (const auto& p : *device.Properties)
        judged = judged || nvr::HealthyValue(p.Name).has_value();
    }
  }
  // The widths fit "software version" (16) and "unavailable" (11), which keeps the columns
  // aligned.
  std::string line =
      fmt::format("{} {:<16} {:<11} {:>3} properties", status.Header.TimeOfGeneration,
                  KindName(kind), availability, count);
  const auto deviations = Unhealthy(status);
  if (!deviations.empty()) {
    line += ", not healthy:";
    for (const auto& d : deviations)
      line += fmt::format(" {}={}", d.Name, d.Value);
  } else if (judged) {
    line += ", all healthy";
  }
  return line;
}

}  // namespace quillon::tools
