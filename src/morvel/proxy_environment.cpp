/*
 * Reads the proxy variables from the environment in two forms: for display with credentials
 * masked, and as the bare credential texts. Both walk the same table of names and parse values
 * with curl's URL functions. Nothing is cached, so each call reads the environment again. A value
 * that does not parse is shown as a fixed text and yields no credentials.
 */
#include "morvel/proxy_environment.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "morvel/curl_handles.hpp"

namespace quillon::morvel {

namespace {

using detail::CurlText;
using detail::UrlHandle;

constexpr const char* kMask = "xxxxx";

// libcurl takes http_proxy only in lower case: the upper-case name can be set by a CGI request.
constexpr std::array<const char*, 7> kProxyNames{
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// The no_proxy values list hosts and are no URLs, so they are shown unchanged and not searched for
// credentials.
bool isProxyUrl(std::string_view name) {
  return name != "no_proxy" && name != "NO_PROXY";
}

UrlHandle parse(const char* value) {
  UrlHandle url{curl_url()};
  // A proxy is often written without a scheme ("gateway:3128"), as libcurl allows.
  if (url && curl_url_set(url.get(), CURLUPART_URL, value,
                          CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    return url;
  }
  return nullptr;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // curl leaves freeing the string to the caller; the copy below may throw, so an owner comes
  // first.
  const CurlText text{raw};
  return std::string{raw};
}

// Only parts that are present are replaced: in "bob:pw@gateway:3128" both become "xxxxx", in
// "gateway:3128" neither is added.
std::string masked(const char* value) {
  const UrlHandle url = parse(value);
  if (!url) return "(not shown: no URL)";
  if (part(url.get(), CURLUPART_USER, 0)) curl_url_set(url.get(), CURLUPART_USER, kMask, 0);
  if (part(url.get(), CURLUPART_PASSWORD, 0)) curl_url_set(url.get(), CURLUPART_PASSWORD, kMask, 0);
  return part(url.get(), CURLUPART_URL, 0).value_or("(not shown: no URL)");
}

}  // namespace

std::vector<ProxyVariable> ProxyVariables() {
  std::vector<ProxyVariable> out;
  for (const char* name : kProxyNames) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    out.push_back({name, isProxyUrl(name) ? masked(value) : std::string{value}});
  }
  return out;
}

std::vector<std::string> ProxyCredentials() {
  std::vector<std::string> out;
  for (const char* name : kProxyNames) {
    const char* value = std::getenv(name);
    if (value == nullptr || !isProxyUrl(name)) continue;
    const UrlHandle url = parse(value);
    if (!url) continue;
    for (const CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      // "p%40ss" is listed as written and as "p@ss"; a text without escapes is listed twice.
      for (const unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
        if (auto text = part(url.get(), which, flags); text && !text->empty())
          out.push_back(std::move(*text));
      }
    }
  }
  return out;
}

}  // namespace quillon::morvel
