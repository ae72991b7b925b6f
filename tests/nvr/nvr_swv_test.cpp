/*
 * Feeds 256-byte datagrams to SwvHandler and checks the report it queues: 41 version properties
 * with their names, order and dotted decimal texts. Each handler test builds its bytes, passes
 * them to the fixture's run and lets CheckReport vouch for the report before NamesOf or ValuesOf
 * reads it, since those two dereference it unchecked. The record fills bytes 0 to 161, and what
 * follows must not affect the result. The last test calls the version types directly, without a
 * datagram.
 */
#include "nvr/nvr_swv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nvr_test_support.hpp"

namespace quillon::nvr {
namespace {

using quillon::testing::CapturedRecord;
using testing::CheckReport;
using testing::NamesOf;
using testing::PropertiesOf;
using testing::ValuesOf;

// The index is the place in the report, so the order matters as much as the spelling.
const std::array<std::string, 41> kSwvNames{
    "ETH_CCTV_DVRSysSwV",           "ETH_CCTV_DVRSysCfgV",          "ETH_CCTV_DVRIHwV",
    "ETH_CCTV_CamFrontalSwV_mBvk1", "ETH_CCTV_Cam1SwV_mBvk1",       "ETH_CCTV_Cam2SwV_mBvk1",
    "ETH_CCTV_Cam3SwV_mBvk1",       "ETH_CCTV_Cam4SwV_mBvk1",       "ETH_CCTV_Cam5SwV_mBvk1",
    "ETH_CCTV_Cam6SwV_mBvk1",       "ETH_CCTV_Cam1SwV_ABv5",        "ETH_CCTV_Cam2SwV_ABv5",
    "ETH_CCTV_Cam3SwV_ABv5",        "ETH_CCTV_Cam4SwV_ABv5",        "ETH_CCTV_Cam5SwV_ABv5",
    "ETH_CCTV_Cam6SwV_ABv5",        "ETH_CCTV_Cam1SwV_ABv6",        "ETH_CCTV_Cam2SwV_ABv6",
    "ETH_CCTV_Cam3SwV_ABv6",        "ETH_CCTV_Cam4SwV_ABv6",        "ETH_CCTV_Cam5SwV_ABv6",
    "ETH_CCTV_Cam6SwV_ABv6",        "ETH_CCTV_Cam1SwV_mBv7",        "ETH_CCTV_Cam2SwV_mBv7",
    "ETH_CCTV_Cam3SwV_mBv7",        "ETH_CCTV_Cam4SwV_mBv7",        "ETH_CCTV_Cam5SwV_mBv7",
    "ETH_CCTV_Cam6SwV_mBv7",        "ETH_CCTV_Cam1SwV_ABv34",       "ETH_CCTV_Cam2SwV_ABv34",
    "ETH_CCTV_Cam3SwV_ABv34",       "ETH_CCTV_Cam4SwV_ABv34",       "ETH_CCTV_Cam5SwV_ABv34",
    "ETH_CCTV_Cam6SwV_ABv34",       "ETH_CCTV_CamFrontalSwV_mBvk2", "ETH_CCTV_Cam1SwV_mBvk2",
    "ETH_CCTV_Cam2SwV_mBvk2",       "ETH_CCTV_Cam3SwV_mBvk2",       "ETH_CCTV_Cam4SwV_mBvk2",
    "ETH_CCTV_Cam5SwV_mBvk2",       "ETH_CCTV_Cam6SwV_mBvk2",
};

// A 256-byte datagram with `head` at its start and `tail` in bytes 162 to 255.
Datagram Swv(std::initializer_list<std::uint8_t> head, std::uint8_t tail = 0x00) {
  Datagram datagram(kSwvMessageSize, 0x00);
  std::copy(head.begin(), head.end(), datagram.begin());
  // Runs after the head is copied, so a head longer than 162 bytes would be partly overwritten;
  // one longer than 256 would be written past the end of the datagram.
  std::fill(datagram.begin() + kSwvRecordSize, datagram.end(), tail);
  return datagram;
}

// In this namespace a plain testing means quillon::nvr::testing, which is why the gmock matchers
// are spelled with a leading ::.
class SwvTest : public testing::NvrTest {};

TEST_F(SwvTest, WorkedExample) {
  // The first 18 bytes cover five properties: 4 + 4 + 2 + 4 + 4. The 0xFF tail would show up as
  // 255 in a version if the handler read past the record.
  auto datagram = Swv({0x02, 0x05, 0x00, 0x11, 0x01, 0x00, 0x00, 0x03, 0x03, 0x01, 0x04, 0x02, 0x0A,
                       0xFF, 0x04, 0x02, 0x0A, 0x00},
                      0xFF);
  // The last camera starts at 10 + 4 * 37 = 158 and is property 41, index 40 below.
  datagram[158] = 0x04;
  datagram[159] = 0x01;
  datagram[160] = 0x09;
  datagram[161] = 0x07;
  auto [result, report] = run(SwvHandler, datagram);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // A fatal failure inside CheckReport returns from that helper only; the wrapper ends the test
  // too, before a null report is read.
  ASSERT_NO_FATAL_FAILURE(CheckReport(report, testing::kUnitNumber, 41));

  std::vector<std::string> expected(41, "0.0.0.0");
  expected[0] = "2.5.0.17";
  expected[1] = "1.0.0.3";
  expected[2] = "3.1";
  expected[3] = "4.2.10.255";
  expected[4] = "4.2.10.0";
  expected[40] = "4.1.9.7";
  EXPECT_THAT(ValuesOf(report), ::testing::ElementsAreArray(expected));

  // Exactly these two records, in this order. The time differs from run to run, so it is taken
  // from the report itself.
  EXPECT_THAT(logs.records(),
              ::testing::ElementsAre(
                  CapturedRecord{log::Level::Debug, "Got an SWV message of 256 bytes", {}},
                  CapturedRecord{log::Level::Debug,
                                 "Generating DeviceStatus message for RSU 9999 at " +
                                     report->Header.TimeOfGeneration,
                                 {}}));
}

TEST_F(SwvTest, PropertyNamesInReportOrder) {
  auto [result, report] = run(SwvHandler, Swv({}));
  ASSERT_TRUE(result.has_value());
  ASSERT_NO_FATAL_FAILURE(CheckReport(report, testing::kUnitNumber, 41));
  EXPECT_THAT(NamesOf(report), ::testing::ElementsAreArray(kSwvNames));
}

TEST_F(SwvTest, AllZeroAndAllOnes) {
  struct Case {
    std::uint8_t fill;
    std::string version;
    std::string shortVersion;
  };
  for (const auto& c : {Case{0x00, "0.0.0.0", "0.0"}, Case{0xFF, "255.255.255.255", "255.255"}}) {
    SCOPED_TRACE(c.version);
    auto [result, report] = run(SwvHandler, Datagram(kSwvMessageSize, c.fill));
    ASSERT_TRUE(result.has_value());
    ASSERT_NO_FATAL_FAILURE(CheckReport(report, testing::kUnitNumber, 41));
    std::vector<std::string> expected(41, c.version);
    expected[2] = c.shortVersion;
    EXPECT_THAT(ValuesOf(report), ::testing::ElementsAreArray(expected));
  }
}

TEST_F(SwvTest, BytesAfterTheRecordAreIgnored) {
  auto zeros = run(SwvHandler, Swv({}, 0x00));
  auto ones = run(SwvHandler, Swv({}, 0xFF));
  ASSERT_NO_FATAL_FAILURE(CheckReport(zeros.report, testing::kUnitNumber, 41));
  ASSERT_NO_FATAL_FAILURE(CheckReport(ones.report, testing::kUnitNumber, 41));
  // Names and values are compared, not whole reports, because the two runs may carry different
  // timestamps.
  EXPECT_EQ(NamesOf(zeros.report), NamesOf(ones.report));
  EXPECT_EQ(ValuesOf(zeros.report), ValuesOf(ones.report));
}

// Each field read from its own offset, members in wire order: a distinct
// pattern at one field's offset shows up in that property only.
TEST_F(SwvTest, EachFieldFromItsOffset) {
  struct Field {
    std::size_t offset;
    std::size_t position;  // 1-based
  };
  std::vector<Field> fields{{0, 1}, {4, 2}, {8, 3}};
  // After the 4 + 4 + 2 leading bytes come 38 cameras of four bytes each: i = 0 is property 4 at
  // offset 10, i = 37 is property 41 at offset 158.
  for (std::size_t i = 0; i < 38; ++i)
    fields.push_back({10 + 4 * i, 4 + i});
  for (const auto& field : fields) {
    SCOPED_TRACE(::testing::Message() << "offset " << field.offset);
    Datagram datagram(kSwvMessageSize, 0x00);
    const std::uint8_t pattern[] = {0x0A, 0x00, 0x00, 0x01};
    const std::size_t width = field.position == 3 ? 2 : 4;
    std::copy_n(pattern, width, datagram.begin() + static_cast<std::ptrdiff_t>(field.offset));
    auto [result, report] = run(SwvHandler, datagram);
    ASSERT_NO_FATAL_FAILURE(CheckReport(report, testing::kUnitNumber, 41));
    std::vector<std::string> expected(41, "0.0.0.0");
    expected[2] = "0.0";
    expected[field.position - 1] = width == 2 ? "10.0" : "10.0.0.1";
    EXPECT_THAT(ValuesOf(report), ::testing::ElementsAreArray(expected));
  }
  // Property 35 is the frontal camera of mBvk2, from bytes 134 to 137.
  EXPECT_EQ(kSwvNames[34], "ETH_CCTV_CamFrontalSwV_mBvk2");
  EXPECT_EQ(fields[34].offset, 134U);
}

TEST_F(SwvTest, VersionTexts) {
  // The extra parentheses keep the commas of the initializer from splitting the macro's arguments.
  EXPECT_EQ((NvrVersion{.V = 2, .X = 5, .Y = 0, .Z = 17}.AsString()), "2.5.0.17");
  EXPECT_EQ((NvrVersion{.V = 255, .X = 0, .Y = 10, .Z = 100}.AsString()), "255.0.10.100");
  EXPECT_EQ((NvrShortVersion{.X = 3, .Y = 1}.AsString()), "3.1");
  const auto property =
      fieldToProperty(NvrVersion{.V = 1, .X = 2, .Y = 3, .Z = 4}, "ETH_CCTV_X_y", "ts");
  EXPECT_EQ(property.Name, "ETH_CCTV_X_y");
  EXPECT_TRUE(property.IsAvailable);
  EXPECT_EQ(property.Value, "1.2.3.4");
  EXPECT_EQ(property.TimeOfMeasurement, "ts");
}

}  // namespace
}  // namespace quillon::nvr
