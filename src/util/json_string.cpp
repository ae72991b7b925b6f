#include "util/json_string.hpp"

#include <array>

#include "util/utf8.hpp"

namespace quillon::util {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that JSON and our extra escapes leave alone.
constexpr bool passesAsIs(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
// The same as a table: a report body scans every character of it.
constexpr auto kPassesAsIs = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c)
    table[c] = passesAsIs(static_cast<unsigned char>(c));
  return table;
}();
}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Most of a report is plain ASCII: append such runs whole.
    const std::size_t plain = pos;
    const auto passes = [&](std::size_t i) {
      return kPassesAsIs[static_cast<unsigned char>(text[i])];
    };
    // Four at a time: one well-predicted test for most of a name, not one per byte.
    while (pos + 4 <= text.size() && passes(pos) && passes(pos + 1) && passes(pos + 2) &&
           passes(pos + 3))
      pos += 4;
    while (pos < text.size() && passes(pos))
      ++pos;
    out.append(text, plain, pos - plain);
    if (pos == text.size()) break;

    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const Utf8Char ch = DecodeUtf8(text, pos);
      if (!ch.valid) {
        out += "\\ufffd";
      } else if (ch.code == 0x2028) {
        out += "\\u2028";
      } else if (ch.code == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(text, pos, ch.size);
      }
      pos += ch.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // < > & and the other control characters
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++pos;
  }
  out += '"';
}

}  // namespace quillon::util
