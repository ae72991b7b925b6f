#pragma once
// One PUT at a time to one URL over a kept-alive connection, answered as soon
// as the final response headers are in.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace quillon::morvel {

class HttpPut {
 public:
  // Sets up the client for `url` (used as it stands, "/../" included); see
  // ready(). Only http and https are spoken, redirects too (10 at most).
  explicit HttpPut(const std::string& url);
  ~HttpPut();
  HttpPut(const HttpPut&) = delete;
  HttpPut& operator=(const HttpPut&) = delete;

  // False when the client could not be set up; put() must not be called then.
  bool ready() const;

  // PUTs `body` (which must outlive the call) as application/json within
  // `limit`, counted to the final response headers; a body that follows is not
  // waited for. The status of the final response, or the failure's text when
  // none came. Not thread-safe.
  std::expected<long, std::string> put(const std::string& body, std::chrono::milliseconds limit);

 private:
  class Client;
  std::unique_ptr<Client> client_;  // curl keeps pointers into it: never moves
};

}  // namespace quillon::morvel
