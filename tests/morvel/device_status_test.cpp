/*
 * Checks the JSON text that ToJson and WriteJson produce for a DeviceStatus by comparing whole
 * strings, so key order, spacing and escapes all count. A report is built as nested aggregates: a
 * header pair, then an optional device list whose entries hold an optional property list. The
 * cases pin down how an absent list differs from an empty one and how text is escaped. ToJson
 * returns a new string, while WriteJson fills a buffer the caller owns.
 */
#include "morvel/device_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::morvel {
namespace {

// The property list is engaged but empty, so it comes out as [] and not as null.
DeviceStatus offlineReport(std::string unit, std::string time) {
  return {{std::move(unit), std::move(time)},
          std::vector<Device>{{"CCTV", false, std::vector<DeviceProperty>{}}}};
}

TEST(ToJson, OfflineReportIsByteExact) {
  const std::string expected =
      R"({"ZKR-Header":{"rollingStockNumber":"9999","timeOfGeneration":"2024-03-05T07:08:09.012Z"},)"
      R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":false,"DeviceProperty":[]}]})";
  // Guards the expected literal itself: a slip while editing it that changes its length shows
  // here, apart from any change in ToJson.
  EXPECT_EQ(expected.size(), 179u);
  EXPECT_EQ(ToJson(offlineReport("9999", "2024-03-05T07:08:09.012Z")), expected);
}

TEST(ToJson, ListsValuesAndEscapes) {
  // Left open after the comma: each case that uses it adds the "Device" member and the final
  // closing brace.
  const std::string header = R"({"ZKR-Header":{"rollingStockNumber":"1","timeOfGeneration":"t"},)";
  const auto withDevices = [](std::optional<std::vector<Device>> devices) {
    return DeviceStatus{{"1", "t"}, std::move(devices)};
  };
  // Wraps the list in a single available CCTV device, so these cases differ only in their
  // properties.
  const auto withProperties = [&](std::optional<std::vector<DeviceProperty>> properties) {
    return withDevices(std::vector<Device>{{"CCTV", true, std::move(properties)}});
  };
  struct Case {
    const char* name;
    DeviceStatus status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"absent device list is null", withDevices(std::nullopt), header + R"("Device":null})"},
      {"empty device list", withDevices(std::vector<Device>{}), header + R"("Device":[]})"},
      {"absent property list is null", withProperties(std::nullopt),
       header +
           R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":true,"DeviceProperty":null}]})"},
      {"properties in order, absent value is null",
       withProperties(std::vector<DeviceProperty>{{"ETH_CCTV_A", true, "true", "m1"},
                                                  {"ETH_CCTV_B", false, std::nullopt, "m2"}}),
       header +
           R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":true,"DeviceProperty":[)"
           R"({"propertyName":"ETH_CCTV_A","propertyIsAvailable":true,"propertyValue":"true","timeOfMeasurement":"m1"},)"
           R"({"propertyName":"ETH_CCTV_B","propertyIsAvailable":false,"propertyValue":null,"timeOfMeasurement":"m2"}]}]})"},
      {"several devices",
       withDevices(std::vector<Device>{{"A", false, std::vector<DeviceProperty>{}},
                                       {"B", true, std::nullopt}}),
       header +
           R"("Device":[{"deviceIdentification":"A","deviceIsAvailable":false,"DeviceProperty":[]},)"
           R"({"deviceIdentification":"B","deviceIsAvailable":true,"DeviceProperty":null}]})"},
      {"every text goes through the escaper",
       DeviceStatus{{"9&9", "<t>"},
                    std::vector<Device>{{"C\"C", false,
                                         std::vector<DeviceProperty>{
                                             {"a\nb", true, "x\xffy\xe2\x80\xa8", "\t\\\x01"}}}}},
       R"({"ZKR-Header":{"rollingStockNumber":"9\u00269","timeOfGeneration":"\u003ct\u003e"},)"
       R"("Device":[{"deviceIdentification":"C\"C","deviceIsAvailable":false,"DeviceProperty":[)"
       R"({"propertyName":"a\nb","propertyIsAvailable":true,"propertyValue":"x\ufffdy\u2028",)"
       R"("timeOfMeasurement":"\t\\\u0001"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(c.status), c.json);
  }
}

TEST(ToJson, PropertyNamesAreEscapedWhereTheyNeedIt) {
  // Here json is just the quoted name, spliced in after "propertyName": below. Valid UTF-8 such as
  // c3 a9 passes through unchanged; a lone 0xff does not.
  const struct {
    std::string name;
    std::string json;
  } cases[] = {
      {"ETH_CCTV_A", R"("ETH_CCTV_A")"},  {"a<b\"c", R"("a\u003cb\"c")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, {"bad\xff", R"("bad\ufffd")"},
      {"a&b", R"("a\u0026b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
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

// The sender reuses one buffer: a shorter body leaves nothing of a longer one.
TEST(WriteJson, OverwritesWhatTheBufferHeld) {
  const DeviceStatus status{{"1", "t"}, std::nullopt};
  // The result is 78 bytes, so both appending to the old 500 and leaving a tail of x would fail
  // the comparison.
  std::string buffer(500, 'x');
  WriteJson(status, buffer);
  EXPECT_EQ(buffer,
            R"({"ZKR-Header":{"rollingStockNumber":"1","timeOfGeneration":"t"},"Device":null})");
}

}  // namespace
}  // namespace quillon::morvel
