#include "nvr/nvr_diag.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "health/health.hpp"
#include "log/log.hpp"
#include "nvr/healthy.hpp"
#include "nvr/report.hpp"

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

// One "true"/"false" property per row of `flags`, named "<base>_<Name>".
void appendFlags(std::vector<morvel::DeviceProperty>& to, std::span<const BitFlag> flags,
                 std::string_view base, std::uint64_t word, const std::string& time) {
  for (const BitFlag& flag : flags)
    to.push_back(detail::makeProperty(detail::joined({base, "_", flag.Name}),
                                      truth(flagSet(flag, word)), time));
}

// Three properties per camera, "<base>_<label><Name>", camera by camera.
void appendCameras(std::vector<morvel::DeviceProperty>& to, std::string_view base,
                   std::uint32_t word, const std::string& time, FrontCamera hasFront) {
  static constexpr std::string_view kLabels[kCameraCount + 1] = {"FCam", "Cam1", "Cam2", "Cam3",
                                                                 "Cam4", "Cam5", "Cam6"};
  for (int camera = firstCamera(hasFront); camera <= kCameraCount; ++camera) {
    for (const BitFlag& flag : CamFlags) {
      to.push_back(detail::makeProperty(detail::joined({base, "_", kLabels[camera], flag.Name}),
                                        truth(cameraFlagSet(flag, camera, word)), time));
    }
  }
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
  appendFlags(properties, flags, propertyBase, fieldValue, measurementTime);
  return properties;
}

std::vector<morvel::DeviceProperty> generateCameraProperties(std::string_view name,
                                                             std::uint32_t fieldValue,
                                                             const std::string& measurementTime,
                                                             FrontCamera hasFront) {
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(static_cast<std::size_t>(kCameraCount + 1 - firstCamera(hasFront)) *
                     CamFlags.size());
  appendCameras(properties, name, fieldValue, measurementTime, hasFront);
  return properties;
}

namespace {

// The health file's judgement of the recorder's own values, from each report.
void recordValues(const DiagMessage& message) {
  std::array<std::string_view, health::kNamedValues> first;
  const std::size_t off = OffHealthy(message, first);
  health::Process().RecordValues(off, std::span{first}.first(std::min(off, first.size())));
}

}  // namespace

std::vector<morvel::DeviceProperty> convertToProperties(const DiagMessage& diagMessage,
                                                        const std::string& measurementTime) {
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(kPropertyCount);
  properties.push_back(detail::makeProperty(
      "ETH_CCTV_SystemLifeSign", std::to_string(diagMessage.SystemLifeSign), measurementTime));
  properties.push_back(detail::makeProperty(
      "ETH_CCTV_IProtectRecOnHD", std::to_string(diagMessage.IProtectRecOnHD), measurementTime));
  appendFlags(properties, IGenSystemModFlags, "ETH_CCTV_IGenSystemMod", diagMessage.IGenSystemMod,
              measurementTime);
  appendFlags(properties, TempSensorFlags, "ETH_CCTV_FTempSensorDVR", diagMessage.FTempSensorDVR,
              measurementTime);
  appendFlags(properties, TempSensorFlags, "ETH_CCTV_FTempSensStor", diagMessage.FTempSensStor,
              measurementTime);
  appendFlags(properties, DvrFlags, "ETH_CCTV_DIAG_DVR", diagMessage.DiagDVR, measurementTime);
  for (const auto& carriage : kCarriages) {
    appendCameras(properties, carriage.name, diagMessage.*carriage.word, measurementTime,
                  carriage.front);
  }
  return properties;
}

morvel::DeviceStatus parseDiagMessageToDeviceStatus(DiagMessage message) {
  auto status = detail::reportFrame(detail::Presence::Online);
  status.Device->front().Properties = convertToProperties(message, status.Header.TimeOfGeneration);
  return status;
}

HandlerResult DiagHandler(Datagram message, const ReportSender& sender, const MirrorStep& mirror) {
  log::Debug("Got an DIAG message of {} bytes", message.size());
  if (auto sized = detail::checkDatagram(health::Kind::Diag, message.size(), kDiagMessageSize);
      !sized)
    return sized;
  const auto decoded = decodeDiagMessage(
      std::span<const std::uint8_t, kDiagMessageSize>{message.data(), kDiagMessageSize});
  recordValues(decoded);
  return detail::queueAndMirror(health::Kind::Diag, parseDiagMessageToDeviceStatus(decoded), sender,
                                mirror);
}

void DiagTimeoutHandler(const ReportSender& sender) {
  detail::queueOfflineReport(health::Kind::Diag, sender);
}

}  // namespace quillon::nvr
