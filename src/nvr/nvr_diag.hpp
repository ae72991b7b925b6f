#pragma once
// The recorder's 32-byte diagnostic datagram and the report of 142 properties
// built from it.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/device_status.hpp"
#include "nvr/watchdog_handler.hpp"

namespace quillon::nvr {

inline constexpr std::size_t kDiagMessageSize = 32;

// The datagram's fields in wire order; multi-byte fields arrive big-endian.
struct DiagMessage {
  std::uint8_t SystemLifeSign = 0;
  std::uint8_t IProtectRecOnHD = 0;
  std::uint16_t IGenSystemMod = 0;
  std::uint8_t FTempSensorDVR = 0;
  std::uint8_t FTempSensStor = 0;
  std::uint16_t DiagDVR = 0;
  std::uint32_t DiagCammBvk1 = 0;
  std::uint32_t DiagCamABv5 = 0;
  std::uint32_t DiagCamABv6 = 0;
  std::uint32_t DiagCammBv7 = 0;
  std::uint32_t DiagCamABv34 = 0;
  std::uint32_t DiagCammBvk2 = 0;
};

// One reported bit of a field; bits no row names are not reported.
struct BitFlag {
  std::string_view Name;
  int Bit;
};

// Row order is property order.
inline constexpr std::array<BitFlag, 7> IGenSystemModFlags{{
    {"Normal", 15},
    {"Alarm", 14},
    {"Startup", 13},
    {"Download", 12},
    {"Faulty", 11},
    {"Test", 10},
    {"Maintenance", 9},
}};

inline constexpr std::array<BitFlag, 4> TempSensorFlags{{
    {"Ok", 7},
    {"TooCold", 6},
    {"TooHot", 5},
    {"NoInfo", 4},
}};

inline constexpr std::array<BitFlag, 11> DvrFlags{{
    {"FDVRMajorFail", 15},
    {"FIpWatch", 14},
    {"FApplWatch", 13},
    {"FResetOpOnTimeS", 12},
    {"FSensorTempFail", 11},
    {"IStorUPresent", 10},
    {"FStorUMinorFail", 9},
    {"FStorUMajorFail", 8},
    {"FStorUSmartFail", 7},
    {"FVARNComFault", 6},
    {"IBatteryLow", 5},
}};

// One camera's three bits; `Bit` counts inside the camera's group and the name
// is glued to the camera label as it stands ("FCam" + "Com_Fault").
inline constexpr std::array<BitFlag, 3> CamFlags{{
    {"Com_Fault", 2},
    {"_Fault", 1},
    {"_Obstruction", 0},
}};

// Whether a camera word starts with the frontal camera's three bits in use.
enum class FrontCamera : bool { Absent, Present };

// The datagram handler of the diagnostic watchdog: checks the size, queues one
// report (received when the datagram arrived) and only then hands it to the
// mirroring. Fails with "invalid message
// size", or when the stop signal of `sender` fires before the report is queued.
HandlerResult DiagHandler(Arrived message, const ReportSender& sender, const MirrorStep& mirror);

// The timeout handler of the diagnostic watchdog: queues one offline report.
void DiagTimeoutHandler(const ReportSender& sender);

// Every 32-byte pattern decodes.
DiagMessage decodeDiagMessage(std::span<const std::uint8_t, kDiagMessageSize> bytes);

// The report for one datagram, stamped now. Stops the process when VARN_RSU_NR is unset.
morvel::DeviceStatus parseDiagMessageToDeviceStatus(DiagMessage message);

// The 142 properties in report order, in one walk of the flag table
// (`DiagFlagProperties`).
std::vector<morvel::DeviceProperty> convertToProperties(const DiagMessage& diagMessage,
                                                        const std::string& measurementTime);

}  // namespace quillon::nvr
