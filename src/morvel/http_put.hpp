#pragma once
// One PUT at a time to one URL over a kept-alive connection, answered as soon
// as the final response headers are in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/gzip.hpp"
#include "morvel/link_settings.hpp"
#include "morvel/redirect.hpp"
#include "morvel/tls_files.hpp"

namespace quillon::morvel {

// Why put() came back without a response.
struct PutFailure {
  enum class Proxy : std::uint8_t {
    None,         // no proxy, or not its doing
    Refused,      // it answered CONNECT with proxyStatus: no tunnel
    Unreachable,  // it could not be resolved or connected to
  };
  std::string text;
  bool encoding = false;  // the body could not be encoded: nothing was tried
  Proxy proxy = Proxy::None;
  long proxyStatus = 0;
};

class HttpPut {
 public:
  // Sets up the client for `url` (used as it stands, "/../" included); see
  // ready(). Only http and https are spoken, redirects too (10 at most); the
  // extra headers go only to the scheme, host and port of `url`. `link` adds
  // TLS files (read here, each at most kLongestTlsFile long), the body's
  // encoding and headers; proxies come from the environment, as libcurl reads
  // them. Throws std::bad_alloc when the encoder cannot set up.
  explicit HttpPut(const std::string& url, LinkSettings link = {});
  ~HttpPut();
  HttpPut(const HttpPut&) = delete;
  HttpPut& operator=(const HttpPut&) = delete;

  // False when the client could not be set up; put() must not be called then.
  bool ready() const;

  // PUTs the plain JSON `body` (which must outlive the call), encoded as
  // `link` says, within `limit`, counted to the final response headers; a body
  // that follows is not waited for. The status of the final response, or why
  // none came. Not thread-safe.
  // When a TLS file changed since it was read (looked at once a second at
  // most), the files are read again and the connection is dropped first.
  // While they do not load, a request over https fails at once with why.
  std::expected<long, PutFailure> put(std::string_view body, std::chrono::milliseconds limit);

  // Why the TLS files do not load, as read last; nullopt when they do.
  const std::optional<std::string>& tlsProblem() const { return tlsProblem_; }

  // The body bytes the last put() sent, as curl counts them.
  std::uint64_t uploaded() const;

  // The proxy the last put()'s last request went to, masked (see ProxyFor);
  // nullopt: direct.
  const std::optional<std::string>& proxy() const { return proxy_; }
  // Whether the last put()'s last request went through a tunnel its proxy
  // opened (CONNECT).
  bool tunneled() const;

 private:
  class Client;
  // Reads the TLS files and starts a client with them.
  void renew();
  // The last request's failure, with what its proxy did.
  PutFailure failure(std::string text) const;

  std::string url_;
  LinkSettings link_;
  std::optional<Origin> origin_;       // of url_: where the extra headers go
  std::optional<TlsFileWatch> watch_;  // with TLS files only
  std::optional<std::string> tlsProblem_;
  std::optional<std::string> proxy_;
  std::unique_ptr<Client> client_;  // curl keeps pointers into it: never moves
  std::optional<Gzip> gzip_;        // with gzip only
};

}  // namespace quillon::morvel
