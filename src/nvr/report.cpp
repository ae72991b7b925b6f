#include "nvr/report.hpp"

#include <memory>
#include <utility>

#include "log/log.hpp"
#include "notify/notify.hpp"

namespace quillon::nvr::detail {

namespace {

// Waiting for room in the queue is no hang: a back end that is down fills it.
bool sendWaiting(const ReportSender& sender, morvel::Report report) {
  const notify::Waiting room;
  return sender.send(std::move(report));
}

}  // namespace

morvel::DeviceProperty makeProperty(morvel::Text name, std::string value,
                                    morvel::Text measurementTime) {
  return {.Name = std::move(name),
          .IsAvailable = true,
          .Value = std::move(value),
          .TimeOfMeasurement = std::move(measurementTime)};
}

const std::vector<morvel::Text>& keepNames(std::vector<std::string> texts) {
  // Names first: the caller's reference points at the start of the block,
  // which keeps the strings reachable too.
  struct Table {
    std::vector<morvel::Text> names;
    std::vector<std::string> texts;
  };
  auto* table = new Table{{}, std::move(texts)};
  table->names.reserve(table->texts.size());
  for (const std::string& text : table->texts)
    table->names.push_back(morvel::Text::Static(text));
  return table->names;
}

std::vector<morvel::Device> oneDevice(morvel::Device device) {
  std::vector<morvel::Device> devices;
  devices.push_back(std::move(device));
  return devices;
}

HandlerResult checkDatagram(health::Kind kind, std::size_t size, std::size_t expected) {
  health::Process().SetSilent(kind, false);
  if (size == expected) return {};
  health::Process().CountWrongSize(kind);
  log::Warn("Dropping message with invalid size {}", size);
  return std::unexpected(HandlerError{HandlerError::Kind::InvalidSize, "invalid message size"});
}

HandlerResult queueAndMirror(chainmon::Kind kind, morvel::DeviceStatus status,
                             const ReportSender& sender, const MirrorStep& mirror) {
  // The queue and the mirroring share one immutable report.
  morvel::Report report = std::make_shared<const morvel::DeviceStatus>(std::move(status));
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
  sendWaiting(sender, std::make_shared<const morvel::DeviceStatus>(MakeOfflineReport()));
}

}  // namespace quillon::nvr::detail
