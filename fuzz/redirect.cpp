// A back end's Location resolved against the endpoint: whatever it says, a
// redirect is followed only to http or https, and its origin can be read.

#include <cstdint>
#include <string>

#include "check.hpp"
#include "morvel/redirect.hpp"

using namespace quillon;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (fuzz::QuietLogger(), true);
  (void)ready;

  const std::string location(reinterpret_cast<const char*>(data), size);
  const std::string from = "http://mv:s3cret@127.0.0.1:8080/api/status?x=1";
  const auto target = morvel::RedirectTarget(from, location);
  if (!target) {
    Check(!target.error().empty(), "a refusal says why", location);
    return 0;
  }
  const auto origin = morvel::OriginOf(*target);
  Check(origin.has_value(), "a target has an origin", *target);
  Check(origin->Scheme == "http" || origin->Scheme == "https", "a target is http or https",
        *target);
  Check(!origin->Port.empty(), "a target has a port", *target);
  // Where it leads again, it stays.
  const auto again = morvel::RedirectTarget(*target, *target);
  Check(again && morvel::OriginOf(*again) == origin, "a target resolves to itself", *target);
  return 0;
}
