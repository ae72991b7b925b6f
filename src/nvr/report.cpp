/*
 * Builds the report frame and carries finished reports to the sender's queue for the datagram
 * kinds. A handler checks the size first, fills a frame and passes it to the queueing step, which
 * mirrors it only after the queue took it; the timeout path builds an offline frame and only
 * queues it. Both paths also tell the process-wide health state whether the kind is silent.
 */
#include "nvr/report.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "morvel/timeformat.hpp"
#include "notify/notify.hpp"
#include "rs/rs.hpp"

namespace quillon::nvr::detail {

namespace {

// Waiting for room in the queue is no hang: a back end that is down fills it.
bool sendWaiting(const ReportSender& sender, morvel::Report report) {
  // The marker has to live until send returns, which may block while the queue is full.
  const notify::Waiting room;
  return sender.send(std::move(report));
}

}  // namespace

morvel::DeviceProperty makeProperty(std::string name, std::string value,
                                    std::string measurementTime) {
  return {.Name = std::move(name),
          .IsAvailable = true,
          .Value = std::move(value),
          .TimeOfMeasurement = std::move(measurementTime)};
}

morvel::DeviceStatus reportFrame(Presence presence) {
  auto timestamp = morvel::ToMVTimestamp(std::chrono::system_clock::now());
  auto number = rs::GetRollingStockNumber();
  const bool online = presence == Presence::Online;
  // Logged before the return below, which moves both strings out.
  if (online) {
    log::Debug("Generating DeviceStatus message for RSU {} at {}", number, timestamp);
  } else {
    log::Debug("Generating DeviceStatus offline message for RSU {} at {}", number, timestamp);
  }
  std::vector<morvel::Device> devices;
  devices.push_back({.Identification = "CCTV",
                     .IsAvailable = online,
                     .Properties = std::vector<morvel::DeviceProperty>{}});
  return {
      .Header = {.RollingStockNumber = std::move(number), .TimeOfGeneration = std::move(timestamp)},
      .Device = std::move(devices),
      .Received = std::chrono::steady_clock::now()};
}

HandlerResult checkDatagram(health::Kind kind, std::size_t size, std::size_t expected) {
  // Cleared before the size test, so a datagram of the wrong size still ends the silence, though
  // it gives no report.
  health::Process().SetSilent(kind, false);
  if (size == expected) return {};
  health::Process().CountWrongSize(kind);
  log::Warn("Dropping message with invalid size {}", size);
  return std::unexpected(HandlerError{HandlerError::Kind::InvalidSize, "invalid message size"});
}

HandlerResult queueAndMirror(health::Kind kind, morvel::DeviceStatus status,
                             const ReportSender& sender, const MirrorStep& mirror) {
  status.Kind = kind;
  // The queue and the mirroring share one immutable report.
  morvel::Report report = std::make_shared<const morvel::DeviceStatus>(std::move(status));
  // Passes a copy of the shared pointer, since the report is needed again for the mirroring.
  if (!sendWaiting(sender, report)) {
    return std::unexpected(HandlerError{HandlerError::Kind::StoppedBeforeQueued,
                                        "stopped before the report was queued"});
  }
  mirror(kind, std::move(report));
  return {};
}

void queueOfflineReport(health::Kind kind, const ReportSender& sender) {
  health::Process().SetSilent(kind, true);
  // A stop while the queue is full drops the report; the watchdog is ending anyway.
  morvel::DeviceStatus offline = MakeOfflineReport();
  // The frame leaves the kind unset, and the outage journal ignores a report without one.
  offline.Kind = kind;
  sendWaiting(sender, std::make_shared<const morvel::DeviceStatus>(std::move(offline)));
}

}  // namespace quillon::nvr::detail
