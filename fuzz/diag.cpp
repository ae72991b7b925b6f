// The diagnostic datagram from the socket's bytes to the JSON body.

#include <bit>
#include <cstdint>
#include <set>
#include <string>

#include "check.hpp"
#include "handler_check.hpp"
#include "morvel/device_status.hpp"
#include "nvr/nvr_diag.hpp"

using namespace quillon;
using fuzz::Check;

namespace {

std::uint32_t word(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | p[i];
  return v;
}

// How many reported bits are set, counted from the wire layout alone: the
// flag fields' named bits, and per camera word the frontal camera's group
// (bits 31-29, only where it is present) and cameras 1 to 6 down to bit 11.
int reportedBitsSet(const std::uint8_t* d) {
  constexpr std::uint32_t withFront = 0xFFFFF800, withoutFront = 0x1FFFF800;
  int n = std::popcount(word(d + 2, 2) & 0xFE00u) + std::popcount(d[4] & 0xF0u) +
          std::popcount(d[5] & 0xF0u) + std::popcount(word(d + 6, 2) & 0xFFE0u);
  n += std::popcount(word(d + 8, 4) & withFront);
  for (int w = 12; w < 28; w += 4)
    n += std::popcount(word(d + w, 4) & withoutFront);
  n += std::popcount(word(d + 28, 4) & withFront);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morvel::Report report = fuzz::RunHandler(nvr::DiagHandler, health::Kind::Diag,
                                                 nvr::kDiagMessageSize, 142, data, size);
  if (!report) return 0;
  const morvel::DeviceStatus& status = *report;
  const morvel::Device& device = status.Device->front();

  const auto& properties = *device.Properties;
  Check(properties[0].Value == std::to_string(data[0]), "life sign in decimal");
  Check(properties[1].Value == std::to_string(data[1]), "recording protection in decimal");
  std::set<std::string> names;
  int set = 0;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const auto& p = properties[i];
    Check(p.IsAvailable && p.TimeOfMeasurement == status.Header.TimeOfGeneration,
          "property available and stamped like the header", p.Name);
    Check(names.emplace(p.Name).second, "property names are unique", p.Name);
    if (i < 2) continue;
    Check(p.Value == "true" || p.Value == "false", "flag property is true or false", p.Name);
    set += p.Value == "true";
  }
  Check(set == reportedBitsSet(data), "true flags match the datagram's reported bits");

  const std::string body = morvel::ToJson(status);
  Check(fuzz::ValidJson(body), "body is JSON", body);
  return 0;
}
