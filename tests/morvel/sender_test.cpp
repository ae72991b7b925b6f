#include "morvel/sender.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "health/health.hpp"
#include "morvel/gzip.hpp"
#include "morvel/tls_files.hpp"
#include "support/http_backend.hpp"
#include "support/log_capture.hpp"
#include "support/pki.hpp"
#include "support/proxy_environment.hpp"
#include "support/temp_dir.hpp"

namespace quillon::morvel {
namespace {

using namespace std::chrono_literals;
using testing::CapturedRecord;
using ::testing::HasSubstr;
using testing::HttpBackend;
using testing::HttpReply;
using testing::LogCapture;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* kOfflineBody =
    R"({"ZKR-Header":{"rollingStockNumber":"9999","timeOfGeneration":"2024-03-05T07:08:09.012Z"},)"
    R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":false,"DeviceProperty":[]}]})";
constexpr const char* kSent = "Message sent to MV, response code 200";
constexpr const char* kSendFailed = "failed to send content to MV";
constexpr const char* kCreateFailed = "failed to create http put request";
constexpr const char* kShuttingDown = "Shutting down Sender";
constexpr const char* kExiting = "Sending exitting";
constexpr const char* kTlsFilesDoNotLoad =
    "mv_tls files do not load: every report over https fails until they are mended";

Report offlineReport() {
  return std::make_shared<const DeviceStatus>(
      DeviceStatus{{"9999", "2024-03-05T07:08:09.012Z"},
                   std::vector<Device>{{"CCTV", false, std::vector<DeviceProperty>{}}}});
}

using Summary = std::vector<std::pair<log::Level, std::string>>;

Summary summary(const std::vector<CapturedRecord>& records) {
  Summary out;
  for (const auto& r : records)
    out.emplace_back(r.level, r.message);
  return out;
}

std::pair<log::Level, std::string> debug(std::string m) {
  return {log::Level::Debug, m};
}
std::pair<log::Level, std::string> error(std::string m) {
  return {log::Level::Error, m};
}
std::pair<log::Level, std::string> info(std::string m) {
  return {log::Level::Info, m};
}
std::pair<log::Level, std::string> warn(std::string m) {
  return {log::Level::Warning, m};
}

// A loopback port that refuses connections: bound, so nobody else takes it, but not listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback back end that answers each request with the parts it is given,
// 100 ms apart, for responses the HTTP library cannot make (1xx before the last one).
class ScriptedBackend {
 public:
  explicit ScriptedBackend(std::vector<std::string> answer)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // One connection; a request is whole once its body, an offline report, has come.
    server_ = std::thread{[this, answer = std::move(answer)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
        if (got.ends_with("}]}")) {
          got.clear();
          for (const std::string& part : answer) {
            std::this_thread::sleep_for(100ms);
            if (::write(fd, part.data(), part.size()) < 0) break;
          }
        }
      }
      ::close(fd);
    }};
  }
  ~ScriptedBackend() {
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_;
  int port_ = 0;
  std::thread server_;
};

class SenderTest : public ::testing::Test {
 protected:
  void start(std::string endpoint, std::chrono::milliseconds drain = 0ms, LinkSettings link = {}) {
    worker_ = std::jthread{[this, endpoint = std::move(endpoint), drain,
                            link = std::move(link)](std::stop_token stop) {
      Sender(SenderConfig{endpoint, stop, drain, link}, queue_);
    }};
  }
  // The same with the whole configuration; its stop token is the worker's.
  void start(SenderConfig config) {
    worker_ = std::jthread{[this, config = std::move(config)](std::stop_token stop) mutable {
      config.Context = stop;
      Sender(config, queue_);
    }};
  }
  // Afterwards every record of the sender is in.
  void stop() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }
  void send(Report report) { ASSERT_TRUE(queue_.send(std::move(report))); }
  // Sends `count` reports one by one and waits for `message` after each.
  void sendEachAndWait(int count, const std::string& message) {
    for (int i = 0; i < count; ++i) {
      log_.clear();
      send(offlineReport());
      ASSERT_TRUE(log_.waitForMessage(message)) << "report " << i;
    }
  }

  LogCapture log_{log::Level::Debug};
  HttpBackend backend_;
  sync::Channel<Report> queue_{10};
  std::jthread worker_;  // last, so it is stopped before the rest goes
};

const Summary kShutdown = {info(kShuttingDown), info(kExiting)};

Summary then(Summary head, const Summary& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class SenderStatusTest : public SenderTest, public ::testing::WithParamInterface<int> {};

TEST_P(SenderStatusTest, JudgesTheStatusAndNeverResends) {
  const int status = GetParam();
  backend_.setStatus(status);
  start(backend_.url("/status"));
  send(offlineReport());
  ASSERT_TRUE(backend_.waitForRequests(1));
  stop();

  Summary expected;
  if (status != 200 && status != 204) {
    expected.push_back(error(fmt::format("MV didn't accept our message, response {}", status)));
  }
  expected.push_back(debug(fmt::format("Message sent to MV, response code {}", status)));
  EXPECT_EQ(summary(log_.records()), then(expected, kShutdown));
  for (const auto& r : log_.records())
    EXPECT_EQ(r.error, std::nullopt) << r.message;
  EXPECT_EQ(backend_.requestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SenderStatusTest, ::testing::Values(200, 204, 201, 404, 500));

TEST_F(SenderTest, PutsTheBodyAsJsonWithoutExpect) {
  start(backend_.url("/mv/status?unit=9999"));
  send(offlineReport());
  ASSERT_TRUE(backend_.waitForRequests(1));
  const auto request = backend_.requests().front();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, "/mv/status?unit=9999");
  EXPECT_EQ(request.body, kOfflineBody);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Content-Length"), "179");
  EXPECT_EQ(request.header("Expect"), std::nullopt);
}

// Without link settings the request carries what it always did, and nothing more.
TEST_F(SenderTest, PlainRequestHasOnlyItsUsualHeaders) {
  start(backend_.url());
  send(offlineReport());
  ASSERT_TRUE(backend_.waitForRequests(1));
  std::set<std::string> names;
  const auto requests = backend_.requests();
  for (const auto& [name, value] : requests.front().headers)
    // The server library adds the peer's addresses as headers of its own.
    if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Content-Length", "Content-Type", "Host",
                                          "User-Agent"}));
}

TEST_F(SenderTest, GzipSendsTheSameBodyCompressedAndCountsWhatWent) {
  Gzip gzip;
  const std::string compressed{*gzip.compress(kOfflineBody)};
  const auto before = health::Process().Take().bytesSent;
  start(backend_.url(), 0ms, LinkSettings{{}, ContentEncoding::Gzip, {}});
  sendEachAndWait(2, kSent);
  stop();
  const auto request = backend_.requests().front();
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(compressed.size()));
  // The back end's library undoes the gzip: the body it hands on is today's.
  EXPECT_EQ(request.body, kOfflineBody);
  EXPECT_EQ(health::Process().Take().bytesSent - before, 2 * compressed.size());
}

TEST_F(SenderTest, BytesCountWhatReachedTheWireOnly) {
  const RefusingPort refusing;
  const auto before = health::Process().Take().bytesSent;
  start(refusing.url());
  sendEachAndWait(1, kSendFailed);
  stop();
  EXPECT_EQ(health::Process().Take().bytesSent, before);
  start(backend_.url());
  backend_.setStatus(500);  // refused, but sent
  sendEachAndWait(2, "Message sent to MV, response code 500");
  stop();
  EXPECT_EQ(health::Process().Take().bytesSent - before, 2 * std::string_view{kOfflineBody}.size());
}

TEST_F(SenderTest, ExtraHeadersGoWithEveryReportAndTheirValuesNeverInARecord) {
  const std::string token = "Bearer s3cr3t.t0ken";
  const LinkSettings link{
      {}, ContentEncoding::Identity, {{"Authorization", token}, {"X-Train", "4711"}}};
  start(backend_.url(), 0ms, link);
  sendEachAndWait(2, kSent);
  stop();
  for (const auto& request : backend_.requests()) {
    EXPECT_EQ(request.header("Authorization"), token);
    EXPECT_EQ(request.header("X-Train"), "4711");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
  const RefusingPort refusing;
  start(refusing.url(), 0ms, link);
  sendEachAndWait(1, kSendFailed);
  stop();
  for (const auto& r : log_.records())
    for (const std::string& text : {r.message, r.error.value_or("")})
      EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
}

// A redirect elsewhere gets the report, but none of the extra headers.
TEST_F(SenderTest, ExtraHeadersStayWithTheEndpointsOrigin) {
  const LinkSettings link{
      {}, ContentEncoding::Identity, {{"X-Api-Key", "k3y"}, {"Authorization", "Bearer t0k"}}};
  struct Case {
    const char* name;
    bool elsewhere;  // the redirect leads to the other back end
    std::string (*location)(const HttpBackend& first, const HttpBackend& other);
    bool headers;
  };
  const Case cases[] = {
      {"relative", false, [](const HttpBackend&, const HttpBackend&) { return std::string{"/b"}; },
       true},
      {"absolute, same origin", false,
       [](const HttpBackend& first, const HttpBackend&) { return first.url("/b"); }, true},
      {"scheme in another case", false,
       [](const HttpBackend& first, const HttpBackend&) {
         return "HTTP://127.0.0.1:" + std::to_string(first.port()) + "/b";
       },
       true},
      {"another port", true,
       [](const HttpBackend&, const HttpBackend& other) { return other.url("/b"); }, false},
      {"another host", false,
       [](const HttpBackend& first, const HttpBackend&) {
         return "http://localhost:" + std::to_string(first.port()) + "/b";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpBackend first;
    HttpBackend other;
    first.pushReply({.status = 307, .headers = {{"Location", c.location(first, other)}}});
    log_.clear();
    start(first.url("/a"), 0ms, link);
    send(offlineReport());
    ASSERT_TRUE(log_.waitForMessage(kSent));
    stop();
    const auto at = (c.elsewhere ? other : first).requests();
    ASSERT_FALSE(at.empty());
    const auto& followed = at.back();
    EXPECT_EQ(followed.path, "/b");
    EXPECT_EQ(followed.method, "PUT");
    EXPECT_EQ(followed.body, kOfflineBody);
    EXPECT_EQ(followed.header("Content-Type"), "application/json");
    EXPECT_EQ(followed.header("X-Api-Key"),
              c.headers ? std::optional<std::string>{"k3y"} : std::nullopt);
    EXPECT_EQ(followed.header("Authorization"),
              c.headers ? std::optional<std::string>{"Bearer t0k"} : std::nullopt);
    EXPECT_EQ(first.requests().front().header("X-Api-Key"), "k3y");
  }
}

// A chain that leaves the origin and comes back takes the headers again
// only where they belong.
TEST_F(SenderTest, ExtraHeadersReturnWithTheOrigin) {
  HttpBackend other;
  backend_.pushReply({.status = 302, .headers = {{"Location", other.url("/away")}}});
  other.pushReply({.status = 308, .headers = {{"Location", backend_.url("/home")}}});
  start(backend_.url("/a"), 0ms, LinkSettings{{}, ContentEncoding::Identity, {{"X-Api-Key", "k"}}});
  send(offlineReport());
  ASSERT_TRUE(log_.waitForMessage(kSent));
  stop();
  ASSERT_EQ(backend_.requestCount(), 2u);
  EXPECT_EQ(other.requests().front().header("X-Api-Key"), std::nullopt);
  EXPECT_EQ(backend_.requests().back().path, "/home");
  EXPECT_EQ(backend_.requests().back().header("X-Api-Key"), "k");
}

// The endpoint's user and password go on to its own origin, as libcurl kept
// them, and nowhere else.
TEST_F(SenderTest, UrlCredentialsFollowOnlyWithinTheOrigin) {
  const std::string basic = "Basic bXY6cGE1NXdvcmQ=";  // mv:pa55word
  for (const bool home : {true, false}) {
    SCOPED_TRACE(home);
    HttpBackend first;
    HttpBackend other;
    first.pushReply({.status = 307, .headers = {{"Location", (home ? first : other).url("/b")}}});
    log_.clear();
    start("http://mv:pa55word@127.0.0.1:" + std::to_string(first.port()) + "/a");
    send(offlineReport());
    ASSERT_TRUE(log_.waitForMessage(kSent));
    stop();
    EXPECT_EQ(first.requests().front().header("Authorization"), basic);
    const auto followed = (home ? first : other).requests().back();
    EXPECT_EQ(followed.path, "/b");
    EXPECT_EQ(followed.header("Authorization"),
              home ? std::optional<std::string>{basic} : std::nullopt);
  }
}

TEST_F(SenderTest, SendsThePathUnchanged) {
  for (const std::string path : {"/a/../b", "/a/./b", "/../x", "/a/%2e%2e/b", "/a//b?c=/../d"}) {
    SCOPED_TRACE(path);
    HttpBackend backend;
    std::jthread worker{[&](std::stop_token stop) {
      Sender(SenderConfig{backend.url(path), stop, 0ms}, queue_);
    }};
    send(offlineReport());
    ASSERT_TRUE(backend.waitForRequests(1));
    EXPECT_EQ(backend.requests().front().path, path);
  }
}

TEST_F(SenderTest, SchemeInAnyCase) {
  for (const std::string scheme : {"HTTP", "Http", "hTtP"}) {
    SCOPED_TRACE(scheme);
    HttpBackend backend;
    const std::string endpoint = scheme + "://127.0.0.1:" + std::to_string(backend.port()) + "/x";
    std::jthread worker{[&](std::stop_token stop) {
      Sender(SenderConfig{endpoint, stop, 0ms}, queue_);
    }};
    send(offlineReport());
    ASSERT_TRUE(backend.waitForRequests(1));
    EXPECT_EQ(backend.requests().front().path, "/x");
  }
}

// curl asks large bodies for "100 Continue" first unless told not to.
TEST_F(SenderTest, LargeBodyGoesAtOnce) {
  auto big = std::make_shared<DeviceStatus>(*offlineReport());
  (*big->Device)[0].Properties->push_back({"ETH_CCTV_BIG", true, std::string(2 << 20, 'v'), "t"});
  start(backend_.url());
  send(big);
  ASSERT_TRUE(backend_.waitForRequests(1));
  const auto request = backend_.requests().front();
  EXPECT_EQ(request.header("Expect"), std::nullopt);
  EXPECT_EQ(request.body, ToJson(*big));
  ASSERT_TRUE(log_.waitForMessage(kSent));
}

TEST_F(SenderTest, GivesUpAfterOneSecondAndGoesOn) {
  backend_.pushReply({.status = 200, .delay = 2s});
  start(backend_.url());
  const auto begin = Clock::now();
  send(offlineReport());
  send(offlineReport());
  ASSERT_TRUE(log_.waitForMessage(kSendFailed));
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1900ms) << "waited for the slow answer";
  ASSERT_TRUE(log_.waitForMessage(kSent));
  stop();

  EXPECT_EQ(summary(log_.records()), then({error(kSendFailed), debug(kSent)}, kShutdown));
  EXPECT_THAT(log_.records().front().error.value_or(""), HasSubstr("timed out"));
  EXPECT_EQ(backend_.requestCount(), 2u);
}

TEST_F(SenderTest, SlowBodyDoesNotHoldTheSender) {
  backend_.pushReply({.status = 200, .body = "accepted", .bodyDelay = 10s});
  start(backend_.url());
  send(offlineReport());
  send(offlineReport());
  ASSERT_TRUE(backend_.waitForRequests(1));
  // Waiting for the body would hold the next request until the 1-second limit.
  EXPECT_TRUE(backend_.waitForRequests(2, 900ms));
  ASSERT_TRUE(backend_.waitForRequests(2));
  stop();
  EXPECT_EQ(summary(log_.records()), then({debug(kSent), debug(kSent)}, kShutdown));
}

TEST_F(SenderTest, ReusesOneConnection) {
  start(backend_.url());
  for (int i = 0; i < 5; ++i)
    send(offlineReport());
  ASSERT_TRUE(backend_.waitForRequests(5));
  stop();
  std::set<int> ports;
  for (const auto& r : backend_.requests())
    ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

class SenderRedirectTest : public SenderTest, public ::testing::WithParamInterface<int> {};

TEST_P(SenderRedirectTest, FollowsWithTheSameRequest) {
  backend_.pushReply({.status = GetParam(), .headers = {{"Location", "/moved"}}});
  backend_.setStatus(204);
  start(backend_.url("/first"));
  send(offlineReport());
  ASSERT_TRUE(backend_.waitForRequests(2));
  stop();

  EXPECT_EQ(summary(log_.records()),
            then({debug("Message sent to MV, response code 204")}, kShutdown));
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/moved");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, kOfflineBody);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

INSTANTIATE_TEST_SUITE_P(Redirects, SenderRedirectTest, ::testing::Values(301, 302, 303, 307, 308));

// The status logged is the last response's: a 1xx is not it, nor is a 3xx
// without a location to follow.
TEST_F(SenderTest, JudgesTheLastResponseOnly) {
  const std::string empty = "Content-Length: 0\r\n\r\n";
  const struct {
    std::vector<std::string> answer;
    long status;
  } cases[] = {
      {{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + empty},
       204},
      {{"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 500 Oops\r\n" + empty}, 500},
      {{"HTTP/1.1 302 Found\r\nLocation: \r\n" + empty}, 302},
      {{"HTTP/1.1 300 Multiple Choices\r\n" + empty}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const ScriptedBackend backend{c.answer};
    log_.clear();
    start(backend.url());
    sendEachAndWait(2, fmt::format("Message sent to MV, response code {}", c.status));
    stop();
  }
}

TEST_F(SenderTest, TheTenthRedirectInARowIsAFailure) {
  struct Case {
    int redirects;  // before a 200
    const char* message;
  };
  for (const Case c : {Case{9, kSent}, Case{10, kSendFailed}, Case{1000, kSendFailed}}) {
    SCOPED_TRACE(c.redirects);
    HttpBackend backend;
    for (int i = 0; i < c.redirects; ++i)
      backend.pushReply({.status = 302, .headers = {{"Location", "/loop"}}});
    log_.clear();
    start(backend.url("/loop"));
    send(offlineReport());
    ASSERT_TRUE(log_.waitForMessage(c.message));
    stop();
    if (c.message == kSendFailed) {
      EXPECT_EQ(summary(log_.records()), then({error(kSendFailed)}, kShutdown));
      EXPECT_THAT(log_.records().front().error.value_or(""), HasSubstr("redirects"));
    }
    EXPECT_EQ(backend.requestCount(), static_cast<std::size_t>(std::min(c.redirects + 1, 10)));
  }
}

TEST_F(SenderTest, RedirectsOnlyToHttp) {
  for (const std::string& target : {"ftp://127.0.0.1:" + std::to_string(backend_.port()) + "/x",
                                    std::string{"file:///etc/hostname"}}) {
    SCOPED_TRACE(target);
    HttpBackend backend;
    backend.setReply({.status = 302, .headers = {{"Location", target}}});
    {
      std::jthread worker{[&](std::stop_token stop) {
        Sender(SenderConfig{backend.url(), stop, 0ms}, queue_);
      }};
      log_.clear();
      send(offlineReport());
      ASSERT_TRUE(log_.waitForMessage(kSendFailed));
    }
    EXPECT_EQ(backend.requestCount(), 1u);
    EXPECT_EQ(summary(log_.records()), then({error(kSendFailed)}, kShutdown));
  }
}

TEST_F(SenderTest, EndpointsThatFailEveryReport) {
  const RefusingPort refusing;
  const std::string port = std::to_string(backend_.port());
  const std::string hostPort = "127.0.0.1:" + port;
  struct Case {
    const char* name;
    std::string endpoint;
    const char* message;
  };
  // One row per way of failing; the endpoint's own tests sort every other text.
  const Case cases[] = {
      {"refused connection", refusing.url(), kSendFailed},
      {"invalid URL", "http://127.0.0.1:99999/", kCreateFailed},
      {"control character", "http://" + hostPort + "/a\tb", kCreateFailed},
      {"empty endpoint", "", kSendFailed},
      {"no scheme", "127.0.0.1/status", kSendFailed},
      {"other scheme", "ftp://" + hostPort + "/", kSendFailed},
      {"no host", "http://:" + port + "/", kSendFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.endpoint);
    sendEachAndWait(3, c.message);
    stop();
    const auto records = log_.records();
    ASSERT_EQ(summary(records), then({error(c.message)}, kShutdown));
    EXPECT_THAT(records.front().error.value_or(""), Not(::testing::IsEmpty()));
  }
  EXPECT_EQ(backend_.requestCount(), 0u);
}

TEST_F(SenderTest, PasswordNeverLogged) {
  const RefusingPort refusing;
  const std::string plain = "Sup3rS3cret";
  const std::string encoded = "p%40ssw0rd";  // "p@ssw0rd"
  struct Case {
    const char* name;
    std::string endpoint;
    const char* message;
  };
  const auto atBackend = [&](const std::string& userinfo, const std::string& path) {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(backend_.port()) + path;
  };
  backend_.setReply({.status = 302, .headers = {{"Location", "/loop"}}});
  // Rows that reach curl; the endpoint's own tests cover texts refused before.
  const Case cases[] = {
      {"refused", refusing.url("mv:" + plain + "@"), kSendFailed},
      {"refused, encoded", refusing.url("mv:" + encoded + "@"), kSendFailed},
      {"unparsable", "http://mv:" + plain + "@exa mple.com/", kCreateFailed},
      {"redirect loop", atBackend("mv:" + plain + "@", "/loop"), kSendFailed},
      {"wrong scheme", "ftp://mv:" + plain + "@127.0.0.1/", kSendFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    start(c.endpoint);
    send(offlineReport());
    ASSERT_TRUE(log_.waitForMessage(c.message));
    stop();
    for (const auto& r : log_.records()) {
      for (const std::string& text : {r.message, r.error.value_or("")}) {
        EXPECT_THAT(text, Not(HasSubstr(plain)));
        EXPECT_THAT(text, Not(HasSubstr(encoded)));
        EXPECT_THAT(text, Not(HasSubstr("p@ssw0rd")));
      }
    }
  }
  // The name of the user still helps whoever reads the log.
  start(refusing.url("mv:" + plain + "@"));
  sendEachAndWait(1, kSendFailed);
  EXPECT_THAT(log_.with(kSendFailed).front().error.value_or(""), HasSubstr("mv:xxxxx@127.0.0.1"));
}

// What a proxy between does is worded as the proxy's, the proxy masked; the
// back end's own 407 keeps the back end's words.
TEST_F(SenderTest, AProxysRefusalIsTheProxys) {
  HttpBackend strict;
  strict.setReply({.status = 407, .headers = {{"Proxy-Authenticate", "Basic realm=\"gw\""}}});
  const RefusingPort down;
  const std::string port = std::to_string(strict.port());
  const std::string downPort = down.url().substr(17, down.url().size() - 18);
  const std::string put = "PUT \"" + backend_.url() + "\": ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int backendStatus;
    Summary records;
    std::string error;  // of the first record; the rest of a line that varies is left out
  };
  const Case cases[] = {
      {"the proxy answers 407",
       {{"http_proxy", "http://fleet:pa55word@127.0.0.1:" + port}},
       200,
       {error("proxy didn't accept our message, response 407")},
       put + "proxy http://xxxxx:xxxxx@127.0.0.1:" + port + "/"},
      {"the proxy cannot be reached",
       {{"http_proxy", "http://fleet:pa55word@127.0.0.1:" + downPort}},
       200,
       {error("failed to reach the proxy")},
       put + "proxy http://xxxxx:xxxxx@127.0.0.1:" + downPort +
           "/: Failed to connect to 127.0.0.1 port " + downPort},
      {"no_proxy names the back end",
       {{"http_proxy", down.url()}, {"no_proxy", "127.0.0.1"}},
       200,
       {debug(kSent)},
       ""},
      {"the back end answers 407",
       {},
       407,
       {error("MV didn't accept our message, response 407"),
        debug("Message sent to MV, response code 407")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ProxyEnvironment env{c.env};
    backend_.setStatus(c.backendStatus);
    log_.clear();
    start(backend_.url());
    send(offlineReport());
    ASSERT_TRUE(log_.waitForMessage(c.records.back().second));
    stop();
    const auto records = log_.records();
    EXPECT_EQ(summary(records), then(c.records, kShutdown));
    if (c.error.empty()) {
      EXPECT_EQ(records.front().error, std::nullopt);
    } else {
      EXPECT_THAT(records.front().error.value_or(""), ::testing::StartsWith(c.error));
    }
  }
}

TEST_F(SenderTest, UnwritableReportIsDroppedAndTheNextGoes) {
  start(backend_.url());
  send(nullptr);
  send(offlineReport());
  ASSERT_TRUE(backend_.waitForRequests(1));
  stop();
  EXPECT_EQ(summary(log_.records()),
            then({error("failed to marshal content"), debug(kSent)}, kShutdown));
  EXPECT_NE(log_.records().front().error, std::nullopt);
}

// Runs the sender on this thread with its stop already fired.
void runStopped(const std::string& endpoint, std::chrono::milliseconds drain,
                sync::Channel<Report>& queue) {
  std::stop_source source;
  source.request_stop();
  Sender(SenderConfig{endpoint, source.get_token(), drain}, queue);
}

TEST_F(SenderTest, DeliversWhatIsQueuedWithinTheDrainTime) {
  struct Case {
    std::chrono::milliseconds drain;
    std::size_t delivered;
  };
  for (const Case c : {Case{0ms, 0}, Case{10s, 3}}) {
    SCOPED_TRACE(c.drain.count());
    HttpBackend backend;
    log_.clear();
    for (int i = 0; i < 3; ++i)
      send(offlineReport());
    runStopped(backend.url(), c.drain, queue_);
    EXPECT_EQ(backend.requestCount(), c.delivered);
    Summary expected{info(kShuttingDown)};
    for (std::size_t i = 0; i < c.delivered; ++i)
      expected.push_back(debug(kSent));
    expected.push_back(info(kExiting));
    EXPECT_EQ(summary(log_.records()), expected);
    while (queue_.try_receive()) {
    }
  }
}

TEST_F(SenderTest, DrainEndsOnTimeWhenTheBackendHangs) {
  struct Case {
    std::chrono::milliseconds drain;
    std::size_t requests;
  };
  // The first request takes what is left of the drain; after it, less than
  // 100 ms is left, so no second one starts. Under 100 ms none starts at all.
  for (const Case c : {Case{300ms, 1}, Case{250ms, 1}, Case{99ms, 0}}) {
    SCOPED_TRACE(c.drain.count());
    HttpBackend backend;
    backend.setDelay(10s);
    log_.clear();
    for (int i = 0; i < 3; ++i)
      send(offlineReport());
    const auto begin = Clock::now();
    runStopped(backend.url(), c.drain, queue_);
    // Not the full 1-second limit: each request gets only what is left of the drain.
    EXPECT_LT(Clock::now() - begin, 900ms);
    Summary expected{info(kShuttingDown)};
    if (c.requests == 1) expected.push_back(error(kSendFailed));
    expected.push_back(info(kExiting));
    EXPECT_EQ(summary(log_.records()), expected);
    EXPECT_EQ(backend.requestCount(), c.requests);
    while (queue_.try_receive()) {
    }
  }
}

TEST_F(SenderTest, StopDuringARequestStillDeliversTheQueue) {
  backend_.pushReply({.status = 200, .delay = 500ms});
  start(backend_.url(), 10s);
  for (int i = 0; i < 4; ++i)
    send(offlineReport());
  ASSERT_TRUE(backend_.waitForRequests(1));
  stop();
  EXPECT_EQ(backend_.requestCount(), 4u);
  EXPECT_EQ(summary(log_.records()), (Summary{debug(kSent), info(kShuttingDown), debug(kSent),
                                              debug(kSent), debug(kSent), info(kExiting)}));
}

// A report received `age` before `now`: from a datagram of `kind`, or an
// offline report without one.
Report receivedAgo(Clock::time_point now, std::chrono::nanoseconds age,
                   std::optional<health::Kind> kind) {
  DeviceStatus status = *offlineReport();
  status.Kind = kind;
  if (kind) {
    status.Device->front().IsAvailable = true;
    const char* first =
        *kind == health::Kind::Diag ? "ETH_CCTV_SystemLifeSign" : "ETH_CCTV_DVRSysSwV";
    status.Device->front().Properties->push_back({first, true, "1", "2024-03-05T07:08:09.012Z"});
  }
  status.Received = now - std::chrono::duration_cast<Clock::duration>(age);
  return std::make_shared<const DeviceStatus>(std::move(status));
}

constexpr const char* kStaleBegins = "Reports waited too long to be sent, dropping stale ones";

// A report is as old as its datagram's wait in the socket and in the queue:
// one older than the limit when the sender takes it is not sent but counted
// with the stale datagrams of its kind and kept through OnStale. Ages are read
// on the monotonic clock only, so a step of the wall clock changes nothing.
TEST_F(SenderTest, DropsAReportOlderThanTheLimitWhenTakenAndWarnsOncePerRun) {
  constexpr auto kLimit = 30s;
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    std::optional<health::Kind> kind;
    bool sent;
  };
  const Case cases[] = {
      {"a bit younger", kLimit - 1ms, health::Kind::Diag, true},
      {"at the limit", kLimit, std::nullopt, true},
      {"just older", kLimit + 1ms, health::Kind::Diag, false},
      {"an hour older", kLimit + 1h, health::Kind::Swv, false},
      {"offline, older", kLimit + 1ms, std::nullopt, false},
      {"fresh again", 0ms, health::Kind::Swv, true},
  };
  for (const auto wallStep : {0h, 1h, -1h}) {
    SCOPED_TRACE(wallStep.count());
    HttpBackend backend;
    log_.clear();
    std::vector<Report> kept;
    SenderConfig config{backend.url(), {}, 0ms};
    config.StaleLimit = kLimit;
    config.OnStale = [&](const Report& report) { kept.push_back(report); };
    config.Clocks.Wall = [wallStep] { return std::chrono::system_clock::now() + wallStep; };
    config.Clocks.Monotonic = [now] { return now; };
    const health::Snapshot before = health::Process().Take();
    std::vector<Report> dropped;
    std::size_t sent = 0;
    for (const Case& c : cases) {
      Report report = receivedAgo(now, c.age, c.kind);
      if (!c.sent) dropped.push_back(report);
      sent += c.sent ? 1 : 0;
      send(std::move(report));
    }
    start(config);
    ASSERT_TRUE(backend.waitForRequests(sent));
    stop();

    EXPECT_EQ(backend.requestCount(), sent);
    EXPECT_EQ(kept, dropped);
    EXPECT_EQ(summary(log_.records()),
              then({debug(kSent), debug(kSent), warn(kStaleBegins),
                    warn("Sending fresh reports again: 3 dropped as stale"), debug(kSent)},
                   kShutdown));
    const health::Snapshot after = health::Process().Take();
    for (const auto kind : {health::Kind::Diag, health::Kind::Swv}) {
      const auto k = static_cast<std::size_t>(kind);
      EXPECT_EQ(after.kinds[k].stale - before.kinds[k].stale, 1u) << k;
    }
  }
}

// What is still queued at the stop goes by the same rule.
TEST_F(SenderTest, DrainDropsWhatIsTooOld) {
  const Clock::time_point now = Clock::now();
  send(receivedAgo(now, 31s, std::nullopt));
  send(receivedAgo(now, 29s, std::nullopt));
  SenderConfig config{backend_.url(), {}, 10s};
  config.StaleLimit = 30s;
  config.Clocks.Monotonic = [now] { return now; };
  std::stop_source stopped;
  stopped.request_stop();
  config.Context = stopped.get_token();
  Sender(config, queue_);
  EXPECT_EQ(backend_.requestCount(), 1u);
  EXPECT_EQ(summary(log_.records()),
            (Summary{info(kShuttingDown), warn(kStaleBegins), debug(kSent),
                     warn("Stopped sending: 1 dropped as stale"), info(kExiting)}));
}

// Behind a slow back end the ages hover at the limit: reports just under it
// go, those just over it do not, and the episode lasts until one goes with
// half the limit to spare.
TEST_F(SenderTest, ReportsHoveringAtTheLimitAreOneEpisode) {
  const Clock::time_point now = Clock::now();
  for (const auto age : {31s, 29s, 31s, 16s, 31s, 15s, 0s})
    send(receivedAgo(now, age, health::Kind::Diag));
  SenderConfig config{backend_.url(), {}, 0ms};
  config.StaleLimit = 30s;
  config.Clocks.Monotonic = [now] { return now; };
  start(config);
  ASSERT_TRUE(backend_.waitForRequests(4));
  stop();
  EXPECT_EQ(summary(log_.records()), then({warn(kStaleBegins), debug(kSent), debug(kSent),
                                           warn("Sending fresh reports again: 3 dropped as stale"),
                                           debug(kSent), debug(kSent)},
                                          kShutdown));
}

// A TLS file that does not load fails each report over https with why, at
// once, and is read again once it changes.
TEST_F(SenderTest, TlsFilesThatDoNotLoadFailEachReportUntilMended) {
  const testing::TestCa ca;
  const testing::Issued client = ca.issue(testing::Use::Client, "quillon", 7);
  const RefusingPort refusing;
  const std::string endpoint = "https://127.0.0.1:" + refusing.url().substr(17);
  const std::string huge(kLongestTlsFile + 1, '-');
  struct Case {
    const char* name;
    const char* key;  // the broken one
    std::string bad;  // its text; empty: no file
    bool folder;      // a folder in its place
    std::string reason;
  };
  const Case cases[] = {
      {"CA file too long", "ca_file", huge, false, ": longer than 4 MiB, no PEM file"},
      {"CA file missing", "ca_file", "", false, ": no such file or directory"},
      {"CA file a folder", "ca_file", "", true, ": is a directory"},
      {"CA file not PEM", "ca_file", "not PEM\n", false, " holds no PEM certificate"},
      {"key not PEM", "key_file", "not a key\n", false, " holds no PEM private key"},
      {"key too long", "key_file", huge, false, ": longer than 4 MiB, no PEM file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const std::string key = c.key;
    const TlsSettings tls{(dir.path() / "ca.pem").string(), (dir.path() / "c.crt").string(),
                          (dir.path() / "c.key").string(), ""};
    const std::string broken = key == "ca_file" ? tls.CaFile : tls.KeyFile;
    const std::string good = key == "ca_file" ? ca.certPem() : client.key;
    testing::WriteFile(tls.CaFile, ca.certPem());
    testing::WriteFile(tls.CertFile, client.cert);
    testing::WriteFile(tls.KeyFile, client.key);
    std::filesystem::remove(broken);
    if (c.folder) std::filesystem::create_directory(broken);
    if (!c.bad.empty()) testing::WriteFile(broken, c.bad);
    const std::string problem = "mv_tls " + key + " " + broken + c.reason;

    log_.clear();
    start(endpoint, 0ms, LinkSettings{tls, ContentEncoding::Identity, {}});
    ASSERT_TRUE(log_.waitForMessage(kTlsFilesDoNotLoad));
    EXPECT_EQ(log_.records(),
              (std::vector<CapturedRecord>{{log::Level::Error, kTlsFilesDoNotLoad, problem}}));
    for (int i = 0; i < 3; ++i) {
      log_.clear();
      send(offlineReport());
      ASSERT_TRUE(log_.waitForMessage(kSendFailed));
      EXPECT_EQ(log_.records(),
                (std::vector<CapturedRecord>{
                    {log::Level::Error, kSendFailed, "PUT \"" + endpoint + "\": " + problem}}));
    }

    // Mended: the next look reads it, and the report goes as far as the refused port.
    std::filesystem::remove_all(broken);
    testing::WriteFile(broken, good);
    bool healed = false;
    for (int i = 0; i < 40 && !healed; ++i) {
      log_.clear();
      send(offlineReport());
      ASSERT_TRUE(log_.waitForMessage(kSendFailed));
      healed =
          log_.with(kSendFailed).front().error.value_or("").find("mv_tls") == std::string::npos;
      if (!healed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(healed);
    stop();
  }
}

// Over plain http the TLS files are not used, so they cannot fail a report.
TEST_F(SenderTest, TlsFilesThatDoNotLoadLeavePlainHttpAlone) {
  const testing::TempDir dir;
  const std::string missing = (dir.path() / "missing.pem").string();
  start(backend_.url(), 0ms, LinkSettings{{missing, "", "", ""}, ContentEncoding::Identity, {}});
  ASSERT_TRUE(log_.waitForMessage(kTlsFilesDoNotLoad));
  EXPECT_EQ(log_.records().front().error,
            "mv_tls ca_file " + missing + ": no such file or directory");
  sendEachAndWait(2, kSent);
  EXPECT_EQ(backend_.requestCount(), 2u);
}

// A journal that holds the bodies it is given and records what the sender tells it.
class ScriptedJournal final : public Backlog {
 public:
  explicit ScriptedJournal(std::vector<std::string> held) : held_(held.begin(), held.end()) {}
  std::optional<std::string_view> Oldest() noexcept override {
    if (held_.empty()) return std::nullopt;
    return std::string_view{held_.front()};
  }
  void RemoveOldest(Removal why) noexcept override {
    removed.push_back(why);
    held_.pop_front();
  }
  void Settled(const DeviceStatus& report, Delivery delivery) noexcept override {
    settled.emplace_back(report.Header.TimeOfGeneration, delivery);
  }
  std::size_t held() const { return held_.size(); }

  std::vector<Removal> removed;
  std::vector<std::pair<std::string, Delivery>> settled;

 private:
  std::deque<std::string> held_;
};

class SenderJournalTest : public SenderTest {
 protected:
  void startWith(Backlog& journal, const std::string& endpoint,
                 std::chrono::milliseconds drain = 0ms) {
    worker_ = std::jthread{[this, &journal, endpoint, drain](std::stop_token stop) {
      SenderConfig config{endpoint, stop, drain};
      config.Journal = &journal;
      Sender(config, queue_);
    }};
  }
};

// History first, oldest first; what holds the rest back, what is dropped.
TEST_F(SenderJournalTest, ReplaysOldestFirstAndSortsTheAnswers) {
  using Delivery = Backlog::Delivery;
  using Removal = Backlog::Removal;
  const std::string h1 = R"({"held":1})";
  const std::string h2 = R"({"held":2})";
  const struct {
    std::vector<int> answers;  // in order; 204 after them
    std::vector<std::string> requests;
    std::vector<Removal> removed;
    Delivery live;
    std::size_t held;
  } cases[] = {
      {{}, {h1, h2, kOfflineBody}, {Removal::Accepted, Removal::Accepted}, Delivery::Accepted, 0},
      {{503}, {h1}, {}, Delivery::NotAccepted, 2},
      {{408}, {h1}, {}, Delivery::NotAccepted, 2},
      {{429}, {h1}, {}, Delivery::NotAccepted, 2},
      {{204, 599}, {h1, h2}, {Removal::Accepted}, Delivery::NotAccepted, 1},
      {{400, 201},
       {h1, h2, kOfflineBody},
       {Removal::Refused, Removal::Refused},
       Delivery::Accepted,
       0},
      {{204, 204, 500},
       {h1, h2, kOfflineBody},
       {Removal::Accepted, Removal::Accepted},
       Delivery::NotAccepted,
       0},
      {{204, 204, 404},
       {h1, h2, kOfflineBody},
       {Removal::Accepted, Removal::Accepted},
       Delivery::NotAccepted,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    HttpBackend backend;
    for (const int status : c.answers)
      backend.pushReply({.status = status});
    backend.setStatus(204);
    ScriptedJournal journal{{h1, h2}};
    log_.clear();
    startWith(journal, backend.url());
    send(offlineReport());
    ASSERT_TRUE(backend.waitForRequests(c.requests.size()));
    ASSERT_TRUE(log_.waitFor([](const CapturedRecord& r) {
      return r.message.starts_with("Message sent to MV") || r.message == kSendFailed;
    }));
    stop();
    std::vector<std::string> bodies;
    for (const auto& r : backend.requests())
      bodies.push_back(r.body);
    EXPECT_EQ(bodies, c.requests);
    EXPECT_EQ(journal.removed, c.removed);
    EXPECT_EQ(journal.held(), c.held);
    EXPECT_THAT(journal.settled,
                ::testing::ElementsAre(std::pair{std::string{"2024-03-05T07:08:09.012Z"}, c.live}));
  }
}

// One request per report while the link is down: the present waits behind the past.
TEST_F(SenderJournalTest, HeldBackReportCountsAsFailedWithTheReplaysOutcome) {
  enum class Way { Answers503, Refused, ProxyRefuses };
  HttpBackend proxy;
  proxy.setStatus(407);
  const struct {
    Way way;
    std::string error;
    std::uint64_t failed, refused;  // counted: the replay's and the held-back report's
  } cases[] = {
      {Way::Answers503, "not sent: the outage journal's oldest report did not go (response 503)", 1,
       1},
      {Way::Refused, "not sent: the outage journal's oldest report did not go (PUT ", 2, 0},
      // The back end never saw it: kept, not refused for good.
      {Way::ProxyRefuses,
       "not sent: the outage journal's oldest report did not go (proxy response 407)", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.way));
    HttpBackend backend;
    backend.setStatus(503);
    const RefusingPort refusing;
    const testing::ProxyEnvironment env{
        c.way == Way::ProxyRefuses ? std::map<std::string, std::string>{{"http_proxy", proxy.url()}}
                                   : std::map<std::string, std::string>{}};
    ScriptedJournal journal{{"{}"}};
    log_.clear();
    const auto before = health::Process().Take();
    startWith(journal, c.way == Way::Refused ? refusing.url() : backend.url());
    send(offlineReport());
    ASSERT_TRUE(log_.waitFor(
        [](const CapturedRecord& r) { return r.error && r.error->starts_with("not sent:"); }));
    stop();
    const auto after = health::Process().Take();
    EXPECT_EQ(after.failed - before.failed, c.failed);
    EXPECT_EQ(after.refused - before.refused, c.refused);
    EXPECT_EQ(backend.requestCount(), c.way == Way::Answers503 ? 1u : 0u);
    EXPECT_EQ(journal.held(), 1u);
    EXPECT_TRUE(journal.removed.empty());
    const auto last = log_.with(kSendFailed).back();
    EXPECT_THAT(last.error.value_or(""), ::testing::StartsWith(c.error));
  }
}

// Past the drain, what is still queued is not sent but handed to the journal.
TEST_F(SenderJournalTest, WhatTheDrainLeavesGoesToTheJournal) {
  ScriptedJournal journal{{}};
  send(offlineReport());
  send(offlineReport());
  std::stop_source stopped;
  stopped.request_stop();
  SenderConfig config{backend_.url(), stopped.get_token(), 0ms};
  config.Journal = &journal;
  Sender(config, queue_);
  EXPECT_EQ(backend_.requestCount(), 0u);
  EXPECT_EQ(journal.settled.size(), 2u);
  for (const auto& [time, delivery] : journal.settled)
    EXPECT_EQ(delivery, Backlog::Delivery::NotAccepted);
}

}  // namespace
}  // namespace quillon::morvel
