#include "morvel/sender.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "health/health.hpp"
#include "log/log.hpp"
#include "morvel/endpoint.hpp"
#include "morvel/gzip.hpp"
#include "morvel/http_put.hpp"
#include "notify/notify.hpp"

namespace quillon::morvel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connecting, sending the request and receiving the response headers.
constexpr milliseconds kExchangeLimit{1000};
// The least time left in the drain for which a request is still started.
constexpr milliseconds kShortestDrainRequest{100};

// `body` is the sender's one buffer, reused so that a report does not allocate its body.
// `gzip`, when given, compresses the finished body.
void deliver(const Report& report, const Endpoint& target, HttpPut& client, milliseconds limit,
             std::string& body, Gzip* gzip) noexcept {
  try {
    if (!report) {
      log::ErrorWith("no report to write", "failed to marshal content");
      return;
    }
    try {
      WriteJson(*report, body);
    } catch (const std::exception& e) {
      log::ErrorWith(e.what(), "failed to marshal content");
      return;
    }
    std::string_view sent = body;
    if (gzip) {
      const auto compressed = gzip->compress(body);
      if (!compressed) {
        log::ErrorWith(compressed.error(), "failed to marshal content");
        return;
      }
      sent = *compressed;
    }
    if (target.invalid()) {
      log::ErrorWith(*target.invalid(), "failed to create http put request");
      health::Process().RecordAnswer(std::nullopt, health::Clock::now(), *target.invalid());
      return;
    }
    if (!client.ready()) {
      log::ErrorWith("cannot set up the HTTP client", "failed to create http put request");
      health::Process().RecordAnswer(std::nullopt, health::Clock::now(),
                                     "cannot set up the HTTP client");
      return;
    }
    if (target.unusable()) {
      const std::string error = target.describe(*target.unusable());
      log::ErrorWith(error, "failed to send content to MV");
      health::Process().RecordAnswer(std::nullopt, health::Clock::now(), error);
      return;
    }
    const auto status = [&] {
      const notify::Step step{notify::Task::Sender};
      return client.put(sent, limit);
    }();
    health::Process().CountBytesSent(client.uploaded());
    if (!status) {
      const std::string error = target.describe(status.error());
      health::Process().RecordAnswer(std::nullopt, health::Clock::now(), error);
      log::ErrorWith(error, "failed to send content to MV");
      return;
    }
    health::Process().RecordAnswer(*status);
    if (*status != 200 && *status != 204) {
      log::Error("MV didn't accept our message, response {}", *status);
    }
    log::Debug("Message sent to MV, response code {}", *status);
  } catch (const std::exception& e) {
    // Out of memory somewhere above; the report is lost, the task goes on.
    log::ErrorWith(e.what(), "failed to send content to MV");
  }
}

}  // namespace

void Sender(const SenderConfig& config, sync::Channel<Report>& queue) noexcept {
  // A back end that drops a TLS connection must not end the process with
  // SIGPIPE; a closed standard output still does on the other threads.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::optional<Endpoint> target;
  std::optional<HttpPut> client;
  std::optional<Gzip> gzip;
  try {
    target.emplace(config.Endpoint);
    client.emplace(config.Endpoint, config.Link);
    if (config.Link.Encoding == ContentEncoding::Gzip) gzip.emplace();
  } catch (const std::exception& e) {
    log::ErrorWith(e.what(), "failed to create http put request");
  }

  // The drain is timed from the stop itself, not from when a request in
  // flight at that moment has finished.
  std::atomic<Clock::time_point> stoppedAt{Clock::now()};
  const std::stop_callback onStop{config.Context,
                                  [&]() noexcept { stoppedAt.store(Clock::now()); }};

  std::string body;
  const auto send = [&](const Report& report, milliseconds limit) {
    // A body that must go compressed never goes plain.
    const bool encoder = config.Link.Encoding != ContentEncoding::Gzip || gzip;
    if (target && client && encoder) {
      deliver(report, *target, *client, limit, body, gzip ? &*gzip : nullptr);
    } else {
      log::Error("failed to create http put request");
      health::Process().RecordAnswer(std::nullopt, health::Clock::now(),
                                     "failed to create http put request");
    }
  };

  while (!config.Context.stop_requested()) {
    std::optional<Report> report;
    try {
      report = queue.receive(config.Context);
    } catch (const std::exception& e) {
      log::ErrorWith(e.what(), "failed to receive a report");
      continue;
    }
    if (!report) break;
    send(*report, kExchangeLimit);
  }
  log::Info("Shutting down Sender");

  const auto drainEnd = stoppedAt.load() + config.DrainTimeout;
  for (;;) {
    const auto left = std::chrono::floor<milliseconds>(drainEnd - Clock::now());
    // A request with less left cannot connect and answer; what is still
    // queued is dropped, as at the end of the drain.
    if (left < kShortestDrainRequest) break;
    std::optional<Report> report;
    try {
      report = queue.try_receive();
    } catch (const std::exception&) {
      break;
    }
    if (!report) break;
    send(*report, std::min(kExchangeLimit, left));
  }
  log::Info("Sending exitting");
}

}  // namespace quillon::morvel
