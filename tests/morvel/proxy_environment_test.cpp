#include "morvel/proxy_environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/proxy_environment.hpp"

namespace quillon::morvel {
namespace {

using testing::ProxyEnvironment;

TEST(ProxyFor, NamesTheProxyLibcurlTakesMasked) {
  const std::string gateway = "http://gw:3128";
  const std::string shown = "http://gw:3128/";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"none", {}, "http://mv.example/", std::nullopt},
      {"http_proxy", {{"http_proxy", gateway}}, "http://mv.example/", shown},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", gateway}}, "http://mv.example/", std::nullopt},
      {"https_proxy not for http", {{"https_proxy", gateway}}, "http://mv.example/", std::nullopt},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", gateway}}, "https://mv.example/", shown},
      {"scheme in any case", {{"https_proxy", gateway}}, "HTTPS://mv.example/", shown},
      {"all_proxy", {{"all_proxy", gateway}}, "https://mv.example/", shown},
      {"ALL_PROXY", {{"ALL_PROXY", gateway}}, "http://mv.example/", shown},
      {"empty as unset", {{"http_proxy", ""}, {"all_proxy", gateway}}, "http://mv.example/", shown},
      {"empty no_proxy as unset",
       {{"http_proxy", gateway}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "http://mv.example/",
       std::nullopt},
      {"no_proxy apart by blanks",
       {{"http_proxy", gateway}, {"no_proxy", "a.b 127.0.0.1"}},
       "http://127.0.0.1/",
       std::nullopt},
      {"no_proxy network too wide",
       {{"http_proxy", gateway}, {"no_proxy", "127.0.0.0/40"}},
       "http://127.0.0.1/",
       shown},
      {"no scheme", {{"http_proxy", "gw:3128"}}, "http://mv.example/", shown},
      {"credentials masked",
       {{"https_proxy", "http://fleet:s3cret@gw:3128"}},
       "https://mv.example/",
       "http://xxxxx:xxxxx@gw:3128/"},
      {"no_proxy *",
       {{"http_proxy", gateway}, {"no_proxy", "*"}},
       "http://mv.example/",
       std::nullopt},
      {"no_proxy the host",
       {{"http_proxy", gateway}, {"no_proxy", "a.b, MV.example"}},
       "http://mv.example/",
       std::nullopt},
      {"no_proxy a domain",
       {{"http_proxy", gateway}, {"NO_PROXY", ".example."}},
       "http://mv.example/",
       std::nullopt},
      {"no_proxy no suffix of a word",
       {{"http_proxy", gateway}, {"no_proxy", "example"}},
       "http://mv.nonexample/",
       shown},
      {"no_proxy an address",
       {{"http_proxy", gateway}, {"no_proxy", "localhost,127.0.0.1"}},
       "http://127.0.0.1:8080/",
       std::nullopt},
      {"no_proxy a network",
       {{"http_proxy", gateway}, {"no_proxy", "10.0.0.0/8"}},
       "http://10.1.2.3/",
       std::nullopt},
      {"no_proxy another network",
       {{"http_proxy", gateway}, {"no_proxy", "10.0.0.0/8"}},
       "http://11.1.2.3/",
       shown},
      {"no_proxy IPv6",
       {{"http_proxy", gateway}, {"no_proxy", "::1"}},
       "http://[::1]:8080/",
       std::nullopt},
      {"no_proxy a name, not an address",
       {{"http_proxy", gateway}, {"no_proxy", "localhost"}},
       "http://127.0.0.1/",
       shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyEnvironment env{c.env};
    EXPECT_EQ(ProxyFor(c.url), c.proxy);
  }
}

}  // namespace
}  // namespace quillon::morvel
