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

// The properties of a report share one time text: it is escaped once per body.
class PropertyWriter {
 public:
  void operator()(std::string& out, const DeviceProperty& property) {
    out += R"({"propertyName":)";
    AppendJsonString(out, property.Name);
    out += property.IsAvailable ? R"(,"propertyIsAvailable":true,"propertyValue":)"
                                : R"(,"propertyIsAvailable":false,"propertyValue":)";
    if (property.Value) {
      AppendJsonString(out, *property.Value);
    } else {
      out += "null";
    }
    out += R"(,"timeOfMeasurement":)";
    // The same view is the same text while the body is written: no need to compare bytes.
    const std::string_view time = property.TimeOfMeasurement;
    if (time.data() != time_.data() || time.size() != time_.size() || escapedTime_.empty()) {
      time_ = time;
      escapedTime_.clear();
      AppendJsonString(escapedTime_, time_);
    }
    out += escapedTime_;
    out += '}';
  }

 private:
  std::string_view time_;
  std::string escapedTime_;
};

void appendDevice(std::string& out, const Device& device) {
  out += R"({"deviceIdentification":)";
  AppendJsonString(out, device.Identification);
  out += R"(,"deviceIsAvailable":)";
  appendBool(out, device.IsAvailable);
  out += R"(,"DeviceProperty":)";
  appendList(out, device.Properties, PropertyWriter{});
  out += '}';
}

}  // namespace

std::string_view KeepTimeOfGeneration(DeviceStatus& status) {
  auto time = std::make_shared<const std::string>(status.Header.TimeOfGeneration);
  const std::string_view view = *time;
  status.Texts = std::move(time);
  return view;
}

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
