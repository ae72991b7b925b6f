#pragma once
// -check-config: what start-up would only find later, found without starting.
// Sends nothing and leaves nothing bound or written.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"

namespace quillon::app {

// The one train type the service works for; any other ends it at once.
inline constexpr std::string_view kServedTrainType = "KOLT48B";

enum class Severity { Ok, Note, Warning, Problem };

struct Finding {
  Severity severity;
  std::string text;
};

// The unit identity as the environment gives it; nullopt for a variable that is not set.
struct UnitIdentity {
  std::optional<std::string> trainType;   // VARN_RSU_ZKR_TYPE
  std::optional<std::string> unitNumber;  // VARN_RSU_NR
};

// Checks a decoded configuration for the user running the check. Each port is
// bound on the wildcard address and released at once. Findings come in a fixed
// order: ports, timing, endpoint, the link to it (TLS files, encoding, header
// names, proxies from the environment), spool directory, outage journal, log files,
// unit identity.
std::vector<Finding> CheckConfig(const ServiceConfig& config, const UnitIdentity& identity);

// "problem: <text>" and the like, without a line feed.
std::string FormatFinding(const Finding& finding);

// Reads `path` with the service's strict decoder and checks it, writing one
// finding per line to `out`, then "configuration OK" or "<n> problem(s)".
// Returns the exit status: 0 when there is no problem, else 1 (also for a file
// that cannot be read or decoded). The identity comes from the environment.
int RunConfigCheck(const std::string& path, std::FILE* out);

}  // namespace quillon::app
