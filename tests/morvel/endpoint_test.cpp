#include "morvel/endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace quillon::morvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

enum class Sorted { Usable, Unusable, Invalid };

Sorted sortedAs(const Endpoint& endpoint) {
  if (endpoint.invalid()) return Sorted::Invalid;
  if (endpoint.unusable()) return Sorted::Unusable;
  return Sorted::Usable;
}

// Invalid: no request can be built ("failed to create http put request").
// Unusable: a request would be sent somewhere it must not go ("failed to send content to MV").
TEST(EndpointTest, SortsEveryEndpointBeforeCurlSeesIt) {
  const std::string hostPort = "127.0.0.1:8080";
  struct Case {
    const char* name;
    std::string url;
    Sorted sorted;
  };
  const Case cases[] = {
      {"plain http", "http://" + hostPort + "/x", Sorted::Usable},
      {"https, upper-case scheme", "HTTPS://" + hostPort + "/x", Sorted::Usable},
      {"user and password", "http://mv:pw@" + hostPort + "/x", Sorted::Usable},
      {"dot segments kept", "http://" + hostPort + "/a/../b", Sorted::Usable},
      {"space in the host", "http://exa mple.com/", Sorted::Invalid},
      {"port out of range", "http://127.0.0.1:99999/", Sorted::Invalid},
      {"port not a number", "http://127.0.0.1:8o/", Sorted::Invalid},
      {"unclosed IPv6 literal", "http://[::1:8080/", Sorted::Invalid},
      {"bad IPv6 literal", "http://[::zz]:8080/", Sorted::Invalid},
      {"empty endpoint", "", Sorted::Unusable},
      {"tab in the path", "http://" + hostPort + "/a\tb", Sorted::Invalid},
      {"line break at the end", "http://" + hostPort + "/\r\n", Sorted::Invalid},
      {"NUL in the path", "http://" + hostPort + std::string{"/a\0b", 4}, Sorted::Invalid},
      {"DEL in the path", "http://" + hostPort + "/a\x7f", Sorted::Invalid},
      {"escape in the host",
       "http://127.0.0.\x1b"
       "1:8080/",
       Sorted::Invalid},
      {"empty scheme", "://" + hostPort + "/", Sorted::Invalid},
      {"blank before the scheme", " http://" + hostPort + "/", Sorted::Invalid},
      {"blank in the scheme", "ht tp://" + hostPort + "/", Sorted::Invalid},
      {"scheme starting with a digit", "1http://" + hostPort + "/", Sorted::Invalid},
      {"address and port, no scheme", hostPort + "/", Sorted::Invalid},
      {"no scheme, host only", "example.invalid/status", Sorted::Unusable},
      {"no scheme, host and path", "127.0.0.1/status", Sorted::Unusable},
      {"no scheme, starts with //", "//" + hostPort + "/", Sorted::Unusable},
      {"no scheme, colon after the path begins", "127.0.0.1/x:8080", Sorted::Unusable},
      {"name and port read as a scheme", "localhost:8080/x", Sorted::Unusable},
      // curl refuses these at the send, with its own text.
      {"ftp scheme", "ftp://" + hostPort + "/", Sorted::Usable},
      {"ftp scheme, upper case", "FTP://" + hostPort + "/", Sorted::Usable},
      {"unknown scheme", "gopher://" + hostPort + "/", Sorted::Usable},
      {"unknown scheme without slashes", "mailto:mv@example.invalid", Sorted::Unusable},
      {"one slash", "http:/" + hostPort + "/", Sorted::Unusable},
      {"one slash, upper case", "HTTP:/" + hostPort + "/", Sorted::Unusable},
      {"no slash", "http:" + hostPort + "/", Sorted::Unusable},
      {"one slash, https", "https:/" + hostPort + "/", Sorted::Unusable},
      {"nothing after the slashes", "http://", Sorted::Unusable},
      {"three slashes", "http:///x", Sorted::Unusable},
      {"port without host", "http://:8080/", Sorted::Unusable},
      {"port without host, upper case", "HTTP://:8080/", Sorted::Unusable},
      {"user without host", "http://mv@/x", Sorted::Unusable},
      {"query without host", "http://?x", Sorted::Unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint endpoint{c.url};
    EXPECT_EQ(sortedAs(endpoint), c.sorted);
    // A refusal always says why.
    EXPECT_NE(endpoint.invalid().value_or("why"), "");
    EXPECT_NE(endpoint.unusable().value_or("why"), "");
  }
}

TEST(EndpointTest, NeverShowsThePassword) {
  const std::string plain = "Sup3rS3cret";
  const std::string encoded = "p%40ssw0rd";  // "p@ssw0rd"
  const std::string forms[] = {
      "http://mv:{}@127.0.0.1:1/", "http://mv:{}@exa mple.com/", "ftp://mv:{}@127.0.0.1/",
      "http://mv:{}@/x",           "http:/mv:{}@127.0.0.1/",     "mv:{}@127.0.0.1/",
      "1mv:{}@127.0.0.1/",         "http://mv:{}@127.0.0.1/\t",  "http://mv:{}@127.0.0.1:99999/",
  };
  for (const std::string& form : forms) {
    for (const std::string& password : {plain, encoded}) {
      const std::string url = fmt::format(fmt::runtime(form), password);
      SCOPED_TRACE(url);
      const Endpoint endpoint{url};
      const std::string described = endpoint.describe("failed");
      for (const std::string& text : {endpoint.shown(), described, endpoint.invalid().value_or(""),
                                      endpoint.unusable().value_or("")}) {
        EXPECT_THAT(text, Not(HasSubstr(plain)));
        EXPECT_THAT(text, Not(HasSubstr(encoded)));
      }
    }
  }
  // A failure text that quotes the password back, decoded or not.
  const Endpoint endpoint{"http://mv:" + encoded + "@127.0.0.1:1/x"};
  EXPECT_EQ(endpoint.describe("mv:p@ssw0rd mv:" + encoded),
            R"(PUT "http://mv:xxxxx@127.0.0.1:1/x": mv:xxxxx mv:xxxxx)");
  // A short password is masked where it stands in a URL, and nowhere else.
  EXPECT_EQ(Endpoint{"http://u:o@127.0.0.1:1/x"}.describe(
                "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"),
            "PUT \"http://u:xxxxx@127.0.0.1:1/x\": Failed to connect to 127.0.0.1 port 1 after 0 "
            "ms: Couldn't connect to server");
  // Masking must not leave the password put together from the mask and its
  // neighbours, in either of its forms, nor where curl decoded it into the host.
  struct Case {
    std::string url, what, described;
  };
  for (const auto& c : {
           Case{"http://mv:axxx@127.0.0.1/aaaxxx", "failed",
                R"(PUT "http://mv:xxxxx@127.0.0.1/xxxxxxxxx": failed)"},
           Case{"http://mv:a%78xx@127.0.0.1/", "a%78axxx",
                R"(PUT "http://mv:xxxxx@127.0.0.1/": xxxxxxxx)"},
           Case{"http://mv:axxx@a%78xxxx/", "failed", R"(PUT "http://mv:xxxxx@xxxxxxx/": failed)"},
       }) {
    SCOPED_TRACE(c.url);
    const Endpoint endpoint{c.url};
    EXPECT_EQ(endpoint.describe(c.what), c.described);
    EXPECT_TRUE(c.described.starts_with("PUT \"" + endpoint.shown() + "\": ")) << endpoint.shown();
  }
  // The name of the user still helps whoever reads the log.
  EXPECT_EQ(Endpoint{"http://mv:" + plain + "@127.0.0.1:1/x"}.shown(),
            "http://mv:xxxxx@127.0.0.1:1/x");
}

TEST(EndpointTest, MasksThePasswordOfEveryUrlInAText) {
  const struct {
    std::string text;
    std::string masked;
  } cases[] = {
      {"no url here: user:pw@host", "no url here: user:pw@host"},
      {"http://u:o@h/x", "http://u:xxxxx@h/x"},
      {"see http://u:o@h:1/x and https://v:p@[::1]:2?q",
       "see http://u:xxxxx@h:1/x and https://v:xxxxx@[::1]:2?q"},
      {"\"http://u:p@ss@h/\"", "\"http://u:xxxxx@h/\""},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://u:@h/", "http://u:xxxxx@h/"},
      {"ftp://u:secret@h", "ftp://u:xxxxx@h"},
      {"://:x@", "://:xxxxx@"},
      {"http://", "http://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlPasswords(c.text), c.masked) << c.text;
  }
}

}  // namespace
}  // namespace quillon::morvel
