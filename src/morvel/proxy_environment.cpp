/*
 * Works out from the environment which proxy a request to a given URL goes through, and turns
 * proxy settings into text whose user and password are masked. The lookup follows libcurl's own
 * order of names but sets nothing on a curl handle, so the two agree only as long as the rules
 * here match libcurl's. A host exempted by the no_proxy list ends the lookup before a proxy
 * variable is read. Two further functions walk one table of names, one for display, the other for
 * the bare credentials. Nothing is cached: each call reads the environment afresh, so it must not
 * be modified by another thread meanwhile.
 */
#include "morvel/proxy_environment.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "morvel/curl_handles.hpp"
#include "util/no_case.hpp"

namespace quillon::morvel {

namespace {

using detail::CurlText;
using detail::UrlHandle;

constexpr const char* kMask = "xxxxx";

// libcurl takes http_proxy only in lower case: the upper-case name can be set by a CGI request.
constexpr std::array<const char*, 7> kProxyNames{
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// The no_proxy pair holds host lists, which are shown as they stand and searched for no
// credentials.
bool isProxyUrl(std::string_view name) {
  return name != "no_proxy" && name != "NO_PROXY";
}

// Null when the value does not parse. CURLU_NON_SUPPORT_SCHEME admits proxy schemes such as
// socks5, which the URL parser would otherwise reject.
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
  // Owns curl's allocation from here on, so it is freed after the copy below is made.
  const CurlText text{raw};
  return std::string{raw};
}

std::string masked(const char* value) {
  const UrlHandle url = parse(value);
  if (!url) return "(not shown: no URL)";
  // Only a part that is present is replaced; setting it regardless would show credentials where
  // none are configured.
  if (part(url.get(), CURLUPART_USER, 0)) curl_url_set(url.get(), CURLUPART_USER, kMask, 0);
  if (part(url.get(), CURLUPART_PASSWORD, 0)) curl_url_set(url.get(), CURLUPART_PASSWORD, kMask, 0);
  return part(url.get(), CURLUPART_URL, 0).value_or("(not shown: no URL)");
}

// libcurl takes an empty variable as unset.
const char* variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string lower(std::string_view text) {
  std::string out{text};
  for (char& c : out)
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Whether the address `host` lies within `pattern` ("10.0.0.0/8", "::1").
bool inNetwork(std::string_view host, std::string_view pattern) {
  // A pattern of the other family fails inet_pton below and so never matches.
  const int family = host.find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
  const std::size_t size = family == AF_INET6 ? 16 : 4;
  const auto slash = pattern.find('/');
  std::size_t bits = size * 8;
  if (slash != std::string_view::npos) {
    bits = 0;
    for (const char c : pattern.substr(slash + 1)) {
      // Checking the bound before each further digit keeps a long run of digits from overflowing
      // `bits`.
      if (c < '0' || c > '9' || bits > size * 8) return false;
      bits = bits * 10 + static_cast<std::size_t>(c - '0');
    }
    if (bits > size * 8) return false;
    // A prefix of 0, or nothing after the slash, compares the whole address instead of matching
    // everything.
    if (bits == 0) bits = size * 8;
    pattern = pattern.substr(0, slash);
  }
  unsigned char a[16];
  unsigned char b[16];
  if (::inet_pton(family, std::string{host}.c_str(), a) != 1 ||
      ::inet_pton(family, std::string{pattern}.c_str(), b) != 1)
    return false;
  for (std::size_t i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// libcurl's no_proxy rules: "*" for every host; else names and addresses
// apart by commas or blanks, a name matching itself and its subdomains (a
// leading or trailing dot ignored), an address or network its addresses.
bool bypassed(std::string_view host, std::string_view noProxy) {
  if (noProxy.empty() || host.empty()) return false;
  if (noProxy == "*") return true;
  bool address = false;
  if (host.front() == '[') {
    // "[::1]" becomes "::1", the form inet_pton reads.
    host = host.substr(1, host.find(']') - 1);
    address = true;
  } else {
    in_addr ignored{};
    address = ::inet_pton(AF_INET, std::string{host}.c_str(), &ignored) == 1;
    if (!address && host.back() == '.') host.remove_suffix(1);
  }
  const std::string_view name = host;
  for (std::size_t at = 0; at < noProxy.size();) {
    const auto end = noProxy.find_first_of(", \t", at);
    std::string_view token = noProxy.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? noProxy.size() : end + 1;
    // Adjacent separators, as in "a, b", leave empty tokens between them.
    if (token.empty()) continue;
    if (address) {
      if (inNetwork(name, token)) return true;
      continue;
    }
    if (token.back() == '.') token.remove_suffix(1);
    if (!token.empty() && token.front() == '.') token.remove_prefix(1);
    if (token.empty()) continue;
    if (util::EqualsNoCase(name, token)) return true;
    // The dot must sit just before the suffix: "example.com" covers "api.example.com" but not
    // "badexample.com". The size test keeps the index from wrapping below zero.
    if (name.size() > token.size() && name[name.size() - token.size() - 1] == '.' &&
        util::EqualsNoCase(name.substr(name.size() - token.size()), token))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ProxyFor(const std::string& url) {
  const UrlHandle target{curl_url()};
  if (!target || curl_url_set(target.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const auto scheme = part(target.get(), CURLUPART_SCHEME, 0);
  const auto host = part(target.get(), CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  const char* noProxy = variable("no_proxy");
  // An empty no_proxy counts as unset, so the upper-case name still gets its turn.
  if (noProxy == nullptr) noProxy = variable("NO_PROXY");
  if (noProxy != nullptr && bypassed(*host, noProxy)) return std::nullopt;
  // As libcurl looks: <scheme>_proxy, its upper case but for http, then all_proxy.
  const std::string name = lower(*scheme) + "_proxy";
  const char* value = variable(name);
  if (value == nullptr && name != "http_proxy") {
    std::string upper = name;
    for (char& c : upper)
      c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    value = variable(upper);
  }
  if (value == nullptr) value = variable("all_proxy");
  if (value == nullptr) value = variable("ALL_PROXY");
  if (value == nullptr) return std::nullopt;
  return masked(value);
}

std::vector<ProxyVariable> ProxyVariables() {
  std::vector<ProxyVariable> out;
  for (const char* name : kProxyNames) {
    // Read directly, not through variable(), so a name set to an empty value is listed too.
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
      // Each part is taken as written and percent-decoded: "p%40ss" yields "p%40ss" and "p@ss".
      // Text without escapes therefore appears twice.
      for (const unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
        if (auto text = part(url.get(), which, flags); text && !text->empty())
          out.push_back(std::move(*text));
      }
    }
  }
  return out;
}

}  // namespace quillon::morvel
