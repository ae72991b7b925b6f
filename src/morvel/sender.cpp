#include "morvel/sender.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quillon::morvel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connecting, sending the request and receiving the response headers.
constexpr milliseconds kExchangeLimit{1000};
// Only a guard against a transfer curl itself never ends; curl keeps the limit above.
constexpr milliseconds kStuckGrace{1000};
constexpr long kMaxRedirects = 10;
// Also for redirects: a back end must not send us to file:// or elsewhere.
constexpr const char* kProtocols = "http,https";
constexpr const char* kPasswordMask = "xxxxx";
constexpr int kPollMillis = 1000;

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};
using EasyHandle = std::unique_ptr<CURL, Releaser<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, Releaser<curl_multi_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Releaser<curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, Releaser<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, Releaser<curl_free>>;

bool curlReady() noexcept {
  // Once per process, before the first handle; never undone.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const CurlText text{raw};
  return std::string{raw};
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

bool isControl(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool isAsciiLetter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isScheme(std::string_view text) noexcept {
  if (text.empty() || !isAsciiLetter(text.front())) return false;
  return std::ranges::all_of(text, [](char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// `authority` is what follows "//". Only the plainly empty cases count; any
// other oddity is left to curl's parser.
bool hostIsEmpty(std::string_view authority) noexcept {
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return true;
  if (authority.front() != ':') return false;
  return std::ranges::all_of(authority.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// What the sender knows of its endpoint, worked out once.
class Target {
 public:
  explicit Target(const std::string& endpoint) {
    // A text refused here or by curl is never shown: its password may be anywhere in it.
    if (endpoint.empty()) {
      unusable_ = "empty endpoint";
      return;
    }
    // curl would stop at a NUL or take other control bytes into the request.
    if (std::ranges::any_of(endpoint, isControl)) {
      invalid_ = "control character in the endpoint URL";
      return;
    }
    const auto colon = endpoint.find_first_of(":/?#");
    // curl would guess http here and really send.
    if (colon == std::string::npos || endpoint[colon] != ':') {
      unusable_ = "no scheme in the endpoint URL";
      return;
    }
    const std::string_view scheme{endpoint.data(), colon};
    if (!isScheme(scheme)) {
      invalid_ = "malformed scheme in the endpoint URL";
      return;
    }
    const bool web = equalsNoCase(scheme, "http") || equalsNoCase(scheme, "https");
    const std::string_view rest = std::string_view{endpoint}.substr(colon + 1);
    if (!rest.starts_with("//")) {
      // curl would read "http:/h/" or "http:h" as "http://h/".
      unusable_ = web ? std::string{"no host in the endpoint URL"}
                      : fmt::format("scheme \"{}\" is neither http nor https", scheme);
      return;
    }
    if (web && hostIsEmpty(rest.substr(2))) {
      unusable_ = "no host in the endpoint URL";
      return;
    }
    const UrlHandle url{curl_url()};
    if (!url) {
      invalid_ = "out of memory";
      return;
    }
    // Any scheme parses here; curl refuses all but http and https when sending.
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) {
      invalid_ = fmt::format("invalid endpoint URL: {}", curl_url_strerror(rc));
      return;
    }
    if (auto password = urlPart(url.get(), CURLUPART_PASSWORD, 0)) {
      secrets_.push_back(*password);
      if (auto decoded = urlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)) {
        secrets_.push_back(*decoded);
      }
      curl_url_set(url.get(), CURLUPART_PASSWORD, kPasswordMask, 0);
    }
    shown_ = urlPart(url.get(), CURLUPART_URL, 0).value_or("endpoint");
  }

  // Why no request can be built for this endpoint; nullopt when one can.
  const std::optional<std::string>& invalid() const { return invalid_; }
  // Why a request to this endpoint cannot be sent; nullopt when it may be.
  const std::optional<std::string>& unusable() const { return unusable_; }

  // `text` as it may be logged: the endpoint named with its password masked,
  // and the password masked wherever else it turns up.
  std::string describe(std::string_view what) const {
    std::string text = fmt::format("PUT \"{}\": {}", shown_, what);
    for (const auto& secret : secrets_)
      replaceAll(text, secret, kPasswordMask);
    return text;
  }

 private:
  std::optional<std::string> invalid_;
  std::optional<std::string> unusable_;
  std::string shown_ = "endpoint";
  std::vector<std::string> secrets_;
};

// One easy handle, driven through a multi handle so that a transfer can be
// left as soon as the final response headers are in. Connections stay in the
// multi handle's cache from one report to the next (keep-alive). Neither
// copyable nor movable: curl keeps pointers into it. Not thread-safe.
class Client {
 public:
  explicit Client(const std::string& url) {
    if (!curlReady()) return;
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    HeaderList headers{curl_slist_append(nullptr, "Content-Type: application/json")};
    // Otherwise a large body waits for "100 Continue" first.
    if (headers && curl_slist_append(headers.get(), "Expect:") != nullptr) {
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
    ready_ = ok;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ready() const { return ready_; }

  // PUTs `body` (which must outlive the call) within `limit`. The status of
  // the last response, or the failure's text when no response came.
  std::expected<long, std::string> put(const std::string& body, milliseconds limit) {
    status_ = 0;
    location_ = false;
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
    // Mid-transfer this closes the connection; after a whole one it stays cached.
    curl_multi_remove_handle(multi_.get(), h);
    return outcome;
  }

 private:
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
    if (rc != CURLE_OK) {
      return std::unexpected(std::string{error_[0] != '\0' ? error_ : curl_easy_strerror(rc)});
    }
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  static bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  }

  // Sees every header line of every response, redirects and 1xx included.
  static size_t onHeader(char* data, size_t, size_t size, void* self) noexcept {
    auto& client = *static_cast<Client*>(self);
    const std::string_view line{data, size};
    const bool redirect = client.status_ >= 300 && client.status_ < 400;
    if (startsWithNoCase(line, "HTTP/")) {
      // "HTTP/1.1 204 No Content": the code follows the first blank.
      long status = 0;
      const auto blank = line.find(' ');
      for (auto i = blank == std::string_view::npos ? line.size() : blank + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      client.status_ = status;
      client.location_ = false;
      client.final_ = false;
    } else if (line == "\r\n" || line == "\n") {
      // curl follows a 3xx that names a new location; any other block from 200 on is the last.
      client.final_ = client.status_ >= 200 && !(redirect && client.location_);
    } else if (redirect && startsWithNoCase(line, "Location:")) {
      const auto value = line.substr(std::strlen("Location:"));
      client.location_ = value.find_first_not_of(" \t\r\n") != std::string_view::npos;
    }
    return size;
  }

  static size_t onBody(char*, size_t, size_t size, void*) noexcept { return size; }

  MultiHandle multi_;
  EasyHandle easy_;
  HeaderList headers_;
  bool ready_ = false;
  char error_[CURL_ERROR_SIZE] = {};
  long status_ = 0;        // of the response whose headers are arriving
  bool location_ = false;  // that response names a location
  bool final_ = false;     // that response is the last, and its headers are complete
};

void deliver(const Report& report, const Target& target, Client& client,
             milliseconds limit) noexcept {
  try {
    if (!report) {
      log::ErrorWith("no report to write", "failed to marshal content");
      return;
    }
    std::string body;
    try {
      body = ToJson(*report);
    } catch (const std::exception& e) {
      log::ErrorWith(e.what(), "failed to marshal content");
      return;
    }
    if (target.invalid()) {
      log::ErrorWith(*target.invalid(), "failed to create http put request");
      return;
    }
    if (!client.ready()) {
      log::ErrorWith("cannot set up the HTTP client", "failed to create http put request");
      return;
    }
    if (target.unusable()) {
      log::ErrorWith(target.describe(*target.unusable()), "failed to send content to MV");
      return;
    }
    const auto status = client.put(body, limit);
    if (!status) {
      log::ErrorWith(target.describe(status.error()), "failed to send content to MV");
      return;
    }
    if (*status != 200 && *status != 204) {
      log::Error("MV didn't accept our message, response {}", *status);
    }
    log::Debug("Message sent to MV, response code {}", *status);
  } catch (const std::exception& e) {
    // Out of memory somewhere above; the report is lost, the task goes on.
    log::ErrorWith(e.what(), "failed to send content to MV");
  }
}

}  // namespace

void Sender(const SenderConfig& config, sync::Channel<Report>& queue) noexcept {
  std::optional<Target> target;
  std::optional<Client> client;
  try {
    target.emplace(config.Endpoint);
    client.emplace(config.Endpoint);
  } catch (const std::exception& e) {
    log::ErrorWith(e.what(), "failed to create http put request");
  }

  // The drain is timed from the stop itself, not from when a request in
  // flight at that moment has finished.
  std::atomic<Clock::time_point> stoppedAt{Clock::now()};
  const std::stop_callback onStop{config.Context,
                                  [&]() noexcept { stoppedAt.store(Clock::now()); }};

  const auto send = [&](const Report& report, milliseconds limit) {
    if (target && client) {
      deliver(report, *target, *client, limit);
    } else {
      log::Error("failed to create http put request");
    }
  };

  while (!config.Context.stop_requested()) {
    std::optional<Report> report;
    try {
      report = queue.receive(config.Context);
    } catch (const std::exception& e) {
      log::ErrorWith(e.what(), "failed to receive a report");
      continue;
    }
    if (!report) break;
    send(*report, kExchangeLimit);
  }
  log::Info("Shutting down Sender");

  const auto drainEnd = stoppedAt.load() + config.DrainTimeout;
  for (;;) {
    const auto left = std::chrono::floor<milliseconds>(drainEnd - Clock::now());
    // curl reads a limit of 0 as none at all.
    if (left < milliseconds{1}) break;
    std::optional<Report> report;
    try {
      report = queue.try_receive();
    } catch (const std::exception&) {
      break;
    }
    if (!report) break;
    send(*report, std::min(kExchangeLimit, left));
  }
  log::Info("Sending exitting");
}

}  // namespace quillon::morvel
