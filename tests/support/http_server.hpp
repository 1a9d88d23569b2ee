#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that stand in for a web service (PostHog,
// the GitHub REST API, AWS Cost Explorer). It listens on an ephemeral port from construction
// to destruction, serves each connection on a thread of its own, records every request and
// answers it from a handler. Every reply closes its connection ("Connection: close"), so one
// connection carries one request.
//
//   varnelo::test::HttpServer server([](const varnelo::test::RecordedRequest& r) {
//     return varnelo::test::Reply(200, {{"Content-Type", "application/json"}}, "{}");
//   });
//   ... point the code under test at server.url() ...
//   EXPECT_EQ(server.requests().at(0).target, "/api/projects/1/query/");
//
// libcurl honours proxy variables (http_proxy, ALL_PROXY): tests that may run with them set
// should add 127.0.0.1 to NO_PROXY.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace varnelo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;   // request target: path with query, e.g. "/?Action=ListUsers"
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in arrival order, names as sent, values without surrounding blanks
  std::string body;     // decoded when sent chunked

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name arrived.
  std::size_t header_count(std::string_view name) const;
};

// How the server answers one request.
struct Reply {
  Reply() = default;
  Reply(int status_code, HeaderList reply_headers = {}, std::string reply_body = {})
      : status(status_code), headers(std::move(reply_headers)), body(std::move(reply_body)) {}
  // A reply that drops the connection without answering.
  static Reply close_connection() {
    Reply reply;
    reply.close_without_reply = true;
    return reply;
  }

  int status = 200;
  HeaderList headers;  // Content-Length and Connection are added unless given here
  std::string body;
  std::string reason;  // status line phrase; a common one is chosen when empty
  bool close_without_reply = false;  // drop the connection after reading the request
  // When set, the body goes one byte at a time this long apart (until all of it is sent, the
  // client leaves or the server stops): a server that is slow but never stalls.
  std::chrono::milliseconds trickle{0};
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts listening at once; the default handler answers 200 with an empty body.
  explicit HttpServer(Handler handler = {});
  // Stops accepting, ends open connections and joins every thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string url() const;

  // Replaces the handler for the requests that arrive from now on.
  void set_handler(Handler handler);
  // Every request recorded so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Forgets the recorded requests.
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd);
  void send_trickling(int fd, std::string_view body, std::chrono::milliseconds pause) const;

  int listen_fd_ = -1;
  int wake_read_ = -1;   // a byte here (or its closing) wakes the threads up for shutdown
  int wake_write_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace varnelo::test
