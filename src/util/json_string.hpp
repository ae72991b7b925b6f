#pragma once
// The one JSON string escaper, shared by report bodies and JSON log lines.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quillon::util {

// Appends `text` to `out` as a quoted JSON string. Besides what JSON requires,
// < > & become \u003c \u003e \u0026, U+2028/U+2029 are escaped, other control
// characters become \u00XX (no \b or \f), and each byte that is not part of
// valid UTF-8 becomes \ufffd. DEL and all other characters pass as they are.
void AppendJsonString(std::string& out, std::string_view text);

// The most bytes the quoted form of `size` bytes of text takes: six a byte
// (\u00XX, \ufffd) and the quotes.
constexpr std::size_t JsonStringBound(std::size_t size) noexcept {
  return 6 * size + 2;
}

// Copies `text` to `at` as it stands and returns the end: the writers of
// raw room put their fixed pieces with it.
inline char* PutRaw(char* at, std::string_view text) noexcept {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());  // an empty view may have no data
  return at + text.size();
}

// AppendJsonString into raw room: writes at `at`, which must have room for
// JsonStringBound(text.size()) bytes, and returns the end of what it wrote.
char* WriteJsonString(char* at, std::string_view text) noexcept;

// Whether AppendJsonString would only put `text` between quotes.
bool IsJsonPlain(std::string_view text) noexcept;

}  // namespace quillon::util
