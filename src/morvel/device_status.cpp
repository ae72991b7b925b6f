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

// The escaped form of the last time text seen: the properties of a report
// share one, so it is escaped once. Lives for one body, while the report holds
// every text it has seen.
class TimeMemo {
 public:
  void append(std::string& out, const Text& time) {
    if (!seen_ || time.data() != last_.data() || time.size() != last_.size()) {
      escaped_.clear();
      AppendJsonString(escaped_, time);
      last_ = time.view();
      seen_ = true;
    }
    out += escaped_;
  }

 private:
  bool seen_ = false;
  std::string_view last_;
  std::string escaped_;
};

void appendProperty(std::string& out, const DeviceProperty& property, TimeMemo& times) {
  out += R"({"propertyName":)";
  if (property.Name.jsonPlain()) {
    out += '"';
    out += property.Name.view();
    out += '"';
  } else {
    AppendJsonString(out, property.Name);
  }
  out += R"(,"propertyIsAvailable":)";
  appendBool(out, property.IsAvailable);
  out += R"(,"propertyValue":)";
  if (property.Value) {
    AppendJsonString(out, *property.Value);
  } else {
    out += "null";
  }
  out += R"(,"timeOfMeasurement":)";
  times.append(out, property.TimeOfMeasurement);
  out += '}';
}

void appendDevice(std::string& out, const Device& device) {
  out += R"({"deviceIdentification":)";
  AppendJsonString(out, device.Identification);
  out += R"(,"deviceIsAvailable":)";
  appendBool(out, device.IsAvailable);
  out += R"(,"DeviceProperty":)";
  TimeMemo times;
  appendList(out, device.Properties, [&](std::string& to, const DeviceProperty& property) {
    appendProperty(to, property, times);
  });
  out += '}';
}

// Roughly one property's share of the body, so a full report grows its buffer once.
constexpr std::size_t kPropertySizeHint = 160;

}  // namespace

std::string ToJson(const DeviceStatus& status) {
  std::string out;
  WriteJson(status, out);
  return out;
}

void WriteJson(const DeviceStatus& status, std::string& out) {
  std::size_t properties = 0;
  if (status.Device) {
    for (const auto& device : *status.Device) {
      if (device.Properties) properties += device.Properties->size();
    }
  }
  out.clear();
  out.reserve(256 + properties * kPropertySizeHint);
  out += R"({"ZKR-Header":{"rollingStockNumber":)";
  AppendJsonString(out, status.Header.RollingStockNumber);
  out += R"(,"timeOfGeneration":)";
  AppendJsonString(out, status.Header.TimeOfGeneration);
  out += R"(},"Device":)";
  appendList(out, status.Device, appendDevice);
  out += '}';
}

}  // namespace quillon::morvel
