// Quoting of log text and its helpers on arbitrary bytes: the quoted text is
// printable, valid UTF-8, and unquotes to exactly the input.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/printable.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

using namespace quillon;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The decoder against the harness's own reading, at every position.
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    // pos moves by one byte, not by ch.size, so decoding also starts inside multi-byte characters.
    // For the bytes C3 A9, position 1 is a lone continuation byte and must count as invalid.
    const util::Utf8Char ch = util::DecodeUtf8(text, pos);
    const auto own = fuzz::ReadUtf8(text, pos);
    Check(ch.valid == own.has_value(), "DecodeUtf8 tells valid from invalid", text.substr(pos));
    if (own) {
      Check(ch.code == own->code && ch.size == own->size, "DecodeUtf8 reads the code point",
            text.substr(pos));
    } else {
      Check(ch.size == 1, "an invalid sequence counts as one byte", text.substr(pos));
    }
  }
  // Every code point read from the input, encoded, decodes to itself.
  if (size >= 3) {
    // Three bytes reach 0xFFFFFF, so the modulo folds them into 0 to 0x10FFFF: 11 00 41 gives
    // 0x110041, which becomes 0x41.
    const char32_t code = (char32_t{data[0]} << 16 | char32_t{data[1]} << 8 | data[2]) % 0x110000;
    // Surrogates have no valid UTF-8 form, so the round trip cannot hold for them.
    if (code < 0xD800 || code > 0xDFFF) {
      std::string encoded;
      fuzz::AppendUtf8(std::u32string(1, code), encoded);
      const util::Utf8Char ch = util::DecodeUtf8(encoded, 0);
      Check(ch.valid && ch.code == code && ch.size == encoded.size(), "round trip of a code point",
            encoded);
      const bool printable = util::IsPrintable(code);
      // This list and the next are samples. A code point in neither, such as 0xA0, is only checked
      // for the round trip.
      if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xFEFF ||
          (code >= 0xE000 && code <= 0xF8FF) || code == 0x2028 || code == 0x2029) {
        Check(!printable, "controls, format, private-use and separators are not printable",
              encoded);
      }
      if ((code >= 0x21 && code <= 0x7E) || code == ' ') {
        Check(printable, "ASCII graphics and the blank are printable", encoded);
      }
    }
  }

  std::string out = "prefix";
  util::AppendQuoted(out, text);
  Check(out.starts_with("prefix"), "AppendQuoted appends", out);
  // Skips the 6 characters of "prefix", leaving what AppendQuoted added.
  const std::string_view quoted = std::string_view{out}.substr(6);
  Check(quoted == util::Quote(text), "Quote is AppendQuoted", quoted);
  Check(fuzz::ValidUtf8(quoted), "quoted text is valid UTF-8", quoted);
  for (std::size_t pos = 0; pos < quoted.size();) {
    const auto cp = fuzz::ReadUtf8(quoted, pos);
    // cp is dereferenced without a test because the ValidUtf8 check above has covered the whole
    // text. ASCII is held to a fixed range instead of IsPrintable, so a raw newline (0x0A) fails
    // here.
    Check(cp->code >= 0x80 ? util::IsPrintable(cp->code) : cp->code >= 0x20 && cp->code < 0x7F,
          "every character shown is printable", quoted);
    pos += cp->size;
  }
  const auto back = fuzz::Unquote(quoted);
  Check(back.has_value() && *back == text, "unquotes to the input", quoted);
  return 0;
}
