/*
 * Turns a broken invariant into an abort and gives harnesses independent decoders to test output
 * with. A false condition handed to Check goes to Fail, which prints and aborts; the decoders
 * never abort but report bad input as false or nullopt, leaving the verdict to the caller.
 * ReadUtf8 is the base for both ValidUtf8 and the strings inside JsonReader, which walks its text
 * by recursive descent over one shared position. Unquote works back from quoted text to bytes
 * through Hex and AppendUtf8, and takes only its notion of a printable character from util.
 */
#pragma once
// What the harnesses share: a failed invariant ends the run with its text, a
// quiet logger, and a UTF-8 validator and JSON reader of their own, so an
// escaper is never checked against itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "log/setup.hpp"
#include "util/printable.hpp"

// The checks are not what is being fuzzed: no coverage feedback from them.
#if defined(__clang__)
#define QUILLON_FUZZ_CHECK_CODE __attribute__((no_sanitize("coverage")))
#else
#define QUILLON_FUZZ_CHECK_CODE
#endif

namespace quillon::fuzz {

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  // A string_view need not end in a null byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "invariant failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  on: ");
    for (const char c : detail) {
      const auto b = static_cast<unsigned char>(c);
      // The backslash is escaped as well, so the output stays unambiguous: the four characters
      // \x41 print as \x5cx41, while the byte 0x41 prints as A.
      if (b >= 0x20 && b < 0x7f && b != '\\') {
        std::fputc(b, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", b);
      }
    }
    std::fputc('\n', stderr);
  }
  // Aborting rather than returning lets the fuzzer catch the crash and keep the input that caused
  // it.
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// Every record still passes the gate and is formatted, but none is written:
// a harness must not print per input.
inline void QuietLogger() {
  log::SetLevel(log::Level::Trace);
  log::DiscardPrimaryOutput();
}

// The shortest-form code point of the well-formed UTF-8 sequence at `pos`,
// with its length; nullopt for an ill-formed one.
struct CodePoint {
  char32_t code;
  // Length in bytes, 1 to 4; callers advance by it, so a successful read always moves them
  // forward.
  std::size_t size;
};
// The caller must pass pos < s.size(), since the lead byte is read before any length check.
QUILLON_FUZZ_CHECK_CODE inline std::optional<CodePoint> ReadUtf8(std::string_view s,
                                                                 std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return CodePoint{b0, 1};
  // Ranges of the second byte per lead byte, as the Unicode table of
  // well-formed sequences gives them.
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms, and F5 and above because
  // they would exceed U+10FFFF. The narrowed second-byte bounds do the rest: E0 and F0 lose their
  // overlong forms, ED loses the surrogates, F4 loses what lies past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  // Must come before the continuation bytes are read, or a sequence cut off at the end would be
  // read past the view.
  if (s.size() - pos < size) return std::nullopt;
  if (at(1) < lo || at(1) > hi) return std::nullopt;
  // Keeps the lead byte's payload bits; each later byte adds six. E2 82 AC gives 2, then 0x82,
  // then 0x20AC.
  char32_t code = b0 & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < size; ++i) {
    // The second byte has already passed its tighter range above, so only the third and fourth are
    // tested here.
    if (i > 1 && (at(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (at(i) & 0x3F);
  }
  return CodePoint{code, size};
}

QUILLON_FUZZ_CHECK_CODE inline bool ValidUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto cp = ReadUtf8(s, pos);
    if (!cp) return false;
    pos += cp->size;
  }
  return true;
}

// Appends to what `out` already holds and does not check its input; Unquote rules out values above
// 0x10FFFF beforehand. U+20AC becomes E2 82 AC.
QUILLON_FUZZ_CHECK_CODE inline void AppendUtf8(std::u32string_view codes, std::string& out) {
  for (const char32_t c : codes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// A strict reader of RFC 8259 JSON text: Value() checks one value and leaves
// `pos` after it; String() gives a string's code points.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The whole text is exactly one value, without blanks around it.
  bool Document() { return Value() && pos_ == text_.size(); }

  QUILLON_FUZZ_CHECK_CODE bool Value() {
    // Bounds the recursion through object() and array(), so a long run of brackets cannot exhaust
    // the stack. 64 nested arrays pass and a 65th is refused, though the grammar itself sets no
    // such limit.
    if (++depth_ > 64) return false;
    bool ok = false;
    if (pos_ >= text_.size()) {
      ok = false;
    } else if (text_[pos_] == '{') {
      ok = object();
    } else if (text_[pos_] == '[') {
      ok = array();
    } else if (text_[pos_] == '"') {
      ok = string(nullptr);
    } else if (word("true") || word("false") || word("null")) {
      ok = true;
    } else {
      // Any other character ends up here and fails for want of a digit.
      ok = number();
    }
    --depth_;
    return ok;
  }

  // On failure the position stays where reading stopped; nothing is rewound.
  QUILLON_FUZZ_CHECK_CODE std::optional<std::u32string> String() {
    std::u32string out;
    if (!string(&out)) return std::nullopt;
    return out;
  }

  QUILLON_FUZZ_CHECK_CODE bool eat(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  // Reads a string, its code points to `out` unless that is null.
  QUILLON_FUZZ_CHECK_CODE bool string(std::u32string* out) {
    const auto add = [&](char32_t c) {
      if (out) *out += c;
    };
    if (!eat('"')) return false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Control characters may appear in a JSON string only as escapes.
      if (c < 0x20) return false;
      if (c != '\\') {
        const auto cp = ReadUtf8(text_, pos_);
        if (!cp) return false;
        add(cp->code);
        pos_ += cp->size;
        continue;
      }
      // A backslash at the very end of the text fails here; otherwise the position moves past the
      // escape letter, which is where hex4() expects its digits.
      if (++pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          add(U'"');
          break;
        case '\\':
          add(U'\\');
          break;
        case '/':
          add(U'/');
          break;
        case 'b':
          add(U'\b');
          break;
        case 'f':
          add(U'\f');
          break;
        case 'n':
          add(U'\n');
          break;
        case 'r':
          add(U'\r');
          break;
        case 't':
          add(U'\t');
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return false;
          char32_t code = *unit;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!eat('\\') || !eat('u')) return false;
            const auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
            // high half without its low half, or a low half alone, is refused.
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
          }
          add(code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  QUILLON_FUZZ_CHECK_CODE bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  QUILLON_FUZZ_CHECK_CODE bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    return pos_ > start;
  }
  QUILLON_FUZZ_CHECK_CODE bool number() {
    eat('-');
    // A leading zero stands alone: for 01 this stops after the 0 and succeeds, and Document() then
    // fails on the 1 left over.
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  // No blanks are skipped, so {"a": 1} is refused. Duplicate keys are not looked for.
  QUILLON_FUZZ_CHECK_CODE bool object() {
    eat('{');
    if (eat('}')) return true;
    // A comma commits to another member, so a trailing comma fails.
    do {
      if (!string(nullptr) || !eat(':') || !Value()) return false;
    } while (eat(','));
    return eat('}');
  }
  QUILLON_FUZZ_CHECK_CODE bool array() {
    eat('[');
    if (eat(']')) return true;
    do {
      if (!Value()) return false;
    } while (eat(','));
    return eat(']');
  }
  QUILLON_FUZZ_CHECK_CODE std::optional<char32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // Only a view: the text must outlive the reader.
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Takes lower-case digits only, unlike hex4(). Eight digits fill the result; more would push the
// top ones out.
QUILLON_FUZZ_CHECK_CODE inline std::optional<std::uint32_t> Hex(std::string_view s) {
  std::uint32_t v = 0;
  for (const char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reverses util::AppendQuoted; nullopt for text it cannot have written.
QUILLON_FUZZ_CHECK_CODE inline std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i++];
      continue;
    }
    // With the outer quotes stripped, a backslash left at the end had escaped the closing quote.
    if (++i == q.size()) return std::nullopt;
    const char e = q[i++];
    // Pairs of escape letter and the character it stands for. Only even positions are letters, so
    // n at 10 yields the newline at 11, while a raw newline after a backslash matches at 11 and is
    // not accepted.
    const std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    if (const auto at = simple.find(e); at != std::string_view::npos && at % 2 == 0) {
      out += simple[at + 1];
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || q.size() - i < digits) return std::nullopt;
    const auto value = Hex(q.substr(i, digits));
    if (!value) return std::nullopt;
    i += digits;
    if (e == 'x') {
      // \x restores one raw byte, not a code point, so bytes that are not valid UTF-8 survive the
      // round trip.
      out += static_cast<char>(*value);
    } else {
      // \u and \U stand only for characters that are not printable.
      if (*value > 0x10FFFF || util::IsPrintable(*value)) return std::nullopt;
      AppendUtf8(std::u32string(1, *value), out);
    }
  }
  return out;
}

QUILLON_FUZZ_CHECK_CODE inline bool ValidJson(std::string_view text) {
  return JsonReader{text}.Document();
}

}  // namespace quillon::fuzz
