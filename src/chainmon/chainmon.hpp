#pragma once
// Mirrors the properties of reports built from datagrams into the
// chain-monitoring registry.

#include <chrono>
#include <optional>
#include <string>

#include "morvel/device_status.hpp"

namespace quillon::chainmonitoring {
class chainMonitoring;
}

namespace quillon::chainmon {

// Copies the properties of a one-device "CCTV" report into the registry;
// any other report changes nothing.
void UpdateChainMonitoring(const morvel::DeviceStatus& status);
// The same into `registry` instead of the process-wide one.
void UpdateChainMonitoring(chainmonitoring::chainMonitoring& registry,
                           const morvel::DeviceStatus& status);

// The text form of a property value; an absent value gives empty text.
std::string ToString(const std::optional<std::string>& value);

enum class Kind { Diag, Swv };

// Hands `report` to the one process-wide mirroring worker and returns at once.
// Per kind only the newest report still waiting is kept, so the values that
// remain are always those of the later report. Thread-safe; never blocks on the
// registry.
void Mirror(Kind kind, morvel::Report report);

// Blocks until every report handed over so far has been mirrored (tests, shutdown).
void WaitUntilMirrored();
// The same, at most `timeout` long; false when reports are still waiting then.
bool WaitUntilMirrored(std::chrono::milliseconds timeout);

}  // namespace quillon::chainmon
