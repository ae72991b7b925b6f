/*
 * Makes one pass over the text and appends to the caller's string: ASCII goes byte by byte through
 * the switch, anything from 0x80 up through the UTF-8 decoder.
 */
#include "util/json_string.hpp"

#include "util/utf8.hpp"

namespace quillon::util {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Where plain char is signed, bytes from 0x80 up would be negative and miss the test below.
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
      default:
        if (c >= 0x20 && c != '<' && c != '>' && c != '&') {
          out += text[pos];
        } else {  // < > & and the other control characters
          // Here c is below 0x80, so two digits suffice: '<' is 0x3C, giving 3, then c.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
    ++pos;
  }
  out += '"';
}

}  // namespace quillon::util
