#pragma once
// Strict UTF-8 decoding: overlong forms, surrogates and code points past
// U+10FFFF are invalid, and an invalid sequence counts as one bad byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::util {

struct Utf8Char {
  char32_t code;     // the code point, valid only when `valid`
  std::size_t size;  // bytes taken: 1 for an invalid byte
  bool valid;
};

// Decodes the character starting at `text[pos]`; `pos` must be inside `text`.
Utf8Char DecodeUtf8(std::string_view text, std::size_t pos) noexcept;

// Appends the code point `code` (at most U+10FFFF) encoded as UTF-8.
void AppendUtf8(std::string& out, char32_t code);

}  // namespace quillon::util
