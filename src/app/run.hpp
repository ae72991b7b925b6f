#pragma once

namespace quillon::app {

// The service: start-up, wait for SIGINT/SIGTERM, shutdown. Returns the exit status.
int Run(int argc, char** argv);

}  // namespace quillon::app
