#pragma once
// The per-kind watchdog: hands each datagram of its kind to the kind's
// handler, and calls the kind's timeout handler whenever a full timeout passes
// without one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "health/health.hpp"
#include "morvel/device_status.hpp"
#include "sync/channel.hpp"
#include "util/arrived.hpp"

namespace quillon::nvr {

using Datagram = std::vector<std::uint8_t>;
using util::Arrived;
using ReportSender = sync::SendSide<morvel::Report>;
// Hands a report, once queued, on to the mirroring into chain monitoring.
using MirrorStep = std::function<void(health::Kind, morvel::Report)>;

// Why a datagram gave no report.
struct HandlerError {
  enum class Kind {
    InvalidSize,          // the datagram is not of its kind's size
    StoppedBeforeQueued,  // the watchdog was stopped while the report waited for queue room
  };
  Kind kind;
  std::string text;  // the short text a record shows
};
using HandlerResult = std::expected<void, HandlerError>;

// Takes one datagram (its own bytes and its arrival) and may queue and mirror reports.
using DatagramHandler =
    std::function<HandlerResult(Arrived, const ReportSender&, const MirrorStep&)>;
using TimeoutHandler = std::function<void(const ReportSender&)>;

// Runs until `ctx` fires. Every wait lasts the full `timeout` from its start
// (none at all when it is 0 or negative) and any datagram ends it. Both
// handlers run on the calling thread; `outgoing` and `mirror` are only passed
// on to them. Never throws: a handler's exception is logged like a returned error.
void WatchdogHandler(std::stop_token ctx, sync::Channel<Arrived>& incoming,
                     const ReportSender& outgoing, const MirrorStep& mirror,
                     DatagramHandler handler, TimeoutHandler timeoutHandler,
                     std::chrono::seconds timeout);
// The same with a finer timeout, for short waits in tests.
void WatchdogHandler(std::stop_token ctx, sync::Channel<Arrived>& incoming,
                     const ReportSender& outgoing, const MirrorStep& mirror,
                     DatagramHandler handler, TimeoutHandler timeoutHandler,
                     std::chrono::milliseconds timeout);

// The offline report for the device "CCTV", stamped now: not available, an
// empty (present) property list. Stops the process when VARN_RSU_NR is unset.
morvel::DeviceStatus MakeOfflineReport();

}  // namespace quillon::nvr
