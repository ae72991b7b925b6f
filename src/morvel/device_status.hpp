#pragma once
// The status report sent to the back end. A report is filled completely by its
// builder and never changed after it is queued; the sender and the mirroring
// share it read-only through `Report`.
//
// A property views its name and time: names come from tables that live as long
// as the program, and all properties of a report share one time text, so a
// report of 142 properties costs a few allocations rather than hundreds.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::morvel {

struct DeviceProperty {
  std::string_view Name;
  bool IsAvailable = false;
  std::optional<std::string> Value;  // nullopt is written as null
  std::string_view TimeOfMeasurement;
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
  // Keeps alive the texts its properties view that no table holds for the
  // program's life (the time text); copies share them. Not part of the body.
  std::shared_ptr<const void> Texts = {};
};

using Report = std::shared_ptr<const DeviceStatus>;

// The header's time of generation, copied into `status.Texts` for its
// properties to view. For a report being built: it replaces what `Texts` held.
std::string_view KeepTimeOfGeneration(DeviceStatus& status);

// The JSON body: members in order, no blanks, no trailing line feed.
std::string ToJson(const DeviceStatus& status);
// The same body written over `out`, whose room is kept from one report to the next.
void WriteJson(const DeviceStatus& status, std::string& out);

}  // namespace quillon::morvel
