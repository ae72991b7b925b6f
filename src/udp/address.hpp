#pragma once
// Local UDP addresses: "host:port" text, its display form, and the one rule by
// which the service binds them (the listener, and the configuration check).

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>

#include "util/fd.hpp"

namespace quillon::udp {

// A local address resolved from "host:port" text.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Resolves "host:port" (an IPv6 host in brackets) for a UDP bind. The port is
// decimal, 0 to 65535; an empty host stands for the unspecified address.
std::expected<Address, std::string> ResolveUdpAddress(const std::string& address);

// Address text as "host:port", IPv6 hosts in brackets.
std::string FormatAddress(const Address& address);

// The unspecified IPv4 address ("0.0.0.0") with `port`.
Address AnyAddress(std::uint16_t port) noexcept;

// The port of an IPv4 or IPv6 address.
std::uint16_t PortOf(const Address& address) noexcept;

// Why a bind failed: the errno, and a short text naming the step that failed.
struct BindError {
  int err = 0;
  std::string reason;
};

// A non-blocking UDP socket bound to `address`. The unspecified address gets
// one IPv6 socket that takes IPv4 as well; a host without IPv6 gets an IPv4
// socket instead.
std::expected<util::Fd, BindError> BindUdp(const Address& address);

}  // namespace quillon::udp
