#include "morvel/sender.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "health/health.hpp"
#include "log/log.hpp"
#include "morvel/backlog.hpp"
#include "morvel/endpoint.hpp"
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

constexpr const char* kMarshalFailed = "failed to marshal content";
constexpr const char* kCreateFailed = "failed to create http put request";
constexpr const char* kSendFailed = "failed to send content to MV";
constexpr const char* kProxyUnreachable = "failed to reach the proxy";

// What became of one report.
struct Outcome {
  enum class Kind : std::uint8_t {
    Accepted,  // 200 or 204
    Refused,   // another status
    Failed,    // no answer
    Unsent,    // nothing to send: not counted as tried
  };
  Kind kind;
  long status = 0;           // Accepted and Refused
  const char* message = "";  // Failed and Unsent: the record's text
  std::string error;         // Failed and Unsent: why, masked; Failed may leave it empty
  std::uint64_t bytesSent = 0;
  // Refused by the proxy between, not the back end; with Failed, the record is
  // the refusal's.
  bool byProxy = false;
};

Outcome failed(const char* message, std::string error) {
  return {Outcome::Kind::Failed, 0, message, std::move(error)};
}

Outcome unsent(const char* message, std::string error) {
  return {Outcome::Kind::Unsent, 0, message, std::move(error)};
}

Outcome answered(long status) {
  const bool accepted = status == 200 || status == 204;
  return {accepted ? Outcome::Kind::Accepted : Outcome::Kind::Refused, status, "", {}};
}

// A proxy's refusal: its answer to a plain request, or to CONNECT (then no
// answer came from the back end).
Outcome refusedByProxy(Outcome::Kind kind, long status, std::string error) {
  Outcome outcome{kind, status, "", std::move(error)};
  outcome.byProxy = true;
  return outcome;
}

// What a proxy between says comes in the error field, the proxy masked.
std::string throughProxy(const Endpoint& target, const HttpPut& client, std::string_view what) {
  const std::string proxy = "proxy " + client.proxy().value_or("from the environment");
  return target.describe(what.empty() ? proxy : proxy + ": " + std::string{what});
}

// A 407 to a plain request that went to a proxy is the proxy's own.
Outcome answered(long status, const Endpoint& target, const HttpPut& client) {
  if (status == 407 && client.proxy() && !client.tunneled())
    return refusedByProxy(Outcome::Kind::Refused, status, throughProxy(target, client, ""));
  return answered(status);
}

Outcome failed(const PutFailure& failure, const Endpoint& target, const HttpPut& client) {
  switch (failure.proxy) {
    case PutFailure::Proxy::Refused:
      return refusedByProxy(Outcome::Kind::Failed, failure.proxyStatus,
                            throughProxy(target, client, failure.text));
    case PutFailure::Proxy::Unreachable:
      return failed(kProxyUnreachable, throughProxy(target, client, failure.text));
    case PutFailure::Proxy::None:
      break;
  }
  return failed(kSendFailed, target.describe(failure.text));
}

// The one place an outcome reaches the counters and the log.
void settle(const Outcome& outcome) noexcept {
  health::Counters& counters = health::Process();
  counters.CountBytesSent(outcome.bytesSent);
  if (outcome.byProxy) {
    if (outcome.kind == Outcome::Kind::Failed) {
      counters.RecordAnswer(std::nullopt, health::Clock::now(), outcome.error);
    } else {
      counters.RecordAnswer(outcome.status);
    }
    log::ErrorWith(outcome.error, "proxy didn't accept our message, response {}", outcome.status);
    return;
  }
  switch (outcome.kind) {
    case Outcome::Kind::Accepted:
    case Outcome::Kind::Refused:
      counters.RecordAnswer(outcome.status);
      if (outcome.kind == Outcome::Kind::Refused)
        log::Error("MV didn't accept our message, response {}", outcome.status);
      log::Debug("Message sent to MV, response code {}", outcome.status);
      return;
    case Outcome::Kind::Failed:
      counters.RecordAnswer(std::nullopt, health::Clock::now(),
                            outcome.error.empty() ? std::string_view{outcome.message}
                                                  : std::string_view{outcome.error});
      break;
    case Outcome::Kind::Unsent:
      break;
  }
  if (outcome.error.empty())
    log::Error("{}", outcome.message);
  else
    log::ErrorWith(outcome.error, "{}", outcome.message);
}

// PUTs `body` as it stands.
Outcome put(std::string_view body, const Endpoint& target, HttpPut& client,
            milliseconds limit) noexcept {
  std::uint64_t sent = 0;
  try {
    if (target.invalid()) return failed(kCreateFailed, *target.invalid());
    if (!client.ready()) return failed(kCreateFailed, "cannot set up the HTTP client");
    if (target.unusable()) return failed(kSendFailed, target.describe(*target.unusable()));
    const auto status = [&] {
      const notify::Step step{notify::Task::Sender};
      return client.put(body, limit);
    }();
    if (!status && status.error().encoding) return unsent(kMarshalFailed, status.error().text);
    sent = client.uploaded();
    Outcome outcome =
        status ? answered(*status, target, client) : failed(status.error(), target, client);
    outcome.bytesSent = sent;
    return outcome;
  } catch (const std::exception& e) {
    // Out of memory somewhere above; the report is lost, the task goes on.
    Outcome outcome = unsent(kSendFailed, "");
    outcome.bytesSent = sent;
    try {
      outcome.error = e.what();
    } catch (...) {
    }
    return outcome;
  }
}

// `body` is the sender's one buffer, reused so that a report does not allocate its body.
Outcome deliver(const Report& report, const Endpoint& target, HttpPut& client, milliseconds limit,
                std::string& body) noexcept {
  try {
    if (!report) return unsent(kMarshalFailed, "no report to write");
    WriteJson(*report, body);
  } catch (const std::exception& e) {
    try {
      return unsent(kMarshalFailed, e.what());
    } catch (...) {
      return unsent(kMarshalFailed, "");
    }
  }
  return put(body, target, client, limit);
}

// A report sent again that did not go for a reason that will pass: the
// back end is away or busy, or a proxy between refused it. The rest stay,
// and so does the present.
bool worthAgain(const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::Failed || outcome.kind == Outcome::Kind::Unsent ||
      outcome.byProxy)
    return true;
  return outcome.kind == Outcome::Kind::Refused &&
         (outcome.status == 408 || outcome.status == 429 ||
          (outcome.status >= 500 && outcome.status <= 599));
}

// What becomes of a report of the present held back behind the journal.
Outcome heldBack(const Outcome& replayed) {
  std::string why =
      replayed.kind == Outcome::Kind::Refused
          ? fmt::format("{}response {}", replayed.byProxy ? "proxy " : "", replayed.status)
          : (replayed.error.empty() ? std::string{replayed.message} : replayed.error);
  return failed(kSendFailed,
                "not sent: the outage journal's oldest report did not go (" + why + ")");
}

// Whose datagram a report told; an offline report came from none.
std::optional<health::Kind> datagramKind(const DeviceStatus& status) {
  if (!status.Device || status.Device->empty() || !status.Device->front().IsAvailable)
    return std::nullopt;
  return status.Kind;
}

// Reports too old to tell the present state when the sender takes them: one
// warning when they begin, one with their count when a report goes again
// with half the limit to spare. Behind a slow back end the queue's ages hover
// at the limit, dropping one report and sending the next: one episode, not
// two warnings a report.
class StaleWatch {
 public:
  explicit StaleWatch(const SenderConfig& config) : config_(config) {}

  // True when `report` is not to be sent; then it is counted and handed on.
  bool drop(const Report& report) noexcept {
    const auto limit = config_.StaleLimit;
    if (!report || limit <= limit.zero()) return false;
    const auto age = config_.Clocks.Monotonic() - report->Received;
    if (age <= limit) {
      if (dropped_ > 0 && age <= limit / 2) {
        log::Warn("Sending fresh reports again: {} dropped as stale", dropped_);
        dropped_ = 0;
      }
      return false;
    }
    if (dropped_++ == 0) log::Warn("Reports waited too long to be sent, dropping stale ones");
    if (const auto kind = datagramKind(*report)) health::Process().CountStale(*kind);
    if (config_.OnStale) {
      try {
        config_.OnStale(report);
      } catch (const std::exception& e) {
        log::ErrorWith(e.what(), "failed to keep a stale report");
      } catch (...) {
        log::Error("failed to keep a stale report");
      }
    }
    return true;
  }

  // At the stop, the count of an episode that is still on.
  void finish() noexcept {
    if (dropped_ > 0) log::Warn("Stopped sending: {} dropped as stale", dropped_);
    dropped_ = 0;
  }

 private:
  const SenderConfig& config_;
  std::uint64_t dropped_ = 0;
};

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
  try {
    target.emplace(config.Endpoint);
    client.emplace(config.Endpoint, config.Link);
    // Once: each report over https says it again in its own record.
    if (const auto& problem = client->tlsProblem()) {
      log::ErrorWith(*problem,
                     "mv_tls files do not load: every report over https fails until they are "
                     "mended");
    }
  } catch (const std::exception& e) {
    log::ErrorWith(e.what(), "{}", kCreateFailed);
  }

  // The drain is timed from the stop itself, not from when a request in
  // flight at that moment has finished.
  std::atomic<Clock::time_point> stoppedAt{Clock::now()};
  const std::stop_callback onStop{config.Context,
                                  [&]() noexcept { stoppedAt.store(Clock::now()); }};

  std::string body;
  // Without its client (and so its encoder) no report goes, plain or not.
  const auto live = [&](const Report& report, milliseconds limit) {
    return target && client ? deliver(report, *target, *client, limit, body)
                            : failed(kCreateFailed, "");
  };
  const auto again = [&](std::string_view made, milliseconds limit) {
    return target && client ? put(made, *target, *client, limit) : failed(kCreateFailed, "");
  };
  // The time one more request may take; nullopt when too little is left
  // before `deadline` for one to connect and answer.
  const auto limitBefore =
      [](std::optional<Clock::time_point> deadline) -> std::optional<milliseconds> {
    if (!deadline) return kExchangeLimit;
    const auto left = std::chrono::floor<milliseconds>(*deadline - Clock::now());
    if (left < kShortestDrainRequest) return std::nullopt;
    return std::min(kExchangeLimit, left);
  };
  // `limit` for the first request; with the journal, each later one ends
  // before `deadline` too, or is not made.
  StaleWatch stale{config};
  const auto send = [&](const Report& report, milliseconds limit,
                        std::optional<Clock::time_point> deadline) {
    // A report too old for the present goes to OnStale, not to the back end.
    if (stale.drop(report)) return;
    if (!config.Journal) {
      settle(live(report, limit));
      return;
    }
    Backlog& journal = *config.Journal;
    std::optional<milliseconds> next = limit;
    const auto keepIfChange = [&] {
      if (report) journal.Settled(*report, Backlog::Delivery::NotAccepted);
    };
    // History first, oldest first, then the present.
    while (const auto made = journal.Oldest()) {
      if (!next) return keepIfChange();
      const Outcome replayed = again(*made, *next);
      settle(replayed);
      if (worthAgain(replayed)) {
        settle(heldBack(replayed));
        return keepIfChange();
      }
      journal.RemoveOldest(replayed.kind == Outcome::Kind::Accepted ? Backlog::Removal::Accepted
                                                                    : Backlog::Removal::Refused);
      next = limitBefore(deadline);
    }
    if (!next) return keepIfChange();
    const Outcome outcome = live(report, *next);
    settle(outcome);
    if (outcome.kind != Outcome::Kind::Accepted) return keepIfChange();
    if (report) journal.Settled(*report, Backlog::Delivery::Accepted);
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
    send(*report, kExchangeLimit, std::nullopt);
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
    send(*report, std::min(kExchangeLimit, left), drainEnd);
  }
  // What the drain left undelivered waits in the journal, when it is a change.
  while (config.Journal) {
    std::optional<Report> report;
    try {
      report = queue.try_receive();
    } catch (const std::exception&) {
      break;
    }
    if (!report) break;
    if (*report) config.Journal->Settled(**report, Backlog::Delivery::NotAccepted);
  }
  stale.finish();
  log::Info("Sending exitting");
}

}  // namespace quillon::morvel
