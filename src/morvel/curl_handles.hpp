#pragma once
// Owners of libcurl's handles. Internal to the module.

#include <curl/curl.h>

#include <memory>

#include "util/releaser.hpp"

namespace quillon::morvel::detail {

using util::Releaser;
using EasyHandle = std::unique_ptr<CURL, Releaser<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, Releaser<curl_multi_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Releaser<curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, Releaser<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, Releaser<curl_free>>;

// Once per process, before the first handle; never undone.
inline bool CurlReady() noexcept {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace quillon::morvel::detail
