#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>

#include "app/chain_setup.hpp"
#include "app/check_config.hpp"
#include "app/command_line.hpp"
#include "app/config.hpp"
#include "app/logger.hpp"
#include "app/version.hpp"
#include "chainmon/chainmon.hpp"
#include "chainmonitoring/chainmonitoring.hpp"
#include "health/health.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "morvel/sender.hpp"
#include "notify/notify.hpp"
#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"
#include "nvr/watchdog_handler.hpp"
#include "outage/journal.hpp"
#include "rs/rs.hpp"
#include "sync/channel.hpp"
#include "udp/listener_pair.hpp"
#include "udp/udp_listener.hpp"
#include "util/scheduling.hpp"
#include "util/thread_name.hpp"

namespace quillon::app {

namespace {

constexpr std::size_t kSenderQueueRoom = 10;
// What the sender may still spend on queued reports once asked to stop; with
// the listeners and watchdogs stopping at once, the process ends within 3 s.
constexpr std::chrono::milliseconds kDrainTimeout{2000};

std::unique_ptr<udp::UdpListener> newListener(std::int64_t port, sync::Channel<udp::Arrived>& queue,
                                              std::int64_t holdDown, std::int64_t timeout,
                                              health::Kind kind, const char* stopText) {
  auto listener = udp::UdpListener::NewUdpListener(fmt::format("0.0.0.0:{}", port), queue);
  if (!listener) {
    log::ErrorWith(listener.error(), "Failed");
    log::Stop(stopText);
  }
  (*listener)->SetHoldDownTime(holdDown);
  (*listener)->SetWatchdogTimeout(timeout);
  (*listener)->SetKind(kind);
  return std::move(*listener);
}

// SIGINT and SIGTERM end the service; the others are taken only so that a
// stray kill cannot end it without a trace.
constexpr struct {
  int number;
  const char* name;
  bool ends;
} kSignals[] = {
    {SIGINT, "SIGINT", true},    {SIGTERM, "SIGTERM", true},  {SIGHUP, "SIGHUP", false},
    {SIGUSR1, "SIGUSR1", false}, {SIGUSR2, "SIGUSR2", false},
};

sigset_t takenSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& s : kSignals)
    sigaddset(&set, s.number);
  return set;
}

// Waits for a signal that ends the service, logging each one that does not.
void waitForTermination(const sigset_t& signals) {
  for (;;) {
    int number = 0;
    if (sigwait(&signals, &number) != 0) continue;
    for (const auto& s : kSignals) {
      if (s.number != number) continue;
      if (s.ends) return;
      log::Info("Ignoring signal {}", s.name);
    }
  }
}

// Settings that are valid but make the service busy and useless. They are
// worth a warning even where standard output shows only errors (as with an
// empty configuration file): then standard error gets it too.
void warnAboutConfig(const ServiceConfig& config) {
  const bool stdoutShowsWarnings =
      log::Enabled(log::Level::Warning) &&
      log::ParseLevel(config.LoggingConfig.StdoutLevel).value_or(log::Level::Error) >=
          log::Level::Warning;
  const auto warn = [&](const std::string& text) {
    log::Warn("{}", text);
    if (!stdoutShowsWarnings) log::WarnOnStandardError(text);
  };
  if (config.Timeout <= 0) {
    warn(fmt::format("timeout_in_seconds is {}: offline reports are sent back to back",
                     config.Timeout));
  }
  if (config.Endpoint.empty()) {
    warn("mv_endpoint is empty: no report can be delivered, each one is logged as an error");
  }
}

}  // namespace

int Run(int argc, char** argv) {
  // The command line: -config, or help.
  const std::span<char* const> argList(argv, static_cast<std::size_t>(argc));
  const std::string_view program = argc > 0 ? argv[0] : "quillon";
  const auto args = ParseCommandLine(argList);
  if (!args) {
    log::WriteStandardError(log::Level::Error, args.error() + "\n" + UsageText(program));
    return 2;
  }
  if (args->HelpRequested) {
    std::fputs(UsageText(program).c_str(), stderr);
    return 0;
  }
  // -version and -check-config answer and end; nothing is started for them.
  if (args->VersionRequested) return std::puts(VersionText().c_str()) < 0 ? 1 : 0;
  if (args->CheckConfig) return RunConfigCheck(args->ConfigPath, stdout);
  const std::string& configPath = args->ConfigPath;

  // The configuration, read once; records still go to standard error.
  auto config = readConfig(configPath);
  if (!config) {
    log::ErrorWith(config.error(), "failed to read configuration from {}", configPath);
    log::Stop("unable to read configuration file");
  }

  // Before the first thread starts (a log file's cleanup thread may be the
  // first), so that every thread inherits it.
  util::PreferBatchScheduling();

  // Logging as configured, before anything worth logging happens.
  initLogger(config->LoggingConfig);

  // Another train type has nothing for this service to watch.
  if (rs::GetRollingStockTrainType() != kServedTrainType) {
    log::Info("This service is not available for traintype {}", rs::GetRollingStockTrainType());
    return 0;
  }

  // Blocked before the first thread starts, so every thread inherits the mask
  // and only the wait below ever takes these signals.
  const sigset_t signals = takenSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  warnAboutConfig(*config);

  // The spool writer first, so the monitoring chain hears from us even
  // before the recorder does; then the worker that mirrors reports into it.
  std::jthread chainWriter =
      setupChainMonitoring(*config, {.WatchClock = config->OutageJournal.has_value()});
  chainmon::Mirroring mirroring{chainmonitoring::chainMonitoring::GetInstance()};
  const nvr::MirrorStep mirror = [&](health::Kind kind, morvel::Report report) {
    mirroring.Mirror(kind, std::move(report));
  };

  // Datagrams are handed over (no room); reports queue up to ten, then
  // hold up the watchdogs, then the listeners.
  sync::Channel<udp::Arrived> nvrDiagChannel{0};
  sync::Channel<udp::Arrived> nvrSwvChannel{0};
  sync::Channel<morvel::Report> senderChannel{kSenderQueueRoom};

  // Both sockets bound before either listens, so a taken port stops the
  // service before it receives anything.
  udp::ListenerPair listeners{
      newListener(config->NvrDiagPort, nvrDiagChannel, config->HoldDown, config->Timeout,
                  health::Kind::Diag, "Failed to setup UDP listener on diag port"),
      newListener(config->NvrSwvPort, nvrSwvChannel, config->HoldDown, config->Timeout,
                  health::Kind::Swv, "Failed to setup UDP listener on swv port")};
  listeners.Start();

  // One watchdog per kind turns datagrams and silences into reports.
  const std::chrono::seconds timeout{config->Timeout};
  std::jthread diagWatchdog{[&](std::stop_token stop) {
    util::NameThisThread("watch-diag");
    nvr::WatchdogHandler(stop, nvrDiagChannel, nvr::ReportSender{senderChannel, stop}, mirror,
                         nvr::DiagHandler, nvr::DiagTimeoutHandler, timeout);
  }};
  std::jthread swvWatchdog{[&](std::stop_token stop) {
    util::NameThisThread("watch-swv");
    nvr::WatchdogHandler(stop, nvrSwvChannel, nvr::ReportSender{senderChannel, stop}, mirror,
                         nvr::SwvHandler, nvr::SwvTimeoutHandler, timeout);
  }};

  // What the back end missed in an earlier outage, read before the sender
  // starts; only the sender uses it, and it outlives the sender.
  const std::unique_ptr<outage::Journal> journal =
      config->OutageJournal ? outage::Journal::Open(*config->OutageJournal, health::Process())
                            : nullptr;

  // The sender PUTs every report, one at a time, in queue order, the
  // journal's first, but none older than a datagram may wait in the socket;
  // such a one is kept in the journal when it is a change.
  std::jthread sender{[&](std::stop_token stop) {
    util::NameThisThread("sender");
    morvel::SenderConfig senderConfig{config->Endpoint,
                                      stop,
                                      kDrainTimeout,
                                      {config->Tls, config->ContentEncoding, config->Headers}};
    senderConfig.StaleLimit = udp::StaleLimit(config->Timeout);
    if (journal) {
      senderConfig.Journal = journal.get();
      senderConfig.OnStale = [&journal](const morvel::Report& report) {
        if (report) journal->Settled(*report, morvel::Backlog::Delivery::NotAccepted);
      };
    }
    morvel::Sender(senderConfig, senderChannel);
  }};

  // Without a unit number no report can be addressed.
  const std::string trainType = rs::GetRollingStockTrainType();
  const auto number = rs::LookupRollingStockNumber();
  if (!number) {
    listeners.Stop();
    log::Stop("No VARN_RSU_NR defined");
  }
  log::Info("Started quillon on RSU {} {}", trainType, *number);
  // Ready for the service manager; the watchdog pings run until Run returns.
  notify::Notify("READY=1");
  const notify::Pinger pinger;

  waitForTermination(signals);
  // Tells the service manager before the wind-down, which may take seconds.
  notify::Notify("STOPPING=1");

  // Shutdown: no more datagrams, then no more reports, then deliver what is
  // queued within the drain time; the mirroring and the spool writer last.
  log::Info("Shutting down");
  listeners.Stop();
  diagWatchdog.request_stop();
  swvWatchdog.request_stop();
  diagWatchdog.join();
  swvWatchdog.join();
  sender.request_stop();
  sender.join();
  mirroring.Stop();
  chainWriter.request_stop();
  chainWriter.join();
  return 0;
}

}  // namespace quillon::app
