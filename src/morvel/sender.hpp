#pragma once
// The sender task: takes reports from the report queue in order and PUTs each
// one to the back end, one request at a time.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "morvel/backlog.hpp"
#include "morvel/device_status.hpp"
#include "morvel/link_settings.hpp"
#include "sync/channel.hpp"
#include "util/clocks.hpp"

namespace quillon::morvel {

struct SenderConfig {
  // The URL every report is PUT to, used unchanged. A password in it is never logged.
  std::string Endpoint;
  // Ends the task when it fires.
  std::stop_token Context;
  // After the stop, how long reports still queued may take to be delivered,
  // counted from the moment the stop fired. 0 leaves them undelivered.
  std::chrono::milliseconds DrainTimeout{0};
  // TLS files, the body's encoding, extra headers; the default is a plain request.
  LinkSettings Link{};
  // A report taken from the queue (also in the drain) longer than this after
  // it was received is not sent: it is counted stale and warned of once per
  // run of such reports. 0 or less sends every report however old.
  std::chrono::nanoseconds StaleLimit{0};
  // Called on the sender's thread with each report not sent for its age.
  std::function<void(const Report&)> OnStale{};
  // A report's age is read on the monotonic one.
  util::Clocks Clocks{};
  // Where the reports not accepted wait to be sent again, before each report
  // of the present; nullptr: none waits, each report is tried once. Must
  // outlive the sender.
  Backlog* Journal = nullptr;
};

// Runs on the calling thread until `config.Context` fires, then delivers what
// is still queued for at most `DrainTimeout` and returns. Must be the only
// reader of `queue`. Every outcome is logged; a failed report is dropped, never
// retried, unless `Journal` keeps it. Blocks SIGPIPE on the calling thread for good. Never throws.
void Sender(const SenderConfig& config, sync::Channel<Report>& queue) noexcept;

}  // namespace quillon::morvel
