#pragma once
// Pieces the two datagram kinds share. Internal to the module.

#include <string>

#include "health/health.hpp"
#include "morvel/device_status.hpp"
#include "nvr/watchdog_handler.hpp"

namespace quillon::nvr::detail {

// A property of a report built from a datagram: always available, a text value.
morvel::DeviceProperty makeProperty(std::string name, std::string value,
                                    std::string measurementTime);

// Whether the recorder is heard: a report built from a datagram, or the
// offline report of a silent kind.
enum class Presence { Online, Offline };

// The frame of every report, stamped and received now: the unit's number in the header and
// one "CCTV" device, available when online, with an empty property list. Logs
// which report it starts. Stops the process when VARN_RSU_NR is unset.
morvel::DeviceStatus reportFrame(Presence presence);

// A datagram of `kind` arrived: the kind is no longer silent. Fails with
// "invalid message size" (and counts it) when `size` is not `expected`.
HandlerResult checkDatagram(health::Kind kind, std::size_t size, std::size_t expected);

// Queues `status` and, only once it is queued, hands it to the mirroring.
// Fails when the stop signal of `sender` fires first; then nothing is mirrored.
HandlerResult queueAndMirror(health::Kind kind, morvel::DeviceStatus status,
                             const ReportSender& sender, const MirrorStep& mirror);

// The shared timeout handler: `kind` is silent; one offline report, queued
// unless stopped first.
void queueOfflineReport(health::Kind kind, const ReportSender& sender);

}  // namespace quillon::nvr::detail
