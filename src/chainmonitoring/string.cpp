/*
 * Holds a text under a two-part name and renders it through SerializeColumns, so the column layout
 * stays in one place.
 */
#include "chainmonitoring/string.hpp"

#include <fmt/format.h>

#include <utility>

#include "chainmonitoring/columns.hpp"

namespace quillon::chainmonitoring {

String::String(std::string itemName, std::string subItemName, std::string value)
    : ItemName(std::move(itemName)), SubItemName(std::move(subItemName)), Value(std::move(value)) {}

std::string String::GetName() const {
  // An empty sub-item gives "disk,", whereas Serialize, which passes both parts on separately,
  // shows "disk".
  return fmt::format("{},{}", ItemName, SubItemName);
}

std::string String::Serialize() const {
  return SerializeColumns(typeName, ItemName, SubItemName, Value);
}

std::unique_ptr<String> NewString(std::string itemName, std::string subItemName,
                                  std::string value) {
  return std::make_unique<String>(std::move(itemName), std::move(subItemName), std::move(value));
}

}  // namespace quillon::chainmonitoring
