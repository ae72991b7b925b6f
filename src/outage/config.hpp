#pragma once
// The outage journal's settings (mv_outage_journal), as decoded at start.

#include <cstdint>
#include <string>

namespace quillon::outage {

struct JournalConfig {
  std::string Directory;            // directory: an absolute path
  std::int64_t MaxAgeInHours = 24;  // max_age_in_hours: 1 to 8760
  std::int64_t MaxReports = 1000;   // max_reports: 1 to 100000
};

}  // namespace quillon::outage
