#include "outage/state.hpp"

#include <algorithm>
#include <cstdint>

namespace quillon::outage {

namespace {

void appendSize(std::string& out, std::size_t value) {
  const auto size = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8)
    out += static_cast<char>((size >> shift) & 0xff);
}

void appendPart(std::string& out, std::string_view part) {
  appendSize(out, part.size());
  out += part;
}

}  // namespace

std::string StateOf(const morvel::DeviceStatus& report) {
  std::string state;
  if (!report.Device) return state;
  appendSize(state, report.Device->size());
  for (const morvel::Device& device : *report.Device) {
    appendPart(state, device.Identification);
    state += device.IsAvailable ? 'A' : 'a';
    if (!device.Properties) {
      state += 'n';
      continue;
    }
    state += 'p';
    appendSize(state, static_cast<std::size_t>(std::ranges::count_if(
                          *device.Properties,
                          [](const morvel::DeviceProperty& p) { return p.Name != kLifeSign; })));
    for (const morvel::DeviceProperty& property : *device.Properties) {
      if (property.Name == kLifeSign) continue;
      appendPart(state, property.Name);
      state += property.Value ? 'v' : 'n';
      if (property.Value) appendPart(state, *property.Value);
    }
  }
  return state;
}

}  // namespace quillon::outage
