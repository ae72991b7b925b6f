// The software-version datagram from the socket's bytes to the JSON body.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "check.hpp"
#include "morvel/device_status.hpp"
#include "nvr/nvr_swv.hpp"
#include "sync/channel.hpp"

using namespace quillon;
using fuzz::Check;

namespace {

bool setUp() {
  fuzz::QuietLogger();
  ::setenv("VARN_RSU_NR", "9999", 1);
  return true;
}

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
  static const bool ready = setUp();
  (void)ready;

  sync::Channel<morvel::Report> queue{1};
  int mirrored = 0;
  const nvr::MirrorStep mirror = [&](chainmon::Kind kind, morvel::Report report) {
    Check(kind == chainmon::Kind::Swv && report != nullptr, "mirrored as a version report");
    ++mirrored;
  };
  const auto result =
      nvr::SwvHandler(nvr::Datagram(data, data + size), nvr::ReportSender{queue}, mirror);
  const auto report = queue.try_receive();

  if (size != nvr::kSwvMessageSize) {
    Check(!result && result.error().kind == nvr::HandlerError::Kind::InvalidSize,
          "a datagram of another size is refused");
    Check(!report && mirrored == 0, "a refused datagram gives no report");
    return 0;
  }
  Check(result.has_value() && report && *report && mirrored == 1,
        "a 256-byte datagram is queued and mirrored once");
  const morvel::DeviceStatus& status = **report;
  Check(status.Header.RollingStockNumber == "9999", "unit number in the header");
  Check(status.Device && status.Device->size() == 1, "one device");
  const morvel::Device& device = status.Device->front();
  Check(device.Identification == "CCTV" && device.IsAvailable, "the available CCTV device");
  Check(device.Properties && device.Properties->size() == 41, "41 properties");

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
    Check(p.Name.view().starts_with("ETH_CCTV_") && names.insert(p.Name.str()).second,
          "property names are unique", p.Name);
    at += width;
  }
  Check(at == nvr::kSwvRecordSize, "the record is read to its end");

  const std::string body = morvel::ToJson(status);
  Check(fuzz::ValidJson(body), "body is JSON", body);
  return 0;
}
