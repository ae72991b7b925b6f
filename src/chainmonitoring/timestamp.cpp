/*
 * Holds an instant under a two-part name and renders it as a decimal count of whole seconds in the
 * shared column layout. The time point keeps its full resolution until Serialize reduces it.
 */
#include "chainmonitoring/timestamp.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "chainmonitoring/columns.hpp"

namespace quillon::chainmonitoring {

Timestamp::Timestamp(std::string itemName, std::string subItemName,
                     std::chrono::system_clock::time_point timeStamp)
    : ItemName(std::move(itemName)), SubItemName(std::move(subItemName)), TimeStamp(timeStamp) {}

std::string Timestamp::GetName() const {
  return fmt::format("{},{}", ItemName, SubItemName);
}

std::string Timestamp::Serialize() const {
  // Floored, so an instant before the epoch does not round towards it.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(TimeStamp.time_since_epoch());
  // Half a second before the epoch is written as -1, where truncation would give 0; 1.9 s after it
  // is written as 1.
  return SerializeColumns(typeName, ItemName, SubItemName, std::to_string(seconds.count()));
}

std::unique_ptr<Timestamp> NewTimeStamp(std::string itemName, std::string subItemName,
                                        std::chrono::system_clock::time_point timeStamp) {
  return std::make_unique<Timestamp>(std::move(itemName), std::move(subItemName), timeStamp);
}

}  // namespace quillon::chainmonitoring
