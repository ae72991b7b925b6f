#pragma once
// The process-wide logger: safe from any thread at any time, also before the
// configured set-up. The level gate is checked before the message is formatted.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillon::log {

// Most severe first; a threshold admits every level whose value is not greater.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// Parses a configured level name (any case, nothing trimmed); nullopt when it is none.
std::optional<Level> ParseLevel(std::string_view name);
// The name printed in lines: "panic" ... "trace".
std::string_view LevelName(Level level) noexcept;

// True when the logger's level admits `level`. One atomic read, no lock.
bool Enabled(Level level) noexcept;

// Routes one record whose message is already filled in. `error` is the text of
// the record's `error` field, nullopt for none. Never throws.
void Emit(Level level, std::string_view message, std::optional<std::string_view> error) noexcept;

// Routes a fatal record (even if the gate drops it, the process still ends) and
// ends the process with status 1. Nothing is flushed: no sink buffers.
[[noreturn]] void EmitFatal(std::string_view message) noexcept;

// Writes `text` and a line feed to standard error and ends the process at once
// with status 2, without winding anything down.
[[noreturn]] void Stop(std::string_view text) noexcept;

namespace detail {
template <typename... Args>
void Log(Level level, std::optional<std::string_view> error, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
  if (!Enabled(level)) return;
  try {
    Emit(level, fmt::format(format, std::forward<Args>(args)...), error);
  } catch (...) {
    // Out of memory while formatting: the record is lost, the caller goes on.
  }
}
}  // namespace detail

template <typename... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::Log(Level::Debug, std::nullopt, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::Log(Level::Info, std::nullopt, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::Log(Level::Warning, std::nullopt, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::Log(Level::Error, std::nullopt, format, std::forward<Args>(args)...);
}
// An error-level record with the `error` field set to `error`.
template <typename... Args>
void ErrorWith(std::string_view error, fmt::format_string<Args...> format,
               Args&&... args) noexcept {
  detail::Log(Level::Error, error, format, std::forward<Args>(args)...);
}
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) noexcept {
  std::string message;
  try {
    message = fmt::format(format, std::forward<Args>(args)...);
  } catch (...) {
  }
  EmitFatal(message);
}

}  // namespace quillon::log
