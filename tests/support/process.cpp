/*
 * Starts a child with posix_spawn and gathers what it writes: one thread per pipe appends to a
 * Stream under mutex_ and signals changed_, and the timed waits for output sleep on that same
 * pair. wait() reaps the child and then joins both threads, so out() and err() are complete once
 * it has returned a status. ThreadsOf stands apart and reads a process's threads from /proc.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace quillon::testing {

namespace {
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(what);
}
}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy of a write end would
  // hold back end of file. The dup2 copies at 1 and 2 lose the flag and stay open in the child.
  check(::pipe2(outPipe, O_CLOEXEC), "pipe");
  check(::pipe2(errPipe, O_CLOEXEC), "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The child starts with default signal handling and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the two signal sets are ignored and the child inherits our mask and our
  // ignored signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The strings are complete before pointers into them are taken, as a later insertion could move
  // them. Args {"-d"} give argv {program, "-d", nullptr}.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (auto& [k, v] : env)
    envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // With our write ends closed, the readers see end of file once the child's side has closed its
  // copies.
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  if (rc != 0) {
    ::close(out_.fd);
    ::close(err_.fd);
    throw std::runtime_error("posix_spawn failed");
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  startReader(out_);
  startReader(err_);
}

// A set status_ means the child is reaped and its PID may be in use again, so only an unreaped
// child is killed.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Process::startReader(Stream& stream) {
  stream.reader = std::jthread{[this, &stream] {
    char buf[4096];
    for (;;) {
      // Read without the lock, or out() and the waits would block while the pipe is quiet.
      const ssize_t n = ::read(stream.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock{mutex_};
      stream.data.append(buf, static_cast<std::size_t>(n));
      stream.lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
      changed_.notify_all();
    }
    ::close(stream.fd);
  }};
}

void Process::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  // A pidfd turns readable when the child exits, which gives the wait a time limit that waitpid
  // lacks.
  if (pidfd_ >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) == 0) return std::nullopt;
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) != pid_) return std::nullopt;
  // Exit code 3 stays 3; death by SIGKILL (9) gives 137. The value is kept because a reaped child
  // cannot be waited for twice.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Everything the child wrote is in the pipes: read it all before answering.
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  return status_;
}

std::string Process::out() const {
  std::lock_guard lock{mutex_};
  return out_.data;
}

std::string Process::err() const {
  std::lock_guard lock{mutex_};
  return err_.data;
}

bool Process::waitFor(const Stream& stream, const std::string& text,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock{mutex_};
  // The predicate is tested before sleeping, so earlier text counts, and over the whole data, so
  // text split between two reads is found.
  return changed_.wait_for(lock, timeout,
                           [&] { return stream.data.find(text) != std::string::npos; });
}

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor(out_, text, timeout);
}

std::size_t Process::outLines() const {
  std::lock_guard lock{mutex_};
  return out_.lines;
}

bool Process::waitForOutLines(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock{mutex_};
  return changed_.wait_for(lock, timeout, [&] { return out_.lines >= count; });
}

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor(err_, text, timeout);
}

std::vector<Thread> ThreadsOf(int pid) {
  std::vector<Thread> threads;
  // Throws std::filesystem::filesystem_error if the process is already gone.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    Thread thread{std::stoi(task.path().filename().string()), ReadFile(task.path() / "comm"),
                  task.path()};
    if (!thread.name.empty() && thread.name.back() == '\n') thread.name.pop_back();
    threads.push_back(std::move(thread));
  }
  return threads;
}

}  // namespace quillon::testing
