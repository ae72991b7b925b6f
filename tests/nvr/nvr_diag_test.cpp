/*
 * Checks how a 32-byte diagnostic datagram becomes a report of 142 named text properties: two
 * counters followed by 140 flags. Most tests push a datagram through DiagHandler with the
 * fixture's run() and inspect the queued report; the bit and byte-order tests call
 * decodeDiagMessage directly. Expected values come from tables written out here, the property
 * names in report order and the wire position of each flag, so that a slip in the decoder's masks
 * or name order shows up as a mismatch. The health test also reads the process-wide health state
 * that the handler updates.
 */
#include "nvr/nvr_diag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "health/health.hpp"
#include "nvr_test_support.hpp"

namespace quillon::nvr {
namespace {

using quillon::testing::CapturedRecord;
using testing::CheckReport;
using testing::NamesOf;
using testing::PropertiesOf;
using testing::ValuesOf;

// Expected names in report order; index i is position i + 1. Two counters come first, then 26
// flags of the recorder itself, then the camera groups: 21 names for mBvk1 and mBvk2, which have a
// frontal camera, and 18 for the four others, so 2 + 26 + 42 + 72 = 142. The array size is fixed:
// a surplus name does not compile, while a dropped one leaves an empty string at the end, which
// fails the comparison.
const std::array<std::string, 142> kDiagNames{
    "ETH_CCTV_SystemLifeSign",
    "ETH_CCTV_IProtectRecOnHD",
    "ETH_CCTV_IGenSystemMod_Normal",
    "ETH_CCTV_IGenSystemMod_Alarm",
    "ETH_CCTV_IGenSystemMod_Startup",
    "ETH_CCTV_IGenSystemMod_Download",
    "ETH_CCTV_IGenSystemMod_Faulty",
    "ETH_CCTV_IGenSystemMod_Test",
    "ETH_CCTV_IGenSystemMod_Maintenance",
    "ETH_CCTV_FTempSensorDVR_Ok",
    "ETH_CCTV_FTempSensorDVR_TooCold",
    "ETH_CCTV_FTempSensorDVR_TooHot",
    "ETH_CCTV_FTempSensorDVR_NoInfo",
    "ETH_CCTV_FTempSensStor_Ok",
    "ETH_CCTV_FTempSensStor_TooCold",
    "ETH_CCTV_FTempSensStor_TooHot",
    "ETH_CCTV_FTempSensStor_NoInfo",
    "ETH_CCTV_DIAG_DVR_FDVRMajorFail",
    "ETH_CCTV_DIAG_DVR_FIpWatch",
    "ETH_CCTV_DIAG_DVR_FApplWatch",
    "ETH_CCTV_DIAG_DVR_FResetOpOnTimeS",
    "ETH_CCTV_DIAG_DVR_FSensorTempFail",
    "ETH_CCTV_DIAG_DVR_IStorUPresent",
    "ETH_CCTV_DIAG_DVR_FStorUMinorFail",
    "ETH_CCTV_DIAG_DVR_FStorUMajorFail",
    "ETH_CCTV_DIAG_DVR_FStorUSmartFail",
    "ETH_CCTV_DIAG_DVR_FVARNComFault",
    "ETH_CCTV_DIAG_DVR_IBatteryLow",
    "ETH_CCTV_DIAG_CAM_mBvk1_FCamCom_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_FCam_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_FCam_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam1Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam1_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam1_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam2Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam2_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam2_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam3Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam3_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam3_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam4Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam4_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam4_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam5Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam5_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam5_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam6Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam6_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk1_Cam6_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam1Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam1_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam1_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam2Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam2_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam2_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam3Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam3_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam3_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam4Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam4_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam4_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam5Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam5_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam5_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam6Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam6_Fault",
    "ETH_CCTV_DIAG_CAM_ABv5_Cam6_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam1Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam1_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam1_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam2Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam2_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam2_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam3Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam3_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam3_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam4Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam4_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam4_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam5Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam5_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam5_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam6Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam6_Fault",
    "ETH_CCTV_DIAG_CAM_ABv6_Cam6_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam1Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam1_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam1_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam2Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam2_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam2_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam3Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam3_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam3_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam4Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam4_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam4_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam5Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam5_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam5_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam6Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam6_Fault",
    "ETH_CCTV_DIAG_CAM_mBv7_Cam6_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam1Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam1_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam1_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam2Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam2_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam2_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam3Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam3_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam3_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam4Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam4_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam4_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam5Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam5_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam5_Obstruction",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam6Com_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam6_Fault",
    "ETH_CCTV_DIAG_CAM_ABv34_Cam6_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk2_FCamCom_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_FCam_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_FCam_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam1Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam1_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam1_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam2Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam2_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam2_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam3Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam3_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam3_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam4Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam4_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam4_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam5Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam5_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam5_Obstruction",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam6Com_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam6_Fault",
    "ETH_CCTV_DIAG_CAM_mBvk2_Cam6_Obstruction",
};

// Names of the properties that are "true" in `report`.
std::vector<std::string> TrueNames(const std::vector<morvel::DeviceProperty>& properties) {
  // Keeps report order, so the result can be compared as a list. The counters never appear, since
  // their values are numbers such as "1".
  std::vector<std::string> names;
  for (const auto& property : properties)
    if (property.Value == "true") names.emplace_back(property.Name);
  return names;
}

// Spells out a datagram's contents, where Datagram(32, 0x00) gives a size and a fill value. The
// braced list also makes the compiler reject a constant above 0xFF.
Datagram Bytes(std::initializer_list<std::uint8_t> bytes) {
  return Datagram(bytes);
}

class DiagTest : public testing::NvrTest {};

// One datagram traced by hand. Bytes 0 and 1 are the counters: 0x2A gives "42" and 0x01 gives "1".
// Byte 5 is 0x20, the TooHot bit of FTempSensStor, which is position 16. Byte 8 is 0x40,
// FCam_Fault of mBvk1, position 30. Byte 12 is 0xE0, the three frontal bits of ABv5; that group
// has no frontal camera, so these bits must not show up anywhere in the report.
TEST_F(DiagTest, WorkedExample) {
  auto [result, report] = run(DiagHandler, Bytes({
                                               0x2A, 0x01, 0x80, 0x00, 0x80, 0x20, 0x04, 0x40,  //
                                               0x40, 0x00, 0x00, 0x00,                          //
                                               0xE0, 0x00, 0x00, 0x00,                          //
                                               0x00, 0x00, 0x08, 0x00,                          //
                                               0x00, 0x00, 0x00, 0x00,                          //
                                               0x00, 0x00, 0x00, 0x00,                          //
                                               0x80, 0x00, 0x00, 0x00,                          //
                                           }));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // CheckReport's own assertions return from CheckReport alone. The wrapper ends this test too,
  // before PropertiesOf dereferences a device or property list that may not be there.
  ASSERT_NO_FATAL_FAILURE(CheckReport(report, testing::kUnitNumber, 142));

  // Keyed by the position counted from 1; a position that is missing here must read "false". The
  // ten entries are two counters and eight flags.
  const std::map<std::size_t, std::string> notFalse{
      {1, "42"},    {2, "1"},     {3, "true"},  {10, "true"}, {16, "true"},
      {23, "true"}, {27, "true"}, {30, "true"}, {85, "true"}, {122, "true"},
  };
  const auto& properties = PropertiesOf(report);
  for (std::size_t position = 1; position <= properties.size(); ++position) {
    // Positions count from 1 and the vector from 0.
    const auto& property = properties[position - 1];
    const auto expected = notFalse.contains(position) ? notFalse.at(position) : "false";
    EXPECT_EQ(property.Value, expected) << "position " << position << " " << property.Name;
  }
  // Ties three positions to names, so a shifted name list cannot pass on values alone: index 29 is
  // position 30, index 84 is position 85 and index 121 is position 122.
  EXPECT_EQ(properties[29].Name, "ETH_CCTV_DIAG_CAM_mBvk1_FCam_Fault");
  EXPECT_EQ(properties[84].Name, "ETH_CCTV_DIAG_CAM_ABv6_Cam6_Obstruction");
  EXPECT_EQ(properties[121].Name, "ETH_CCTV_DIAG_CAM_mBvk2_FCamCom_Fault");

  // The exact list in order: one more record at any captured level fails the test. The time is
  // taken from the report because it differs from run to run.
  EXPECT_THAT(logs.records(),
              ::testing::ElementsAre(
                  CapturedRecord{log::Level::Debug, "Got an DIAG message of 32 bytes", {}},
                  CapturedRecord{log::Level::Debug,
                                 "Generating DeviceStatus message for RSU 9999 at " +
                                     report->Header.TimeOfGeneration,
                                 {}}));
}

// Four flags are healthy when "true": IGenSystemMod_Normal, both temperature Ok flags and
// IStorUPresent. The other flags are healthy when "false", and the counters do not take part, as
// 0x2A and 0x01 in the first case add nothing.
TEST_F(DiagTest, EachReportIsJudgedForTheHealthFile) {
  const struct {
    Datagram datagram;
    // Expected judgement. In the first case six flags are off: FTempSensStor_Ok is missing, and
    // TooHot, the VARN fault and three camera flags are set. Five are named, in report order; the
    // sixth, FCamCom_Fault of mBvk2, is counted but not listed. In the second case just the four
    // healthy flags are set, which gives 0. In the last case nothing is set, so those same four
    // are off.
    health::RecorderValues values;
  } cases[] = {
      {Bytes({0x2A, 0x01, 0x80, 0x00, 0x80, 0x20, 0x04, 0x40, 0x40, 0x00, 0x00,
              0x00, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}),
       {6,
        {"ETH_CCTV_FTempSensStor_Ok", "ETH_CCTV_FTempSensStor_TooHot",
         "ETH_CCTV_DIAG_DVR_FVARNComFault", "ETH_CCTV_DIAG_CAM_mBvk1_FCam_Fault",
         "ETH_CCTV_DIAG_CAM_ABv6_Cam6_Obstruction"}}},
      {Bytes({0x00, 0x00, 0x80, 0x00, 0x80, 0x80, 0x04, 0x00, 0x00, 0x00, 0x00,
              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
       {0, {}}},
      {Datagram(kDiagMessageSize, 0x00),
       {4,
        {"ETH_CCTV_IGenSystemMod_Normal", "ETH_CCTV_FTempSensorDVR_Ok", "ETH_CCTV_FTempSensStor_Ok",
         "ETH_CCTV_DIAG_DVR_IStorUPresent"}}},
  };
  // The order of the cases matters: the all-zero datagram runs last, and its count of 4 is what
  // the check after the loop expects to find.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.offHealthy);
    auto [result, report] = run(DiagHandler, c.datagram);
    ASSERT_TRUE(result.has_value());
    // The health state belongs to the process and not to the fixture, so it carries over from one
    // case to the next.
    const auto values = health::Process().Take().values;
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->offHealthy, c.values.offHealthy);
    EXPECT_EQ(values->firstNames, c.values.firstNames);
  }
  // A datagram of the wrong size is no report: the last judgement stands.
  auto [result, report] = run(DiagHandler, Datagram(31, 0x00));
  ASSERT_FALSE(result.has_value());
  // Still the 4 of the all-zero case, although the loop has already taken it once: taking the
  // state does not use up the values.
  EXPECT_EQ(health::Process().Take().values->offHealthy, 4U);
}

TEST_F(DiagTest, PropertyNamesInReportOrder) {
  auto [result, report] = run(DiagHandler, Datagram(kDiagMessageSize, 0x00));
  ASSERT_TRUE(result.has_value());
  ASSERT_NO_FATAL_FAILURE(CheckReport(report, testing::kUnitNumber, 142));
  // Compares names and order together, so two swapped neighbours fail even though every name is
  // present.
  EXPECT_THAT(NamesOf(report), ::testing::ElementsAreArray(kDiagNames));
}

// The two extremes. With 0xFF, flags that seem to exclude each other, such as TooCold and TooHot,
// are all "true" together: the conversion passes bits on and does not judge them. The spare bits
// are set as well and must not add properties, so the count stays at 142.
TEST_F(DiagTest, AllZeroAndAllOnes) {
  struct Case {
    std::uint8_t fill;
    std::string number;
    std::string flag;
  };
  for (const auto& c : {Case{0x00, "0", "false"}, Case{0xFF, "255", "true"}}) {
    SCOPED_TRACE(c.number);
    auto [result, report] = run(DiagHandler, Datagram(kDiagMessageSize, c.fill));
    ASSERT_TRUE(result.has_value());
    ASSERT_NO_FATAL_FAILURE(CheckReport(report, testing::kUnitNumber, 142));
    // Starts with the flag value everywhere, then overwrites the two counters, which are written
    // as decimal numbers: 0xFF becomes "255".
    std::vector<std::string> expected(142, c.flag);
    expected[0] = expected[1] = c.number;
    EXPECT_THAT(ValuesOf(report), ::testing::ElementsAreArray(expected));
  }
}

// Where each flag sits on the wire, straight from the datagram layout; used to
// check the bit arithmetic one bit at a time.
struct WireFlag {
  // Offset from the start of the datagram in kFieldFlags, but from the start of a camera word in
  // kCameraFlags.
  std::size_t byte;
  // Has exactly one bit set, so it can be compared with a single-bit mask by equality.
  std::uint8_t mask;
  // Full property name in kFieldFlags; in kCameraFlags just the ending, to be joined to a camera
  // word's name.
  const char* name;
};

// The 26 flags outside the camera words. Bits left out here belong to no property: all of byte 3,
// bit 0x01 of byte 2, the low four bits of bytes 4 and 5 and the low five bits of byte 7. Bytes 0
// and 1 are missing because they hold the counters.
constexpr WireFlag kFieldFlags[] = {
    {2, 0x80, "ETH_CCTV_IGenSystemMod_Normal"},      {2, 0x40, "ETH_CCTV_IGenSystemMod_Alarm"},
    {2, 0x20, "ETH_CCTV_IGenSystemMod_Startup"},     {2, 0x10, "ETH_CCTV_IGenSystemMod_Download"},
    {2, 0x08, "ETH_CCTV_IGenSystemMod_Faulty"},      {2, 0x04, "ETH_CCTV_IGenSystemMod_Test"},
    {2, 0x02, "ETH_CCTV_IGenSystemMod_Maintenance"}, {4, 0x80, "ETH_CCTV_FTempSensorDVR_Ok"},
    {4, 0x40, "ETH_CCTV_FTempSensorDVR_TooCold"},    {4, 0x20, "ETH_CCTV_FTempSensorDVR_TooHot"},
    {4, 0x10, "ETH_CCTV_FTempSensorDVR_NoInfo"},     {5, 0x80, "ETH_CCTV_FTempSensStor_Ok"},
    {5, 0x40, "ETH_CCTV_FTempSensStor_TooCold"},     {5, 0x20, "ETH_CCTV_FTempSensStor_TooHot"},
    {5, 0x10, "ETH_CCTV_FTempSensStor_NoInfo"},      {6, 0x80, "ETH_CCTV_DIAG_DVR_FDVRMajorFail"},
    {6, 0x40, "ETH_CCTV_DIAG_DVR_FIpWatch"},         {6, 0x20, "ETH_CCTV_DIAG_DVR_FApplWatch"},
    {6, 0x10, "ETH_CCTV_DIAG_DVR_FResetOpOnTimeS"},  {6, 0x08, "ETH_CCTV_DIAG_DVR_FSensorTempFail"},
    {6, 0x04, "ETH_CCTV_DIAG_DVR_IStorUPresent"},    {6, 0x02, "ETH_CCTV_DIAG_DVR_FStorUMinorFail"},
    {6, 0x01, "ETH_CCTV_DIAG_DVR_FStorUMajorFail"},  {7, 0x80, "ETH_CCTV_DIAG_DVR_FStorUSmartFail"},
    {7, 0x40, "ETH_CCTV_DIAG_DVR_FVARNComFault"},    {7, 0x20, "ETH_CCTV_DIAG_DVR_IBatteryLow"},
};

// Bytes counted inside one camera word; the first three rows are the frontal camera's.
constexpr WireFlag kCameraFlags[] = {
    {0, 0x80, "FCamCom_Fault"}, {0, 0x40, "FCam_Fault"}, {0, 0x20, "FCam_Obstruction"},
    {0, 0x10, "Cam1Com_Fault"}, {0, 0x08, "Cam1_Fault"}, {0, 0x04, "Cam1_Obstruction"},
    {0, 0x02, "Cam2Com_Fault"}, {0, 0x01, "Cam2_Fault"}, {1, 0x80, "Cam2_Obstruction"},
    {1, 0x40, "Cam3Com_Fault"}, {1, 0x20, "Cam3_Fault"}, {1, 0x10, "Cam3_Obstruction"},
    {1, 0x08, "Cam4Com_Fault"}, {1, 0x04, "Cam4_Fault"}, {1, 0x02, "Cam4_Obstruction"},
    {1, 0x01, "Cam5Com_Fault"}, {2, 0x80, "Cam5_Fault"}, {2, 0x40, "Cam5_Obstruction"},
    {2, 0x20, "Cam6Com_Fault"}, {2, 0x10, "Cam6_Fault"}, {2, 0x08, "Cam6_Obstruction"},
};

// One four-byte group of camera flags. The groups share a single bit layout, so one flag table
// serves all six.
struct CameraWord {
  std::size_t offset;
  const char* name;
  // False when the first three bits of the word have no property. The bits after them keep their
  // places: Cam1Com_Fault is 0x10 of the first byte either way.
  bool hasFront;
};
// The words lie end to end from byte 8 to the end of the datagram at byte 32. Two words with 21
// flags and four with 18 make 114 camera flags.
constexpr CameraWord kCameraWords[] = {
    {8, "ETH_CCTV_DIAG_CAM_mBvk1", true},   {12, "ETH_CCTV_DIAG_CAM_ABv5", false},
    {16, "ETH_CCTV_DIAG_CAM_ABv6", false},  {20, "ETH_CCTV_DIAG_CAM_mBv7", false},
    {24, "ETH_CCTV_DIAG_CAM_ABv34", false}, {28, "ETH_CCTV_DIAG_CAM_mBvk2", true},
};

// The flag property that a single set bit should make "true", if any.
std::vector<std::string> ExpectedTrue(std::size_t byte, std::uint8_t mask) {
  // Recorder flags come first; their bytes, 2 to 7, lie before the first camera word, so the two
  // tables cannot both match.
  for (const auto& flag : kFieldFlags)
    if (flag.byte == byte && flag.mask == mask) return {flag.name};
  for (const auto& word : kCameraWords) {
    // Picks the word that covers the byte. Byte 14 falls in the word at offset 12, so the flag
    // table is searched for byte 2; with mask 0x08 that gives
    // ETH_CCTV_DIAG_CAM_ABv5_Cam6_Obstruction.
    if (byte < word.offset || byte >= word.offset + 4) continue;
    for (std::size_t row = 0; row < std::size(kCameraFlags); ++row) {
      const auto& flag = kCameraFlags[row];
      if (flag.byte != byte - word.offset || flag.mask != mask) continue;
      // Depends on the frontal rows staying first in kCameraFlags. Byte 12 with mask 0x80 matches
      // row 0, but ABv5 has no frontal camera, so no property is expected.
      if (row < 3 && !word.hasFront) return {};
      return {std::string{word.name} + "_" + flag.name};
    }
  }
  // Reached for counter bytes and for spare bits, such as any bit in the fourth byte of a camera
  // word.
  return {};
}

// Sets each of the 256 bits in turn. A flag must follow its own bit and no other, so a wrong mask,
// a swapped pair or a bit feeding two properties fails at the byte and mask given in the trace.
TEST_F(DiagTest, EachBitAlone) {
  std::size_t reported = 0;
  for (std::size_t byte = 0; byte < kDiagMessageSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      const auto mask = static_cast<std::uint8_t>(1U << bit);
      SCOPED_TRACE(::testing::Message() << "byte " << byte << " mask " << int{mask});
      std::array<std::uint8_t, kDiagMessageSize> bytes{};
      bytes[byte] = mask;
      // Goes straight to the decoder and the conversion, without the handler, so the loop needs no
      // queue, mirror or unit number.
      const auto properties = convertToProperties(decodeDiagMessage(bytes), "t");
      ASSERT_EQ(properties.size(), 142U);

      const auto expected = ExpectedTrue(byte, mask);
      // Adds 1 for a bit that has a property and 0 for a counter or spare bit.
      reported += expected.size();
      EXPECT_EQ(TrueNames(properties), expected);
      // The two counters carry the byte itself; every other byte leaves them 0.
      EXPECT_EQ(properties[0].Value, byte == 0 ? std::to_string(mask) : "0");
      EXPECT_EQ(properties[1].Value, byte == 1 ? std::to_string(mask) : "0");
    }
  }
  // Guards the tables themselves: 26 recorder flags and 114 camera flags. Of the 256 bits, 16
  // belong to the counters and the remaining 100 are spare.
  EXPECT_EQ(reported, 140U);  // every flag property has exactly one bit
}

// Gives every byte a different value, its offset plus one, so an expected number shows which bytes
// were read and in what order.
TEST_F(DiagTest, MultiByteFieldsAreBigEndian) {
  std::array<std::uint8_t, kDiagMessageSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i + 1);
  const auto message = decodeDiagMessage(bytes);
  EXPECT_EQ(message.SystemLifeSign, 0x01);
  EXPECT_EQ(message.IProtectRecOnHD, 0x02);
  // Bytes 2 and 3 hold 0x03 and 0x04. The first is the high byte, giving 0x0304; reading them the
  // other way round would give 0x0403.
  EXPECT_EQ(message.IGenSystemMod, 0x0304);
  EXPECT_EQ(message.FTempSensorDVR, 0x05);
  EXPECT_EQ(message.FTempSensStor, 0x06);
  EXPECT_EQ(message.DiagDVR, 0x0708);
  // The first camera word starts at byte 8, which holds 0x09. The words that follow each begin
  // four higher, so a wrong offset is as visible as a wrong byte order.
  EXPECT_EQ(message.DiagCammBvk1, 0x090A0B0CU);
  EXPECT_EQ(message.DiagCamABv5, 0x0D0E0F10U);
  EXPECT_EQ(message.DiagCamABv6, 0x11121314U);
  EXPECT_EQ(message.DiagCammBv7, 0x15161718U);
  EXPECT_EQ(message.DiagCamABv34, 0x191A1B1CU);
  EXPECT_EQ(message.DiagCammBvk2, 0x1D1E1F20U);
}

// Changes the variable between two runs in the same process. A number read once and kept would put
// "1234" in both headers.
TEST_F(DiagTest, UnitNumberIsReadForEveryReport) {
  ::setenv("VARN_RSU_NR", "1234", 1);
  auto first = run(DiagHandler, Datagram(kDiagMessageSize, 0x00));
  ::setenv("VARN_RSU_NR", "5678", 1);
  auto second = run(DiagHandler, Datagram(kDiagMessageSize, 0x00));
  ASSERT_NE(first.report, nullptr);
  ASSERT_NE(second.report, nullptr);
  // Checked after the second run, so it also shows that the later change leaves a finished report
  // as it was.
  EXPECT_EQ(first.report->Header.RollingStockNumber, "1234");
  EXPECT_EQ(second.report->Header.RollingStockNumber, "5678");
}

}  // namespace
}  // namespace quillon::nvr
