#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chainmonitoring/chainmonitoring.hpp"

namespace quillon::chainmonitoring {

// A monitored text. Inside a registry its value changes only through
// UpdateStringVariable, under the registry's lock.
class String final : public Variable {
 public:
  static constexpr std::string_view typeName = "string";

  String(std::string itemName, std::string subItemName, std::string value);

  std::string GetName() const override;
  // "multi,string", the item text and the value, in columns of 25 and 45.
  std::string Serialize() const override;

  const std::string ItemName;
  const std::string SubItemName;
  std::string Value;
};

std::unique_ptr<String> NewString(std::string itemName, std::string subItemName, std::string value);

}  // namespace quillon::chainmonitoring
