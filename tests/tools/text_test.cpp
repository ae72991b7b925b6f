// Command lines, hex text and report bodies read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/decode.hpp"
#include "common/hex.hpp"
#include "common/options.hpp"
#include "common/report_json.hpp"
#include "morvel/device_status.hpp"

namespace quillon::tools {
namespace {

using namespace std::chrono_literals;

// Runs the parser on words laid out as main receives them, with a program name in front. In the
// table of known options, true means that the option takes a value.
std::expected<std::vector<Option>, std::string> parse(std::vector<std::string> words) {
  static constexpr OptionDef known[] = {{"config", true}, {"pretty", false}, {"port", true}};
  words.insert(words.begin(), "tool");
  std::vector<char*> argv;
  // The pointers refer into the strings of words, so they are taken after the insert above, which
  // may move those strings.
  for (auto& w : words)
    argv.push_back(w.data());
  return ParseOptions(argv, known);
}

// Flattens a result or an error into one string, so a single table can hold both. An option
// without a value shows nothing after the equals sign.
std::string render(const std::expected<std::vector<Option>, std::string>& parsed) {
  if (!parsed) return "error: " + parsed.error();
  std::string out;
  for (const auto& o : *parsed)
    out += "[" + o.name + "=" + o.value + "]";
  return out;
}

TEST(Options, ServiceStyleAndDoubleDashes) {
  // The word after an option that takes a value is its value even if it starts with a dash.
  // Repeated options are kept in order, and -h and --help both give help without being in the
  // known table.
  const struct {
    std::vector<std::string> words;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{"-config", "a.yml", "--port=7", "-pretty"}, "[config=a.yml][port=7][pretty=]"},
      {{"--config", "-odd-but-a-value"}, "[config=-odd-but-a-value]"},
      {{"-port", "1", "-port", "2"}, "[port=1][port=2]"},
      {{"-h"}, "[help=]"},
      {{"--help"}, "[help=]"},
      {{"-config"}, "error: option -config needs a value"},
      {{"-pretty=yes"}, "error: option -pretty takes no value"},
      {{"-colour"}, "error: unknown option -colour"},
      {{"stray"}, "error: unexpected argument \"stray\""},
      {{"--"}, "error: unexpected argument \"--\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(parse(c.words)), c.expected) << ::testing::PrintToString(c.words);
}

// The bounds are inclusive and the whole text must be a number, so 12x and 1s are refused. Seconds
// may be infinite, but not negative or NaN.
TEST(Options, NumbersAndSeconds) {
  EXPECT_EQ(ParseInteger("65535", 1, 65535), 65535);
  EXPECT_FALSE(ParseInteger("65536", 1, 65535));
  EXPECT_FALSE(ParseInteger("0", 1, 65535));
  EXPECT_FALSE(ParseInteger("12x", 0, 100));
  EXPECT_FALSE(ParseInteger("", 0, 100));
  EXPECT_EQ(ParseSeconds("0.25"), 0.25);
  EXPECT_TRUE(std::isinf(*ParseSeconds("inf")));
  EXPECT_FALSE(ParseSeconds("-1"));
  EXPECT_FALSE(ParseSeconds("nan"));
  EXPECT_FALSE(ParseSeconds("1s"));
}

TEST(Hex, SeparatorsAndPrefixesAreIgnored) {
  const std::vector<std::uint8_t> expected{0x2A, 0x01, 0xFF, 0x0A};
  for (const char* text :
       {"2A 01 FF 0A", "2a01ff0a", "0x2A,0x01,0xff,0x0a", "2a:01:ff:0a", " 2A\n01\tFF\r\n0A "}) {
    EXPECT_EQ(ParseHex(text), expected) << text;
  }
  EXPECT_EQ(ParseHex(""), std::vector<std::uint8_t>{});
  // Writing has one fixed form: upper-case digits in pairs, with single spaces between them.
  EXPECT_EQ(ToHex(expected), "2A 01 FF 0A");
}

// Positions count from 1 and point at the start of the broken pair. In 2A0G that is the 0 at
// character 3, not the G. A separator inside a pair breaks it too, as in 2A 1 2.
TEST(Hex, OddDigitsAndStrangersAreErrors) {
  EXPECT_EQ(ParseHex("2A 0").error(), "no pair of hex digits at character 4");
  EXPECT_EQ(ParseHex("2A0G").error(), "no pair of hex digits at character 3");
  EXPECT_EQ(ParseHex("2A 1 2").error(), "no pair of hex digits at character 4");
}

// A report full of hard cases: quotes, a backslash, a newline, a line separator and a four-byte
// character in the header, JSON text as a property value, and a property without a value. The last
// two devices differ in having no property list and an empty one.
morvel::DeviceStatus sample() {
  return morvel::DeviceStatus{
      .Header = {.RollingStockNumber = "A&<\"\\\n\xE2\x80\xA8 \xF0\x9F\x9A\x86",
                 .TimeOfGeneration = "2024-03-05T07:08:09.012Z"},
      .Device = std::vector<morvel::Device>{
          {.Identification = "CCTV",
           .IsAvailable = true,
           .Properties =
               std::vector<morvel::DeviceProperty>{
                   {"p1", true, "{\"x\":[1,2]}", "t"},
                   {"p2", false, std::nullopt, "t"},
               }},
          {.Identification = "other", .IsAvailable = false, .Properties = std::nullopt},
          {.Identification = "",
           .IsAvailable = false,
           .Properties = std::vector<morvel::DeviceProperty>{}},
      }};
}

// Compares serialised text instead of records. Writing the parsed report again must give the same
// body, so a missing list that came back as an empty one would show if the writer tells them
// apart.
TEST(ReportJson, BodiesReadBackIntoTheSameRecords) {
  // The fill 0xA5 is 10100101 in binary, so the flags are a mix of set and clear.
  const auto diag = BuildReport(DatagramKind::Diag, std::vector<std::uint8_t>(32, 0xA5), "9999",
                                std::chrono::system_clock::time_point{1700000000123ms});
  ASSERT_TRUE(diag);
  const morvel::DeviceStatus offline{.Header = {"9999", "2024-03-05T07:08:09.012Z"},
                                     .Device = std::vector<morvel::Device>{
                                         {"CCTV", false, std::vector<morvel::DeviceProperty>{}}}};
  const morvel::DeviceStatus noDevices{.Header = {"", ""}, .Device = std::nullopt};
  for (const auto& status : {*diag, offline, noDevices, sample()}) {
    const std::string body = morvel::ToJson(status);
    auto read = ParseReport(body);
    ASSERT_TRUE(read) << read.error() << "\n" << body;
    EXPECT_EQ(morvel::ToJson(*read), body);
    // Indenting may add white space but must not change any value.
    auto pretty = ParseReport(PrettyJson(body));
    ASSERT_TRUE(pretty) << pretty.error() << "\n" << PrettyJson(body);
    EXPECT_EQ(morvel::ToJson(*pretty), body);
  }
}

// Empty lists stay on one line. Brackets and commas inside a string are not layout, and the
// escaped quote must not end the string.
TEST(ReportJson, PrettyLayout) {
  EXPECT_EQ(PrettyJson(R"({"a":[],"b":{"c":"x,{}[]:\"y"},"d":[1,null]})"),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {\n"
            "    \"c\": \"x,{}[]:\\\"y\"\n"
            "  },\n"
            "  \"d\": [\n"
            "    1,\n"
            "    null\n"
            "  ]\n"
            "}");
}

TEST(ReportJson, WhatIsNoReportIsAnError) {
  // Byte positions count from 1. An unterminated string is reported one past the end: ten bytes
  // are read, so the error is at byte 11. The nesting limit stops at the 34th bracket, before the
  // closing ones are reached.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "unexpected end at byte 1"},
      {"[]", "the body is no JSON object"},
      {R"({"ZKR-Header":{"rollingStockNumber":9999}})", "rollingStockNumber is no text"},
      {R"({"Device":{}})", "Device is no list"},
      {R"({"Device":[1]})", "an element of Device is no object"},
      {R"({"Device":[{"deviceIsAvailable":"yes"}]})", "deviceIsAvailable is no boolean"},
      {R"({"Device":[{"DeviceProperty":[{"propertyValue":[]}]}]})",
       "propertyValue is a list or record"},
      {R"({"a":"\x"})", "bad escape at byte 9"},
      {R"({"a":1} x)", "text after the end of the document at byte 9"},
      {R"({"a":"open)", "unterminated string at byte 11"},
      {std::string(100, '[') + std::string(100, ']'), "nesting too deep at byte 34"},
  };
  for (const auto& c : cases) {
    auto read = ParseReport(c.body);
    // The error may be read only when there is no value, so this check has to end the test first.
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.error) << c.body;
  }
}

TEST(ReportJson, EscapesBecomeUtf8) {
  auto read = ParseReport(
      R"({"ZKR-Header":{"rollingStockNumber":"\u0026\u00e9\u20ac\ud83d\ude86\ud800","timeOfGeneration":"\t"}})");
  ASSERT_TRUE(read) << read.error();
  // The escapes grow from one to four bytes of UTF-8. The pair d83d de86 joins into the single
  // character U+1F686, while the lone surrogate d800 becomes the replacement character EF BF BD.
  EXPECT_EQ(read->Header.RollingStockNumber, "&\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x86\xEF\xBF\xBD");
  EXPECT_EQ(read->Header.TimeOfGeneration, "\t");
  // A body without a Device entry leaves the list unset instead of empty.
  EXPECT_FALSE(read->Device.has_value());
}

}  // namespace
}  // namespace quillon::tools
