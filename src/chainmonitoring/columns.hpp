#pragma once
// The padded columns of a metrics line.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::chainmonitoring {

// Appends `text` left-aligned in `width` characters (UTF-8 code points); a
// longer text is appended whole.
void AppendPadded(std::string& out, std::string_view text, std::size_t width);

// A variable's line after the application name: "multi,<type>" in 25
// characters, the item text in 45 ("item,sub-item", or the item alone when the
// sub-item is empty), then the value.
std::string SerializeColumns(std::string_view typeName, std::string_view itemName,
                             std::string_view subItemName, std::string_view value);

}  // namespace quillon::chainmonitoring
