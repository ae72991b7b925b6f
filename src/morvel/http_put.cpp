#include "morvel/http_put.hpp"

#include <curl/curl.h>

#include <optional>
#include <string_view>

#include "morvel/curl_handles.hpp"

namespace quillon::morvel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace detail;

// Only a guard against a transfer curl itself never ends; curl keeps the limit above.
constexpr milliseconds kStuckGrace{1000};
// The tenth redirect response in a row is a failure: nine are followed.
constexpr long kMaxRedirects = 9;
// Also for redirects: a back end must not send us to file:// or elsewhere.
constexpr const char* kProtocols = "http,https";
constexpr int kPollMillis = 1000;

// A header with nothing after the colon would tell curl to drop it; this form sends it empty.
std::string headerLine(const RequestHeader& header) {
  return header.Value.empty() ? header.Name + ";" : header.Name + ": " + header.Value;
}

bool appendAll(curl_slist* list, const LinkSettings& link) {
  // The encoder is put()'s own, from the same setting.
  if (link.Encoding == ContentEncoding::Gzip &&
      curl_slist_append(list, "Content-Encoding: gzip") == nullptr)
    return false;
  for (const RequestHeader& header : link.Headers) {
    if (curl_slist_append(list, headerLine(header).c_str()) == nullptr) return false;
  }
  return true;
}

// Whether the failure is one of loading the TLS files.
bool isTlsFileFailure(CURLcode rc) {
  return rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

// One easy handle, driven through a multi handle so that a transfer can be
// left as soon as the final response headers are in. Connections stay in the
// multi handle's cache from one report to the next (keep-alive). Neither
// copyable nor movable: curl keeps pointers into it. Not thread-safe.
class HttpPut::Client {
 public:
  Client(const std::string& url, const LinkSettings& link) {
    if (!CurlReady()) return;
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    HeaderList headers{curl_slist_append(nullptr, "Content-Type: application/json")};
    // Otherwise a large body waits for "100 Continue" first.
    if (headers && curl_slist_append(headers.get(), "Expect:") != nullptr &&
        appendAll(headers.get(), link)) {
      headers_ = std::move(headers);
    }
    if (!multi_ || !easy_ || !headers_) return;

    CURL* h = easy_.get();
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_URL, url.c_str());
    // Otherwise curl drops "/../" and "/./" segments from the path.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, kProtocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keep PUT and its body on 301/302/303 too.
    set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    set(CURLOPT_CUSTOMREQUEST, "PUT");
    set(CURLOPT_HTTPHEADER, headers_.get());
    set(CURLOPT_USERAGENT, "quillon");
    // A proxy's answer to CONNECT must not pass for the back end's headers.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Client::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Client::onBody);
    // Our headers are for the back end; a proxy's CONNECT carries none of them.
    if (!link.Headers.empty()) set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    ok = ok && setTls(link.Tls);
    ready_ = ok;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ready() const { return ready_; }
  // Of the last put(): curl's result (CURLE_OK when a response came) and the body bytes sent.
  CURLcode code() const { return code_; }
  std::uint64_t uploaded() const { return uploaded_; }

  // PUTs `body` (which must outlive the call) within `limit`. The status of
  // the last response, or the failure's text when no response came.
  std::expected<long, std::string> put(std::string_view body, milliseconds limit) {
    code_ = CURLE_OK;
    uploaded_ = 0;
    status_ = 0;
    final_ = false;
    error_[0] = '\0';
    CURL* h = easy_.get();
    if (curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) !=
            CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) != CURLE_OK) {
      return std::unexpected(std::string{"cannot set up the request"});
    }
    if (const CURLMcode rc = curl_multi_add_handle(multi_.get(), h); rc != CURLM_OK) {
      return std::unexpected(std::string{curl_multi_strerror(rc)});
    }
    auto outcome = drive(Clock::now() + limit + kStuckGrace);
    curl_off_t sent = 0;
    if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > 0)
      uploaded_ = static_cast<std::uint64_t>(sent);
    // Mid-transfer this closes the connection; after a whole one it stays cached.
    curl_multi_remove_handle(multi_.get(), h);
    return outcome;
  }

 private:
  // Verification of the peer and its name stays as libcurl has it: on.
  bool setTls(const TlsSettings& tls) {
    CURL* h = easy_.get();
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    if (!tls.CaFile.empty()) {
      set(CURLOPT_CAINFO, tls.CaFile.c_str());
      // Instead of the system store, not beside it.
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
#if LIBCURL_VERSION_NUM >= 0x075700
      // A new connection reads the file as it is then: connections are few
      // (kept alive), and a replaced file must not wait for a cache to expire.
      set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    }
    if (!tls.CertFile.empty()) {
      set(CURLOPT_SSLCERT, tls.CertFile.c_str());
      set(CURLOPT_SSLCERTTYPE, "PEM");
      if (!tls.KeyFile.empty()) set(CURLOPT_SSLKEY, tls.KeyFile.c_str());
      set(CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (tls.MinVersion == "1.2")
      set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (tls.MinVersion == "1.3")
      set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    return ok;
  }

  std::expected<long, std::string> drive(Clock::time_point deadline) {
    for (;;) {
      int running = 0;
      if (const CURLMcode rc = curl_multi_perform(multi_.get(), &running); rc != CURLM_OK) {
        return std::unexpected(std::string{curl_multi_strerror(rc)});
      }
      if (const auto done = finished()) return outcome(*done);
      if (final_) return leaveBody();
      if (Clock::now() >= deadline) return std::unexpected(std::string{"request timed out"});
      // Returns early on socket activity and on curl's own timers.
      if (const CURLMcode rc = curl_multi_poll(multi_.get(), nullptr, 0, kPollMillis, nullptr);
          rc != CURLM_OK) {
        return std::unexpected(std::string{curl_multi_strerror(rc)});
      }
    }
  }

  // The status is in. Whatever body the socket already holds is read and
  // dropped, so a short body leaves the connection reusable; nothing more is
  // waited for. curl's time limit ends a body that keeps streaming.
  long leaveBody() {
    for (;;) {
      int ready = 0;
      if (curl_multi_poll(multi_.get(), nullptr, 0, 0, &ready) != CURLM_OK || ready == 0) break;
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) break;
      if (finished()) break;
    }
    return status_;
  }

  std::optional<CURLcode> finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    return std::nullopt;
  }

  std::expected<long, std::string> outcome(CURLcode rc) {
    // A failure after the final headers (a cut body, the limit) still leaves a response.
    if (final_) return status_;
    code_ = rc;
    if (rc != CURLE_OK) {
      return std::unexpected(std::string{error_[0] != '\0' ? error_ : curl_easy_strerror(rc)});
    }
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // Whether the response whose headers just ended is one curl follows: a 3xx
  // that names a location (curl keeps the value trimmed, or none when empty).
  bool followed(long status) const {
    if (status < 300 || status >= 400) return false;
    curl_header* location = nullptr;
    return curl_easy_header(easy_.get(), "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
           location->value[0] != '\0';
  }

  // Sees every header line of every response, redirects and 1xx included;
  // the blank line ends one response's headers, whose status curl has by then.
  static size_t onHeader(char* data, size_t, size_t size, void* self) noexcept {
    auto& client = *static_cast<Client*>(self);
    if (const std::string_view line{data, size}; line != "\r\n" && line != "\n") return size;
    long status = 0;
    curl_easy_getinfo(client.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    client.status_ = status;
    client.final_ = status >= 200 && !client.followed(status);
    return size;
  }

  static size_t onBody(char*, size_t, size_t size, void*) noexcept {
    return size;
  }

  MultiHandle multi_;
  EasyHandle easy_;
  HeaderList headers_;
  bool ready_ = false;
  CURLcode code_ = CURLE_OK;
  std::uint64_t uploaded_ = 0;
  char error_[CURL_ERROR_SIZE] = {};
  long status_ = 0;     // of the last response whose headers are complete
  bool final_ = false;  // that response is the last
};

HttpPut::HttpPut(const std::string& url, LinkSettings link)
    : url_(url), link_(std::move(link)), client_(std::make_unique<Client>(url_, link_)) {
  const TlsSettings& tls = link_.Tls;
  if (!tls.CaFile.empty() || !tls.CertFile.empty()) watch_.emplace(tls);
  if (link_.Encoding == ContentEncoding::Gzip) gzip_.emplace();
}

HttpPut::~HttpPut() = default;

bool HttpPut::ready() const {
  return client_->ready();
}

std::expected<long, PutFailure> HttpPut::put(std::string_view body, milliseconds limit) {
  if (watch_ && watch_->changed(Clock::now())) {
    // A new client has no connection, no TLS session and no cached CA store
    // made with the old files.
    client_ = std::make_unique<Client>(url_, link_);
    tlsProblem_.reset();
  }
  if (!client_->ready()) return std::unexpected(PutFailure{"cannot set up the HTTP client"});
  std::string_view sent = body;
  if (gzip_) {
    const auto compressed = gzip_->compress(body);
    if (!compressed) return std::unexpected(PutFailure{compressed.error(), true});
    sent = *compressed;
  }
  auto outcome = client_->put(sent, limit);
  if (outcome) return *outcome;
  std::string text = std::move(outcome.error());
  if (isTlsFileFailure(client_->code())) {
    // curl's own text seldom says which file, or why.
    if (!tlsProblem_) tlsProblem_ = TlsLoadProblem(link_.Tls);
    if (*tlsProblem_) text = **tlsProblem_;
  }
  return std::unexpected(PutFailure{std::move(text)});
}

std::uint64_t HttpPut::uploaded() const {
  return client_->uploaded();
}

}  // namespace quillon::morvel
