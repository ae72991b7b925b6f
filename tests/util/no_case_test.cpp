#include "util/no_case.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quillon::util {
namespace {

TEST(EqualsNoCaseTest, OnlyAsciiLettersFoldTheirCase) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"HTTPS", "https", true},
      {"X-Train", "x-TRAIN", true},
      {"http", "https", false},
      {"https", "http", false},
      {"@[`{", "`{@[", false},  // the neighbours of the letters stay apart
      {"\xc4", "\xe4", false},  // Latin-1 letters are no ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.a} + " / " + std::string{c.b});
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace quillon::util
