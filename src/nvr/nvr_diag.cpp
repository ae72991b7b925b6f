#include "nvr/nvr_diag.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "health/health.hpp"
#include "log/log.hpp"
#include "morvel/timeformat.hpp"
#include "nvr/healthy.hpp"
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

const char* truth(bool set) {
  return set ? "true" : "false";
}

bool flagSet(const BitFlag& flag, std::uint64_t word) {
  return flag.Bit >= 0 && flag.Bit < 64 && ((word >> flag.Bit) & 1U) != 0;
}

int firstCamera(FrontCamera hasFront) {
  return hasFront == FrontCamera::Present ? 0 : 1;
}

bool cameraFlagSet(const BitFlag& flag, int cameraIndex, std::uint32_t word) {
  const int bit = flag.Bit + 29 - 3 * cameraIndex;
  return bit >= 0 && bit < 32 && ((word >> bit) & 1U) != 0;
}

// The camera words in report order.
constexpr struct {
  std::string_view name;
  std::uint32_t DiagMessage::*word;
  FrontCamera front;
} kCarriages[] = {
    {"ETH_CCTV_DIAG_CAM_mBvk1", &DiagMessage::DiagCammBvk1, FrontCamera::Present},
    {"ETH_CCTV_DIAG_CAM_ABv5", &DiagMessage::DiagCamABv5, FrontCamera::Absent},
    {"ETH_CCTV_DIAG_CAM_ABv6", &DiagMessage::DiagCamABv6, FrontCamera::Absent},
    {"ETH_CCTV_DIAG_CAM_mBv7", &DiagMessage::DiagCammBv7, FrontCamera::Absent},
    {"ETH_CCTV_DIAG_CAM_ABv34", &DiagMessage::DiagCamABv34, FrontCamera::Absent},
    {"ETH_CCTV_DIAG_CAM_mBvk2", &DiagMessage::DiagCammBvk2, FrontCamera::Present},
};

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
  const morvel::Text time{measurementTime};
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(flags.size());
  for (const BitFlag& flag : flags) {
    properties.push_back(detail::makeProperty(fmt::format("{}_{}", propertyBase, flag.Name),
                                              std::string{truth(flagSet(flag, fieldValue))}, time));
  }
  return properties;
}

std::vector<morvel::DeviceProperty> generateCameraProperties(std::string_view name,
                                                             std::uint32_t fieldValue,
                                                             const std::string& measurementTime,
                                                             FrontCamera hasFront) {
  const morvel::Text time{measurementTime};
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(static_cast<std::size_t>(kCameraCount + 1 - firstCamera(hasFront)) *
                     CamFlags.size());
  for (int cameraIndex = firstCamera(hasFront); cameraIndex <= kCameraCount; ++cameraIndex) {
    const std::string camName = cameraIndex == 0 ? "FCam" : fmt::format("Cam{}", cameraIndex);
    for (const BitFlag& flag : CamFlags) {
      properties.push_back(detail::makeProperty(
          fmt::format("{}_{}{}", name, camName, flag.Name),
          std::string{truth(cameraFlagSet(flag, cameraIndex, fieldValue))}, time));
    }
  }
  return properties;
}

namespace {

// The 142 names in report order, made once by the generators above and never
// destroyed, so that every report may refer to them from any thread.
const std::vector<morvel::Text>& reportNames() {
  static const std::vector<morvel::Text>& names = detail::keepNames([] {
    std::vector<std::string> texts;
    texts.reserve(kPropertyCount);
    texts.push_back("ETH_CCTV_SystemLifeSign");
    texts.push_back("ETH_CCTV_IProtectRecOnHD");
    const auto add = [&](std::vector<morvel::DeviceProperty> properties) {
      for (const auto& property : properties)
        texts.push_back(property.Name.str());
    };
    add(generateProperties(IGenSystemModFlags, "ETH_CCTV_IGenSystemMod", 0, ""));
    add(generateProperties(TempSensorFlags, "ETH_CCTV_FTempSensorDVR", 0, ""));
    add(generateProperties(TempSensorFlags, "ETH_CCTV_FTempSensStor", 0, ""));
    add(generateProperties(DvrFlags, "ETH_CCTV_DIAG_DVR", 0, ""));
    for (const auto& carriage : kCarriages)
      add(generateCameraProperties(carriage.name, 0, "", carriage.front));
    return texts;
  }());
  return names;
}

// The health file's judgement of the recorder's own values, from each report.
void recordValues(const DiagMessage& message) {
  std::array<std::string_view, health::kNamedValues> first;
  const std::size_t off = OffHealthy(message, first);
  health::Process().RecordValues(off, std::span{first}.first(std::min(off, first.size())));
}

}  // namespace

std::vector<morvel::DeviceProperty> convertToProperties(const DiagMessage& diagMessage,
                                                        const std::string& measurementTime) {
  const auto& names = reportNames();
  const morvel::Text time{measurementTime};
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(kPropertyCount);
  // Built in place: each property is written once, straight into the report.
  const auto add = [&](auto value) {
    properties.emplace_back(names[properties.size()], true, std::move(value), time);
  };
  add(std::to_string(diagMessage.SystemLifeSign));
  add(std::to_string(diagMessage.IProtectRecOnHD));
  const auto flags = [&](std::span<const BitFlag> rows, std::uint64_t word) {
    for (const BitFlag& flag : rows)
      add(truth(flagSet(flag, word)));
  };
  flags(IGenSystemModFlags, diagMessage.IGenSystemMod);
  flags(TempSensorFlags, diagMessage.FTempSensorDVR);
  flags(TempSensorFlags, diagMessage.FTempSensStor);
  flags(DvrFlags, diagMessage.DiagDVR);
  for (const auto& carriage : kCarriages) {
    const std::uint32_t word = diagMessage.*carriage.word;
    for (int camera = firstCamera(carriage.front); camera <= kCameraCount; ++camera) {
      for (const BitFlag& flag : CamFlags)
        add(truth(cameraFlagSet(flag, camera, word)));
    }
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
      .Device = detail::oneDevice(std::move(device))};
}

HandlerResult DiagHandler(Datagram message, const ReportSender& sender, const MirrorStep& mirror) {
  log::Debug("Got an DIAG message of {} bytes", message.size());
  if (auto sized = detail::checkDatagram(health::Kind::Diag, message.size(), kDiagMessageSize);
      !sized)
    return sized;
  const auto decoded = decodeDiagMessage(
      std::span<const std::uint8_t, kDiagMessageSize>{message.data(), kDiagMessageSize});
  recordValues(decoded);
  return detail::queueAndMirror(chainmon::Kind::Diag, parseDiagMessageToDeviceStatus(decoded),
                                sender, mirror);
}

void DiagTimeoutHandler(const ReportSender& sender) {
  detail::queueOfflineReport(health::Kind::Diag, sender);
}

}  // namespace quillon::nvr
