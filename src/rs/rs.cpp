#include "rs/rs.hpp"

#include <cctype>
#include <cstdlib>

#include "log/log.hpp"

namespace quillon::rs {

namespace {
constexpr const char* kNumberVariable = "VARN_RSU_NR";
constexpr const char* kTrainTypeVariable = "VARN_RSU_ZKR_TYPE";

std::optional<std::string> lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string{value};
}
}  // namespace

std::optional<std::string> LookupRollingStockNumber() { return lookup(kNumberVariable); }

std::string GetRollingStockNumber() {
  auto number = LookupRollingStockNumber();
  if (!number) log::Stop("No VARN_RSU_NR defined");
  return *std::move(number);
}

std::string GetRollingStockTrainType() {
  auto type = lookup(kTrainTypeVariable);
  if (!type) log::Fatal("no VARN_RSU_ZKR_TYPE defined");
  for (char& c : *type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return *std::move(type);
}

}  // namespace quillon::rs
