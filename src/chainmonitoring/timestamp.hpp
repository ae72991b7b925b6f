#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "chainmonitoring/chainmonitoring.hpp"

namespace quillon::chainmonitoring {

// A monitored instant, written as whole seconds since the epoch.
class Timestamp final : public Variable {
 public:
  static constexpr std::string_view typeName = "timestamp";

  Timestamp(std::string itemName, std::string subItemName,
            std::chrono::system_clock::time_point timeStamp);

  std::string GetName() const override;
  // "multi,timestamp", the item text and the seconds, in columns of 25 and 45.
  std::string Serialize() const override;

  const std::string ItemName;
  const std::string SubItemName;
  std::chrono::system_clock::time_point TimeStamp;
};

std::unique_ptr<Timestamp> NewTimeStamp(std::string itemName, std::string subItemName,
                                        std::chrono::system_clock::time_point timeStamp);

}  // namespace quillon::chainmonitoring
