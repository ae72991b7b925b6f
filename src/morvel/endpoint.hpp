#pragma once
// The back end's URL as the sender sees it: sorted once into usable, unusable
// (a request would go somewhere it must not) or invalid (no request can be
// built), and shown in records with any password masked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::morvel {

class Endpoint {
 public:
  // Never throws but for memory.
  explicit Endpoint(const std::string& url);

  // Why no request can be built for this endpoint; nullopt when one can.
  const std::optional<std::string>& invalid() const { return invalid_; }
  // Why a request to this endpoint cannot be sent; nullopt when it may be.
  const std::optional<std::string>& unusable() const { return unusable_; }
  // The URL with its password masked; "endpoint" for a text that cannot be
  // shown, since its password may be anywhere in it.
  const std::string& shown() const { return shown_; }

  // "PUT "<shown>": <what>", with the password masked where it stands as a
  // URL's user information, and one of four characters or more wherever it
  // turns up; the same for the credentials of a proxy in the environment.
  std::string describe(std::string_view what) const;

 private:
  std::optional<std::string> invalid_;
  std::optional<std::string> unusable_;
  std::string shown_ = "endpoint";
  std::vector<std::string> secrets_;
};

// `text` with the password of every "scheme://user:password@host" in it
// replaced by "xxxxx"; nothing else changes.
std::string MaskUrlPasswords(std::string text);

}  // namespace quillon::morvel
