/*
 * Walks the text once, copying what can stand as itself and escaping the rest. Bytes below 0x80 go
 * through the switch; the others are decoded as UTF-8, and IsPrintable decides between a copy and
 * a hex escape. Quote wraps AppendQuoted for a fresh string.
 */
#include "util/quote.hpp"

#include "util/printable.hpp"
#include "util/utf8.hpp"

namespace quillon::util {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t code, int digits) {
  // Highest digit first: 0x1B with 2 digits shifts by 4, then 0, giving 1b.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kHex[(code >> shift) & 0xF];
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  // Room for both quotes and unescaped text; escapes may still grow the string.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const Utf8Char ch = DecodeUtf8(text, pos);
      // The bad byte itself is printed, not the replacement code; size is 1, so decoding resumes
      // at the next byte.
      if (!ch.valid) {
        out += "\\x";
        appendHex(out, c, 2);
      } else if (IsPrintable(ch.code)) {
        out.append(text.substr(pos, ch.size));
      } else if (ch.code <= 0xFFFF) {
        out += "\\u";
        appendHex(out, ch.code, 4);
      } else {
        out += "\\U";
        appendHex(out, ch.code, 8);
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
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++pos;
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace quillon::util
