#pragma once
// The recorder's 256-byte software-version datagram and the report of 41
// version properties built from its first 162 bytes.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel/device_status.hpp"
#include "nvr/watchdog_handler.hpp"

namespace quillon::nvr {

inline constexpr std::size_t kSwvMessageSize = 256;
// Only this much of a datagram is read; the rest never affects the report.
inline constexpr std::size_t kSwvRecordSize = 162;

struct NvrVersion {
  std::uint8_t V = 0;
  std::uint8_t X = 0;
  std::uint8_t Y = 0;
  std::uint8_t Z = 0;
  // "V.X.Y.Z" in decimal.
  std::string AsString() const;
};

struct NvrShortVersion {
  std::uint8_t X = 0;
  std::uint8_t Y = 0;
  // "X.Y" in decimal.
  std::string AsString() const;
};

// Fields in wire order, back to back.
struct NvrSwvMessage {
  NvrVersion DVRSysSwV;
  NvrVersion DVRSysCfgV;
  NvrShortVersion DVRIHwV;
  NvrVersion CamFrontalSwV_mBvk1;
  NvrVersion Cam1SwV_mBvk1;
  NvrVersion Cam2SwV_mBvk1;
  NvrVersion Cam3SwV_mBvk1;
  NvrVersion Cam4SwV_mBvk1;
  NvrVersion Cam5SwV_mBvk1;
  NvrVersion Cam6SwV_mBvk1;
  NvrVersion Cam1SwV_ABv5;
  NvrVersion Cam2SwV_ABv5;
  NvrVersion Cam3SwV_ABv5;
  NvrVersion Cam4SwV_ABv5;
  NvrVersion Cam5SwV_ABv5;
  NvrVersion Cam6SwV_ABv5;
  NvrVersion Cam1SwV_ABv6;
  NvrVersion Cam2SwV_ABv6;
  NvrVersion Cam3SwV_ABv6;
  NvrVersion Cam4SwV_ABv6;
  NvrVersion Cam5SwV_ABv6;
  NvrVersion Cam6SwV_ABv6;
  NvrVersion Cam1SwV_mBv7;
  NvrVersion Cam2SwV_mBv7;
  NvrVersion Cam3SwV_mBv7;
  NvrVersion Cam4SwV_mBv7;
  NvrVersion Cam5SwV_mBv7;
  NvrVersion Cam6SwV_mBv7;
  NvrVersion Cam1SwV_ABv34;
  NvrVersion Cam2SwV_ABv34;
  NvrVersion Cam3SwV_ABv34;
  NvrVersion Cam4SwV_ABv34;
  NvrVersion Cam5SwV_ABv34;
  NvrVersion Cam6SwV_ABv34;
  NvrVersion CamFrontalSwV_mBvk2;
  NvrVersion Cam1SwV_mBvk2;
  NvrVersion Cam2SwV_mBvk2;
  NvrVersion Cam3SwV_mBvk2;
  NvrVersion Cam4SwV_mBvk2;
  NvrVersion Cam5SwV_mBvk2;
  NvrVersion Cam6SwV_mBvk2;
};

// The camera fields in wire and report order, with the names their properties carry.
inline constexpr std::array<std::pair<NvrVersion NvrSwvMessage::*, std::string_view>, 38>
    kCameraVersionFields{{
        {&NvrSwvMessage::CamFrontalSwV_mBvk1, "CamFrontalSwV_mBvk1"},
        {&NvrSwvMessage::Cam1SwV_mBvk1, "Cam1SwV_mBvk1"},
        {&NvrSwvMessage::Cam2SwV_mBvk1, "Cam2SwV_mBvk1"},
        {&NvrSwvMessage::Cam3SwV_mBvk1, "Cam3SwV_mBvk1"},
        {&NvrSwvMessage::Cam4SwV_mBvk1, "Cam4SwV_mBvk1"},
        {&NvrSwvMessage::Cam5SwV_mBvk1, "Cam5SwV_mBvk1"},
        {&NvrSwvMessage::Cam6SwV_mBvk1, "Cam6SwV_mBvk1"},
        {&NvrSwvMessage::Cam1SwV_ABv5, "Cam1SwV_ABv5"},
        {&NvrSwvMessage::Cam2SwV_ABv5, "Cam2SwV_ABv5"},
        {&NvrSwvMessage::Cam3SwV_ABv5, "Cam3SwV_ABv5"},
        {&NvrSwvMessage::Cam4SwV_ABv5, "Cam4SwV_ABv5"},
        {&NvrSwvMessage::Cam5SwV_ABv5, "Cam5SwV_ABv5"},
        {&NvrSwvMessage::Cam6SwV_ABv5, "Cam6SwV_ABv5"},
        {&NvrSwvMessage::Cam1SwV_ABv6, "Cam1SwV_ABv6"},
        {&NvrSwvMessage::Cam2SwV_ABv6, "Cam2SwV_ABv6"},
        {&NvrSwvMessage::Cam3SwV_ABv6, "Cam3SwV_ABv6"},
        {&NvrSwvMessage::Cam4SwV_ABv6, "Cam4SwV_ABv6"},
        {&NvrSwvMessage::Cam5SwV_ABv6, "Cam5SwV_ABv6"},
        {&NvrSwvMessage::Cam6SwV_ABv6, "Cam6SwV_ABv6"},
        {&NvrSwvMessage::Cam1SwV_mBv7, "Cam1SwV_mBv7"},
        {&NvrSwvMessage::Cam2SwV_mBv7, "Cam2SwV_mBv7"},
        {&NvrSwvMessage::Cam3SwV_mBv7, "Cam3SwV_mBv7"},
        {&NvrSwvMessage::Cam4SwV_mBv7, "Cam4SwV_mBv7"},
        {&NvrSwvMessage::Cam5SwV_mBv7, "Cam5SwV_mBv7"},
        {&NvrSwvMessage::Cam6SwV_mBv7, "Cam6SwV_mBv7"},
        {&NvrSwvMessage::Cam1SwV_ABv34, "Cam1SwV_ABv34"},
        {&NvrSwvMessage::Cam2SwV_ABv34, "Cam2SwV_ABv34"},
        {&NvrSwvMessage::Cam3SwV_ABv34, "Cam3SwV_ABv34"},
        {&NvrSwvMessage::Cam4SwV_ABv34, "Cam4SwV_ABv34"},
        {&NvrSwvMessage::Cam5SwV_ABv34, "Cam5SwV_ABv34"},
        {&NvrSwvMessage::Cam6SwV_ABv34, "Cam6SwV_ABv34"},
        {&NvrSwvMessage::CamFrontalSwV_mBvk2, "CamFrontalSwV_mBvk2"},
        {&NvrSwvMessage::Cam1SwV_mBvk2, "Cam1SwV_mBvk2"},
        {&NvrSwvMessage::Cam2SwV_mBvk2, "Cam2SwV_mBvk2"},
        {&NvrSwvMessage::Cam3SwV_mBvk2, "Cam3SwV_mBvk2"},
        {&NvrSwvMessage::Cam4SwV_mBvk2, "Cam4SwV_mBvk2"},
        {&NvrSwvMessage::Cam5SwV_mBvk2, "Cam5SwV_mBvk2"},
        {&NvrSwvMessage::Cam6SwV_mBvk2, "Cam6SwV_mBvk2"},
    }};

// The datagram handler of the software-version watchdog: checks the size,
// queues one report (received when the datagram arrived) and only then hands
// it to the mirroring. Fails with
// "invalid message size", or when the stop signal of `sender` fires before the
// report is queued.
HandlerResult SwvHandler(Arrived message, const ReportSender& sender, const MirrorStep& mirror);

// The timeout handler of the software-version watchdog: queues one offline report.
void SwvTimeoutHandler(const ReportSender& sender);

// Every pattern decodes.
NvrSwvMessage decodeSwvMessage(std::span<const std::uint8_t, kSwvRecordSize> bytes);

// The report for one datagram, stamped now. Stops the process when VARN_RSU_NR is unset.
morvel::DeviceStatus parseSwvMessageToDeviceStatus(NvrSwvMessage message);

// The 41 properties in report order.
std::vector<morvel::DeviceProperty> convertToProperties(const NvrSwvMessage& message,
                                                        const std::string& measurementTime);

// The property `propertyName` ("ETH_CCTV_<field>") holding the version's text.
morvel::DeviceProperty fieldToProperty(const NvrVersion& field, std::string propertyName,
                                       const std::string& timestamp);

}  // namespace quillon::nvr
