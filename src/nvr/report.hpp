#pragma once
// Pieces the two datagram kinds share. Internal to the module.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "chainmon/chainmon.hpp"
#include "health/health.hpp"
#include "morvel/device_status.hpp"
#include "nvr/watchdog_handler.hpp"

namespace quillon::nvr::detail {

// A property of a report built from a datagram: always available, a text value.
morvel::DeviceProperty makeProperty(morvel::Text name, std::string value,
                                    morvel::Text measurementTime);

// A table of property names made once: kept, with the strings it views, for
// the process's life, so that every report may refer to them from any thread.
const std::vector<morvel::Text>& keepNames(std::vector<std::string> texts);

// The device list of a report: `device` moved in (a braced list would copy it
// and its properties).
std::vector<morvel::Device> oneDevice(morvel::Device device);

// A datagram of `kind` arrived: the kind is no longer silent. Fails with
// "invalid message size" (and counts it) when `size` is not `expected`.
HandlerResult checkDatagram(health::Kind kind, std::size_t size, std::size_t expected);

// Queues `status` and, only once it is queued, hands it to the mirroring.
// Fails when the stop signal of `sender` fires first; then nothing is mirrored.
HandlerResult queueAndMirror(chainmon::Kind kind, morvel::DeviceStatus status,
                             const ReportSender& sender, const MirrorStep& mirror);

// The shared timeout handler: `kind` is silent; one offline report, queued
// unless stopped first.
void queueOfflineReport(health::Kind kind, const ReportSender& sender);

}  // namespace quillon::nvr::detail
