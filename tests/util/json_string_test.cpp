#include "util/json_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quillon::util {
namespace {

TEST(JsonStringTest, EscapesAsTheJsonTableSays) {
  const struct {
    std::string input;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      // No short forms for form feed and backspace.
      {"\f\b", R"("\u000c\u0008")"},
      {std::string("\0\x01\x1f\x0b\x07", 5), R"("\u0000\u0001\u001f\u000b\u0007")"},
      {"<tag> & more", R"("\u003ctag\u003e \u0026 more")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // DEL and every valid non-ASCII character pass as they are.
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\x85 \xc2\xa0",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\x85 \xc2\xa0\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"\xff", R"("\ufffd")"},
      {"a\xc0\xafz", R"("a\ufffd\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.input);
    EXPECT_EQ(out, c.json) << "input: " << testing::PrintToString(c.input);
  }
}

// An escape is found at every place in a run of plain characters, and at its end.
TEST(JsonStringTest, EscapeFoundAtEveryPlaceOfARun) {
  for (std::size_t length = 1; length <= 11; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [special, escaped] :
           {std::pair{'"', std::string{R"(\")"}}, std::pair{'\x01', std::string{R"(\u0001)"}},
            std::pair{'\xff', std::string{R"(\ufffd)"}}}) {
        std::string input(length, 'a');
        input[at] = special;
        std::string out;
        AppendJsonString(out, input);
        EXPECT_EQ(out,
                  '"' + std::string(at, 'a') + escaped + std::string(length - at - 1, 'a') + '"')
            << "length " << length << ", at " << at;
      }
    }
  }
}

TEST(JsonStringTest, AppendsToWhatIsThere) {
  std::string out = "{\"msg\":";
  AppendJsonString(out, "x");
  EXPECT_EQ(out, "{\"msg\":\"x\"");
}

}  // namespace
}  // namespace quillon::util
