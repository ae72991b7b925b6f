#include "udp/loss_watch.hpp"

#include "log/log.hpp"

namespace quillon::udp {

void LossWatch::Read(bool stale, std::uint32_t dropCount) noexcept {
  // The kernel's count wraps; so does the difference.
  const std::uint32_t lost = dropCount - lastDropCount_;
  lastDropCount_ = dropCount;
  if (stale) health::Process().CountStale(kind_);
  if (lost > 0) health::Process().CountOverflow(kind_, lost);
  if (!stale && lost == 0) {
    if (losing_) {
      log::Warn("Reading fresh datagrams again: {} dropped as stale, {} lost to a full buffer",
                stale_, lost_);
      losing_ = false;
      stale_ = 0;
      lost_ = 0;
    }
    return;
  }
  if (!losing_) {
    // The kernel's losses came before this datagram, so they are told first.
    if (lost > 0) {
      log::Warn("Socket receive buffer full, datagrams lost");
    } else {
      log::Warn("Datagrams waited too long to be read, dropping stale ones");
    }
    losing_ = true;
  }
  stale_ += stale ? 1 : 0;
  lost_ += lost;
}

}  // namespace quillon::udp
