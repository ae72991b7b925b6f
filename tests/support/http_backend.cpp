/*
 * Runs an httplib server on a listener thread and turns each request into a record and a
 * configured reply. A handler stores the request under the mutex, takes the oldest queued reply or
 * else the standing one, then waits out the delay with the mutex released and fills in the
 * response. The setters, the snapshots and waitForRequests share that mutex, and the destructor
 * uses the same condition variable to wake sleeping handlers. The constructor returns only once a
 * probe request has been served.
 */
#include "support/http_backend.hpp"

#include <httplib.h>
#include <strings.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillon::testing {

namespace {
// Answered but never recorded: the constructor's own request.
constexpr const char* kProbePath = "/.http-backend-probe";
// Matches every path.
constexpr const char* kAnyPath = ".*";
}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

// Shared between the server's threads and the test: requests, reply, queued and stopping are
// touched only with the mutex held. The port is set before the listener starts and is read without
// it.
struct HttpBackend::Impl {
  httplib::Server server;
  int port = -1;
  std::jthread listener;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<HttpRequest> requests;
  HttpReply reply;
  std::deque<HttpReply> queued;
  bool stopping = false;

  // Waits for `delay` unless the back end is torn down first.
  void pause(std::chrono::milliseconds delay) {
    if (delay <= delay.zero()) return;
    std::unique_lock lock{mutex};
    // The predicate matters twice: a stop signalled before the wait began still ends it at once,
    // and a wake-up meant for waitForRequests does not cut the delay short.
    changed.wait_for(lock, delay, [&] { return stopping; });
  }

  // Storing the request and choosing its reply happen under one lock, so queued replies go out in
  // the order of the records. With one 503 queued and a standing 200, the first request gets 503
  // and the second 200.
  HttpReply record(const httplib::Request& req) {
    HttpRequest seen{req.method, req.target, {}, req.body, req.remote_addr, req.remote_port};
    for (const auto& [key, value] : req.headers)
      seen.headers.emplace_back(key, value);
    std::lock_guard lock{mutex};
    requests.push_back(std::move(seen));
    changed.notify_all();
    if (queued.empty()) return reply;
    HttpReply next = std::move(queued.front());
    queued.pop_front();
    return next;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path == kProbePath) {
      res.status = 204;
      return;
    }
    // A copy, so a setter may change the standing reply while this request is still waiting.
    const HttpReply answer = record(req);
    pause(answer.delay);
    res.status = answer.status;
    std::string contentType = "text/plain";
    for (const auto& [key, value] : answer.headers) {
      // The content type is an argument of the body setters below, so it is kept out of the plain
      // headers. With an empty body neither setter runs and the type is not sent.
      if (::strcasecmp(key.c_str(), "Content-Type") == 0) {
        contentType = value;
      } else {
        res.set_header(key, value);
      }
    }
    if (answer.body.empty()) return;
    if (answer.bodyDelay <= answer.bodyDelay.zero()) {
      res.set_content(answer.body, contentType);
      return;
    }
    // The headers leave before the provider runs, so the body trails them.
    res.set_content_provider(answer.body.size(), contentType,
                             [this, body = answer.body, delay = answer.bodyDelay](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Runs after handle() has returned, hence the captured copies. A
                               // long body may take several calls with rising offsets, and only
                               // the first one waits.
                               if (offset == 0) pause(delay);
                               return sink.write(body.data() + offset, length);
                             });
  }
};

HttpBackend::HttpBackend() : HttpBackend(0) {}

HttpBackend::HttpBackend(int port) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  const auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.handle(req, res);
  };
  impl.server.Get(kAnyPath, handler)
      .Put(kAnyPath, handler)
      .Post(kAnyPath, handler)
      .Patch(kAnyPath, handler)
      .Delete(kAnyPath, handler)
      .Options(kAnyPath, handler);
  // Enough for any test's run of reports on one connection; a short idle
  // limit keeps teardown quick when a client leaves a connection open.
  impl.server.set_keep_alive_max_count(100000);
  impl.server.set_keep_alive_timeout(2);

  // One bind call returns a port and the other a bool; both are brought to "port or -1" so that a
  // single check covers them.
  impl.port = port == 0 ? impl.server.bind_to_any_port("127.0.0.1")
                        : (impl.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (impl.port <= 0) throw std::runtime_error("http backend: cannot bind 127.0.0.1");
  impl.listener = std::jthread{[&impl] { impl.server.listen_after_bind(); }};

  // stop() only works once the accept loop runs; a served request proves it does.
  httplib::Client probe{"127.0.0.1", impl.port};
  probe.set_connection_timeout(std::chrono::seconds(5));
  probe.set_read_timeout(std::chrono::seconds(5));
  if (!probe.Get(kProbePath)) {
    throw std::runtime_error("http backend: not answering");
  }
}

HttpBackend::~HttpBackend() {
  {
    std::lock_guard lock{impl_->mutex};
    // Set before stop(), because joining the listener waits for running handlers, and one asleep
    // in pause() would otherwise hold up teardown for its whole delay.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

int HttpBackend::port() const {
  return impl_->port;
}

std::string HttpBackend::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void HttpBackend::setReply(HttpReply reply) {
  std::lock_guard lock{impl_->mutex};
  impl_->reply = std::move(reply);
}

void HttpBackend::setStatus(int status) {
  std::lock_guard lock{impl_->mutex};
  // Changes only the standing reply; replies already queued keep their own status.
  impl_->reply.status = status;
}

void HttpBackend::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock{impl_->mutex};
  impl_->reply.delay = delay;
}

void HttpBackend::pushReply(HttpReply reply) {
  std::lock_guard lock{impl_->mutex};
  impl_->queued.push_back(std::move(reply));
}

std::vector<HttpRequest> HttpBackend::requests() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->requests;
}

std::size_t HttpBackend::requestCount() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->requests.size();
}

// Counts from construction, not from this call: with three requests recorded, a count of 3 returns
// true at once, and waiting for one more takes 4.
bool HttpBackend::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock{impl_->mutex};
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace quillon::testing
