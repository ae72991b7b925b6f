#pragma once
// What the sender keeps of the reports that did not reach the back end, so
// that they can be sent again once it answers. The sender calls it from its
// own thread only; an implementation never throws and never blocks on the network.

#include <cstdint>
#include <optional>
#include <string_view>

#include "morvel/device_status.hpp"

namespace quillon::morvel {

class Backlog {
 public:
  enum class Delivery : std::uint8_t { Accepted, NotAccepted };
  enum class Removal : std::uint8_t { Accepted, Refused };

  virtual ~Backlog() = default;

  // The body of the oldest report held, byte for byte as it was made;
  // nullopt when none is held. Valid until the next call.
  virtual std::optional<std::string_view> Oldest() noexcept = 0;
  // The report Oldest() gave is done with.
  virtual void RemoveOldest(Removal why) noexcept = 0;
  // What became of a report of the present: accepted, or not (failed,
  // refused, held back, or too old to be sent).
  virtual void Settled(const DeviceStatus& report, Delivery delivery) noexcept = 0;
};

}  // namespace quillon::morvel
