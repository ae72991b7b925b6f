#pragma once
// Datagrams written as hex text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::tools {

// "2A 01 80 00", "2a018000", "0x2A,0x01" or "2a:01": pairs of hex digits;
// blanks, line breaks, commas, colons and a "0x" before a pair are ignored.
std::expected<std::vector<std::uint8_t>, std::string> ParseHex(std::string_view text);

// Two upper-case digits per byte, separated by one blank.
std::string ToHex(const std::vector<std::uint8_t>& bytes);

}  // namespace quillon::tools
