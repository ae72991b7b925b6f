#pragma once
// What the service makes of one datagram: its report and its spool lines,
// built by the service's own modules for a given unit and time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "health/health.hpp"
#include "morvel/device_status.hpp"

namespace quillon::tools {

using DatagramKind = health::Kind;

// "diagnostic" or "software version".
std::string_view DatagramKindName(DatagramKind kind);
// The size the service accepts for `kind`.
std::size_t DatagramSize(DatagramKind kind);
// The kind a datagram of `size` bytes can only be; nullopt for any other size.
std::optional<DatagramKind> KindBySize(std::size_t size);

// The report the service would send for `datagram`, stamped `time` and
// carrying `unit`. Fails with "invalid message size" like the service.
std::expected<morvel::DeviceStatus, std::string> BuildReport(
    DatagramKind kind, std::span<const std::uint8_t> datagram, const std::string& unit,
    std::chrono::system_clock::time_point time);

// The metrics lines (without line feeds) that mirroring `status` adds to the
// service's spool file, written by a registry of its own in a scratch folder.
std::expected<std::vector<std::string>, std::string> SpoolLines(const morvel::DeviceStatus& status);

}  // namespace quillon::tools
