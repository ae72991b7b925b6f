#include "nvr/watchdog_handler.hpp"
#include "nvr/report.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "log/log.hpp"
#include "notify/notify.hpp"
#include "util/wait.hpp"

namespace quillon::nvr {

namespace {

constexpr const char* kHandlerError = "Handler reported an error";

// A thread must never end through an exception; a throwing handler is
// reported the way a failing one is, and the loop goes on.
template <typename Call>
void guarded(Call&& call) noexcept {
  try {
    std::forward<Call>(call)();
  } catch (const std::exception& e) {
    log::ErrorWith(e.what(), kHandlerError);
  } catch (...) {
    log::ErrorWith("unknown exception", kHandlerError);
  }
}

}  // namespace

void WatchdogHandler(std::stop_token ctx, sync::Channel<Arrived>& incoming,
                     const ReportSender& outgoing, const MirrorStep& mirror,
                     DatagramHandler handler, TimeoutHandler timeoutHandler,
                     std::chrono::milliseconds timeout) {
  for (;;) {
    // One call is the whole three-way wait; its deadline is fresh each time,
    // so a datagram always buys a full new timeout.
    Arrived datagram;
    const auto received = incoming.receive_for(timeout, ctx, datagram);
    if (received == sync::Received::Stopped) {
      log::Info("Stopping WatchdogHandler");
      break;
    }
    if (received == sync::Received::Timeout) {
      const notify::Step step{notify::Task::Handler};
      guarded([&] { timeoutHandler(outgoing); });
      continue;
    }
    const notify::Step step{notify::Task::Handler};
    guarded([&] {
      if (auto result = handler(std::move(datagram), outgoing, mirror); !result) {
        const HandlerError& error = result.error();
        // A report given up because the watchdog is being stopped is part of
        // the shutdown, not a fault of the datagram.
        if (error.kind == HandlerError::Kind::StoppedBeforeQueued) {
          log::Debug("{}: {}", kHandlerError, error.text);
        } else {
          log::ErrorWith(error.text, kHandlerError);
        }
      }
    });
  }
  log::Debug("WatchdogHandler exiting");
}

void WatchdogHandler(std::stop_token ctx, sync::Channel<Arrived>& incoming,
                     const ReportSender& outgoing, const MirrorStep& mirror,
                     DatagramHandler handler, TimeoutHandler timeoutHandler,
                     std::chrono::seconds timeout) {
  // A negative timeout waits no more than 0 does, however far below 0 it is.
  const auto bounded = std::clamp(timeout, std::chrono::seconds::zero(), util::kLongestWait);
  WatchdogHandler(std::move(ctx), incoming, outgoing, mirror, std::move(handler),
                  std::move(timeoutHandler), std::chrono::milliseconds{bounded});
}

morvel::DeviceStatus MakeOfflineReport() {
  return detail::reportFrame(detail::Presence::Offline);
}

}  // namespace quillon::nvr
