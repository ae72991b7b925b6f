#include "morvel/endpoint.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "morvel/curl_handles.hpp"
#include "morvel/proxy_environment.hpp"
#include "util/no_case.hpp"

namespace quillon::morvel {

namespace {

constexpr const char* kPasswordMask = "xxxxx";
constexpr std::size_t kShortestSecretMaskedAnywhere = 4;

using detail::CurlText;
using detail::UrlHandle;

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const CurlText text{raw};
  return std::string{raw};
}

// The mask itself holds this secret: it would be found again forever.
bool inMask(std::string_view secret) noexcept {
  return std::string_view{kPasswordMask}.find(secret) != std::string_view::npos;
}

// True when something was masked. The mask and the text before it can make
// the secret anew ("axxx" masked in "aaxxx" leaves "axxxxx"), so the search
// resumes where such a match would start, but for a secret the mask holds.
bool maskAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return false;
  const std::string_view mask = kPasswordMask;
  const bool rescan = !inMask(secret);
  bool masked = false;
  for (auto at = text.find(secret); at != std::string::npos;) {
    text.replace(at, secret.size(), mask);
    masked = true;
    const auto from = !rescan ? at + mask.size() : at >= secret.size() ? at - secret.size() + 1 : 0;
    at = text.find(secret, from);
  }
  return masked;
}

// Masks each secret long enough to be looked for outside a URL's user
// information: a short password could be any word. Masking one form of the
// password can complete the other; each round removes a character no mask
// wrote, or shortens the text, so this ends.
void maskEverywhere(std::string& text, const std::vector<std::string>& secrets) {
  for (bool again = true; again;) {
    again = false;
    for (const auto& secret : secrets) {
      if (secret.size() < kShortestSecretMaskedAnywhere) continue;
      if (maskAll(text, secret) && !inMask(secret)) again = true;
    }
  }
}

bool isControl(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool isAsciiLetter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isScheme(std::string_view text) noexcept {
  if (text.empty() || !isAsciiLetter(text.front())) return false;
  return std::ranges::all_of(text, [](char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// `authority` is what follows "//". Only the plainly empty cases count; any
// other oddity is left to curl's parser.
bool hostIsEmpty(std::string_view authority) noexcept {
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return true;
  if (authority.front() != ':') return false;
  return std::ranges::all_of(authority.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Endpoint::Endpoint(const std::string& endpoint) : secrets_(ProxyCredentials()) {
  // A text refused here or by curl is never shown: its password may be anywhere in it.
  if (endpoint.empty()) {
    unusable_ = "empty endpoint";
    return;
  }
  // curl would stop at a NUL or take other control bytes into the request.
  if (std::ranges::any_of(endpoint, isControl)) {
    invalid_ = "control character in the endpoint URL";
    return;
  }
  const auto colon = endpoint.find_first_of(":/?#");
  // curl would guess http here and really send.
  if (colon == std::string::npos || endpoint[colon] != ':') {
    unusable_ = "no scheme in the endpoint URL";
    return;
  }
  const std::string_view scheme{endpoint.data(), colon};
  if (!isScheme(scheme)) {
    invalid_ = "malformed scheme in the endpoint URL";
    return;
  }
  const bool web = util::EqualsNoCase(scheme, "http") || util::EqualsNoCase(scheme, "https");
  const std::string_view rest = std::string_view{endpoint}.substr(colon + 1);
  if (!rest.starts_with("//")) {
    // curl would read "http:/h/" or "http:h" as "http://h/".
    unusable_ = web ? std::string{"no host in the endpoint URL"}
                    : fmt::format("scheme \"{}\" is neither http nor https", scheme);
    return;
  }
  if (web && hostIsEmpty(rest.substr(2))) {
    unusable_ = "no host in the endpoint URL";
    return;
  }
  const UrlHandle url{curl_url()};
  if (!url) {
    invalid_ = "out of memory";
    return;
  }
  // Any scheme parses here; curl refuses all but http and https when sending.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    invalid_ = fmt::format("invalid endpoint URL: {}", curl_url_strerror(rc));
    return;
  }
  if (auto password = urlPart(url.get(), CURLUPART_PASSWORD, 0)) {
    secrets_.push_back(*password);
    if (auto decoded = urlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)) {
      secrets_.push_back(*decoded);
    }
    curl_url_set(url.get(), CURLUPART_PASSWORD, kPasswordMask, 0);
  }
  shown_ = urlPart(url.get(), CURLUPART_URL, 0).value_or("endpoint");
  // curl decodes the host, so the password can turn up there too ("%78" is "x").
  maskEverywhere(shown_, secrets_);
}

std::string Endpoint::describe(std::string_view what) const {
  std::string text = MaskUrlPasswords(fmt::format("PUT \"{}\": {}", shown_, what));
  maskEverywhere(text, secrets_);
  return text;
}

std::string MaskUrlPasswords(std::string text) {
  std::size_t from = 0;
  for (;;) {
    const auto scheme = text.find("://", from);
    if (scheme == std::string::npos) return text;
    const auto begin = scheme + 3;
    // The authority ends where a path, query, fragment or the surrounding text begins.
    auto end = text.find_first_of("/?#\"' \t\r\n<>", begin);
    if (end == std::string::npos) end = text.size();
    const auto at = text.rfind('@', end);
    from = end;
    if (at == std::string::npos || at < begin) continue;
    const auto colon = text.find(':', begin);
    if (colon == std::string::npos || colon > at) continue;
    text.replace(colon + 1, at - colon - 1, kPasswordMask);
    from = colon + 1 + std::string_view{kPasswordMask}.size() + 1;
  }
}

}  // namespace quillon::morvel
