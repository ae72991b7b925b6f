#pragma once
// Waiting for the peers the tests start themselves to listen.

#include <chrono>

namespace quillon::testing {

// Waits until 127.0.0.1:`port` takes connections; false after `timeout`.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout);

}  // namespace quillon::testing
