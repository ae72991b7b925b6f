#pragma once
// Ports for the services and peers the tests start, race-free between test
// processes that run side by side: each process takes a block of ports that
// no other live test process holds, outside the range the kernel picks ports
// from by itself. A port handed out stays free until the one it was meant
// for binds it, or for ever if nobody does. Thread-safe.

namespace quillon::testing {

// A TCP port on any address, bound by nobody now.
int FreeTcpPort();

// A UDP port on any IPv4 and IPv6 address, bound by nobody now.
int FreeUdpPort();

}  // namespace quillon::testing
