/*
 * Checks UTF-8 encoding and decoding with code points on both sides of each change in encoded
 * length, such as 0x7F (one byte) and 0x80 (two).
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillon::util {
namespace {

TEST(Utf8Test, EncodesEachLengthAndDecodesBack) {
  struct Case {
    char32_t code;
    std::string bytes;
  };
  const Case cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code));
    // The leading "x" shows that encoding appends instead of overwriting, and it makes the decoder
    // start at offset 1.
    std::string out = "x";
    AppendUtf8(out, c.code);
    EXPECT_EQ(out, "x" + c.bytes);
    const Utf8Char decoded = DecodeUtf8(out, 1);
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.code, c.code);
    EXPECT_EQ(decoded.size, c.bytes.size());
  }
}

}  // namespace
}  // namespace quillon::util
