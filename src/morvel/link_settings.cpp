#include "morvel/link_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "util/no_case.hpp"
#include "util/quote.hpp"

namespace quillon::morvel {

namespace {

// The request's framing and body are the service's own; a second one would contradict them.
constexpr std::array<std::string_view, 6> kOwnHeaders{
    "Content-Type", "Content-Length", "Content-Encoding", "Host", "Transfer-Encoding", "Expect"};

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

}  // namespace

std::optional<ContentEncoding> ParseContentEncoding(std::string_view text) {
  if (text == "identity") return ContentEncoding::Identity;
  if (text == "gzip") return ContentEncoding::Gzip;
  return std::nullopt;
}

std::optional<std::string> MinTlsVersionProblem(std::string_view version) {
  if (version == "1.2" || version == "1.3") return std::nullopt;
  return fmt::format("min_tls_version \"{}\" is neither \"1.2\" nor \"1.3\"", version);
}

std::optional<std::string> HeaderProblem(const RequestHeader& header) {
  const std::string_view name = header.Name;
  if (name.size() > kLongestHeaderName)
    return fmt::format("mv_headers: a header name of {} bytes is longer than {}", name.size(),
                       kLongestHeaderName);
  // Would end the header early, or start another one, on the wire.
  const auto breaksLine = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (std::ranges::any_of(name, breaksLine))
    return std::string{"a header name holds a line break or NUL"};
  if (name.empty()) return std::string{"a header has an empty name"};
  if (!std::ranges::all_of(name, isTokenChar))
    return fmt::format("header name {} is not an HTTP token", util::Quote(name));
  for (const std::string_view own : kOwnHeaders) {
    if (SameHeaderName(name, own))
      return fmt::format("header {} is set by the service itself", name);
  }
  // From here the name is a token, safe to show.
  if (header.Value.size() > kLongestHeaderValue)
    return fmt::format("mv_headers {}: the value is longer than {} bytes", name,
                       kLongestHeaderValue);
  if (std::ranges::any_of(header.Value, breaksLine))
    return fmt::format("the value of header {} holds a line break or NUL", name);
  // HTTP allows the tab in a value; other controls are refused by some
  // servers and garble a proxy's log.
  const auto control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  };
  if (std::ranges::any_of(header.Value, control))
    return fmt::format("mv_headers {}: the value holds a control character (only a tab may)", name);
  return std::nullopt;
}

bool SameHeaderName(std::string_view a, std::string_view b) {
  return util::EqualsNoCase(a, b);
}

}  // namespace quillon::morvel
