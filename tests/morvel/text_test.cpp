/*
 * Checks how Text holds its characters and how it reads from outside. Text built from a string
 * keeps its own buffer, which copies share, while Text::Static points at the caller's characters;
 * both are proved by comparing data() pointers, not contents. The last test sends names of both
 * kinds through ToJson, so the jsonPlain flag and the escaping in the finished body are checked
 * together.
 */
#include "morvel/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/device_status.hpp"

namespace quillon::morvel {
namespace {

TEST(Text, OwnTextOutlivesItsSourceAndCopiesShareIt) {
  std::string source = "2024-03-05T07:08:09.012Z";
  const Text own{source};
  // Overwrites the source in place at the same length, so a Text still pointing into it would now
  // read as x's.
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
  // The length counts: three characters do not equal their own first two.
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

// The body writer copies static names it was told need no escaping; a name
// that does need it must still be escaped, wherever it came from.
TEST(Text, StaticNamesAreEscapedInTheBodyOnlyWhereTheyNeedIt) {
  const struct {
    Text name;
    bool plain;
    std::string json;
  } cases[] = {
      {Text::Static("ETH_CCTV_A"), true, R"("ETH_CCTV_A")"},
      {Text::Static("a<b\"c"), false, R"("a\u003cb\"c")"},
      {Text::Static("caf\xc3\xa9"), false, "\"caf\xc3\xa9\""},
      {Text::Static("bad\xff"), false, R"("bad\ufffd")"},
      {Text{"ETH_CCTV_A"}, false, R"("ETH_CCTV_A")"},
      {Text{"a&b"}, false, R"("a\u0026b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.name.jsonPlain(), c.plain);
    const DeviceStatus status{
        {"1", "t"},
        std::vector<Device>{{"CCTV", true, std::vector<DeviceProperty>{{c.name, true, "v", "t"}}}}};
    EXPECT_EQ(
        ToJson(status),
        R"({"ZKR-Header":{"rollingStockNumber":"1","timeOfGeneration":"t"},"Device":[)"
        R"({"deviceIdentification":"CCTV","deviceIsAvailable":true,"DeviceProperty":[)"
        R"({"propertyName":)" +
            c.json +
            R"(,"propertyIsAvailable":true,"propertyValue":"v","timeOfMeasurement":"t"}]}]})");
  }
}

}  // namespace
}  // namespace quillon::morvel
