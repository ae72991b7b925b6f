#pragma once
// TCP ports on 127.0.0.1 for peers the tests start themselves.

#include <chrono>

namespace quillon::testing {

// A port that was free a moment ago.
int FreeTcpPort();

// Waits until 127.0.0.1:`port` takes connections; false after `timeout`.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout);

}  // namespace quillon::testing
