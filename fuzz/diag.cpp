// The diagnostic datagram from the socket's bytes to the JSON body.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "check.hpp"
#include "morvel/device_status.hpp"
#include "nvr/nvr_diag.hpp"
#include "sync/channel.hpp"

using namespace quillon;
using fuzz::Check;

namespace {

bool setUp() {
  fuzz::QuietLogger();
  ::setenv("VARN_RSU_NR", "9999", 1);
  return true;
}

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
  static const bool ready = setUp();
  (void)ready;

  sync::Channel<morvel::Report> queue{1};
  int mirrored = 0;
  const nvr::MirrorStep mirror = [&](chainmon::Kind kind, morvel::Report report) {
    Check(kind == chainmon::Kind::Diag && report != nullptr, "mirrored as a diagnostic report");
    ++mirrored;
  };
  const auto result =
      nvr::DiagHandler(nvr::Datagram(data, data + size), nvr::ReportSender{queue}, mirror);
  const auto report = queue.try_receive();

  if (size != nvr::kDiagMessageSize) {
    Check(!result && result.error().kind == nvr::HandlerError::Kind::InvalidSize,
          "a datagram of another size is refused");
    Check(!report && mirrored == 0, "a refused datagram gives no report");
    return 0;
  }
  Check(result.has_value() && report && *report && mirrored == 1,
        "a 32-byte datagram is queued and mirrored once");
  const morvel::DeviceStatus& status = **report;
  Check(status.Header.RollingStockNumber == "9999", "unit number in the header");
  Check(status.Device && status.Device->size() == 1, "one device");
  const morvel::Device& device = status.Device->front();
  Check(device.Identification == "CCTV" && device.IsAvailable, "the available CCTV device");
  Check(device.Properties && device.Properties->size() == 142, "142 properties");

  const auto& properties = *device.Properties;
  Check(properties[0].Value == std::to_string(data[0]), "life sign in decimal");
  Check(properties[1].Value == std::to_string(data[1]), "recording protection in decimal");
  std::set<std::string> names;
  int set = 0;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const auto& p = properties[i];
    Check(p.IsAvailable && p.TimeOfMeasurement == status.Header.TimeOfGeneration,
          "property available and stamped like the header", p.Name);
    Check(names.insert(p.Name).second, "property names are unique", p.Name);
    if (i < 2) continue;
    Check(p.Value == "true" || p.Value == "false", "flag property is true or false", p.Name);
    set += p.Value == "true";
  }
  Check(set == reportedBitsSet(data), "true flags match the datagram's reported bits");

  const std::string body = morvel::ToJson(status);
  Check(fuzz::ValidJson(body), "body is JSON", body);
  return 0;
}
