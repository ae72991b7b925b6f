#pragma once
// The recorder's side of the two datagrams: records back to wire bytes, for the
// simulator and the tests. The service itself never links this.

#include <array>
#include <cstdint>

#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"

namespace quillon::nvr {

// The 32 bytes that decodeDiagMessage turns back into `message`.
std::array<std::uint8_t, kDiagMessageSize> encodeDiagMessage(const DiagMessage& message);

// The 256 bytes of a software-version datagram; the tail that the decoder
// never reads is zero.
std::array<std::uint8_t, kSwvMessageSize> encodeSwvMessage(const NvrSwvMessage& message);

}  // namespace quillon::nvr
