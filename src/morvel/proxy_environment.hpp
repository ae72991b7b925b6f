#pragma once
// The proxy settings libcurl takes from the environment, as an operator may
// see them: credentials never shown.

#include <optional>
#include <string>
#include <vector>

namespace quillon::morvel {

struct ProxyVariable {
  std::string name;   // "https_proxy"
  std::string shown;  // the value with user and password masked
};

// Every proxy variable libcurl reads that is set, in the order it looks.
std::vector<ProxyVariable> ProxyVariables();

// The user names and passwords of the proxies in the environment, as written
// and decoded: texts no record may show.
std::vector<std::string> ProxyCredentials();

// The proxy libcurl takes from the environment for a request to `url`, shown
// with user and password masked; nullopt when the request goes direct (no
// variable for its scheme, or its host in no_proxy). It names
// the proxy in records only: libcurl still chooses by itself.
std::optional<std::string> ProxyFor(const std::string& url);

}  // namespace quillon::morvel
