#include "morvel/http_put.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "morvel/curl_handles.hpp"
#include "morvel/proxy_environment.hpp"
#include "morvel/redirect.hpp"

namespace quillon::morvel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace detail;

// Only a guard against a transfer curl itself never ends; curl keeps the limit above.
constexpr milliseconds kStuckGrace{1000};
// The tenth redirect response in a row is a failure: nine are followed.
constexpr int kMaxRedirects = 9;
constexpr const char* kProtocols = "http,https";
constexpr int kPollMillis = 1000;

// A header with nothing after the colon would tell curl to drop it; this form sends it empty.
std::string headerLine(const RequestHeader& header) {
  return header.Value.empty() ? header.Name + ";" : header.Name + ": " + header.Value;
}

// The headers of every request; the extra ones only with `extra`.
HeaderList headerList(const LinkSettings& link, bool extra) {
  HeaderList list{curl_slist_append(nullptr, "Content-Type: application/json")};
  // Otherwise a large body waits for "100 Continue" first.
  if (!list || curl_slist_append(list.get(), "Expect:") == nullptr) return nullptr;
  // The encoder is put()'s own, from the same setting.
  if (link.Encoding == ContentEncoding::Gzip &&
      curl_slist_append(list.get(), "Content-Encoding: gzip") == nullptr)
    return nullptr;
  for (const RequestHeader& header : link.Headers) {
    if (!extra) break;
    if (curl_slist_append(list.get(), headerLine(header).c_str()) == nullptr) return nullptr;
  }
  return list;
}

bool isHttps(const std::optional<Origin>& origin) {
  return origin && origin->Scheme == "https";
}

}  // namespace

// One easy handle, driven through a multi handle so that a transfer can be
// left as soon as the final response headers are in. Connections stay in the
// multi handle's cache from one report to the next (keep-alive). Neither
// copyable nor movable: curl keeps pointers into it. Not thread-safe.
class HttpPut::Client {
 public:
  // `files` (copied; null: none configured, or they do not load) are used
  // for every https request.
  Client(const LinkSettings& link, const TlsFileBytes* files) {
    if (!CurlReady()) return;
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    withExtra_ = headerList(link, true);
    if (!link.Headers.empty()) withoutExtra_ = headerList(link, false);
    if (!multi_ || !easy_ || !withExtra_ || (!link.Headers.empty() && !withoutExtra_)) return;

    CURL* h = easy_.get();
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_);
    // Otherwise curl drops "/../" and "/./" segments from the path.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, kProtocols);
    // Redirects are put()'s to follow: curl would send the extra headers to
    // any host they lead to.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_CUSTOMREQUEST, "PUT");
    set(CURLOPT_USERAGENT, "quillon");
    // A proxy's answer to CONNECT must not pass for the back end's headers.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Client::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Client::onBody);
    // Our headers are for the back end; a proxy's CONNECT carries none of them.
    if (!link.Headers.empty()) set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    ok = ok && setTls(link.Tls, files);
    ready_ = ok;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ready() const { return ready_; }
  CURL* handle() const { return easy_.get(); }
  // Of the last put(): curl's result (CURLE_OK when a response came) and the body bytes sent.
  CURLcode code() const { return code_; }
  std::uint64_t uploaded() const { return uploaded_; }

  struct Response {
    long status = 0;
    std::string location;  // of a redirect to follow; else empty
  };

  // PUTs `body` (which must outlive the call) to `url` within `limit`, with
  // the extra headers or without. The last response, or the failure's text
  // when no response came.
  std::expected<Response, std::string> put(const std::string& url, bool extra,
                                           std::string_view body, milliseconds limit) {
    code_ = CURLE_OK;
    uploaded_ = 0;
    status_ = 0;
    final_ = false;
    error_[0] = '\0';
    CURL* h = easy_.get();
    curl_slist* headers = extra || !withoutExtra_ ? withExtra_.get() : withoutExtra_.get();
    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) !=
            CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) != CURLE_OK) {
      return std::unexpected(std::string{"cannot set up the request"});
    }
    if (const CURLMcode rc = curl_multi_add_handle(multi_.get(), h); rc != CURLM_OK) {
      return std::unexpected(std::string{curl_multi_strerror(rc)});
    }
    auto status = drive(Clock::now() + limit + kStuckGrace);
    curl_off_t sent = 0;
    if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > 0)
      uploaded_ = static_cast<std::uint64_t>(sent);
    std::expected<Response, std::string> outcome = std::unexpected(std::string{});
    if (status) {
      outcome = Response{*status, final_ ? std::string{} : location(*status).value_or("")};
    } else {
      outcome = std::unexpected(std::move(status.error()));
    }
    // Mid-transfer this closes the connection; after a whole one it stays cached.
    curl_multi_remove_handle(multi_.get(), h);
    return outcome;
  }

 private:
  // Verification of the peer and its name stays as libcurl has it: on. The
  // files go as the bytes read and checked, so a connection never reads a
  // file itself.
  bool setTls(const TlsSettings& tls, const TlsFileBytes* files) {
    CURL* h = easy_.get();
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    const auto setBlob = [&](CURLoption option, const std::string& bytes) {
      curl_blob blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_COPY};
      set(option, &blob);
    };
    if (files && !files->Ca.empty()) {
      setBlob(CURLOPT_CAINFO_BLOB, files->Ca);
      // Instead of the system store, not beside it.
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (files && !files->Cert.empty()) {
      setBlob(CURLOPT_SSLCERT_BLOB, files->Cert);
      set(CURLOPT_SSLCERTTYPE, "PEM");
      setBlob(CURLOPT_SSLKEY_BLOB, files->Key);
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

  // Where the response whose headers just ended redirects to, when it is
  // one to follow: a 3xx that names a location. An empty value can keep its
  // line's CR.
  std::optional<std::string> location(long status) const {
    if (status < 300 || status >= 400) return std::nullopt;
    curl_header* found = nullptr;
    if (curl_easy_header(easy_.get(), "Location", 0, CURLH_HEADER, -1, &found) != CURLHE_OK)
      return std::nullopt;
    std::string_view value{found->value};
    constexpr std::string_view kBlank = " \t\r\n";
    value.remove_prefix(std::min(value.find_first_not_of(kBlank), value.size()));
    value.remove_suffix(value.size() - std::min(value.find_last_not_of(kBlank) + 1, value.size()));
    if (value.empty()) return std::nullopt;
    return std::string{value};
  }

  // Sees every header line of every response, redirects and 1xx included;
  // the blank line ends one response's headers, whose status curl has by then.
  static size_t onHeader(char* data, size_t, size_t size, void* self) noexcept {
    auto& client = *static_cast<Client*>(self);
    if (const std::string_view line{data, size}; line != "\r\n" && line != "\n") return size;
    long status = 0;
    curl_easy_getinfo(client.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    client.status_ = status;
    client.final_ = status >= 200 && !client.location(status);
    return size;
  }

  static size_t onBody(char*, size_t, size_t size, void*) noexcept { return size; }

  MultiHandle multi_;
  EasyHandle easy_;
  HeaderList withExtra_;
  HeaderList withoutExtra_;  // only with extra headers
  bool ready_ = false;
  CURLcode code_ = CURLE_OK;
  std::uint64_t uploaded_ = 0;
  char error_[CURL_ERROR_SIZE] = {};
  long status_ = 0;     // of the last response whose headers are complete
  bool final_ = false;  // that response is the last
};

HttpPut::HttpPut(const std::string& url, LinkSettings link)
    : url_(url), link_(std::move(link)), origin_(OriginOf(url_)) {
  const TlsSettings& tls = link_.Tls;
  // Taken before the files are read: a change while they are read shows at the next look.
  if (!tls.CaFile.empty() || !tls.CertFile.empty()) watch_.emplace(tls);
  renew();
  if (link_.Encoding == ContentEncoding::Gzip) gzip_.emplace();
}

HttpPut::~HttpPut() = default;

bool HttpPut::ready() const {
  return client_->ready();
}

void HttpPut::renew() {
  std::optional<TlsFileBytes> files;
  if (watch_) {
    auto loaded = LoadTlsFiles(link_.Tls);
    if (loaded) {
      files = std::move(*loaded);
      tlsProblem_.reset();
    } else {
      tlsProblem_ = std::move(loaded.error());
    }
  }
  // A new client has no connection and no TLS session made with the old files.
  client_ = std::make_unique<Client>(link_, files ? &*files : nullptr);
}

std::expected<long, PutFailure> HttpPut::put(std::string_view body, milliseconds limit) {
  proxy_.reset();
  if (watch_ && watch_->changed(Clock::now())) renew();
  if (!client_->ready()) return std::unexpected(PutFailure{"cannot set up the HTTP client"});
  std::string_view sent = body;
  if (gzip_) {
    const auto compressed = gzip_->compress(body);
    if (!compressed) return std::unexpected(PutFailure{compressed.error(), true});
    sent = *compressed;
  }
  const auto deadline = Clock::now() + limit;
  std::string url = url_;
  for (int redirects = 0;; ++redirects) {
    const auto origin = redirects == 0 ? origin_ : OriginOf(url);
    // The files that do not load are never replaced by the system's.
    if (tlsProblem_ && isHttps(origin)) return std::unexpected(PutFailure{*tlsProblem_});
    const bool home = redirects == 0 || (origin && origin == origin_);
    const auto left =
        std::max(std::chrono::ceil<milliseconds>(deadline - Clock::now()), milliseconds{1});
    proxy_ = ProxyFor(url);
    auto response = client_->put(url, home, sent, left);
    if (!response) return std::unexpected(failure(std::move(response.error())));
    if (response->location.empty()) return response->status;
    if (redirects == kMaxRedirects)
      return std::unexpected(PutFailure{fmt::format("Maximum ({}) redirects followed", redirects)});
    auto next = RedirectTarget(url, response->location);
    if (!next) return std::unexpected(PutFailure{std::move(next.error())});
    url = OriginOf(*next) == origin_ ? WithUserOf(url_, std::move(*next)) : std::move(*next);
  }
}

PutFailure HttpPut::failure(std::string text) const {
  PutFailure out{std::move(text)};
  const CURLcode rc = client_->code();
  if (rc == CURLE_OK) return out;
  long connect = 0;
  curl_easy_getinfo(client_->handle(), CURLINFO_HTTP_CONNECTCODE, &connect);
  if (connect != 0 && (connect < 200 || connect >= 300)) {
    out.proxy = PutFailure::Proxy::Refused;
    out.proxyStatus = connect;
  } else if (rc == CURLE_COULDNT_RESOLVE_PROXY || (proxy_ && rc == CURLE_COULDNT_CONNECT)) {
    // With a proxy, the only connection made is to it.
    out.proxy = PutFailure::Proxy::Unreachable;
  }
  return out;
}

bool HttpPut::tunneled() const {
  long connect = 0;
  curl_easy_getinfo(client_->handle(), CURLINFO_HTTP_CONNECTCODE, &connect);
  return connect >= 200 && connect < 300;
}

std::uint64_t HttpPut::uploaded() const {
  return client_->uploaded();
}

}  // namespace quillon::morvel
