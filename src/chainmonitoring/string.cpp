#include "chainmonitoring/string.hpp"

#include <fmt/format.h>

#include <utility>

namespace quillon::chainmonitoring {

String::String(std::string itemName, std::string subItemName, std::string value)
    : ItemName(std::move(itemName)), SubItemName(std::move(subItemName)), Value(std::move(value)) {}

std::string String::GetName() const {
  return fmt::format("{},{}", ItemName, SubItemName);
}

std::string String::Serialize() const {
  // Unlike the name, the item column leaves out the comma of an empty sub-item.
  return fmt::format("{:<25} {:<45} {}", fmt::format("multi,{}", typeName),
                     SubItemName.empty() ? ItemName : GetName(), Value);
}

std::unique_ptr<String> NewString(std::string itemName, std::string subItemName,
                                  std::string value) {
  return std::make_unique<String>(std::move(itemName), std::move(subItemName), std::move(value));
}

}  // namespace quillon::chainmonitoring
