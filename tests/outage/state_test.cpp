/*
 * Checks which parts of a report StateOf takes in, by changing one thing at a time in a fixed
 * report and comparing the result with that of the unchanged one. The journal rests on this: two
 * reports with equal state count as no change between them, so a part wrongly taken in would fill
 * it with repeats, and one left out would lose real changes.
 */
#include "outage/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quillon::outage {
namespace {

// The time goes into the header and all three properties, so "another time" changes every place
// that holds one.
morvel::DeviceStatus report(const std::string& time) {
  std::vector<morvel::DeviceProperty> properties{
      {"ETH_CCTV_SystemLifeSign", true, "41", time},
      {"ETH_CCTV_DIAG_CAM_mBvk1_FCamCom_Fault", true, "false", time},
      {"ETH_CCTV_DIAG_SystemMode", true, "0", time},
  };
  return {.Header = {"1234", time},
          .Device = std::vector<morvel::Device>{{"CCTV", true, std::move(properties)}},
          .Kind = health::Kind::Diag};
}

TEST(StateOf, OnlyAvailabilityAndValuesButTheLifeSignCount) {
  const struct {
    const char* name;
    std::function<void(morvel::DeviceStatus&)> change;
    bool same;
  } cases[] = {
      {"the same state", [](morvel::DeviceStatus&) {}, true},
      {"another time", [](morvel::DeviceStatus& r) { r = report("2024-03-05T07:08:10.000Z"); },
       true},
      {"the life sign only",
       [](morvel::DeviceStatus& r) { (*r.Device)[0].Properties->at(0).Value = "42"; }, true},
      {"one flag", [](morvel::DeviceStatus& r) { (*r.Device)[0].Properties->at(1).Value = "true"; },
       false},
      {"a value empty instead of null",
       [](morvel::DeviceStatus& r) { (*r.Device)[0].Properties->at(2).Value = std::nullopt; },
       false},
      {"the device's availability",
       [](morvel::DeviceStatus& r) { (*r.Device)[0].IsAvailable = false; }, false},
      {"the offline form: no properties",
       [](morvel::DeviceStatus& r) {
         (*r.Device)[0].IsAvailable = false;
         (*r.Device)[0].Properties->clear();
       },
       false},
      // Lengths keep a value from running into the next name.
      {"text moved between a name and a value",
       [](morvel::DeviceStatus& r) {
         // Joined without lengths, both reports would give the same text, "false" followed by the
         // next name and "0". Only the lengths tell them apart.
         auto& p = *(*r.Device)[0].Properties;
         p[1].Value = "false" + p[2].Name;
         p[2].Name.clear();
       },
       false},
  };
  const std::string base = StateOf(report("2024-03-05T07:08:09.012Z"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that no change carries over into the next.
    auto changed = report("2024-03-05T07:08:09.012Z");
    c.change(changed);
    EXPECT_EQ(StateOf(changed) == base, c.same);
  }
}

}  // namespace
}  // namespace quillon::outage
