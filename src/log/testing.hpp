#pragma once
// Test hooks of the process-wide logger. Not used by the service itself.

#include <functional>
#include <optional>
#include <string_view>

#include "log/log.hpp"

namespace quillon::log::testing {

// Sees every record that passes the level gate, before the sinks, on the
// logging thread. An empty hook removes it.
using Hook = std::function<void(Level, std::string_view message, std::optional<std::string_view> error)>;
void SetHook(Hook hook);

// Sets the level gate directly.
void SetLevel(Level level);

}  // namespace quillon::log::testing
