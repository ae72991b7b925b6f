#include "util/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillon::util {
namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

TEST(QuoteTest, EscapesAsTheTextLineTableSays) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"del\x7f", R"("del\x7f")"},
      {"<a & b>", R"("<a & b>")"},
      // Each byte that is not valid UTF-8 shows as one \x..
      {"\xff", R"("\xff")"},
      {"a\xc0\xafz", R"("a\xc0\xafz")"},              // overlong form
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short at the end
      {"\xe2\x82z", R"("\xe2\x82z")"},                // cut short before ASCII
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      // Printable characters of any script stay as they are.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600, a symbol
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // euro sign
      // Characters that are not printable.
      {"\xc2\x85", R"("\u0085")"},              // a C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbf", R"("\uffff")"},          // a non-character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.input), c.quoted) << "input: " << testing::PrintToString(c.input);
  }
}

TEST(QuoteTest, AppendsToWhatIsThere) {
  std::string out = "in file ";
  AppendQuoted(out, "/etc/a b.yml");
  EXPECT_EQ(out, R"(in file "/etc/a b.yml")");
}

}  // namespace
}  // namespace quillon::util
