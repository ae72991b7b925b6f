#pragma once
// What the diagnostic and software-version harnesses share: the handler run on
// the datagram, the refusal of any other size, and the frame of the report.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "health/health.hpp"
#include "morvel/device_status.hpp"
#include "nvr/watchdog_handler.hpp"
#include "sync/channel.hpp"

namespace quillon::fuzz {

// Runs `handler` on the datagram. A datagram of `wantedSize` must give one
// queued, once-mirrored report of one available "CCTV" device with
// `propertyCount` properties: that report is returned. Any other size must be
// refused with no report: nullptr.
template <typename Handler>
morvel::Report RunHandler(Handler handler, health::Kind kind, std::size_t wantedSize,
                          std::size_t propertyCount, const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    QuietLogger();
    ::setenv("VARN_RSU_NR", "9999", 1);
    return true;
  }();
  (void)ready;

  sync::Channel<morvel::Report> queue{1};
  int mirrored = 0;
  const nvr::MirrorStep mirror = [&](health::Kind mirroredKind, morvel::Report report) {
    Check(mirroredKind == kind && report != nullptr, "mirrored as its own kind");
    ++mirrored;
  };
  const auto result =
      handler(nvr::Arrived{nvr::Datagram(data, data + size)}, nvr::ReportSender{queue}, mirror);
  auto report = queue.try_receive();

  if (size != wantedSize) {
    Check(!result && result.error().kind == nvr::HandlerError::Kind::InvalidSize,
          "a datagram of another size is refused");
    Check(!report && mirrored == 0, "a refused datagram gives no report");
    return nullptr;
  }
  Check(result.has_value() && report && *report && mirrored == 1,
        "a datagram of its size is queued and mirrored once");
  const morvel::DeviceStatus& status = **report;
  Check(status.Header.RollingStockNumber == "9999", "unit number in the header");
  Check(status.Device && status.Device->size() == 1, "one device");
  const morvel::Device& device = status.Device->front();
  Check(device.Identification == "CCTV" && device.IsAvailable, "the available CCTV device");
  Check(device.Properties && device.Properties->size() == propertyCount,
        "the kind's number of properties");
  return std::move(*report);
}

}  // namespace quillon::fuzz
