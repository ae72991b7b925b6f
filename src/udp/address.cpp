/*
 * Turns "host:port" text into a socket address, renders addresses back as text, and binds UDP
 * sockets to them. ResolveUdpAddress splits the text and checks the port before any name lookup;
 * an empty host goes to AnyAddress, another host to getaddrinfo, with the port written in
 * afterwards. BindUdp takes such an address and tries a dual-stack socket first when the host is
 * unspecified. The helpers pick the layout by ss_family and treat whatever is not AF_INET6 as
 * IPv4, so an Address has to be filled before it is passed on.
 */
#include "udp/address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "util/io.hpp"

namespace quillon::udp {

namespace {

std::string lowerFirst(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::expected<std::uint16_t, std::string> parsePort(std::string_view text) {
  bool valid = !text.empty();
  unsigned value = 0;
  for (char c : text) {
    // The range test runs before the multiplication, so value is at most 65535 there and the
    // product cannot wrap, however long the text. "65536" passes the loop and fails the test after
    // it; "655360" stops at its sixth digit. Signs and spaces are refused, leading zeros are not.
    if (c < '0' || c > '9' || value > 65535) {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || value > 65535) return std::unexpected(fmt::format("invalid port \"{}\"", text));
  return static_cast<std::uint16_t>(value);
}

void setPort(Address& address, std::uint16_t port) {
  if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  }
}

Address ipv6Any(std::uint16_t port) {
  Address address;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_any;
  in6->sin6_port = htons(port);
  address.length = sizeof(sockaddr_in6);
  return address;
}

bool isUnspecified(const Address& address) {
  if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    return IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr ==
         htonl(INADDR_ANY);
}

BindError bindError(std::string_view step) {
  // Copied first, since the formatting below may change errno. Call this right after the step that
  // failed.
  const int err = errno;
  return BindError{
      err, step.empty() ? util::ErrnoText(err) : fmt::format("{}: {}", step, util::ErrnoText(err))};
}

std::expected<util::Fd, BindError> bindSocket(const Address& address, bool dualStack) {
  util::Fd sock{::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!sock) return std::unexpected(bindError("cannot create socket"));
  // Set explicitly because the default is a system setting, and before bind because Linux refuses
  // the change afterwards.
  if (dualStack) {
    const int off = 0;
    if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return std::unexpected(bindError("cannot take IPv4 on an IPv6 socket"));
    }
  }
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    // No step is named here, so the reason is the system's text alone.
    return std::unexpected(bindError(""));
  }
  return sock;
}

}  // namespace

std::expected<Address, std::string> ResolveUdpAddress(const std::string& address) {
  std::string_view text{address};
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(fmt::format("missing ']' in address \"{}\"", address));
    }
    // The length test comes first, so "[::1]" is refused without reading past its end.
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(fmt::format("missing port in address \"{}\"", address));
    }
    // For "[::1]:53" close is 4: the host is the 3 characters from 1, "::1", and the port starts
    // at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(fmt::format("missing port in address \"{}\"", address));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was at the last colon, so one left in the host means a bare IPv6 address: "::1:53"
    // gives the host "::1".
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(fmt::format("IPv6 host needs brackets in address \"{}\"", address));
    }
  }
  auto number = parsePort(port);
  if (!number) return std::unexpected(number.error());
  // Both ":53" and "[]:53" end here, without a lookup.
  if (host.empty()) return AnyAddress(*number);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string hostText{host};
  if (const int rc = ::getaddrinfo(hostText.c_str(), nullptr, &hints, &found); rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno; the other codes have their own text,
    // lowered to fit mid-sentence.
    const std::string reason =
        rc == EAI_SYSTEM ? util::ErrnoText(errno) : lowerFirst(gai_strerror(rc));
    return std::unexpected(fmt::format("cannot resolve \"{}\": {}", hostText, reason));
  }
  // IPv4 first when a name has both, as a bind to a name mostly means IPv4.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      chosen = it;
      break;
    }
    // Keeps the first IPv6 entry but goes on looking, as an IPv4 one may follow.
    if (it->ai_family == AF_INET6 && chosen == nullptr) chosen = it;
  }
  Address result;
  if (chosen != nullptr && chosen->ai_addrlen <= sizeof result.storage) {
    // Copied before the list is freed, since chosen points into it. The length stays 0 when
    // nothing was usable, which is tested below.
    std::memcpy(&result.storage, chosen->ai_addr, chosen->ai_addrlen);
    result.length = chosen->ai_addrlen;
  }
  ::freeaddrinfo(found);
  if (result.length == 0) {
    return std::unexpected(fmt::format("no IP address for \"{}\"", hostText));
  }
  setPort(result, *number);
  return result;
}

std::string FormatAddress(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string host{text};
    // inet_ntop leaves the scope out, and a link-local address is ambiguous without it. The number
    // stands in when the interface has no name: "[fe80::1%2]:53".
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += '%';
      host += ::if_indextoname(in6->sin6_scope_id, name) != nullptr
                  ? std::string{name}
                  : std::to_string(in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in->sin_port));
}

Address AnyAddress(std::uint16_t port) noexcept {
  Address address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  in->sin_port = htons(port);
  address.length = sizeof(sockaddr_in);
  return address;
}

std::uint16_t PortOf(const Address& address) noexcept {
  if (address.storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

std::expected<util::Fd, BindError> BindUdp(const Address& address) {
  if (!isUnspecified(address)) return bindSocket(address, false);
  auto sock = bindSocket(ipv6Any(PortOf(address)), true);
  // These errors mean that IPv6 is unavailable at one of the three steps: creating the socket,
  // setting the option or binding. Others, such as EADDRINUSE, are returned as they are, so a
  // taken port is not hidden by a second try on IPv4.
  if (!sock && (sock.error().err == EAFNOSUPPORT || sock.error().err == EADDRNOTAVAIL ||
                sock.error().err == ENOPROTOOPT)) {
    sock = bindSocket(AnyAddress(PortOf(address)), false);
  }
  return sock;
}

}  // namespace quillon::udp
