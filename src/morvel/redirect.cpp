/*
 * Works on URLs through libcurl's own URL parser rather than by hand, so that the answers agree
 * with what libcurl does with the same text. Each function parses its input into a fresh handle,
 * changes or queries that handle, and copies the parts out as strings, so nothing is shared
 * between calls. A failed parse comes back as nullopt, as an error text, or as the target
 * unchanged, depending on the function.
 */
#include "morvel/redirect.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "morvel/curl_handles.hpp"

namespace quillon::morvel {

namespace {

using detail::CurlText;
using detail::UrlHandle;

// As a URL given to libcurl is read: "/../" kept, a missing scheme guessed.
constexpr unsigned kAsGiven = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
// As libcurl itself reads a Location it follows.
constexpr unsigned kAsFollowed = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;

// nullopt also stands for a part the URL does not have, such as a missing user.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const CurlText text{raw};
  // The string is copied before `text` goes out of scope, as libcurl allocated `raw`.
  return std::string{raw};
}

// ASCII only and free of the locale; other bytes stay as they are.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

UrlHandle parsed(const std::string& url) {
  UrlHandle handle{curl_url()};
  if (handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kAsGiven) == CURLUE_OK)
    return handle;
  return nullptr;
}

}  // namespace

std::optional<Origin> OriginOf(const std::string& url) {
  if (!detail::CurlReady()) return std::nullopt;
  const UrlHandle handle = parsed(url);
  if (!handle) return std::nullopt;
  auto scheme = part(handle.get(), CURLUPART_SCHEME, 0);
  auto host = part(handle.get(), CURLUPART_HOST, 0);
  auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return Origin{lower(std::move(*scheme)), lower(std::move(*host)), port.value_or("")};
}

std::expected<std::string, std::string> RedirectTarget(const std::string& from,
                                                       const std::string& location) {
  const UrlHandle handle = detail::CurlReady() ? parsed(from) : nullptr;
  if (!handle) return std::unexpected(std::string{"cannot resolve the redirect"});
  // libcurl's own words, as when it followed redirects itself.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), kAsFollowed);
      rc != CURLUE_OK) {
    return std::unexpected(
        fmt::format("The redirect target URL could not be parsed: {}", curl_url_strerror(rc)));
  }
  const auto scheme = part(handle.get(), CURLUPART_SCHEME, 0);
  auto target = part(handle.get(), CURLUPART_URL, 0);
  if (!scheme || !target) return std::unexpected(std::string{"cannot resolve the redirect"});
  if (const std::string name = lower(*scheme); name != "http" && name != "https") {
    return std::unexpected(
        fmt::format("Protocol \"{}\" not supported or disabled in libcurl", *scheme));
  }
  return std::move(*target);
}

std::string WithUserOf(const std::string& endpoint, std::string target) {
  if (!detail::CurlReady()) return target;
  const UrlHandle from = parsed(endpoint);
  const UrlHandle to = parsed(target);
  if (!from || !to || part(to.get(), CURLUPART_USER, 0)) return target;
  // Read and set again without decoding or encoding, so "p%40q" stays "p%40q".
  const auto user = part(from.get(), CURLUPART_USER, 0);
  if (!user) return target;
  const auto password = part(from.get(), CURLUPART_PASSWORD, 0);
  if (curl_url_set(to.get(), CURLUPART_USER, user->c_str(), 0) != CURLUE_OK ||
      (password && curl_url_set(to.get(), CURLUPART_PASSWORD, password->c_str(), 0) != CURLUE_OK))
    return target;
  return part(to.get(), CURLUPART_URL, 0).value_or(std::move(target));
}

}  // namespace quillon::morvel
