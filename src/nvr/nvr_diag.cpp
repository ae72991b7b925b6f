#include "nvr/nvr_diag.hpp"

#include <chrono>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "morvel/timeformat.hpp"
#include "nvr/report.hpp"
#include "rs/rs.hpp"

namespace quillon::nvr {

namespace {

constexpr int kCameraCount = 6;  // cameras 1 to 6; index 0 is the frontal camera
constexpr std::size_t kPropertyCount = 142;

template <typename T>
T bigEndian(std::span<const std::uint8_t> bytes) {
  T value = 0;
  for (std::uint8_t byte : bytes)
    value = static_cast<T>((value << 8) | byte);
  return value;
}

std::string_view truth(bool set) {
  return set ? "true" : "false";
}

template <typename Source>
void append(std::vector<morvel::DeviceProperty>& to, Source&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

DiagMessage decodeDiagMessage(std::span<const std::uint8_t, kDiagMessageSize> bytes) {
  return {
      .SystemLifeSign = bytes[0],
      .IProtectRecOnHD = bytes[1],
      .IGenSystemMod = bigEndian<std::uint16_t>(bytes.subspan<2, 2>()),
      .FTempSensorDVR = bytes[4],
      .FTempSensStor = bytes[5],
      .DiagDVR = bigEndian<std::uint16_t>(bytes.subspan<6, 2>()),
      .DiagCammBvk1 = bigEndian<std::uint32_t>(bytes.subspan<8, 4>()),
      .DiagCamABv5 = bigEndian<std::uint32_t>(bytes.subspan<12, 4>()),
      .DiagCamABv6 = bigEndian<std::uint32_t>(bytes.subspan<16, 4>()),
      .DiagCammBv7 = bigEndian<std::uint32_t>(bytes.subspan<20, 4>()),
      .DiagCamABv34 = bigEndian<std::uint32_t>(bytes.subspan<24, 4>()),
      .DiagCammBvk2 = bigEndian<std::uint32_t>(bytes.subspan<28, 4>()),
  };
}

std::vector<morvel::DeviceProperty> generateProperties(std::span<const BitFlag> flags,
                                                       std::string_view propertyBase,
                                                       std::uint64_t fieldValue,
                                                       const std::string& measurementTime) {
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(flags.size());
  for (const BitFlag& flag : flags) {
    const bool set = flag.Bit >= 0 && flag.Bit < 64 && ((fieldValue >> flag.Bit) & 1U) != 0;
    properties.push_back(detail::makeProperty(fmt::format("{}_{}", propertyBase, flag.Name),
                                              std::string{truth(set)}, measurementTime));
  }
  return properties;
}

std::vector<morvel::DeviceProperty> generateCameraProperties(std::string_view name,
                                                             std::uint32_t fieldValue,
                                                             const std::string& measurementTime,
                                                             FrontCamera hasFront) {
  const int startIndex = hasFront == FrontCamera::Present ? 0 : 1;
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(static_cast<std::size_t>(kCameraCount + 1 - startIndex) * CamFlags.size());
  for (int cameraIndex = startIndex; cameraIndex <= kCameraCount; ++cameraIndex) {
    const std::string camName = cameraIndex == 0 ? "FCam" : fmt::format("Cam{}", cameraIndex);
    for (const BitFlag& flag : CamFlags) {
      const int bit = flag.Bit + 29 - 3 * cameraIndex;
      const bool set = bit >= 0 && bit < 32 && ((fieldValue >> bit) & 1U) != 0;
      properties.push_back(detail::makeProperty(fmt::format("{}_{}{}", name, camName, flag.Name),
                                                std::string{truth(set)}, measurementTime));
    }
  }
  return properties;
}

std::vector<morvel::DeviceProperty> convertToProperties(const DiagMessage& diagMessage,
                                                        const std::string& measurementTime) {
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(kPropertyCount);
  properties.push_back(detail::makeProperty(
      "ETH_CCTV_SystemLifeSign", std::to_string(diagMessage.SystemLifeSign), measurementTime));
  properties.push_back(detail::makeProperty(
      "ETH_CCTV_IProtectRecOnHD", std::to_string(diagMessage.IProtectRecOnHD), measurementTime));
  append(properties, generateProperties(IGenSystemModFlags, "ETH_CCTV_IGenSystemMod",
                                        diagMessage.IGenSystemMod, measurementTime));
  append(properties, generateProperties(TempSensorFlags, "ETH_CCTV_FTempSensorDVR",
                                        diagMessage.FTempSensorDVR, measurementTime));
  append(properties, generateProperties(TempSensorFlags, "ETH_CCTV_FTempSensStor",
                                        diagMessage.FTempSensStor, measurementTime));
  append(properties,
         generateProperties(DvrFlags, "ETH_CCTV_DIAG_DVR", diagMessage.DiagDVR, measurementTime));

  const struct {
    std::string_view name;
    std::uint32_t word;
    FrontCamera front;
  } carriages[] = {
      {"ETH_CCTV_DIAG_CAM_mBvk1", diagMessage.DiagCammBvk1, FrontCamera::Present},
      {"ETH_CCTV_DIAG_CAM_ABv5", diagMessage.DiagCamABv5, FrontCamera::Absent},
      {"ETH_CCTV_DIAG_CAM_ABv6", diagMessage.DiagCamABv6, FrontCamera::Absent},
      {"ETH_CCTV_DIAG_CAM_mBv7", diagMessage.DiagCammBv7, FrontCamera::Absent},
      {"ETH_CCTV_DIAG_CAM_ABv34", diagMessage.DiagCamABv34, FrontCamera::Absent},
      {"ETH_CCTV_DIAG_CAM_mBvk2", diagMessage.DiagCammBvk2, FrontCamera::Present},
  };
  for (const auto& carriage : carriages) {
    append(properties,
           generateCameraProperties(carriage.name, carriage.word, measurementTime, carriage.front));
  }
  return properties;
}

morvel::DeviceStatus parseDiagMessageToDeviceStatus(DiagMessage message) {
  auto timestamp = morvel::ToMVTimestamp(std::chrono::system_clock::now());
  auto number = rs::GetRollingStockNumber();
  morvel::Device device{.Identification = "CCTV", .IsAvailable = true, .Properties = {}};
  log::Debug("Generating DeviceStatus message for RSU {} at {}", number, timestamp);
  device.Properties = convertToProperties(message, timestamp);
  return morvel::DeviceStatus{
      .Header = {.RollingStockNumber = std::move(number), .TimeOfGeneration = std::move(timestamp)},
      .Device = std::vector<morvel::Device>{std::move(device)}};
}

HandlerResult DiagHandler(Datagram message, const ReportSender& sender, const MirrorStep& mirror) {
  log::Debug("Got an DIAG message of {} bytes", message.size());
  if (auto sized = detail::checkDatagram(health::Kind::Diag, message.size(), kDiagMessageSize);
      !sized)
    return sized;
  const auto decoded = decodeDiagMessage(
      std::span<const std::uint8_t, kDiagMessageSize>{message.data(), kDiagMessageSize});
  return detail::queueAndMirror(chainmon::Kind::Diag, parseDiagMessageToDeviceStatus(decoded),
                                sender, mirror);
}

void DiagTimeoutHandler(const ReportSender& sender) {
  detail::queueOfflineReport(health::Kind::Diag, sender);
}

}  // namespace quillon::nvr
