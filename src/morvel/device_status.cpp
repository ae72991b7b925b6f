#include "morvel/device_status.hpp"

#include <cassert>
#include <string_view>

#include "util/json_string.hpp"

namespace quillon::morvel {

namespace {

using util::AppendJsonString;
using util::PutRaw;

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
  std::string_view escaped(const Text& time) {
    if (!seen_ || time.data() != last_.data() || time.size() != last_.size()) {
      escaped_.clear();
      AppendJsonString(escaped_, time);
      last_ = time.view();
      seen_ = true;
    }
    return escaped_;
  }

 private:
  bool seen_ = false;
  std::string_view last_;
  std::string escaped_;
};

constexpr std::string_view kNameKey = R"({"propertyName":)";
constexpr std::string_view kAvailableKey = R"(,"propertyIsAvailable":)";
constexpr std::string_view kValueKey = R"(,"propertyValue":)";
constexpr std::string_view kTimeKey = R"(,"timeOfMeasurement":)";
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";
constexpr std::size_t kPropertyFrame = kNameKey.size() + kAvailableKey.size() + kFalse.size() +
                                       kValueKey.size() + kTimeKey.size() + 1;  // and '}'

// A report's body is mostly properties: each is written in one go into room
// reserved for its longest form, not piece by piece.
void appendProperty(std::string& out, const DeviceProperty& property, TimeMemo& times) {
  const std::string_view time = times.escaped(property.TimeOfMeasurement);
  const std::size_t name = property.Name.jsonPlain() ? property.Name.size() + 2
                                                     : util::JsonStringBound(property.Name.size());
  const std::size_t bound = kPropertyFrame + name +
                            (property.Value ? util::JsonStringBound(property.Value->size()) : 4) +
                            time.size();
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + bound, [&](char* data, std::size_t) {
    char* at = PutRaw(data + size, kNameKey);
    if (property.Name.jsonPlain()) {
      *at++ = '"';
      at = PutRaw(at, property.Name.view());
      *at++ = '"';
    } else {
      at = util::WriteJsonString(at, property.Name);
    }
    at = PutRaw(at, kAvailableKey);
    at = property.IsAvailable ? PutRaw(at, kTrue) : PutRaw(at, kFalse);
    at = PutRaw(at, kValueKey);
    at = property.Value ? util::WriteJsonString(at, *property.Value) : PutRaw(at, "null");
    at = PutRaw(at, kTimeKey);
    at = PutRaw(at, time);
    *at++ = '}';
    // Past the bound would be past the room: the frame above must match kPropertyFrame.
    assert(at <= data + size + bound);
    return static_cast<std::size_t>(at - data);
  });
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
