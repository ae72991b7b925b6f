// The simulator's scenarios: what each option does to the datagrams.

#include "common/scenario.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"

namespace quillon::tools {
namespace {

using ::testing::ElementsAre;

// Applies the options in order, encodes the datagram, decodes it again and lists the properties
// that are off healthy. The names thus come from the bytes, not from the scenario's own state.
std::vector<std::string> offHealthyAfter(
    const std::vector<std::pair<std::string, std::string>>& options) {
  Scenario scenario;
  for (const auto& [name, value] : options) {
    auto applied = ApplyScenarioOption(scenario, name, value);
    // There are three outcomes: an error for a bad value, false for a name that is no scenario
    // option, and true once applied.
    EXPECT_TRUE(applied && *applied)
        << name << " " << value << ": " << (applied ? "not a scenario option" : applied.error());
  }
  const auto bytes = DiagDatagram(scenario, 0);
  // The decoder takes exactly 32 bytes, so options that replace the datagram with raw bytes of
  // another length don't belong in these tables.
  return OffHealthy(nvr::decodeDiagMessage(std::span<const std::uint8_t, 32>{bytes.data(), 32}));
}

TEST(Scenario, HealthyUnlessTold) {
  EXPECT_THAT(offHealthyAfter({}), ElementsAre());
  // Names come back in the decoder's order, not the order given, and the ETH_CCTV_ prefix is
  // optional. A fault on a flag that is normally set, such as IGenSystemMod_Normal, clears it. A
  // temperature state also clears the Ok flag, hence two names. A later disk option replaces an
  // earlier one, so smart followed by ok is healthy.
  const struct {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> off;
  } cases[] = {
      {{{"fault", "DIAG_CAM_ABv5_Cam3_Fault"}}, {"DIAG_CAM_ABv5_Cam3_Fault"}},
      {{{"fault", "ETH_CCTV_DIAG_CAM_mBvk2_FCamCom_Fault,DIAG_DVR_FIpWatch"}},
       {"DIAG_DVR_FIpWatch", "DIAG_CAM_mBvk2_FCamCom_Fault"}},
      {{{"fault", "IGenSystemMod_Normal"}, {"fault", "IGenSystemMod_Faulty"}},
       {"IGenSystemMod_Normal", "IGenSystemMod_Faulty"}},
      {{{"disk", "absent"}}, {"DIAG_DVR_IStorUPresent"}},
      {{{"disk", "major"}}, {"DIAG_DVR_FStorUMajorFail"}},
      {{{"disk", "smart"}, {"disk", "ok"}}, {}},
      {{{"temp-dvr", "toohot"}}, {"FTempSensorDVR_Ok", "FTempSensorDVR_TooHot"}},
      {{{"temp-stor", "noinfo"}}, {"FTempSensStor_Ok", "FTempSensStor_NoInfo"}},
      {{{"set", "DiagDVR=0x0440"}}, {"DIAG_DVR_FVARNComFault"}},
      {{{"set", "DiagCamABv6=2048"}}, {"DIAG_CAM_ABv6_Cam6_Obstruction"}},
      {{{"set", "IProtectRecOnHD=1"}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offHealthyAfter(c.options), c.off) << ::testing::PrintToString(c.options);
}

TEST(Scenario, BadValuesAreErrorsAndStrangersAreNoScenarioOptions) {
  // Several rows sit just past a limit: 0x10000 is one over 16 bits, and 256 is one over a byte,
  // both as a life sign and as a version part.
  const std::pair<std::string, std::string> bad[] = {
      {"fault", "DIAG_CAM_ABv5_FCam_Fault"},  // no frontal camera in that carriage
      {"fault", "SystemLifeSign"},
      {"disk", "full"},
      {"temp-dvr", "warm"},
      {"set", "DiagDVR=0x10000"},
      {"set", "Nope=1"},
      {"set", "DiagDVR"},
      {"version", "DVRIHwV=1.2.3"},
      {"version", "Cam7SwV_ABv5=1.2.3.4"},
      {"version", "DVRSysSwV=1.2.3.256"},
      {"silence", "both:3"},
      {"silence", "swv:-1"},
      {"raw-diag", "2A 0"},
      {"life-sign", "256"},
  };
  for (const auto& [name, value] : bad) {
    Scenario scenario;
    auto applied = ApplyScenarioOption(scenario, name, value);
    EXPECT_FALSE(applied) << name << " " << value;
  }
  Scenario scenario;
  // An unknown name is no error but a plain false, so a caller can tell it from a bad value and
  // try the name elsewhere.
  EXPECT_EQ(ApplyScenarioOption(scenario, "host", "x"), false);
}

// The second argument is added to the starting value and the sum is cut to a byte: 254 + 2 = 256
// gives 0.
TEST(Scenario, LifeSignCountsUpAndWraps) {
  Scenario scenario;
  ASSERT_TRUE(ApplyScenarioOption(scenario, "life-sign", "254"));
  EXPECT_EQ(DiagDatagram(scenario, 0)[0], 254);
  EXPECT_EQ(DiagDatagram(scenario, 1)[0], 255);
  EXPECT_EQ(DiagDatagram(scenario, 2)[0], 0);
  EXPECT_EQ(DiagDatagram(scenario, 0).size(), 32U);
}

TEST(Scenario, VersionsLandInTheirFields) {
  Scenario scenario;
  // Order matters: cameras sets the camera versions together, and the later Cam6SwV_mBvk2
  // overrides its own.
  for (const auto& [name, value] : {std::pair{"version", "cameras=4.2.0.0"},
                                    {"version", "DVRSysSwV=2.5.0.17"},
                                    {"version", "DVRIHwV=3.1"},
                                    {"version", "Cam6SwV_mBvk2=4.1.9.7"}}) {
    ASSERT_TRUE(ApplyScenarioOption(scenario, name, value)) << value;
  }
  const auto bytes = SwvDatagram(scenario);
  ASSERT_EQ(bytes.size(), 256U);
  // The decoder reads the first 162 of the 256 bytes.
  const auto message = nvr::decodeSwvMessage(std::span<const std::uint8_t, 162>{bytes.data(), 162});
  EXPECT_EQ(message.DVRSysSwV.AsString(), "2.5.0.17");
  // No option named this field, so it shows the default.
  EXPECT_EQ(message.DVRSysCfgV.AsString(), "1.0.0.0");
  EXPECT_EQ(message.DVRIHwV.AsString(), "3.1");
  EXPECT_EQ(message.CamFrontalSwV_mBvk1.AsString(), "4.2.0.0");
  EXPECT_EQ(message.Cam6SwV_mBvk2.AsString(), "4.1.9.7");
}

// Raw bytes replace the whole datagram. They are neither padded to the usual size nor given a life
// sign, so the first byte stays 0x2A although 5 is passed.
TEST(Scenario, RawBytesAndSilence) {
  Scenario scenario;
  ASSERT_TRUE(ApplyScenarioOption(scenario, "raw-diag", "2A 01 02"));
  ASSERT_TRUE(ApplyScenarioOption(scenario, "raw-swv", "FF"));
  ASSERT_TRUE(ApplyScenarioOption(scenario, "silence", "swv:2.5"));
  ASSERT_TRUE(ApplyScenarioOption(scenario, "silence", "diag:inf"));
  EXPECT_EQ(DiagDatagram(scenario, 5), (std::vector<std::uint8_t>{0x2A, 0x01, 0x02}));
  EXPECT_EQ(SwvDatagram(scenario), std::vector<std::uint8_t>{0xFF});
  EXPECT_EQ(scenario.swvSilence.count(), 2.5);
  EXPECT_TRUE(std::isinf(scenario.diagSilence.count()));
}

}  // namespace
}  // namespace quillon::tools
