#pragma once
// Where a redirect leads, and whether that is still the back end's origin.

#include <expected>
#include <optional>
#include <string>

namespace quillon::morvel {

// A URL's scheme, host and port: the extra headers stay within it.
struct Origin {
  std::string Scheme;  // lower case
  std::string Host;    // lower case
  std::string Port;    // the scheme's default when the URL names none
  bool operator==(const Origin&) const = default;
};

// nullopt for a text that is no URL.
std::optional<Origin> OriginOf(const std::string& url);

// The URL a redirect from `from` with `location` leads to, resolved as
// libcurl resolves it, or why it cannot be followed: it is no URL, or not
// http or https.
std::expected<std::string, std::string> RedirectTarget(const std::string& from,
                                                       const std::string& location);

// `target` with the user and password of `endpoint` when it names none, as
// libcurl kept them for redirects to the endpoint's own host.
std::string WithUserOf(const std::string& endpoint, std::string target);

}  // namespace quillon::morvel
