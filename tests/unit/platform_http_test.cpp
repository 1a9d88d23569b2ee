/*
 * Tests http::send and http::Client against local servers. HttpServer answers each request through
 * a handler and records it; KeepAliveServer keeps connections open and counts them. The tests
 * cover header order and validation, byte-exact bodies, redirect rules (same origin only, never
 * for a POST, at most ten hops, or none at all), stall, total and caller deadlines, the body-size
 * cap, going direct to loopback despite proxy variables, and the helpers same_origin,
 * reason_phrase, status_text, check_base_url and check_address.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "test_util.hpp"

namespace http = varnelo::platform::http;
using varnelo::test::HttpServer;
using varnelo::test::LogCapture;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;
using varnelo::test::ScopedEnv;

TEST(Http, GetSendsHeadersInOrderAndReturnsTheReply) {
  HttpServer server([](const RecordedRequest&) {
    return Reply(200, {{"Content-Type", "application/json; charset=utf-8"}, {"X-Reply", "1"}},
                 "[1,2]");
  });
  // Records what the http logger writes, with pattern "%+", so the test can show that the
  // Authorization value never appears in it.
  LogCapture logs({"varnelo::platform::http"}, "%+");
  http::Request request;
  request.url = server.url() + "/user/repos?page=2";
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"Authorization", "Bearer tok-SECRET-123"},
                     {"User-Agent", "varnelo"}};
  http::Result result = http::send(request);

  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "[1,2]");
  EXPECT_EQ(result->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(result->header("Missing"), std::nullopt);

  ASSERT_EQ(server.request_count(), 1u);
  RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/user/repos?page=2");
  EXPECT_EQ(got.body, "");
  // The client adds Host itself. Dropping it leaves only the request's own headers, which must
  // arrive in the same order, with no second Accept.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : got.headers) {
    if (header.first != "Host") ours.push_back(header);
  }
  EXPECT_EQ(ours, request.headers) << "libcurl's own Accept is replaced, the rest keep order";
  EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
}

TEST(Http, PostSendsTheBodyByteForByteAndAnyStatusIsAReply) {
  HttpServer server([](const RecordedRequest&) {
    return Reply(502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>");
  });
  http::Request request;
  request.method = "POST";
  request.url = server.url() + "/api/projects/1/query/";
  request.headers = {{"Content-Type", "application/json"}};
  // The explicit length 16 takes ten bytes of JSON (the escaped character is two bytes), a NUL,
  // "tail" and the literal's closing NUL. A C-string length would stop at the first NUL.
  request.body = std::string("{\"q\":\"\xc3\xa9\"}\0tail", 16);
  http::Result result = http::send(request);

  ASSERT_TRUE(result.ok()) << result.error().message;
  // A 502 is still ok(): any status the server sends is a reply. Only transport and policy
  // failures are errors.
  EXPECT_EQ(result->status, 502);
  EXPECT_EQ(result->body, "<html>bad gateway</html>");
  RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, request.body);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Content-Length"), "16");
}

TEST(Http, EmptyHeaderValueIsSentEmpty) {
  HttpServer server;
  http::Request request;
  request.url = server.url() + "/";
  // The empty value must arrive as a header with an empty value rather than be left out.
  request.headers = {{"Authorization", ""}};
  ASSERT_TRUE(http::send(request).ok());
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "");
}

TEST(Http, RedirectIsFollowedAndOnlyTheFinalReplyCounts) {
  HttpServer server([](const RecordedRequest& r) {
    if (r.target == "/old") return Reply(302, {{"Location", "/new?x=1"}, {"X-Hop", "1"}});
    return Reply(200, {{"Content-Type", "text/plain"}}, "arrived");
  });
  http::Request request;
  request.url = server.url() + "/old";
  http::Result result = http::send(request);

  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "arrived");
  // X-Hop came only with the 302, so its absence shows that the headers returned are those of the
  // final reply.
  EXPECT_EQ(result->header("X-Hop"), std::nullopt);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/new?x=1");
}

TEST(Http, APostFollowsNoRedirectAndTheErrorNamesTheTarget) {
  HttpServer server([](const RecordedRequest& r) {
    if (r.target == "/final") return Reply(200, {}, r.method + " " + r.body);
    // Any target but /final is read as a status, so "/301" is answered 301 with a redirect to
    // /final.
    return Reply(std::stoi(r.target.substr(1)), {{"Location", "/final"}});
  });
  const std::pair<int, const char*> cases[] = {
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
  };
  for (const auto& [status, phrase] : cases) {
    server.clear_requests();
    http::Request request;
    request.method = "POST";
    request.url = server.url() + "/" + std::to_string(status);
    request.headers = {{"Authorization", "Bearer tok"}};
    request.body = "{\"q\":1}";
    http::Result result = http::send(request);
    // For every redirect status a POST fails instead of being resent or turned into a GET. The
    // message gives the status, its phrase and the target, and the server saw only the first
    // request.
    ASSERT_FALSE(result.ok()) << status << ": " << result->body;
    EXPECT_EQ(result.error().message, "the server answered " + std::to_string(status) + " " + phrase +
                                          " with a redirect to " + server.url() +
                                          "/final: a POST request is not redirected, nothing was sent there");
    EXPECT_EQ(server.request_count(), 1u) << status;

    // A GET goes on, to the same server.
    request.method = "GET";
    request.body.clear();
    // Sent again as a GET, the request follows the redirect. The body "GET " with nothing after it
    // shows that no body went along, and Authorization is kept because the target is on the same
    // server.
    result = http::send(request);
    ASSERT_TRUE(result.ok()) << status << ": " << result.error().message;
    EXPECT_EQ(result->body, "GET ") << status;
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok") << status;
  }
}

TEST(Http, RedirectToAnotherOriginIsAnErrorAndNothingGoesThere) {
  HttpServer elsewhere;
  // elsewhere listens on a different port, so it is another origin.
  HttpServer server([&](const RecordedRequest& r) {
    if (r.target == "/loop") return Reply(302, {{"Location", "/loop"}});
    // /hop/N sends on to /hop/N+1 until N reaches the number after the last "/".
    if (r.target.starts_with("/hop/")) {
      const auto slash = r.target.rfind('/');
      // For "/hop/3/10", slash is the index of the last '/', n is "3" (from index 5 up to it) and
      // last is "10". So /hop/0/10 takes ten redirects and /hop/0/11 takes eleven.
      const int n = std::stoi(r.target.substr(5, slash - 5));
      const int last = std::stoi(r.target.substr(slash + 1));
      if (n == last) return Reply(200, {}, "arrived");
      return Reply(302, {{"Location", "/hop/" + std::to_string(n + 1) + "/" + std::to_string(last)}});
    }
    // Every other target, /start here, gets a 307 to the other server.
    return Reply(307, {{"Location", elsewhere.url() + "/collect"}});
  });
  http::Request request;
  request.method = "POST";
  request.url = server.url() + "/start";
  request.headers = {{"Authorization", "Bearer tok-SECRET"}};
  request.body = "{}";
  http::Result result = http::send(request);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "the server answered with a redirect to " + elsewhere.url() +
                              "/collect, which is another scheme, host or port: not followed, nothing was sent there");
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // Not followed at all when asked so (or for a signed request): the 3xx is the reply.
  request.redirects = http::Redirects::none;
  result = http::send(request);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->status, 307);
  // With redirects off, the 3xx reply is returned as-is, and its Location is given as a full
  // address in redirect_url.
  EXPECT_EQ(result->redirect_url, elsewhere.url() + "/collect");
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // The same-origin mode follows /loop back to itself until the ten-hop cap ends it.
  request.redirects = http::Redirects::same_origin;
  request.method = "GET";
  request.body.clear();
  request.url = server.url() + "/loop";
  result = http::send(request);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "too many redirects (more than 10)");

  // Ten redirects are followed; the eleventh is the error.
  request.url = server.url() + "/hop/0/10";
  result = http::send(request);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->body, "arrived");
  request.url = server.url() + "/hop/0/11";
  result = http::send(request);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "too many redirects (more than 10)");
}

namespace {

// A server that keeps its connections open (HTTP/1.1 keep-alive), counts them and keeps the
// head of every request it answers: the test server closes each connection after one reply.
class KeepAliveServer {
 public:
  // The address is value-initialised, so its port is 0 and the system picks a free one;
  // getsockname reads it back.
  KeepAliveServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // shutdown makes the blocked accept fail, which ends serve, so join returns.
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // connections_ is atomic because serve's thread increments it while the test reads it.
  int connections() const { return connections_; }
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

 private:
  // Each accepted connection is answered on its own detached thread, so several can be open at
  // once. connections_ counts accepted connections.
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      ++connections_;
      std::thread([this, connection] { answer(connection); }).detach();
    }
  }
  // Answers requests without a body until the client closes.
  void answer(int connection) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      // Each complete head, ended by a blank line, is recorded and answered with a fixed two-byte
      // body. The Content-Length lets the client keep the connection for its next request.
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          heads_.push_back(pending.substr(0, end));
        }
        // Erasing the head plus its four-byte terminator leaves any next request already received
        // in pending. It is checked before reading again.
        pending.erase(0, end + 4);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (::write(connection, reply.data(), reply.size()) < 0) break;
        continue;
      }
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      // read returns 0 when the client closes, which ends the loop.
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(connection);
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  // mutable so that the const heads() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace

TEST(Http, OneClientReusesItsConnectionAndStartsEachRequestClean) {
  KeepAliveServer server;
  {
    http::Client client;
    http::Request first;
    first.url = server.url() + "/first";
    first.headers = {{"X-First", "1"}};
    http::Request second;
    second.url = server.url() + "/second";
    // The order first, second, first checks that X-First is sent again on the third request and is
    // missing from the second in between.
    for (const http::Request* request : {&first, &second, &first}) {
      http::Result result = client.send(*request);
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->body, "ok");
    }
  }
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  // All three requests arriving on one connection shows that the Client reused it.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(heads[0].starts_with("GET /first ")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET /second ")) << heads[1];
  EXPECT_EQ(heads[1].find("X-First"), std::string::npos) << "the first request's header stays with it";
  EXPECT_NE(heads[2].find("X-First: 1"), std::string::npos) << heads[2];

  // Requests sent on their own each open a connection.
  http::Request alone;
  alone.url = server.url() + "/alone";
  ASSERT_TRUE(http::send(alone).ok());
  ASSERT_TRUE(http::send(alone).ok());
  // Two sends on their own add two connections: 1 + 2 = 3.
  EXPECT_EQ(server.connections(), 3);
}

TEST(Http, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://api.example.com/x", "https://API.example.com:443/y?z", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080", true},
      {"HTTPS://h.example/", "https://h.example/", true},
      {"http://[::1]:80/", "http://[::1]/", true},
      {"https://api.example.com/", "http://api.example.com/", false},
      {"https://api.example.com/", "https://api.example.com:8443/", false},
      {"https://api.example.com/", "https://evil.example.com/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"https://api.example.com/", "https://user@api.example.com/", false},
      {"https://api.example.com/", "https://api.example.com@evil.example.com/", false},
      {"https://api.example.com/", "/relative", false},
      {"https://api.example.com/", "ftp://api.example.com/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Http, AServerThatStopsSendingIsAbandonedAtTheStallLimit) {
  std::atomic<bool> done{false};
  HttpServer server([&](const RecordedRequest&) {
    // The handler waits up to 100 × 50 ms = 5 s before replying. It checks done so the server
    // thread can finish soon after the test.
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Reply(200, {}, "late");
  });
  http::Request request;
  request.url = server.url() + "/";
  // Nothing arrives for a second, so the one-second stall limit ends the request, well inside the
  // 4 s bound and the handler's 5 s.
  request.limits.stall_timeout_seconds = 1;
  const auto started = std::chrono::steady_clock::now();
  http::Result result = http::send(request);
  const auto waited = std::chrono::steady_clock::now() - started;
  done = true;
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("Timeout was reached"), std::string::npos) << result.error().message;
  EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST(Http, AServerThatTricklesIsAbandonedAtTheTotalLimit) {
  // Ten bytes a second never trip the stall limit.
  HttpServer server([](const RecordedRequest& r) {
    if (r.target == "/moved") return Reply(302, {{"Location", "/slow"}});
    Reply reply(200, {}, std::string(1000, 'x'));
    // Bytes keep arriving, so the stall limit never fires, and only the one-second total limit can
    // end the request.
    reply.trickle = std::chrono::milliseconds(100);
    return reply;
  });
  // The limit covers the redirects of a request together.
  for (const char* path : {"/slow", "/moved"}) {
    http::Request request;
    request.url = server.url() + path;
    request.limits.total_timeout_seconds = 1;
    const auto started = std::chrono::steady_clock::now();
    http::Result result = http::send(request);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().message,
              "no complete reply within 1 seconds (VARNELO_HTTP_TOTAL_TIMEOUT): the request was abandoned");
    // At least 900 ms: the request is not given up well before its limit.
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << path;
    EXPECT_LT(waited, std::chrono::seconds(3)) << path;
  }

  // A deadline of the caller's that comes first ends it then; one already past sends nothing.
  server.clear_requests();
  http::Request request;
  request.url = server.url() + "/slow";
  // A deadline one second away with the default total limit of 300 s: the deadline ends the
  // request, yet the message still names the 300-second limit.
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  http::Result result = http::send(request);
  EXPECT_LT(std::chrono::steady_clock::now(), *request.deadline + std::chrono::seconds(2));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "no complete reply within 300 seconds (VARNELO_HTTP_TOTAL_TIMEOUT): the request was abandoned");
  // A deadline already past fails, and request_count stays 1 (only the request above), so nothing
  // was sent.
  request.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  result = http::send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Http, InvalidHeadersAreRefusedBeforeAnythingIsSent) {
  HttpServer server;
  struct Case {
    std::string name;
    std::string value;
  };
  // CR LF, a lone LF, a lone CR, a NUL (kept by the explicit length 14) and a control byte in
  // values; a space, a colon or nothing in names.
  const Case cases[] = {
      {"Authorization", "Bearer abc\r\nX-Injected: 1"},
      {"Authorization", "Bearer abc\ndef"},
      {"Authorization", "Bearer abc\rdef"},
      {"Authorization", std::string("Bearer abc\0def", 14)},
      {"Authorization", "Bearer \x01"},
      {"Bad Name", "v"},
      {"X-A:B", "v"},
      {"", "v"},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.method = "POST";
    request.url = server.url() + "/";
    request.headers = {{"Content-Type", "application/json"}, {c.name, c.value}};
    http::Result result = http::send(request);
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_FALSE(result.error().message.empty());
    // No message may contain "abc", so the value is never echoed.
    EXPECT_EQ(result.error().message.find("abc"), std::string::npos) << "the value is not shown";
  }
  EXPECT_EQ(server.request_count(), 0u);
  // A tab is allowed inside a value, unlike the other control bytes above.
  EXPECT_TRUE(http::check_header("X-Ok", "tab\tinside is fine").ok());
}

TEST(Http, TransportFailuresAreErrors) {
  // The server closes the connection without a reply. That is an error even though the request did
  // arrive.
  HttpServer server([](const RecordedRequest&) { return Reply::close_connection(); });
  http::Request request;
  request.url = server.url() + "/";
  http::Result closed = http::send(request);
  EXPECT_FALSE(closed.ok());
  EXPECT_FALSE(closed.error().message.empty());
  EXPECT_EQ(server.request_count(), 1u);

  std::string dead_url;
  {
    HttpServer gone;
    dead_url = gone.url() + "/";
  }
  request.url = dead_url;
  http::Result refused = http::send(request);
  EXPECT_FALSE(refused.ok());
  // "onnect" matches both "Connect" and "connect".
  EXPECT_NE(refused.error().message.find("onnect"), std::string::npos) << refused.error().message;

  request.url = "file:///etc/passwd";
  EXPECT_FALSE(http::send(request).ok()) << "only http and https";
}

TEST(Http, ReasonPhrasesComeFromTheCode) {
  EXPECT_EQ(http::reason_phrase(200), "OK");
  EXPECT_EQ(http::reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http::reason_phrase(404), "Not Found");
  EXPECT_EQ(http::reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http::reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(http::reason_phrase(299), std::nullopt);
  EXPECT_EQ(http::reason_phrase(599), std::nullopt);
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");

  // The server's own phrase does not matter.
  HttpServer server([](const RecordedRequest&) {
    Reply reply(404, {}, "{}");
    // The server's own phrase differs from the standard one; status_text builds its text from the
    // code alone.
    reply.reason = "Whatever";
    return reply;
  });
  http::Request request;
  request.url = server.url() + "/";
  http::Result result = http::send(request);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(http::status_text(result->status), "404 Not Found");
}

TEST(Http, BaseUrlMustBeHttpsOrLoopbackHttp) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.github.com", true},
      {"HTTPS://eu.posthog.com/", true},
      {"https://example.com:8443/api", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:1234/x", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:99", true},
      {"http://example.com", false},
      {"http://127.0.0.2", false},
      {"http://127.0.0.1@example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://[::1].example.com", false},
      {"http://127.0.0.1:port", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"api.github.com", false},
      {"", false},
      {"https://exa mple.com", false},
      {"https://example.com\r\n", false},
      // A query or a fragment would swallow the paths appended to the base.
      {"https://ghe.example.com/api/v3?x=1", false},
      {"https://ghe.example.com/api/v3#frag", false},
      {"http://127.0.0.1:8080/?", false},
  };
  for (const auto& [url, ok] : cases) {
    auto checked = http::check_base_url(url);
    EXPECT_EQ(checked.ok(), ok) << url << " -> " << (checked ? "accepted" : checked.error().message);
  }
  // The error message quotes the refused address.
  EXPECT_NE(http::check_base_url("http://example.com").error().message.find("\"http://example.com\""),
            std::string::npos);
}

TEST(Http, AddressesWithAQueryAreCheckedAsWholeAddresses) {
  // check_address accepts a query on an https address. Plain http to a host that is not loopback
  // is still refused.
  EXPECT_TRUE(http::check_address("https://api.github.com/issues?pulls=false").ok());
  EXPECT_FALSE(http::check_address("http://example.com/x?y").ok());
  EXPECT_EQ(http::check_base_url("https://ghe.example.com/api?x=1").error().message,
            "invalid base address \"https://ghe.example.com/api?x=1\": it must not hold a query (\"?\") or a "
            "fragment (\"#\")");
}

TEST(Http, PlainHttpToLoopbackNeverTakesAProxy) {
  HttpServer proxy([](const RecordedRequest&) { return Reply(200, {}, "from the proxy"); });
  HttpServer server([](const RecordedRequest&) { return Reply(200, {}, "direct"); });
  ScopedEnv env;
  env.unset("NO_PROXY");
  env.unset("no_proxy");
  // Every proxy variable points at the proxy server and both NO_PROXY spellings are unset, so only
  // the loopback rule can send the request direct.
  for (const char* variable : {"http_proxy", "ALL_PROXY", "HTTPS_PROXY"}) env.set(variable, proxy.url());
  http::Request request;
  request.url = server.url() + "/user";
  request.headers = {{"Authorization", "Bearer secret-token"}};
  http::Result result = http::send(request);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->body, "direct");
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(server.request_count(), 1u);
}

// The cap is checked at a small size (the default is 64 MiB, as the error says).
TEST(Http, AReplyBodyAboveTheCapFailsTheRequest) {
  // The default cap is 64 << 20 = 67108864 bytes.
  EXPECT_EQ(http::Request{}.max_body_size, std::size_t{64} << 20);
  constexpr std::size_t kCap = std::size_t{1} << 20;
  HttpServer server([](const RecordedRequest& request) {
    // /big sends one byte over the cap. Every other target sends exactly the cap, which is
    // accepted.
    return Reply(200, {}, std::string(request.target == "/big" ? kCap + 1 : kCap, 'x'));
  });
  http::Request request;
  request.max_body_size = kCap;
  request.url = server.url() + "/big";
  http::Result big = http::send(request);
  ASSERT_FALSE(big.ok());
  // "1 MiB" in the message is the cap of 1 << 20 bytes given in this request.
  EXPECT_EQ(big.error().message, "the reply body is larger than 1 MiB: not read");
  request.url = server.url() + "/limit";
  http::Result limit = http::send(request);
  ASSERT_TRUE(limit.ok()) << limit.error().message;
  EXPECT_EQ(limit->body.size(), kCap);
}
