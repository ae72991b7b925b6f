#include "chainmon/chainmon.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chainmonitoring/chainmonitoring.hpp"
#include "log/testing.hpp"
#include "support/temp_dir.hpp"

namespace quillon::chainmon {
namespace {

using namespace std::chrono_literals;
using chainmonitoring::chainMonitoring;
using health::Kind;
using morvel::Device;
using morvel::DeviceProperty;
using morvel::DeviceStatus;
using ::testing::SizeIs;

std::vector<DeviceProperty> properties(const std::vector<std::pair<std::string, std::string>>& nv) {
  std::vector<DeviceProperty> list;
  for (const auto& [name, value] : nv) {
    list.push_back({name, true, value, "2023-11-14T22:13:20.000Z"});
  }
  return list;
}

DeviceStatus report(std::vector<Device> devices) {
  return DeviceStatus{{"4711", "2023-11-14T22:13:20.000Z"}, std::move(devices)};
}

DeviceStatus cctv(const std::vector<std::pair<std::string, std::string>>& nv) {
  return report({Device{"CCTV", true, properties(nv)}});
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start + 1));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(ToString, TextIsItsOwnForm) {
  EXPECT_EQ(ToString(std::nullopt), "");
  EXPECT_EQ(ToString(std::string{}), "");
  EXPECT_EQ(ToString("42"), "42");
  EXPECT_EQ(ToString("false"), "false");
  EXPECT_EQ(ToString("2.5.0.17"), "2.5.0.17");
}

TEST(UpdateChainMonitoring, OnlyAOneDeviceCctvReportIsMirrored) {
  const auto prop = [] { return properties({{"ETH_CCTV_Probe", "1"}}); };
  struct Case {
    const char* what;
    DeviceStatus status;
    bool mirrored;
  };
  const Case cases[] = {
      {"one CCTV device", report({Device{"CCTV", true, prop()}}), true},
      {"unavailable device", report({Device{"CCTV", false, prop()}}), true},
      {"no device list", DeviceStatus{{"4711", ""}, std::nullopt}, false},
      {"empty device list", report({}), false},
      {"two devices", report({Device{"CCTV", true, prop()}, Device{"CCTV", true, prop()}}), false},
      {"lower case", report({Device{"cctv", true, prop()}}), false},
      {"trailing blank", report({Device{"CCTV ", true, prop()}}), false},
      {"prefix", report({Device{"CCT", true, prop()}}), false},
      {"other device", report({Device{"NVR", true, prop()}}), false},
      {"no property list", report({Device{"CCTV", true, std::nullopt}}), false},
      {"empty property list", report({Device{"CCTV", true, properties({})}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    chainMonitoring registry;
    UpdateChainMonitoring(registry, c.status);
    EXPECT_EQ(registry.LookupString("ETH_CCTV_Probe", ""),
              c.mirrored ? std::optional<std::string>{"1"} : std::nullopt);
  }
}

// 142 properties like a diagnostic report, the first three the ones of the
// examples, then 41 like a software-version report.
std::vector<std::pair<std::string, std::string>> diagnostic(const std::string& lifeSign,
                                                            const std::string& normal) {
  std::vector<std::pair<std::string, std::string>> nv{
      {"ETH_CCTV_SystemLifeSign", lifeSign},
      {"ETH_CCTV_IGenSystemMod_Normal", normal},
      {"ETH_CCTV_DIAG_CAM_mBvk1_FCam_Obstruction", "false"}};
  for (int i = 3; i < 142; ++i)
    nv.emplace_back(fmt::format("ETH_CCTV_Diag_{:03}", i), lifeSign);
  return nv;
}

std::vector<std::pair<std::string, std::string>> softwareVersion() {
  std::vector<std::pair<std::string, std::string>> nv{{"ETH_CCTV_DVRSysSwV", "2.5.0.17"},
                                                      {"ETH_CCTV_DVRIHwV", "3.1"}};
  for (int i = 2; i < 41; ++i)
    nv.emplace_back(fmt::format("ETH_CCTV_Swv_{:02}", i), "1.0");
  return nv;
}

TEST(UpdateChainMonitoring, SpoolLinesPerReportKeepTheirPlace) {
  quillon::testing::TempDir dir;
  chainMonitoring registry;
  ASSERT_TRUE(registry.SetSpoolDirectory(dir.path().string()));
  registry.SetServiceName("quillon");
  registry.SetApplicationName("YB");
  const std::chrono::system_clock::time_point instant{std::chrono::seconds{1700000000}};
  const auto lines = [&] { return splitLines(quillon::testing::ReadFile(dir / "quillon.txt")); };
  const auto line = [](const std::string& name, const std::string& value) {
    return fmt::format("YB       multi,string              {:<45} {}\n", name, value);
  };

  UpdateChainMonitoring(registry, cctv(diagnostic("17", "false")));
  ASSERT_TRUE(registry.serialize(instant));
  auto file = lines();
  ASSERT_THAT(file, SizeIs(144));
  EXPECT_EQ(file[2],
            "YB       multi,string              ETH_CCTV_SystemLifeSign"
            "                       17\n");
  EXPECT_EQ(file[3],
            "YB       multi,string              ETH_CCTV_IGenSystemMod_Normal"
            "                 false\n");

  UpdateChainMonitoring(registry, cctv(softwareVersion()));
  ASSERT_TRUE(registry.serialize(instant));
  file = lines();
  ASSERT_THAT(file, SizeIs(185));
  EXPECT_EQ(file[144],
            "YB       multi,string              ETH_CCTV_DVRSysSwV"
            "                            2.5.0.17\n");
  EXPECT_EQ(file[145],
            "YB       multi,string              ETH_CCTV_DVRIHwV"
            "                              3.1\n");

  // A new diagnostic report: same lines in the same places, new values.
  UpdateChainMonitoring(registry, cctv(diagnostic("42", "true")));
  ASSERT_TRUE(registry.serialize(instant));
  file = lines();
  ASSERT_THAT(file, SizeIs(185));
  std::vector<std::string> expected{
      "<<<qd_generic_metrics>>>\n",
      "YB       multi,timestamp           Current_DateTime,DateTime                     "
      "1700000000\n"};
  for (const auto& [name, value] : diagnostic("42", "true"))
    expected.push_back(line(name, value));
  for (const auto& [name, value] : softwareVersion())
    expected.push_back(line(name, value));
  EXPECT_EQ(file, expected);
  EXPECT_EQ(file[2],
            "YB       multi,string              ETH_CCTV_SystemLifeSign"
            "                       42\n");
  EXPECT_EQ(file[3],
            "YB       multi,string              ETH_CCTV_IGenSystemMod_Normal"
            "                 true\n");
  EXPECT_EQ(file[4],
            "YB       multi,string              ETH_CCTV_DIAG_CAM_mBvk1_FCam_Obstruction"
            "      false\n");
}

// The mirroring worker serves the process-wide registry, so each test below
// uses names of its own.
std::vector<std::pair<std::string, std::string>> numbered(const std::string& prefix, int count,
                                                          const std::string& value) {
  std::vector<std::pair<std::string, std::string>> nv;
  for (int i = 0; i < count; ++i)
    nv.emplace_back(fmt::format("{}_{:02}", prefix, i), value);
  return nv;
}

morvel::Report shared(DeviceStatus status) {
  return std::make_shared<const DeviceStatus>(std::move(status));
}

// One worker per test, into the process-wide registry.
class MirroringTest : public ::testing::Test {
 protected:
  Mirroring mirroring{chainMonitoring::GetInstance()};
};

TEST_F(MirroringTest, LaterReportOfAKindWins) {
  auto& registry = chainMonitoring::GetInstance();
  mirroring.Mirror(Kind::Diag, shared(cctv(numbered("ETH_CCTV_Quick", 20, "first"))));
  mirroring.Mirror(Kind::Diag, shared(cctv(numbered("ETH_CCTV_Quick", 20, "second"))));
  ASSERT_TRUE(mirroring.WaitUntilMirrored(10s));
  for (const auto& [name, value] : numbered("ETH_CCTV_Quick", 20, "second")) {
    EXPECT_EQ(registry.LookupString(name, ""), value) << name;
  }
}

TEST_F(MirroringTest, StreamsOfBothKindsEndWithTheirLastReports) {
  constexpr int kReports = 300;
  auto& registry = chainMonitoring::GetInstance();
  {
    std::latch start{2};
    auto stream = [&](Kind kind, const std::string& prefix) {
      start.arrive_and_wait();
      for (int i = 0; i < kReports; ++i) {
        mirroring.Mirror(kind, shared(cctv(numbered(prefix, 10, std::to_string(i)))));
      }
    };
    std::jthread diag{stream, Kind::Diag, "ETH_CCTV_StreamDiag"};
    std::jthread swv{stream, Kind::Swv, "ETH_CCTV_StreamSwv"};
  }
  ASSERT_TRUE(mirroring.WaitUntilMirrored(10s));
  const auto last = std::to_string(kReports - 1);
  for (const char* prefix : {"ETH_CCTV_StreamDiag", "ETH_CCTV_StreamSwv"}) {
    for (const auto& [name, value] : numbered(prefix, 10, last)) {
      EXPECT_EQ(registry.LookupString(name, ""), value) << name;
    }
  }
}

TEST_F(MirroringTest, CallerNeverWaitsForTheRegistry) {
  // The worker logs each new name under the registry's lock; this hook holds
  // it there until the test lets go.
  std::latch inside{1};
  std::latch release{1};
  bool held = false;
  log::testing::SetLevel(log::Level::Debug);
  log::testing::SetHook([&](log::Level, std::string_view message, std::optional<std::string_view>) {
    if (!held && message.find("ETH_CCTV_Blocked_00") != std::string_view::npos) {
      held = true;
      inside.count_down();
      release.wait();
    }
  });
  mirroring.Mirror(Kind::Diag, shared(cctv(numbered("ETH_CCTV_Blocked", 2, "1"))));
  inside.wait();

  auto handed = std::async(std::launch::async, [&] {
    mirroring.Mirror(Kind::Diag, shared(cctv(numbered("ETH_CCTV_Blocked", 2, "2"))));
    mirroring.Mirror(Kind::Swv, shared(cctv(numbered("ETH_CCTV_BlockedSwv", 2, "3"))));
  });
  EXPECT_EQ(handed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(mirroring.WaitUntilMirrored(0ms));

  release.count_down();
  handed.wait();
  ASSERT_TRUE(mirroring.WaitUntilMirrored(10s));
  log::testing::SetHook({});
  log::testing::SetLevel(log::Level::Info);
  auto& registry = chainMonitoring::GetInstance();
  EXPECT_EQ(registry.LookupString("ETH_CCTV_Blocked_00", ""), "2");
  EXPECT_EQ(registry.LookupString("ETH_CCTV_Blocked_01", ""), "2");
  EXPECT_EQ(registry.LookupString("ETH_CCTV_BlockedSwv_01", ""), "3");
}

// A report whose names moved, grew or shrank against the last one of its kind
// must still land on its own names.
TEST_F(MirroringTest, ReportsOfChangingShapeLandOnTheirOwnNames) {
  auto& registry = chainMonitoring::GetInstance();
  const std::vector<std::vector<std::pair<std::string, std::string>>> reports{
      {{"ETH_CCTV_Shape_A", "1"}, {"ETH_CCTV_Shape_B", "1"}},
      {{"ETH_CCTV_Shape_B", "2"}, {"ETH_CCTV_Shape_A", "3"}, {"ETH_CCTV_Shape_C", "4"}},
      {{"ETH_CCTV_Shape_C", "5"}},
      {{"ETH_CCTV_Shape_C", "6"}, {"ETH_CCTV_Shape_B", "7"}, {"ETH_CCTV_Shape_A", "8"}},
  };
  std::map<std::string, std::string> expected;
  for (const auto& nv : reports) {
    mirroring.Mirror(Kind::Diag, shared(cctv(nv)));
    ASSERT_TRUE(mirroring.WaitUntilMirrored(10s));
    for (const auto& [name, value] : nv)
      expected[name] = value;
    for (const auto& [name, value] : expected)
      EXPECT_EQ(registry.LookupString(name, ""), value) << name;
  }
}

TEST_F(MirroringTest, NothingHandedIsMirroredAtOnce) {
  EXPECT_TRUE(mirroring.WaitUntilMirrored(10s));
}

TEST_F(MirroringTest, NothingIsTakenAfterStop) {
  auto& registry = chainMonitoring::GetInstance();
  mirroring.Stop();
  mirroring.Stop();  // idempotent
  mirroring.Mirror(Kind::Diag, shared(cctv(numbered("ETH_CCTV_AfterStop", 1, "1"))));
  EXPECT_TRUE(mirroring.WaitUntilMirrored(10s));
  EXPECT_EQ(registry.LookupString("ETH_CCTV_AfterStop_00", ""), std::nullopt);
}

}  // namespace
}  // namespace quillon::chainmon
