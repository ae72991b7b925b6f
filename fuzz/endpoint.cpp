// The endpoint checks on arbitrary URL texts; a password must never show.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "morvel/endpoint.hpp"

using namespace quillon;
using fuzz::Check;

namespace {

// The password of "scheme://user:PASSWORD@host..." as written, when the text
// has that form: the user information ends at the authority's last '@'.
std::optional<std::string_view> writtenPassword(std::string_view url) {
  const std::size_t slashes = url.find("://");
  if (slashes == std::string_view::npos || url.find_first_of(":/?#") != slashes) {
    return std::nullopt;
  }
  std::string_view authority = url.substr(slashes + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view user = authority.substr(0, at);
  const std::size_t colon = user.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return user.substr(colon + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (fuzz::QuietLogger(), true);
  (void)ready;

  const std::string url(reinterpret_cast<const char*>(data), size);
  const morvel::Endpoint endpoint{url};
  const std::string described = endpoint.describe("fault");
  const std::string& shown = endpoint.shown();

  // Masking may touch any part of the text once there is a password.
  if (url.find('@') == std::string::npos) {
    Check(described == "PUT \"" + shown + "\": fault", "describe() frames the shown URL",
          described);
  }
  Check(!(endpoint.invalid() && endpoint.unusable()), "invalid and unusable exclude each other");
  // A refused text may hold its password anywhere, so it is never shown.
  if (endpoint.invalid()) Check(shown == "endpoint", "an invalid URL is not shown", shown);
  // curl decodes "%7f" in a host into a DEL and accepts it, but refuses
  // every other control character there.
  for (const char c : shown) {
    Check(static_cast<unsigned char>(c) >= 0x20, "no control character is shown", shown);
  }

  const auto password = writtenPassword(url);
  // Shorter passwords, and parts of the mask itself, may turn up by chance.
  if (!password || password->size() < 4 || password->find_first_not_of('x') == std::string::npos ||
      endpoint.invalid()) {
    return 0;
  }
  // "endpoint" and the fixed words around it are no password showing.
  if (shown == "endpoint") return 0;
  Check(shown.find(*password) == std::string::npos, "shown() never holds the password", url);
  const std::string bare = endpoint.describe("");
  Check(bare.find(*password) == std::string::npos, "describe() never holds the password", url);
  return 0;
}
