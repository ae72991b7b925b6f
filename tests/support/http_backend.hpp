#pragma once
// A real HTTP server on 127.0.0.1 and a free port, for tests that need a back
// end. It records every request and answers with a configurable reply. Safe to
// use from any thread; the destructor cuts every pending delay short and stops
// the server.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::testing {

struct HttpRequest {
  std::string method;
  std::string path;  // with the query, as the client sent it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;
  int remotePort = -1;  // tells connections apart

  // The first value of the header `name` (any case), nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpReply {
  int status = 200;
  std::chrono::milliseconds delay{0};  // before the response headers
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // With a body: its bytes follow the headers only after this long.
  std::chrono::milliseconds bodyDelay{0};
};

class HttpBackend {
 public:
  // Listens before it returns. Throws std::runtime_error when it cannot.
  HttpBackend();
  // The same on a given port, e.g. one a back end that went away had.
  explicit HttpBackend(int port);
  ~HttpBackend();
  HttpBackend(const HttpBackend&) = delete;
  HttpBackend& operator=(const HttpBackend&) = delete;

  int port() const;
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path = "/") const;

  // The reply to every request without a queued one. Default: 200, no body.
  void setReply(HttpReply reply);
  void setStatus(int status);
  void setDelay(std::chrono::milliseconds delay);
  // Queues a reply for one request; queued replies are used first, in order.
  void pushReply(HttpReply reply);

  // Every request so far, in the order of arrival (recorded before any delay).
  std::vector<HttpRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests arrived; false after `timeout`.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::testing
