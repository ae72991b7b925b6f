/*
 * Turns a version datagram into one device report: after the size check the leading bytes are
 * decoded into version fields, each field becomes a text property, and the report is queued and
 * then mirrored. Decoding and conversion walk the same camera table, which ties each value to its
 * property name. A timeout takes the other path and queues an offline report.
 */
#include "nvr/nvr_swv.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "nvr/report.hpp"

namespace quillon::nvr {

namespace {

constexpr std::size_t kPropertyCount = 3 + kCameraVersionFields.size();
// Two four-byte versions and the two-byte short version come first: 4 + 4 + 2 = 10.
constexpr std::size_t kFirstCameraOffset = 10;

NvrVersion versionAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return {
      .V = bytes[offset], .X = bytes[offset + 1], .Y = bytes[offset + 2], .Z = bytes[offset + 3]};
}

}  // namespace

std::string NvrVersion::AsString() const {
  return fmt::format("{}.{}.{}.{}", V, X, Y, Z);
}

std::string NvrShortVersion::AsString() const {
  return fmt::format("{}.{}", X, Y);
}

NvrSwvMessage decodeSwvMessage(std::span<const std::uint8_t, kSwvRecordSize> bytes) {
  NvrSwvMessage message;
  message.DVRSysSwV = versionAt(bytes, 0);
  message.DVRSysCfgV = versionAt(bytes, 4);
  message.DVRIHwV = {.X = bytes[8], .Y = bytes[9]};
  // Each table entry advances four bytes, so 38 entries run from 10 to 162, exactly the span's
  // size; an entry added without enlarging kSwvRecordSize would read past the end.
  std::size_t offset = kFirstCameraOffset;
  for (const auto& [field, name] : kCameraVersionFields) {
    message.*field = versionAt(bytes, offset);
    offset += 4;
  }
  return message;
}

morvel::DeviceProperty fieldToProperty(const NvrVersion& field, std::string propertyName,
                                       const std::string& timestamp) {
  return detail::makeProperty(std::move(propertyName), field.AsString(), timestamp);
}

std::vector<morvel::DeviceProperty> convertToProperties(const NvrSwvMessage& message,
                                                        const std::string& measurementTime) {
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(kPropertyCount);
  properties.push_back(fieldToProperty(message.DVRSysSwV, "ETH_CCTV_DVRSysSwV", measurementTime));
  properties.push_back(fieldToProperty(message.DVRSysCfgV, "ETH_CCTV_DVRSysCfgV", measurementTime));
  properties.push_back(
      detail::makeProperty("ETH_CCTV_DVRIHwV", message.DVRIHwV.AsString(), measurementTime));
  for (const auto& [field, name] : kCameraVersionFields)
    properties.push_back(
        fieldToProperty(message.*field, fmt::format("ETH_CCTV_{}", name), measurementTime));
  return properties;
}

morvel::DeviceStatus parseSwvMessageToDeviceStatus(NvrSwvMessage message) {
  auto status = detail::reportFrame(detail::Presence::Online);
  // The header's time is reused, so every property carries the moment the report was generated.
  // front() is valid because an online frame holds one device.
  status.Device->front().Properties = convertToProperties(message, status.Header.TimeOfGeneration);
  return status;
}

HandlerResult SwvHandler(Arrived message, const ReportSender& sender, const MirrorStep& mirror) {
  const Datagram& bytes = message.Bytes;
  log::Debug("Got an SWV message of {} bytes", bytes.size());
  if (auto sized = detail::checkDatagram(health::Kind::Swv, bytes.size(), kSwvMessageSize); !sized)
    return sized;
  const auto decoded =
      decodeSwvMessage(std::span<const std::uint8_t, kSwvRecordSize>{bytes.data(), kSwvRecordSize});
  auto status = parseSwvMessageToDeviceStatus(decoded);
  // The frame was stamped as received when it was built; the datagram's arrival replaces that, so
  // time spent before the handler ran still counts.
  status.Received = message.At;
  return detail::queueAndMirror(health::Kind::Swv, std::move(status), sender, mirror);
}

void SwvTimeoutHandler(const ReportSender& sender) {
  detail::queueOfflineReport(health::Kind::Swv, sender);
}

}  // namespace quillon::nvr
