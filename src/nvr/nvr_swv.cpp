#include "nvr/nvr_swv.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "morvel/timeformat.hpp"
#include "nvr/report.hpp"
#include "rs/rs.hpp"

namespace quillon::nvr {

namespace {

constexpr std::size_t kPropertyCount = 3 + kCameraVersionFields.size();
constexpr std::size_t kFirstCameraOffset = 10;

// "ETH_CCTV_<name>" of the 41 properties in report order, made once and never
// destroyed, so that every report may refer to them from any thread.
const std::vector<morvel::Text>& reportNames() {
  static const std::vector<morvel::Text>& names = detail::keepNames([] {
    std::vector<std::string> texts{"ETH_CCTV_DVRSysSwV", "ETH_CCTV_DVRSysCfgV", "ETH_CCTV_DVRIHwV"};
    for (const auto& [field, name] : kCameraVersionFields)
      texts.push_back(fmt::format("ETH_CCTV_{}", name));
    return texts;
  }());
  return names;
}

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
  std::size_t offset = kFirstCameraOffset;
  for (const auto& [field, name] : kCameraVersionFields) {
    message.*field = versionAt(bytes, offset);
    offset += 4;
  }
  return message;
}

morvel::DeviceProperty fieldToProperty(const NvrVersion& field, std::string_view name,
                                       const std::string& timestamp) {
  return detail::makeProperty(fmt::format("{}_{}", "ETH_CCTV", name), field.AsString(), timestamp);
}

morvel::DeviceStatus parseSwvMessageToDeviceStatus(NvrSwvMessage message) {
  auto timestamp = morvel::ToMVTimestamp(std::chrono::system_clock::now());
  auto number = rs::GetRollingStockNumber();
  log::Debug("Generating DeviceStatus message for RSU {} at {}", number, timestamp);

  const auto& names = reportNames();
  const morvel::Text time{timestamp};
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(kPropertyCount);
  const auto add = [&](std::string value) {
    properties.push_back(detail::makeProperty(names[properties.size()], std::move(value), time));
  };
  add(message.DVRSysSwV.AsString());
  add(message.DVRSysCfgV.AsString());
  add(message.DVRIHwV.AsString());
  for (const auto& [field, name] : kCameraVersionFields)
    add((message.*field).AsString());

  morvel::Device device{
      .Identification = "CCTV", .IsAvailable = true, .Properties = std::move(properties)};
  return morvel::DeviceStatus{
      .Header = {.RollingStockNumber = std::move(number), .TimeOfGeneration = std::move(timestamp)},
      .Device = detail::oneDevice(std::move(device))};
}

HandlerResult SwvHandler(Datagram message, const ReportSender& sender, const MirrorStep& mirror) {
  log::Debug("Got an SWV message of {} bytes", message.size());
  if (auto sized = detail::checkDatagram(health::Kind::Swv, message.size(), kSwvMessageSize);
      !sized)
    return sized;
  const auto decoded = decodeSwvMessage(
      std::span<const std::uint8_t, kSwvRecordSize>{message.data(), kSwvRecordSize});
  return detail::queueAndMirror(chainmon::Kind::Swv, parseSwvMessageToDeviceStatus(decoded), sender,
                                mirror);
}

void SwvTimeoutHandler(const ReportSender& sender) {
  detail::queueOfflineReport(health::Kind::Swv, sender);
}

}  // namespace quillon::nvr
