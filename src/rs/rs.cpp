/*
 * Reads the unit's number and train type from environment variables; the number is passed on as it
 * stands, the type is upper-cased first.
 */
#include "rs/rs.hpp"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace quillon::rs {

namespace {
constexpr const char* kNumberVariable = "VARN_RSU_NR";
constexpr const char* kTrainTypeVariable = "VARN_RSU_ZKR_TYPE";

// Every character to its upper-case form, not only ASCII; a byte that is not
// valid UTF-8 stays as it is.
std::string upperCase(std::string_view text) {
  // Created once and kept; if creation fails, non-ASCII characters are copied unchanged while
  // ASCII is still converted.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Utf8Char ch = util::DecodeUtf8(text, pos);
    if (!ch.valid || (ch.code >= 0x80 && utf8 == locale_t{})) {
      out.append(text.substr(pos, ch.size));
    } else if (ch.code < 0x80) {
      out += static_cast<char>(std::toupper(static_cast<int>(ch.code)));
    } else {
      // Re-encodes the mapped code point: "ü" (0xFC, bytes C3 BC) becomes "Ü" (0xDC, bytes C3 9C).
      util::AppendUtf8(out,
                       static_cast<char32_t>(::towupper_l(static_cast<wint_t>(ch.code), utf8)));
    }
    pos += ch.size;
  }
  return out;
}

std::optional<std::string> lookup(const char* name) {
  const char* value = std::getenv(name);
  // Building a string from a null pointer is undefined, so unset returns early; a set but empty
  // variable yields an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string{value};
}
}  // namespace

std::optional<std::string> LookupRollingStockNumber() {
  return lookup(kNumberVariable);
}

std::string GetRollingStockNumber() {
  auto number = LookupRollingStockNumber();
  // The dereference below relies on this call not returning when the number is missing.
  if (!number) log::Stop("No VARN_RSU_NR defined");
  return *std::move(number);
}

std::string GetRollingStockTrainType() {
  auto type = lookup(kTrainTypeVariable);
  if (!type) log::Fatal("no VARN_RSU_ZKR_TYPE defined");
  return upperCase(*type);
}

}  // namespace quillon::rs
