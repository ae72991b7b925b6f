#pragma once
// The state of a report that the change rule compares: the device's
// availability and every property's name and value but the life sign, which
// changes with every datagram.

#include <string>

#include "morvel/device_status.hpp"

namespace quillon::outage {

inline constexpr std::string_view kLifeSign = "ETH_CCTV_SystemLifeSign";

// The state as one string, equal for two reports exactly when their states
// are: each part carries its length, so no two states share an encoding.
std::string StateOf(const morvel::DeviceStatus& report);

}  // namespace quillon::outage
