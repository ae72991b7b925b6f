#include "morvel/device_status.hpp"

#include "util/json_string.hpp"

namespace quillon::morvel {

namespace {

using util::AppendJsonString;

void appendBool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// An absent list is null, an empty one [].
template <typename T, typename AppendOne>
void appendList(std::string& out, const std::optional<std::vector<T>>& list, AppendOne appendOne) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const T& item : *list) {
    if (!first) out += ',';
    first = false;
    appendOne(out, item);
  }
  out += ']';
}

void appendProperty(std::string& out, const DeviceProperty& property) {
  out += R"({"propertyName":)";
  AppendJsonString(out, property.Name);
  out += R"(,"propertyIsAvailable":)";
  appendBool(out, property.IsAvailable);
  out += R"(,"propertyValue":)";
  if (property.Value) {
    AppendJsonString(out, *property.Value);
  } else {
    out += "null";
  }
  out += R"(,"timeOfMeasurement":)";
  AppendJsonString(out, property.TimeOfMeasurement);
  out += '}';
}

void appendDevice(std::string& out, const Device& device) {
  out += R"({"deviceIdentification":)";
  AppendJsonString(out, device.Identification);
  out += R"(,"deviceIsAvailable":)";
  appendBool(out, device.IsAvailable);
  out += R"(,"DeviceProperty":)";
  appendList(out, device.Properties, appendProperty);
  out += '}';
}

}  // namespace

std::string ToJson(const DeviceStatus& status) {
  std::string out;
  WriteJson(status, out);
  return out;
}

void WriteJson(const DeviceStatus& status, std::string& out) {
  out.clear();
  out += R"({"ZKR-Header":{"rollingStockNumber":)";
  AppendJsonString(out, status.Header.RollingStockNumber);
  out += R"(,"timeOfGeneration":)";
  AppendJsonString(out, status.Header.TimeOfGeneration);
  out += R"(},"Device":)";
  appendList(out, status.Device, appendDevice);
  out += '}';
}

}  // namespace quillon::morvel
