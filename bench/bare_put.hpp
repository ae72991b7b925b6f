#pragma once
// The ceiling the benchmarks compare the service's sender with: one reused
// easy handle making the sender's request and nothing else.

#include <curl/curl.h>

#include <stdexcept>
#include <string>

namespace quillon::bench {

// The same request the service's sender makes; `body` must outlive it.
class BarePut {
 public:
  BarePut(const std::string& url, const std::string& body) : easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    if (headers_) headers_ = curl_slist_append(headers_, "Expect:");
    if (!easy_ || !headers_) {
      cleanup();
      throw std::runtime_error("curl setup failed");
    }
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 1000L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &BarePut::discard);
  }
  ~BarePut() { cleanup(); }
  BarePut(const BarePut&) = delete;
  BarePut& operator=(const BarePut&) = delete;

  bool put() {
    long status = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           (status == 200 || status == 204);
  }

 private:
  static size_t discard(char*, size_t, size_t size, void*) { return size; }
  void cleanup() {
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
  }
  CURL* easy_;
  curl_slist* headers_ = nullptr;
};

}  // namespace quillon::bench
