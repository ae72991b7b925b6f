// quillon-sink: a back end for the bench and the laptop. Accepts PUT on any
// path, answers 204 (or as told) and prints one line per report.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/options.hpp"
#include "common/report_json.hpp"
#include "common/summary.hpp"
#include "morvel/timeformat.hpp"

namespace quillon::tools {
namespace {

// Far above any report (a diagnostic body is some 20 KB); larger bodies are refused.
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// A numeric option added here also needs its range and assignment in run(), where a name that
// matches no other test is treated as the delay.
constexpr OptionDef kOptions[] = {
    {"host", true}, {"port", true}, {"save", true}, {"status", true}, {"delay", true},
};

constexpr const char* kUsage =
    "usage: quillon-sink [options]\n"
    "Accepts PUT on any path, answers 204 and prints one line per report: its time,\n"
    "kind, availability, number of properties and those not at their healthy value.\n"
    "Stops on SIGINT, SIGTERM or SIGHUP.\n\n"
    "  --host ADDRESS   address to listen on (default 127.0.0.1)\n"
    "  --port N         port to listen on (default 18080; 0: any free port)\n"
    "  --save DIR       keep each body as DIR/<number>-<kind>.json\n"
    "  --status N       answer with this status instead of 204 (a failing back end)\n"
    "  --delay MS       answer only after this many milliseconds (a slow back end)\n";

// One instance serves every request, possibly on several server threads at once. The settings are
// const, the counter is atomic, and mutex_ guards stopping_.
class Sink {
 public:
  Sink(std::string saveDir, int status, std::chrono::milliseconds delay)
      : saveDir_(std::move(saveDir)), status_(status), delay_(delay) {}

  // Saving comes before printing so that the line can carry the outcome, and the pause comes last
  // so that the report shows at once even when the answer is slow. Unreadable bodies are saved and
  // answered with the same status as readable ones.
  void handle(const httplib::Request& request, httplib::Response& response) {
    const std::string received = morvel::ToMVTimestamp(std::chrono::system_clock::now());
    auto report = ParseReport(request.body);
    std::string line;
    std::string kind = "unreadable";
    if (report) {
      line = SummaryLine(*report);
      kind = std::string{KindName(KindOf(*report))};
    } else {
      line = fmt::format("{} unreadable body of {} bytes to {}: {}", received, request.body.size(),
                         request.path, report.error());
    }
    // A failed save only changes the printed text, not the answer to the client.
    if (!saveDir_.empty()) line += save(kind, request.body);
    print(line);
    pause();
    response.status = status_;
  }

  // Cuts every pending delay short.
  void stop() {
    // Setting the flag under the mutex means a handler about to wait cannot miss the wake-up. The
    // flag stays set, so later pauses return at once.
    std::lock_guard lock{mutex_};
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  // Texts from the network reach a terminal here: control characters (escape
  // sequences among them) are shown as '?'.
  static void print(std::string line) {
    // The cast keeps UTF-8 bytes from 0x80 up; as signed chars they would be negative and turn
    // into '?'. Line breaks are replaced too, so a request cannot forge a second line.
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    static std::mutex printing;
    std::lock_guard lock{printing};
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  void pause() {
    if (delay_.count() <= 0) return;
    std::unique_lock lock{mutex_};
    // The wait releases the mutex, so delayed requests do not hold each other up. The predicate
    // covers spurious wake-ups and a stop that came before the wait.
    changed_.wait_for(lock, delay_, [&] { return stopping_; });
  }

  // The file name is made here, never taken from the request.
  std::string save(const std::string& kind, const std::string& body) {
    std::string fileKind = kind;
    for (char& c : fileKind)
      if (c == ' ') c = '-';
    // Numbering restarts with each run, so a taken name moves on to the next number: if
    // 000001-unreadable.json and 000002-unreadable.json exist, the first unreadable body becomes
    // 000003-unreadable.json.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto path =
          std::filesystem::path{saveDir_} / fmt::format("{:06}-{}.json", ++saved_, fileKind);
      // O_EXCL makes the existence check and the creation one step, so an existing file is never
      // overwritten.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && errno == EEXIST) continue;  // left by an earlier run
      if (fd < 0) return fmt::format(" (not saved: {})", std::strerror(errno));
      std::size_t done = 0;
      // A write may take only part of the body, so the loop resumes at the first unwritten byte.
      // An empty body skips it and leaves an empty file that counts as saved.
      while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (done != body.size()) return " (not saved: write failed)";
      return fmt::format(" -> {}", path.string());
    }
    return " (not saved: no free file name)";
  }

  const std::string saveDir_;
  const int status_;
  const std::chrono::milliseconds delay_;
  std::atomic<unsigned> saved_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
};

int fail(const std::string& text) {
  std::fprintf(stderr, "quillon-sink: %s\n", text.c_str());
  return 2;
}

int run(int argc, char** argv) {
  auto options = ParseOptions(std::span{argv, static_cast<std::size_t>(argc)}, kOptions);
  if (!options) {
    std::fputs(kUsage, stderr);
    return fail(options.error());
  }
  std::string host = "127.0.0.1";
  int port = 18080;
  std::string saveDir;
  int status = 204;
  std::chrono::milliseconds delay{0};
  for (const auto& [name, value] : *options) {
    // Options are handled in order, so a bad number ahead of this one still fails first.
    if (name == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (name == "host") {
      host = value;
      continue;
    }
    if (name == "save") {
      saveDir = value;
      continue;
    }
    // Each range fits an int, so the casts below lose nothing. The delay may be at most ten
    // minutes.
    const auto [min, max] = name == "port"     ? std::pair{0LL, 65535LL}
                            : name == "status" ? std::pair{100LL, 599LL}
                                               : std::pair{0LL, 600000LL};
    auto number = ParseInteger(value, min, max);
    if (!number) return fail(fmt::format("--{}: {}", name, number.error()));
    if (name == "port")
      port = static_cast<int>(*number);
    else if (name == "status")
      status = static_cast<int>(*number);
    else
      delay = std::chrono::milliseconds{*number};
  }
  if (!saveDir.empty()) {
    // The error_code overload reports failure without throwing, and a directory that already
    // exists is no error.
    std::error_code error;
    std::filesystem::create_directories(saveDir, error);
    if (error) return fail(fmt::format("--save {}: {}", saveDir, error.message()));
  }

  // The server's threads inherit the mask, so only the wait below takes these.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&stopSignals, s);
  // sigwait needs these signals blocked; otherwise their default action would end the process. One
  // that arrives during start-up stays pending until the wait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up before its answer would otherwise kill the process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  // Declared before the server and the listener thread, so it outlives both and the handler's
  // reference stays valid.
  Sink sink{saveDir, status, delay};
  httplib::Server server;
  server.set_payload_max_length(kMaxBody);
  server.Put(".*", [&sink](const httplib::Request& request, httplib::Response& response) {
    sink.handle(request, response);
  });
  // Binding here, before the thread starts, lets a failure become the exit status and makes the
  // port printed below the real one, even for --port 0.
  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port < 0) return fail(fmt::format("cannot listen on {}", host));
  } else if (!server.bind_to_port(host, port)) {
    return fail(fmt::format("cannot listen on {}:{}", host, port));
  }
  std::printf("quillon-sink listening on http://%s:%d/ (answering %d)\n", host.c_str(), port,
              status);
  // Without the flush, a script reading this through a pipe would not see the port until the
  // buffer filled.
  std::fflush(stdout);

  std::jthread listener{[&server] { server.listen_after_bind(); }};
  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Handlers are released first because the listener, joined on return, finishes only once running
  // requests do; a long --delay would otherwise hold up the exit.
  sink.stop();
  server.stop();
  return 0;
}

}  // namespace
}  // namespace quillon::tools

int main(int argc, char** argv) {
  return quillon::tools::run(argc, argv);
}
