#pragma once
// The name of the service's health file in the spool directory. The agent
// ships a spool file whose name starts with a number only while the file is
// younger than that many seconds, so a health file that is no longer written
// goes stale on the monitoring server instead of staying green for ever.

#include <chrono>
#include <string>
#include <string_view>

namespace quillon::chainmonitoring {

// "<A><service>_health.txt", A in seconds: three writer intervals, a minute at
// least ("60quillon_health.txt" with a 5-s interval).
std::string HealthFileName(std::string_view serviceName, std::chrono::seconds interval);

// Removes from `directory` every health file of `serviceName` under another
// name than `keep` (an empty `keep` keeps none): the unprefixed name of older
// releases and those of other intervals, which would otherwise be shipped with
// their last state. Only names of that form are touched, never a directory. A
// file that cannot be removed is logged as an error. Never throws.
void RemoveOtherHealthFiles(const std::string& directory, std::string_view serviceName,
                            std::string_view keep) noexcept;

}  // namespace quillon::chainmonitoring
