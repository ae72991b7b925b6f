#include "udp/listener_pair.hpp"

#include <utility>

#include "util/thread_name.hpp"

namespace quillon::udp {

ListenerPair::ListenerPair(std::unique_ptr<UdpListener> diag,
                           std::unique_ptr<UdpListener> swv) noexcept
    : diag_{std::move(diag), {}}, swv_{std::move(swv), {}} {}

ListenerPair::~ListenerPair() {
  Stop();
}

void ListenerPair::Start() {
  diag_.reader = std::jthread{[listener = diag_.listener.get()] {
    util::NameThisThread("listen-diag");
    listener->Start();
  }};
  swv_.reader = std::jthread{[listener = swv_.listener.get()] {
    util::NameThisThread("listen-swv");
    listener->Start();
  }};
}

void ListenerPair::Stop() noexcept {
  swv_.stop();
  diag_.stop();
}

void ListenerPair::Running::stop() noexcept {
  listener->Stop();
  // Joining too makes sure a loop that had not begun yet has begun and ended,
  // so every listener logs its end before the caller goes on.
  if (reader.joinable()) reader.join();
}

}  // namespace quillon::udp
