/*
 * Converts between UTF-8 bytes and code points in both directions. DecodeUtf8 takes the length and
 * first payload bits from the lead byte, adds six bits per continuation byte, then checks the
 * range; AppendUtf8 leaves the range to its caller.
 */
#include "util/utf8.hpp"

namespace quillon::util {

Utf8Char DecodeUtf8(std::string_view text, std::size_t pos) noexcept {
  constexpr Utf8Char kBad{0xFFFD, 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t size = 0;
  char32_t code = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  // pos is inside text, so the subtraction cannot wrap; a character cut off at the end is invalid.
  if (text.size() - pos < size) return kBad;
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return kBad;
    code = (code << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below 0x80, so it is rejected.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kBad;
  return {code, size, true};
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // U+20AC gives E2, 82, AC: the top 4 bits, then two groups of six.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace quillon::util
