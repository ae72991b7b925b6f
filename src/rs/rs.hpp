#pragma once
// Identity of the rolling-stock unit, read from the environment at every call.
// A variable that is set but empty counts as defined.

#include <optional>
#include <string>

namespace quillon::rs {

// VARN_RSU_NR unchanged, or nullopt when it is not set.
std::optional<std::string> LookupRollingStockNumber();
// VARN_RSU_NR unchanged; stops the process ("No VARN_RSU_NR defined", status 2) when not set.
std::string GetRollingStockNumber();
// VARN_RSU_ZKR_TYPE upper-cased; a fatal record and status 1 when not set.
std::string GetRollingStockTrainType();

}  // namespace quillon::rs
