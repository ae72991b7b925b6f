#include "morvel/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

namespace quillon::morvel {
namespace {

TEST(Text, OwnTextOutlivesItsSourceAndCopiesShareIt) {
  std::string source = "2024-03-05T07:08:09.012Z";
  const Text own{source};
  source.assign(source.size(), 'x');
  EXPECT_EQ(own, "2024-03-05T07:08:09.012Z");
  const Text copy = own;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.data(), own.data());
  EXPECT_EQ(copy, own);
}

TEST(Text, StaticTextIsReferredToNotCopied) {
  static const std::string table = "ETH_CCTV_DIAG_DVR_FIpWatch";
  const Text name = Text::Static(table);
  EXPECT_EQ(name.data(), table.data());
  EXPECT_EQ(Text{name}.data(), table.data());
}

TEST(Text, ComparesAndPrintsAsItsCharacters) {
  const Text text{"a\"b"};
  EXPECT_EQ(text, "a\"b");
  EXPECT_EQ(text, std::string{"a\"b"});
  EXPECT_EQ(text, std::string_view{"a\"b"});
  EXPECT_EQ(text, Text::Static("a\"b"));
  EXPECT_FALSE(text == "a\"");
  EXPECT_EQ(fmt::format("[{:>5}]", text), "[  a\"b]");
  std::ostringstream out;
  out << text;
  EXPECT_EQ(out.str(), "a\"b");
  EXPECT_EQ(std::string{text}, "a\"b");
  EXPECT_TRUE(Text{}.empty());
  EXPECT_TRUE(Text{""}.empty());
  EXPECT_EQ(Text{}, "");
}

}  // namespace
}  // namespace quillon::morvel
