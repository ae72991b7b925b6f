/*
 * Turns a diagnostic datagram into a device status report and queues it. DiagHandler checks the
 * size, decodes the bytes, records for the health file which flags are off their healthy value,
 * then builds the report and passes it on for queueing and mirroring. When the datagrams stop, the
 * timeout handler queues an offline report without decoding anything.
 */
#include "nvr/nvr_diag.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "health/health.hpp"
#include "log/log.hpp"
#include "nvr/healthy.hpp"
#include "nvr/report.hpp"

namespace quillon::nvr {

namespace {

// The two byte values plus the 140 flags. It just sizes the reservation; the flag table decides
// how many properties are made.
constexpr std::size_t kPropertyCount = 142;

template <typename T>
T bigEndian(std::span<const std::uint8_t> bytes) {
  T value = 0;
  // The first byte ends up highest: 0x80 then 0x01 gives 0x80, then 0x8001.
  for (std::uint8_t byte : bytes)
    value = static_cast<T>((value << 8) | byte);
  return value;
}

const char* truth(bool set) {
  return set ? "true" : "false";
}

}  // namespace

DiagMessage decodeDiagMessage(std::span<const std::uint8_t, kDiagMessageSize> bytes) {
  // The offsets follow the wire without gaps, 0 to 31. They are written out so that the layout of
  // DiagMessage in memory plays no part.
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

namespace {

// The health file's judgement of the recorder's own values, from each report.
void recordValues(const DiagMessage& message) {
  std::array<std::string_view, health::kNamedValues> first;
  const std::size_t off = OffHealthy(message, first);
  // `off` counts all deviations and may exceed the array; the min keeps the span to names that
  // were really written.
  health::Process().RecordValues(off, std::span{first}.first(std::min(off, first.size())));
}

}  // namespace

std::vector<morvel::DeviceProperty> convertToProperties(const DiagMessage& diagMessage,
                                                        const std::string& measurementTime) {
  std::vector<morvel::DeviceProperty> properties;
  properties.reserve(kPropertyCount);
  // to_string promotes the byte to int, so 65 is reported as "65" and not as a letter.
  properties.push_back(detail::makeProperty(
      "ETH_CCTV_SystemLifeSign", std::to_string(diagMessage.SystemLifeSign), measurementTime));
  properties.push_back(detail::makeProperty(
      "ETH_CCTV_IProtectRecOnHD", std::to_string(diagMessage.IProtectRecOnHD), measurementTime));
  for (const FlagProperty& flag : DiagFlagProperties()) {
    properties.push_back(detail::makeProperty(
        flag.Name, truth(GetFlag(diagMessage, flag.Field, flag.Bit)), measurementTime));
  }
  return properties;
}

morvel::DeviceStatus parseDiagMessageToDeviceStatus(DiagMessage message) {
  auto status = detail::reportFrame(detail::Presence::Online);
  // The properties take the header's own time, so the whole report carries one timestamp. front()
  // relies on reportFrame having put a device in the list.
  status.Device->front().Properties = convertToProperties(message, status.Header.TimeOfGeneration);
  return status;
}

HandlerResult DiagHandler(Arrived message, const ReportSender& sender, const MirrorStep& mirror) {
  const Datagram& bytes = message.Bytes;
  log::Debug("Got an DIAG message of {} bytes", bytes.size());
  // Must come before the decoding: the span below is given a fixed 32 bytes and would read past
  // the end of a shorter datagram.
  if (auto sized = detail::checkDatagram(health::Kind::Diag, bytes.size(), kDiagMessageSize);
      !sized)
    return sized;
  const auto decoded = decodeDiagMessage(
      std::span<const std::uint8_t, kDiagMessageSize>{bytes.data(), kDiagMessageSize});
  // Done before queueing, so the health values are updated even when the report does not get
  // queued.
  recordValues(decoded);
  auto status = parseDiagMessageToDeviceStatus(decoded);
  // The arrival time, which is earlier than the generation time stamped while the report was
  // built.
  status.Received = message.At;
  return detail::queueAndMirror(health::Kind::Diag, std::move(status), sender, mirror);
}

void DiagTimeoutHandler(const ReportSender& sender) {
  detail::queueOfflineReport(health::Kind::Diag, sender);
}

}  // namespace quillon::nvr
