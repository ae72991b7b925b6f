#include "chainmonitoring/columns.hpp"

#include <algorithm>

namespace quillon::chainmonitoring {

namespace {

constexpr std::size_t kTypeWidth = 25;
constexpr std::size_t kItemWidth = 45;

// Pads what `out` holds from `start` on to `width` characters: every byte but
// a UTF-8 continuation byte starts one.
void padFrom(std::string& out, std::size_t start, std::size_t width) {
  const auto used = static_cast<std::size_t>(
      std::count_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (used < width) out.append(width - used, ' ');
}

}  // namespace

void AppendPadded(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t start = out.size();
  out += text;
  padFrom(out, start, width);
}

std::string SerializeColumns(std::string_view typeName, std::string_view itemName,
                             std::string_view subItemName, std::string_view value) {
  std::string line;
  line.reserve(kTypeWidth + kItemWidth + 2 + value.size());
  line += "multi,";
  line += typeName;
  padFrom(line, 0, kTypeWidth);
  line += ' ';
  // Unlike the name, the item column leaves out the comma of an empty sub-item.
  const std::size_t item = line.size();
  line += itemName;
  if (!subItemName.empty()) {
    line += ',';
    line += subItemName;
  }
  padFrom(line, item, kItemWidth);
  line += ' ';
  line += value;
  return line;
}

}  // namespace quillon::chainmonitoring
