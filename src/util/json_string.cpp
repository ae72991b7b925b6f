#include "util/json_string.hpp"

#include <array>

#include "util/utf8.hpp"

namespace quillon::util {

namespace {
constexpr char kHex[] = "0123456789abcdef";

char* putU00(char* at, unsigned char c) noexcept {
  at = PutRaw(at, "\\u00");
  *at++ = kHex[c >> 4];
  *at++ = kHex[c & 0xF];
  return at;
}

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

bool IsJsonPlain(std::string_view text) noexcept {
  for (const char c : text)
    if (!kPassesAsIs[static_cast<unsigned char>(c)]) return false;
  return true;
}

char* WriteJsonString(char* at, std::string_view text) noexcept {
  *at++ = '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Most of a report is plain ASCII: copy such runs whole.
    const std::size_t plain = pos;
    while (pos < text.size() && kPassesAsIs[static_cast<unsigned char>(text[pos])])
      ++pos;
    at = PutRaw(at, text.substr(plain, pos - plain));
    if (pos == text.size()) break;

    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const Utf8Char ch = DecodeUtf8(text, pos);
      if (!ch.valid) {
        at = PutRaw(at, "\\ufffd");
      } else if (ch.code == 0x2028) {
        at = PutRaw(at, "\\u2028");
      } else if (ch.code == 0x2029) {
        at = PutRaw(at, "\\u2029");
      } else {
        at = PutRaw(at, text.substr(pos, ch.size));
      }
      pos += ch.size;
      continue;
    }
    switch (c) {
      case '"':
        at = PutRaw(at, "\\\"");
        break;
      case '\\':
        at = PutRaw(at, "\\\\");
        break;
      case '\n':
        at = PutRaw(at, "\\n");
        break;
      case '\r':
        at = PutRaw(at, "\\r");
        break;
      case '\t':
        at = PutRaw(at, "\\t");
        break;
      default:  // < > & and the other control characters
        at = putU00(at, c);
    }
    ++pos;
  }
  *at++ = '"';
  return at;
}

void AppendJsonString(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + JsonStringBound(text.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(WriteJsonString(data + size, text) - data);
  });
}

}  // namespace quillon::util
