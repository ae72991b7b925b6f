/*
 * Converts between bytes and hex text; ParseHex walks the text once and stops at the first place
 * where no pair can be read.
 */
#include "common/hex.hpp"

#include <fmt/format.h>

namespace quillon::tools {

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    // In "0x2A,0x01" this moves on to the 2, and 2 * 16 + 10 gives 42. Since x is no hex digit,
    // the prefix cannot be mistaken for a pair.
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    // Separators may stand between pairs but not inside one: "2 A" fails at character 1.
    if (i + 1 >= text.size() || digit(text[i]) < 0 || digit(text[i + 1]) < 0)
      return std::unexpected(fmt::format("no pair of hex digits at character {}", i + 1));
    bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    i += 2;
  }
  return bytes;
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

}  // namespace quillon::tools
