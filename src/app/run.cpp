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
#include "log/log.hpp"
#include "morvel/sender.hpp"
#include "notify/notify.hpp"
#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"
#include "nvr/watchdog_handler.hpp"
#include "rs/rs.hpp"
#include "sync/channel.hpp"
#include "udp/udp_listener.hpp"

namespace quillon::app {

namespace {

constexpr std::string_view kTrainType = "KOLT48B";
constexpr std::size_t kSenderQueueRoom = 10;
// What the sender may still spend on queued reports once asked to stop; with
// the listeners and watchdogs stopping at once, the process ends within 3 s.
constexpr std::chrono::milliseconds kDrainTimeout{2000};

// A listener and the thread that runs its receive loop.
struct RunningListener {
  std::unique_ptr<udp::UdpListener> listener;
  std::jthread reader;

  explicit RunningListener(std::unique_ptr<udp::UdpListener> l) : listener(std::move(l)) {}
  RunningListener(const RunningListener&) = delete;
  RunningListener& operator=(const RunningListener&) = delete;
  ~RunningListener() { stop(); }

  // Joining too makes sure a loop that had not begun yet has begun and ended,
  // so every listener logs its end before the process goes on. Idempotent.
  void stop() {
    listener->Stop();
    if (reader.joinable()) reader.join();
  }
};

// Both listeners, stopped software-version first on every way out.
class Listeners {
 public:
  Listeners(RunningListener& diag, RunningListener& swv) : diag_(diag), swv_(swv) {}
  ~Listeners() { stop(); }
  void stop() {
    swv_.stop();
    diag_.stop();
  }

 private:
  RunningListener& diag_;
  RunningListener& swv_;
};

std::unique_ptr<udp::UdpListener> newListener(std::int64_t port,
                                              sync::Channel<udp::Datagram>& queue,
                                              std::int64_t holdDown, const char* stopText) {
  auto listener = udp::UdpListener::NewUdpListener(fmt::format("0.0.0.0:{}", port), queue);
  if (!listener) {
    log::ErrorWith(listener.error(), "Failed");
    log::Stop(stopText);
  }
  (*listener)->SetHoldDownTime(holdDown);
  return std::move(*listener);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int Run(int argc, char** argv) {
  // Command line.
  const std::span<char* const> argList(argv, static_cast<std::size_t>(argc));
  const std::string_view program = argc > 0 ? argv[0] : "quillon";
  const auto args = ParseCommandLine(argList);
  if (!args) {
    std::fprintf(stderr, "%s\n%s", args.error().c_str(), UsageText(program).c_str());
    return 2;
  }
  if (args->HelpRequested) {
    std::fputs(UsageText(program).c_str(), stderr);
    return 0;
  }
  if (args->VersionRequested) return std::puts(VersionText().c_str()) < 0 ? 1 : 0;
  if (args->CheckConfig) return RunConfigCheck(args->ConfigPath, stdout);
  const std::string& configPath = args->ConfigPath;

  // Configuration; the logger is still in its start-up state.
  auto config = readConfig(configPath);
  if (!config) {
    log::ErrorWith(config.error(), "failed to read configuration from {}", configPath);
    log::Stop("unable to read configuration file");
  }

  initLogger(config->LoggingConfig);

  // Train-type gate.
  if (rs::GetRollingStockTrainType() != kTrainType) {
    log::Info("This service is not available for traintype {}", rs::GetRollingStockTrainType());
    return 0;
  }

  // Every thread started from here on inherits this mask, so only the sigwait
  // below ever takes SIGINT or SIGTERM.
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto chainWriter = setupChainMonitoring(*config);

  sync::Channel<udp::Datagram> nvrDiagChannel{0};
  sync::Channel<udp::Datagram> nvrSwvChannel{0};
  sync::Channel<morvel::Report> senderChannel{kSenderQueueRoom};

  RunningListener diag{newListener(config->NvrDiagPort, nvrDiagChannel, config->HoldDown,
                                   "Failed to setup UDP listener on diag port")};
  RunningListener swv{newListener(config->NvrSwvPort, nvrSwvChannel, config->HoldDown,
                                  "Failed to setup UDP listener on swv port")};
  diag.reader = std::jthread{[&] { diag.listener->Start(); }};
  swv.reader = std::jthread{[&] { swv.listener->Start(); }};

  const std::chrono::seconds timeout{config->Timeout};
  std::jthread diagWatchdog{[&](std::stop_token stop) {
    nvr::WatchdogHandler(stop, nvrDiagChannel, nvr::ReportSender{senderChannel, stop},
                         nvr::DiagHandler, nvr::DiagTimeoutHandler, timeout);
  }};
  std::jthread swvWatchdog{[&](std::stop_token stop) {
    nvr::WatchdogHandler(stop, nvrSwvChannel, nvr::ReportSender{senderChannel, stop},
                         nvr::SwvHandler, nvr::SwvTimeoutHandler, timeout);
  }};
  std::jthread sender{[&](std::stop_token stop) {
    // A back end that drops a TLS connection must not end the process with
    // SIGPIPE; a closed standard output still does on the other threads.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    morvel::Sender(morvel::SenderConfig{config->Endpoint, stop, kDrainTimeout}, senderChannel);
  }};

  Listeners listeners{diag, swv};

  const std::string trainType = rs::GetRollingStockTrainType();
  const auto number = rs::LookupRollingStockNumber();
  if (!number) {
    listeners.stop();
    log::Stop("No VARN_RSU_NR defined");
  }
  log::Info("Started quillon on RSU {} {}", trainType, *number);
  notify::Notify("READY=1");
  const notify::Pinger pinger;

  int signal = 0;
  sigwait(&signals, &signal);
  notify::Notify("STOPPING=1");

  // Shutdown: no more datagrams, then no more reports, then deliver what is queued.
  log::Info("Shutting down");
  listeners.stop();
  diagWatchdog.request_stop();
  swvWatchdog.request_stop();
  diagWatchdog.join();
  swvWatchdog.join();
  sender.request_stop();
  sender.join();
  return 0;
}

}  // namespace quillon::app
