#pragma once
// Shared by the module's tests: a known unit number and a way to run one
// datagram handler against a report queue of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/device_status.hpp"
#include "nvr/watchdog_handler.hpp"
#include "support/log_capture.hpp"

namespace quillon::nvr::testing {

inline constexpr const char* kUnitNumber = "9999";

// Stands in for the mirroring: keeps what the handlers hand it. Thread-safe.
class MirrorCapture {
 public:
  struct Mirrored {
    health::Kind kind;
    morvel::Report report;
  };
  MirrorStep step() {
    return [this](health::Kind kind, morvel::Report report) {
      std::lock_guard lock{mutex_};
      seen_.push_back({kind, std::move(report)});
    };
  }
  std::vector<Mirrored> seen() const {
    std::lock_guard lock{mutex_};
    return seen_;
  }
  void clear() {
    std::lock_guard lock{mutex_};
    seen_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Mirrored> seen_;
};

class NvrTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VARN_RSU_NR", kUnitNumber, 1); }

  // Runs `handler` on `datagram` with room for one report; returns the queued
  // report, if any, and the handler's result. What it mirrors is in `mirrored`.
  struct Outcome {
    HandlerResult result;
    morvel::Report report;
  };
  Outcome run(const DatagramHandler& handler, Datagram datagram) {
    sync::Channel<morvel::Report> queue{1};
    auto result = handler(Arrived{std::move(datagram), std::chrono::steady_clock::now()},
                          ReportSender{queue}, mirrored.step());
    auto report = queue.try_receive();
    return {std::move(result), report ? *report : nullptr};
  }

  quillon::testing::LogCapture logs{log::Level::Debug};
  MirrorCapture mirrored;
};

inline bool IsTimestamp(const std::string& text) {
  static const std::regex form{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"};
  return std::regex_match(text, form);
}

// Checks what every report built from a datagram shares: the unit number, the
// timestamp, one available "CCTV" device and `count` available text properties
// stamped like the header. Use with ASSERT_NO_FATAL_FAILURE.
inline void CheckReport(const morvel::Report& report, const std::string& unitNumber,
                        std::size_t count) {
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->Header.RollingStockNumber, unitNumber);
  EXPECT_TRUE(IsTimestamp(report->Header.TimeOfGeneration)) << report->Header.TimeOfGeneration;
  ASSERT_TRUE(report->Device.has_value());
  ASSERT_EQ(report->Device->size(), 1U);
  const morvel::Device& device = report->Device->front();
  EXPECT_EQ(device.Identification, "CCTV");
  EXPECT_TRUE(device.IsAvailable);
  ASSERT_TRUE(device.Properties.has_value());
  ASSERT_EQ(device.Properties->size(), count);
  for (const auto& property : *device.Properties) {
    EXPECT_TRUE(property.IsAvailable) << property.Name;
    EXPECT_TRUE(property.Value.has_value()) << property.Name;
    EXPECT_EQ(property.TimeOfMeasurement, report->Header.TimeOfGeneration) << property.Name;
  }
}

// The property list of a report that passed CheckReport.
inline const std::vector<morvel::DeviceProperty>& PropertiesOf(const morvel::Report& report) {
  return *report->Device->front().Properties;
}

inline std::vector<std::string> NamesOf(const morvel::Report& report) {
  std::vector<std::string> names;
  for (const auto& property : PropertiesOf(report))
    names.emplace_back(property.Name);
  return names;
}

inline std::vector<std::string> ValuesOf(const morvel::Report& report) {
  std::vector<std::string> values;
  for (const auto& property : PropertiesOf(report))
    values.push_back(property.Value.value_or("<null>"));
  return values;
}

}  // namespace quillon::nvr::testing
