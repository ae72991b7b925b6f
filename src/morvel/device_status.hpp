#pragma once
// The status report sent to the back end. A report is filled completely by its
// builder and never changed after it is queued; the sender and the mirroring
// share it read-only through `Report`.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health/health.hpp"

namespace quillon::morvel {

struct DeviceProperty {
  std::string Name;
  bool IsAvailable = false;
  std::optional<std::string> Value;  // nullopt is written as null
  std::string TimeOfMeasurement;
};

struct Device {
  std::string Identification;
  bool IsAvailable = false;
  std::optional<std::vector<DeviceProperty>> Properties;  // nullopt: null, empty: []
};

struct ZkrHeader {
  std::string RollingStockNumber;
  std::string TimeOfGeneration;
};

struct DeviceStatus {
  ZkrHeader Header;
  std::optional<std::vector<morvel::Device>> Device;
  // When its datagram arrived (an offline report: when it was built), on the
  // monotonic clock; what its age is judged by. Not part of the body.
  std::chrono::steady_clock::time_point Received{};
  // Which datagram kind the report speaks for (an offline report for its
  // watchdog's); never part of the body. nullopt: none, as in tools and tests.
  std::optional<health::Kind> Kind{};
};

using Report = std::shared_ptr<const DeviceStatus>;

// The JSON body: members in order, no blanks, no trailing line feed.
std::string ToJson(const DeviceStatus& status);
// The same body written over `out`, whose room is kept from one report to the next.
void WriteJson(const DeviceStatus& status, std::string& out);

}  // namespace quillon::morvel
