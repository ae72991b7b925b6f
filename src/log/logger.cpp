// Placeholder until the real logger lands: gate, hook, plain lines on stderr.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "log/log.hpp"
#include "log/testing.hpp"

namespace quillon::log {

namespace {
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::mutex gHookMutex;
testing::Hook gHook;
}  // namespace

std::optional<Level> ParseLevel(std::string_view) { return std::nullopt; }
std::string_view LevelName(Level) noexcept { return "info"; }
bool Enabled(Level level) noexcept {
  return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed);
}
void Emit(Level level, std::string_view message, std::optional<std::string_view> error) noexcept {
  {
    std::lock_guard lock{gHookMutex};
    if (gHook) gHook(level, message, error);
  }
  std::string line{message};
  if (error) line.append(" error=").append(*error);
  line += '\n';
  (void)!::write(2, line.data(), line.size());
}
void EmitFatal(std::string_view message) noexcept {
  if (Enabled(Level::Fatal)) Emit(Level::Fatal, message, std::nullopt);
  std::_Exit(1);
}
void Stop(std::string_view text) noexcept {
  std::string line{text};
  line += '\n';
  (void)!::write(2, line.data(), line.size());
  std::_Exit(2);
}
namespace testing {
void SetHook(Hook hook) {
  std::lock_guard lock{gHookMutex};
  gHook = std::move(hook);
}
void SetLevel(Level level) { gLevel.store(static_cast<int>(level)); }
}  // namespace testing

}  // namespace quillon::log
