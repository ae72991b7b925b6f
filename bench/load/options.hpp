#pragma once
// The load driver's command line.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon::load {

// Full speed: as fast as each side delivers, in place of a rate.
inline constexpr long kFullSpeed = 0;

struct Options {
  std::vector<long> rates{1000, 2000, 5000, 10000, 15000, kFullSpeed};
  long seconds = 10;
  std::string binary;      // the service to drive
  std::string backend;     // base URL of the back end
  std::string serviceLog;  // its access log of the service's requests
  std::string bareLog;     // and of the bare loop's
  long cpu = -1;           // the one CPU every measured process runs on; -1: any
  long runs = 1;           // sweeps over all rates, pooled
};

extern const char* const kUsage;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The options of `argv`; nullopt when help was asked for. Throws UsageError.
std::optional<Options> ParseOptions(int argc, char** argv);

// "max" for full speed, else the rate's number.
std::string RateName(long rate);

}  // namespace quillon::load
