// What the diagnostic and software-version handlers share, one table each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"
#include "nvr_test_support.hpp"

namespace quillon::nvr {
namespace {

using quillon::testing::CapturedRecord;

// Adds a suite name to NvrTest and nothing else. A test starts with fresh `logs` and `mirrored`
// and with VARN_RSU_NR set to "9999"; a loop inside one test has to clear the captures itself.
class HandlersTest : public testing::NvrTest {};

struct Kind {
  const char* name;  // as the handler's first record shows it
  DatagramHandler handler;
  std::size_t size;
  // Length of the property list in the report built from a datagram of `size` bytes.
  std::size_t properties;
  // Tag expected both in the mirror call and in the report's own Kind field.
  health::Kind mirrorKind;
};

// Order matters: the wrong-size test takes DIAG from row 0 and SWV from row 1.
const Kind kKinds[] = {
    {"DIAG", DiagHandler, kDiagMessageSize, 142, health::Kind::Diag},
    {"SWV", SwvHandler, kSwvMessageSize, 41, health::Kind::Swv},
};

TEST_F(HandlersTest, WrongSizeIsRefusedAndNothingQueuedOrMirrored) {
  const struct {
    const char* kind;
    std::size_t size;
  } cases[] = {
      {"DIAG", 0}, {"DIAG", 31}, {"DIAG", 33}, {"DIAG", 256}, {"SWV", 0},
      {"SWV", 32}, {"SWV", 162}, {"SWV", 255}, {"SWV", 257},
  };
  for (const auto& c : cases) {
    const Kind& kind = std::string{c.kind} == "DIAG" ? kKinds[0] : kKinds[1];
    SCOPED_TRACE(fmt::format("{} {}", c.kind, c.size));
    // The captures outlive a case, and the log check below compares the complete list of records.
    logs.clear();
    mirrored.clear();
    auto [result, report] = run(kind.handler, Datagram(c.size, 0x00));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HandlerError::Kind::InvalidSize);
    EXPECT_EQ(result.error().text, "invalid message size");
    // run() turns an empty queue into a null report, so null means that nothing was sent.
    EXPECT_EQ(report, nullptr);
    EXPECT_TRUE(mirrored.seen().empty());
    const auto n = std::to_string(c.size);
    EXPECT_THAT(
        logs.records(),
        ::testing::ElementsAre(
            CapturedRecord{
                log::Level::Debug, fmt::format("Got an {} message of {} bytes", c.kind, n), {}},
            CapturedRecord{log::Level::Warning, "Dropping message with invalid size " + n, {}}));
  }
}

TEST_F(HandlersTest, TheQueuedReportIsTheMirroredOne) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    mirrored.clear();
    auto [result, report] = run(kind.handler, Datagram(kind.size, 0x00));
    ASSERT_TRUE(result.has_value());
    ASSERT_NE(report, nullptr);
    const auto seen = mirrored.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].kind, kind.mirrorKind);
    EXPECT_EQ(seen[0].report, report);  // shared, not copied
    EXPECT_EQ(report->Kind, kind.mirrorKind);
  }
}

// SetUp stored "9999"; overwriting it with an empty value, rather than unsetting it, shows that a
// variable that is set but empty is used as it is.
TEST_F(HandlersTest, EmptyUnitNumberIsKept) {
  ::setenv("VARN_RSU_NR", "", 1);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto [result, report] = run(kind.handler, Datagram(kind.size, 0x00));
    ASSERT_TRUE(result.has_value());
    ASSERT_NO_FATAL_FAILURE(testing::CheckReport(report, "", kind.properties));
  }
}

TEST_F(HandlersTest, StoppedWhileTheQueueIsFull) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    mirrored.clear();
    // A filler report takes the single slot, so the handler's send finds no room.
    sync::Channel<morvel::Report> full{1};
    ASSERT_TRUE(full.send(std::make_shared<const morvel::DeviceStatus>()));
    std::stop_source stopped;
    // Stopping before the call lets the handler run on the test's own thread: its send gives up
    // instead of waiting for room.
    stopped.request_stop();
    const auto result = kind.handler(Arrived{Datagram(kind.size, 0x00)},
                                     ReportSender{full, stopped.get_token()}, mirrored.step());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HandlerError::Kind::StoppedBeforeQueued);
    EXPECT_EQ(full.size(), 1U);
    // Mirroring follows a successful send, so a report that was not queued must not show up here.
    EXPECT_TRUE(mirrored.seen().empty());
  }
}

}  // namespace
}  // namespace quillon::nvr
