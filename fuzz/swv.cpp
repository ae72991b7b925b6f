// The software-version datagram from the socket's bytes to the JSON body.

#include <cstdint>
#include <set>
#include <string>

#include "check.hpp"
#include "handler_check.hpp"
#include "morvel/device_status.hpp"
#include "nvr/nvr_swv.hpp"

using namespace quillon;
using fuzz::Check;

namespace {

// "a.b.c.d" (or "a.b" for the hardware version) of `count` bytes at `at`.
std::string dotted(const std::uint8_t* data, std::size_t at, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += '.';
    text += std::to_string(data[at + i]);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morvel::Report report =
      fuzz::RunHandler(nvr::SwvHandler, health::Kind::Swv, nvr::kSwvMessageSize, 41, data, size);
  if (!report) return 0;
  const morvel::DeviceStatus& status = *report;
  const morvel::Device& device = status.Device->front();

  // Fields lie back to back: two versions, the short hardware version, then
  // the 38 camera versions; the 94 bytes after them never show.
  std::set<std::string> names;
  std::size_t at = 0;
  for (std::size_t i = 0; i < device.Properties->size(); ++i) {
    const auto& p = (*device.Properties)[i];
    const std::size_t width = i == 2 ? 2 : 4;
    Check(p.Value == dotted(data, at, width), "version text from its bytes", p.Name);
    Check(p.IsAvailable && p.TimeOfMeasurement == status.Header.TimeOfGeneration,
          "property available and stamped like the header", p.Name);
    Check(p.Name.starts_with("ETH_CCTV_") && names.emplace(p.Name).second,
          "property names are unique", p.Name);
    at += width;
  }
  Check(at == nvr::kSwvRecordSize, "the record is read to its end");

  const std::string body = morvel::ToJson(status);
  Check(fuzz::ValidJson(body), "body is JSON", body);
  return 0;
}
