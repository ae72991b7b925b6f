/*
 * Routes records from any thread to the attached sinks and to standard error, the primary output.
 * A record passes the level gate, then the test hook, then the sinks in the order they were
 * attached, and last the primary output. The sink list is replaced, never changed in place, so
 * Emit can walk its own snapshot without the mutex. Warnings and stop messages take a shorter way
 * straight to standard error, past gate and sinks.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "log/journal.hpp"
#include "log/line_format.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "log/sink.hpp"
#include "log/testing.hpp"
#include "util/io.hpp"

namespace quillon::log {

namespace {

// The gate is constant-initialised and trivially destructible, so it can be
// read from any thread at any time, also during static destruction.
constinit std::atomic<int> gLevel{static_cast<int>(Level::Info)};

using SinkList = std::vector<std::shared_ptr<Sink>>;

LineForm startupForm(int stderrFd) {
  return ::isatty(stderrFd) == 1 ? LineForm::Terminal : LineForm::Text;
}

bool isJournal(int fd) {
  return IsJournalStream(fd, std::getenv("JOURNAL_STREAM"));
}

// The descriptors and journal flags are atomics because standard error is also written without
// `mutex`. `hasHook` spares Emit the hook's lock while no hook is set.
struct Logger {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<int> stdoutFd{STDOUT_FILENO};
  std::atomic<int> stderrFd{STDERR_FILENO};
  // Lines to the journal start with their priority, which it strips; looked
  // at once, as the service manager sets them up before the process starts.
  std::atomic<bool> stdoutJournal{isJournal(STDOUT_FILENO)};
  std::atomic<bool> stderrJournal{isJournal(STDERR_FILENO)};

  std::mutex mutex;  // guards the sink list and the primary output
  std::shared_ptr<const SinkList> sinks = std::make_shared<const SinkList>();
  bool primaryDiscards = false;
  LineForm primaryForm = startupForm(STDERR_FILENO);

  std::atomic<bool> hasHook{false};
  std::mutex hookMutex;
  testing::Hook hook;
};

// Never destroyed: threads may still log while the process exits.
Logger& logger() {
  // Made on first use, so a log call from another file's static initialiser finds it ready.
  static Logger* const instance = new Logger();
  return *instance;
}

// Made during static initialisation, so the terminal form counts from start-up.
[[maybe_unused]] const bool gLoggerMade = (logger(), true);

void writeToStderr(std::string_view bytes) noexcept {
  util::WriteAll(logger().stderrFd.load(std::memory_order_relaxed), bytes);
}

// The priority prefix when standard error is the journal, else nothing.
std::string_view stderrPrefix(Level level) noexcept {
  return logger().stderrJournal.load(std::memory_order_relaxed) ? PriorityPrefix(level)
                                                                : std::string_view{};
}

// One write of `text` at `level`; without room for the prefixed copy, two.
void writeToStderr(Level level, std::string_view text) noexcept {
  const std::string_view prefix = stderrPrefix(level);
  if (prefix.empty()) return writeToStderr(text);
  try {
    // Joined first, so that another thread's output is less likely to fall between prefix and
    // text.
    std::string line{prefix};
    line += text;
    writeToStderr(line);
  } catch (...) {
    writeToStderr(prefix);
    writeToStderr(text);
  }
}

std::chrono::seconds uptime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          logger().start);
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  // Only ASCII letters are folded, whatever the locale.
  std::string lower{name};
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level level) noexcept {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

bool Enabled(Level level) noexcept {
  // Smaller is more severe: a gate at Info (4) admits Warning (3) and refuses Debug (5). Relaxed
  // is enough, as no other data is published through the level.
  return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed);
}

void Emit(Level level, std::string_view message, std::optional<std::string_view> error) noexcept {
  // Tested again because EmitFatal comes here without passing the gate.
  if (!Enabled(level)) return;
  Logger& state = logger();
  try {
    if (state.hasHook.load(std::memory_order_acquire)) {
      std::lock_guard lock{state.hookMutex};
      // Looked at again under the lock, as the hook may have been removed since the flag was read.
      // It runs with hookMutex held, so a hook must not log or call SetHook.
      if (state.hook) state.hook(level, message, error);
    }
    std::shared_ptr<const SinkList> sinks;
    bool primaryDiscards = false;
    {
      std::lock_guard lock{state.mutex};
      // Sharing the list keeps its sinks alive and lets Fire run outside the mutex, so a slow sink
      // does not hold up other threads.
      sinks = state.sinks;
      primaryDiscards = state.primaryDiscards;
    }
    std::string time;
    // Formats the time only when some destination wants the record. The returned Record views
    // `time`, which therefore has to outlive it and stay unchanged.
    const auto record = [&] {
      // The time is taken once, so every destination shows the same.
      if (time.empty()) time = FormatTimestamp(std::chrono::system_clock::now());
      return Record{level, message, error, time, uptime()};
    };
    for (const auto& sink : *sinks) {
      if (!sink->Accepts(level)) continue;
      if (auto failure = sink->Fire(record())) {
        // Written directly: going through Emit would fire the same failing sink again.
        writeToStderr(Level::Error, "Failed to fire hook: " + *failure + "\n");
        // Later sinks miss this record, but the primary output below still gets it.
        break;
      }
    }
    if (primaryDiscards) return;
    const Record r = record();
    std::lock_guard lock{state.mutex};
    // DiscardPrimaryOutput may have run while the sinks fired. Testing and writing under one lock
    // means that no record is written here once that call has returned.
    if (state.primaryDiscards) return;
    std::string line{stderrPrefix(level)};
    AppendLine(line, state.primaryForm, r);
    writeToStderr(line);
  } catch (...) {
    // Out of memory, or a test hook threw: the record is lost, the caller goes on.
  }
}

void EmitFatal(std::string_view message) noexcept {
  Emit(Level::Fatal, message, std::nullopt);
  // _Exit runs no static destructors or atexit handlers, so threads still running do not see state
  // torn down.
  std::_Exit(1);
}

// Takes no mutex, so it cannot wait for a thread that holds one. If the joined line cannot be
// allocated, the pieces are written one by one.
void Stop(std::string_view text) noexcept {
  try {
    std::string line{text};
    line += '\n';
    writeToStderr(Level::Error, line);
  } catch (...) {
    writeToStderr(stderrPrefix(Level::Error));
    writeToStderr(text);
    writeToStderr("\n");
  }
  std::_Exit(2);
}

void SetLevel(Level level) noexcept {
  gLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

void DiscardPrimaryOutput() noexcept {
  Logger& state = logger();
  std::lock_guard lock{state.mutex};
  state.primaryDiscards = true;
}

void SetPrimaryForm(LineForm form) noexcept {
  Logger& state = logger();
  std::lock_guard lock{state.mutex};
  state.primaryForm = form;
}

void AttachSink(std::shared_ptr<Sink> sink) {
  Logger& state = logger();
  std::lock_guard lock{state.mutex};
  // Copy, append, then swap: an Emit under way finishes with the old list, and a failed allocation
  // leaves the current one untouched.
  auto sinks = std::make_shared<SinkList>(*state.sinks);
  sinks->push_back(std::move(sink));
  state.sinks = std::move(sinks);
}

std::shared_ptr<Sink> MakeStdoutSink(Level threshold) {
  const Logger& state = logger();
  // Descriptor and prefix are read at this moment, so a sink meant for the descriptors given to
  // Reset has to be made after it.
  return Sink::ToDescriptor(threshold, state.stdoutFd.load(), "/dev/stdout",
                            state.stdoutJournal.load() ? Prefix::Priority : Prefix::None);
}

// Skips gate, hook, sinks and the discard flag, and chooses the form from the descriptor instead
// of primaryForm, so a warning is still written after the primary output was discarded.
void WarnOnStandardError(std::string_view message) noexcept {
  try {
    const std::string time = FormatTimestamp(std::chrono::system_clock::now());
    const Record record{Level::Warning, message, std::nullopt, time, uptime()};
    Logger& state = logger();
    std::string line{stderrPrefix(Level::Warning)};
    AppendLine(line, startupForm(state.stderrFd.load()), record);
    std::lock_guard lock{state.mutex};
    writeToStderr(line);
  } catch (...) {
  }
}

// Takes no mutex and adds no line feed; `line` has to bring its own.
void WriteStandardError(Level level, std::string_view line) noexcept {
  writeToStderr(level, line);
}

namespace testing {

void SetHook(Hook hook) {
  Logger& state = logger();
  std::lock_guard lock{state.hookMutex};
  state.hook = std::move(hook);
  // Set after the hook is in place; the release pairs with the acquire in Emit. An empty hook
  // clears the flag. As the lock is shared with running hooks, the old one has finished when this
  // returns.
  state.hasHook.store(static_cast<bool>(state.hook), std::memory_order_release);
}

void SetLevel(Level level) {
  // Qualified, since the bare name would call this function itself.
  log::SetLevel(level);
}

// Puts back the default level, sinks and output for the given descriptors. The hook and the start
// time stay, so uptime goes on counting.
void Reset(int stdoutFd, int stderrFd) {
  Logger& state = logger();
  log::SetLevel(Level::Info);
  std::lock_guard lock{state.mutex};
  state.stdoutFd = stdoutFd;
  state.stderrFd = stderrFd;
  state.stdoutJournal = isJournal(stdoutFd);
  state.stderrJournal = isJournal(stderrFd);
  state.sinks = std::make_shared<const SinkList>();
  state.primaryDiscards = false;
  state.primaryForm = startupForm(stderrFd);
}

}  // namespace testing

}  // namespace quillon::log
