/*
 * Feeds scripted reads, each a stale flag and a drop count, to a LossWatch and checks the warnings
 * it logs against the counters it raises. Each table row gets its own watch and log capture, so no
 * episode carries over into the next row. A separate test covers a watch whose kind was never set.
 */
#include "udp/loss_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "udp/process_counts.hpp"

namespace quillon::udp {
namespace {

using testing::CapturedRecord;
using testing::LogCapture;

const std::string kStaleBegins = "Datagrams waited too long to be read, dropping stale ones";
const std::string kLostBegins = "Socket receive buffer full, datagrams lost";

std::string ends(int stale, std::uint64_t lost) {
  return "Reading fresh datagrams again: " + std::to_string(stale) + " dropped as stale, " +
         std::to_string(lost) + " lost to a full buffer";
}

TEST(LossWatch, WarnsOncePerEpisodeAndCountsEveryLoss) {
  struct Read {
    bool stale;
    // A running total, not a per-read loss: 0, 5, 5 means five lost, and the repeated 5 on a fresh
    // read adds nothing and so ends the episode.
    std::uint32_t dropCount;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::vector<std::string> warnings;
    // Totals over all episodes of the row, whereas each closing warning tells only its own:
    // "mixed, then again" closes with 4 and then 2 lost, 6 together.
    std::uint64_t stale, overflow;
  };
  constexpr bool S = true;   // dropped as stale
  constexpr bool F = false;  // fresh
  // In the wrap row, going from 0xFFFFFFFE to 1 is 3 more modulo 2^32; the 64-bit sum is then
  // 0x1'0000'0001.
  const Case cases[] = {
      {"prompt reads", {{F, 0}, {F, 0}, {F, 0}}, {}, 0, 0},
      {"stale ones, then a fresh one",
       {{S, 0}, {S, 0}, {S, 0}, {F, 0}},
       {kStaleBegins, ends(3, 0)},
       3,
       0},
      {"kernel drops told by the next datagram",
       {{F, 0}, {F, 5}, {F, 5}},
       {kLostBegins, ends(0, 5)},
       0,
       5},
      {"drops before the first read", {{F, 2}, {F, 2}}, {kLostBegins, ends(0, 2)}, 0, 2},
      // Drops on a fresh datagram keep the episode open; a second one is warned about anew.
      {"mixed, then again",
       {{S, 0}, {F, 4}, {S, 4}, {F, 4}, {F, 6}, {F, 6}},
       {kStaleBegins, ends(2, 4), kLostBegins, ends(0, 2)},
       2,
       6},
      {"both on the first datagram", {{S, 1}, {F, 1}}, {kLostBegins, ends(1, 1)}, 1, 1},
      {"the kernel's count wraps",
       {{F, 0xFFFFFFFE}, {F, 0xFFFFFFFE}, {F, 1}, {F, 1}},
       {kLostBegins, ends(0, 0xFFFFFFFE), kLostBegins, ends(0, 3)},
       0,
       0x1'0000'0001},
      {"an episode still open", {{S, 0}, {S, 0}}, {kStaleBegins}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const health::KindCounts diagBefore = ProcessCounts(health::Kind::Diag);
    const health::KindCounts swvBefore = ProcessCounts(health::Kind::Swv);
    LossWatch watch;
    watch.SetKind(health::Kind::Swv);
    for (const Read& read : c.reads)
      watch.Read(read.stale, read.dropCount);
    std::vector<CapturedRecord> expected;
    for (const std::string& text : c.warnings)
      expected.push_back({log::Level::Warning, text, {}});
    // Compares the whole list in order, so a repeated opening warning or an early closing one
    // fails too.
    EXPECT_EQ(logs.records(), expected);
    const health::KindCounts counts = CountedSince(swvBefore, health::Kind::Swv);
    EXPECT_EQ(counts.stale, c.stale);
    EXPECT_EQ(counts.overflow, c.overflow);
    // The kind was set before the first read, so no drops may land under Diag.
    EXPECT_EQ(CountedSince(diagBefore, health::Kind::Diag).overflow, 0u);
  }
}

TEST(LossWatch, CountsAsDiagnosticUntilGivenItsKind) {
  LogCapture logs;
  const health::KindCounts before = ProcessCounts(health::Kind::Diag);
  LossWatch watch;
  watch.Read(true, 0);
  watch.Read(false, 0);
  // The stale read opens the episode and the fresh one closes it.
  EXPECT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(CountedSince(before, health::Kind::Diag).stale, 1u);
}

}  // namespace
}  // namespace quillon::udp
