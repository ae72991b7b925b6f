#pragma once
// The service's two listeners, each with the thread that runs its loop.

#include <memory>
#include <thread>

#include "udp/udp_listener.hpp"

namespace quillon::udp {

// Owns both listeners and their threads. Stop() stops the software-version
// listener first, then the diagnostic one, and waits for each loop to end; it
// is idempotent and run again by the destructor, so every way out stops them
// in that order. Not thread-safe: one owner calls Start and Stop.
class ListenerPair {
 public:
  ListenerPair(std::unique_ptr<UdpListener> diag, std::unique_ptr<UdpListener> swv) noexcept;
  ~ListenerPair();
  ListenerPair(const ListenerPair&) = delete;
  ListenerPair& operator=(const ListenerPair&) = delete;

  // Starts each receive loop on a thread of its own.
  void Start();
  void Stop() noexcept;

 private:
  struct Running {
    std::unique_ptr<UdpListener> listener;
    std::jthread reader;
    void stop() noexcept;
  };
  Running diag_;
  Running swv_;
};

}  // namespace quillon::udp
