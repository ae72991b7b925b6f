/*
 * Launches the bare PUT loop as a separate process and collects its figures. RunBareLoop forks and
 * executes the running program again with arguments that lead it into BareLoopMain. The child
 * prints one line into a pipe; the parent reads that to its end, then reaps the child and takes
 * CPU time and peak memory from the same call. OnCpu builds the command line when the child must
 * stay on one CPU.
 */
#include "load/bare_loop.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bare_put.hpp"
#include "load/options.hpp"
#include "load/pace.hpp"
#include "support/temp_dir.hpp"

namespace quillon::load {

int BareLoopMain(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string url = argv[2];
  const std::string body = testing::ReadFile(argv[3]);
  const long rate = std::stol(argv[4]);
  const long seconds = std::stol(argv[5]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  long long delivered = 0;
  long long failures = 0;
  double window = 0;
  {
    // The inner scope ends the easy handle before curl_global_cleanup, which must be libcurl's
    // last call.
    bench::BarePut bare{url, body};
    // 2000 a second for 10 seconds makes 20000 PUTs; -1 leaves the loop bounded by the clock
    // instead.
    const long long total = rate == kFullSpeed ? -1 : rate * seconds;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (long long i = 0; total < 0 ? Clock::now() < end : i < total; ++i) {
      // Due times are absolute, so after a slow PUT the overdue ones follow without sleeping.
      if (rate != kFullSpeed) std::this_thread::sleep_until(DueAt(start, i, rate));
      if (bare.put()) {
        ++delivered;
      } else {
        ++failures;
      }
    }
    window = SecondsOf(Clock::now() - start);
  }
  curl_global_cleanup();
  std::printf("%lld %lld %.6f\n", delivered, failures, window);
  return 0;
}

std::pair<std::string, std::vector<std::string>> OnCpu(long cpu, std::string program,
                                                       std::vector<std::string> args) {
  if (cpu < 0) return {std::move(program), std::move(args)};
  // With cpu 3, program p and argument a become taskset -c 3 p a.
  args.insert(args.begin(), {"-c", std::to_string(cpu), std::move(program)});
  return {"/usr/bin/taskset", std::move(args)};
}

BareRun RunBareLoop(const std::string& url, const std::string& bodyFile, long rate, long seconds,
                    long cpu) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  // Made before the fork: the child only execs.
  const auto [program, args] =
      OnCpu(cpu, std::filesystem::read_symlink("/proc/self/exe").string(),
            {kBareLoopFlag, url, bodyFile, std::to_string(rate), std::to_string(seconds)});
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // A blocked signal mask survives exec; emptying it lets stop signals end the child although
    // the driver blocks them.
    const sigset_t none{};
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  // End of file comes only once the write ends are closed, hence the parent's own close before
  // this loop.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  // taskset executes the program in its own process, so pid and usage are still the loop's. A
  // failed exec (127) or a wrong argument count (2) ends here too.
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the bare loop failed");
  BareRun run;
  std::istringstream fields{text};
  fields >> run.delivered >> run.failures >> run.window;
  const auto secondsOf = [](timeval tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  run.cpu = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
  run.rssKiB = usage.ru_maxrss;
  return run;
}

}  // namespace quillon::load
