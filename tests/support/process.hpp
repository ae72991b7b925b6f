#pragma once
// Runs a program as a child process with its standard output and standard
// error captured, for black-box tests. The destructor kills (by PID) and reaps
// a child that is still running.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillon::testing {

class Process {
 public:
  // `env` replaces the environment completely; `cwd` empty keeps ours.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;

  // The exit status, or 128 + signal number; nullopt if still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  std::string out() const;
  std::string err() const;
  // Waits until standard output (or standard error) contains `text`.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout) const;
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout) const;
  // The line feeds on standard output so far, counted as they arrive; waits
  // until there are at least `count`.
  std::size_t outLines() const;
  bool waitForOutLines(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Stream {
    int fd = -1;
    std::string data;
    std::size_t lines = 0;
    std::jthread reader;
  };
  void startReader(Stream& stream);
  bool waitFor(const Stream& stream, const std::string& text,
               std::chrono::milliseconds timeout) const;

  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Stream out_;
  Stream err_;
};

// One thread of a running process, as /proc shows it.
struct Thread {
  int id = 0;
  std::string name;              // without the line feed; empty once the thread has ended
  std::filesystem::path folder;  // /proc/PID/task/TID
};

// The threads of process `pid` now; any of them may end before it is looked at.
std::vector<Thread> ThreadsOf(int pid);

}  // namespace quillon::testing
