// What the tools make of datagrams: the service's report and spool lines, and
// the sink's summary of a report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "common/decode.hpp"
#include "common/defaults.hpp"
#include "common/hex.hpp"
#include "common/summary.hpp"
#include "morvel/device_status.hpp"
#include "nvr/healthy.hpp"
#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_encode.hpp"
#include "nvr/nvr_swv.hpp"

namespace quillon::tools {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The same moment as kStamp, which is compared as text: change both together. The 12 ms show that
// the fraction is padded to three digits.
const auto kInstant =
    std::chrono::system_clock::time_point{1709622489012ms};  // 2024-03-05T07:08:09.012Z
constexpr const char* kStamp = "2024-03-05T07:08:09.012Z";

const Bytes kDiagExample = *ParseHex(
    "2A 01 80 00 80 20 04 40 40 00 00 00 E0 00 00 00 00 00 08 00 00 00 00 00 00 00 00 00 80 00 00 "
    "00");

// A full 256-byte datagram, of which the service's decoder is given the first 162 bytes. The
// positions 158 to 161 are the last four of those, and the 94 bytes of 0xFF behind them must leave
// no trace in the report.
Bytes swvExample() {
  Bytes b = *ParseHex("02 05 00 11 01 00 00 03 03 01 04 02 0A FF 04 02 0A 00");
  b.resize(256, 0x00);
  b[158] = 0x04, b[159] = 0x01, b[160] = 0x09, b[161] = 0x07;
  std::fill(b.begin() + 162, b.end(), 0xFF);
  return b;
}

// The service's own builders stamp now and read VARN_RSU_NR; restamped, the
// report must be the one the tools build.
morvel::DeviceStatus restamped(morvel::DeviceStatus status) {
  // The time stands in the header and again in each property, so both are replaced. Needs a report
  // with a device and its properties.
  status.Header.TimeOfGeneration = kStamp;
  for (auto& property : *status.Device->front().Properties)
    property.TimeOfMeasurement = kStamp;
  return status;
}

// The service's builders take the unit number from the environment, BuildReport takes it as an
// argument; both get 4711, so that only real differences are left.
TEST(BuildReport, IsTheServicesReportForTheGivenUnitAndTime) {
  ::setenv("VARN_RSU_NR", "4711", 1);
  const Bytes swv = swvExample();
  const auto diagExpected = restamped(nvr::parseDiagMessageToDeviceStatus(
      nvr::decodeDiagMessage(std::span<const std::uint8_t, 32>{kDiagExample.data(), 32})));
  const auto swvExpected = restamped(nvr::parseSwvMessageToDeviceStatus(
      nvr::decodeSwvMessage(std::span<const std::uint8_t, 162>{swv.data(), 162})));

  auto diag = BuildReport(DatagramKind::Diag, kDiagExample, "4711", kInstant);
  auto version = BuildReport(DatagramKind::Swv, swv, "4711", kInstant);
  ASSERT_TRUE(diag && version);
  // Compared as JSON, so a failure prints the fields that differ.
  EXPECT_EQ(morvel::ToJson(*diag), morvel::ToJson(diagExpected));
  EXPECT_EQ(morvel::ToJson(*version), morvel::ToJson(swvExpected));
  EXPECT_EQ(diag->Header.TimeOfGeneration, kStamp);
  // A literal value as well, since the comparisons above would also hold if both sides made the
  // same mistake.
  EXPECT_EQ(version->Device->front().Properties->at(0).Value, "2.5.0.17");
}

// Sizes just beside the right ones, each kind with the other's size, and 162, which is all the
// decoder needs but not a whole datagram.
TEST(BuildReport, WrongSizesAreRefusedLikeTheService) {
  for (const auto& [kind, size] : {std::pair{DatagramKind::Diag, 31},
                                   {DatagramKind::Diag, 33},
                                   {DatagramKind::Diag, 256},
                                   {DatagramKind::Swv, 162},
                                   {DatagramKind::Swv, 255},
                                   {DatagramKind::Swv, 32}}) {
    auto report = BuildReport(kind, Bytes(static_cast<std::size_t>(size)), "1", kInstant);
    ASSERT_FALSE(report) << size;
    EXPECT_EQ(report.error(), "invalid message size");
  }
  EXPECT_EQ(KindBySize(32), DatagramKind::Diag);
  EXPECT_EQ(KindBySize(256), DatagramKind::Swv);
  EXPECT_EQ(KindBySize(162), std::nullopt);
}

TEST(SpoolLines, OneColumnedLinePerPropertyInReportOrder) {
  auto report = BuildReport(DatagramKind::Diag, kDiagExample, "1", kInstant);
  ASSERT_TRUE(report);
  auto lines = SpoolLines(*report);
  ASSERT_TRUE(lines) << lines.error();
  // ASSERT, since fixed indexes into the lines follow.
  ASSERT_EQ(lines->size(), 142U);
  EXPECT_EQ((*lines)[0], "YB       multi,string              ETH_CCTV_SystemLifeSign" +
                             std::string(23, ' ') + "42");
  // The name starts at column 35 and is padded to 46 characters (23 + 23 here), so the value
  // starts at 81; "42" makes 83.
  EXPECT_EQ((*lines)[0].size(), 83U);
  // The longer name has 40 characters and 6 spaces, so its value starts at the same column.
  EXPECT_EQ((*lines)[30].substr(35), "ETH_CCTV_DIAG_CAM_mBvk1_FCam_Obstruction      false");

  auto swv = BuildReport(DatagramKind::Swv, swvExample(), "1", kInstant);
  auto swvLines = SpoolLines(*swv);
  ASSERT_TRUE(swvLines);
  ASSERT_EQ(swvLines->size(), 41U);
  EXPECT_EQ((*swvLines)[0].size(), 89U);
  // The leading space makes this the whole value: "13.1" would not pass.
  EXPECT_TRUE((*swvLines)[2].ends_with(" 3.1")) << (*swvLines)[2];
}

// Ties the tools' built-in ports to the packaged configuration: changing one without the other
// fails here.
TEST(Defaults, PortsAreThoseOfTheProductionExample) {
  auto config = app::readConfig(QUILLON_SOURCE_DIR "/packaging/quillon.yml");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->NvrDiagPort, kProductionDiagPort);
  EXPECT_EQ(config->NvrSwvPort, kProductionSwvPort);
}

// Goes through the encoded bytes, so the summary is tested on a report built the way a received
// datagram's is. The dereference relies on the encoder giving the 32 bytes BuildReport accepts.
morvel::DeviceStatus diagReport(const nvr::DiagMessage& message) {
  const auto bytes = nvr::encodeDiagMessage(message);
  return *BuildReport(DatagramKind::Diag, Bytes(bytes.begin(), bytes.end()), "1", kInstant);
}

TEST(Summary, OneLinePerKind) {
  nvr::DiagMessage faulty = nvr::HealthyDiagMessage(9);
  // The assignment replaces the whole word, leaving bit 21 (0x200000) as the only one set.
  faulty.DiagCamABv5 = 1U << 21;  // Cam3_Fault
  faulty.FTempSensorDVR = 0;      // Ok cleared
  faulty.IProtectRecOnHD = 7;     // not judged
  // A single device that is unavailable and has an empty property list: the offline kind.
  const morvel::DeviceStatus offline{.Header = {"1", kStamp},
                                     .Device = std::vector<morvel::Device>{
                                         {"CCTV", false, std::vector<morvel::DeviceProperty>{}}}};
  // More than one device fits no kind, and absent properties count as 0.
  const morvel::DeviceStatus twoDevices{
      .Header = {"1", kStamp},
      .Device =
          std::vector<morvel::Device>{{"CCTV", true, std::nullopt}, {"X", true, std::nullopt}}};
  const struct {
    morvel::DeviceStatus status;
    ReportKind kind;
    std::string line;
  } cases[] = {
      {diagReport(nvr::HealthyDiagMessage(3)), ReportKind::Diagnostic,
       "2024-03-05T07:08:09.012Z diagnostic       available   142 properties, all healthy"},
      {diagReport(faulty), ReportKind::Diagnostic,
       "2024-03-05T07:08:09.012Z diagnostic       available   142 properties, not healthy: "
       "ETH_CCTV_FTempSensorDVR_Ok=false ETH_CCTV_DIAG_CAM_ABv5_Cam3_Fault=true"},
      {*BuildReport(DatagramKind::Swv, swvExample(), "1", kInstant), ReportKind::SoftwareVersion,
       "2024-03-05T07:08:09.012Z software version available    41 properties"},
      {offline, ReportKind::Offline,
       "2024-03-05T07:08:09.012Z offline          unavailable   0 properties"},
      {twoDevices, ReportKind::Unknown,
       "2024-03-05T07:08:09.012Z unknown          no single device   0 properties"},
  };
  for (const auto& c : cases) {
    // The expected line also names the failing case, as the table has no names.
    EXPECT_EQ(KindOf(c.status), c.kind) << c.line;
    EXPECT_EQ(SummaryLine(c.status), c.line);
  }
}

}  // namespace
}  // namespace quillon::tools
