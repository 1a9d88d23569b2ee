/*
 * Tests http::send against an in-process HttpServer, which records every request it receives and
 * answers with the Reply returned by the handler it was given. Each network test builds an
 * http::Request, sends it, and then checks two things: the Result (ok(), error text, status, body
 * and header lookup) and what the server recorded. The helpers check_header, reason_phrase,
 * status_text and check_base_url are also tested directly, without a server. A LogCapture on the
 * http logger lets the first test assert that a bearer token never reaches a log record.
 */
#include "platform/http.hpp"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "test_util.hpp"

namespace http = varnelo::platform::http;
using varnelo::test::HttpServer;
using varnelo::test::LogCapture;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;

TEST(Http, GetSendsHeadersInOrderAndReturnsTheReply) {
  HttpServer server([](const RecordedRequest&) {
    return Reply(200, {{"Content-Type", "application/json; charset=utf-8"}, {"X-Reply", "1"}},
                 "[1,2]");
  });
  // Captures every record of the http logger in full format, so the end of the test can search it
  // for the token marker.
  LogCapture logs({"varnelo::platform::http"}, "%+");
  http::Request request;
  request.url = server.url() + "/user/repos?page=2";
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"Authorization", "Bearer tok-SECRET-123"},
                     {"User-Agent", "varnelo"}};
  http::Result result = http::send(request);

  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->status, 200);
  EXPECT_EQ(result.response->body, "[1,2]");
  // Header lookup ignores case: the server sent "Content-Type", and the test asks for lower case.
  EXPECT_EQ(result.response->header("content-type"), "application/json; charset=utf-8");
  // An absent header yields nullopt, not an empty string.
  EXPECT_EQ(result.response->header("Missing"), std::nullopt);

  ASSERT_EQ(server.request_count(), 1u);
  RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/user/repos?page=2");
  EXPECT_EQ(got.body, "");
  // The transport adds Host from the URL, so it is dropped here. Everything else must equal
  // request.headers exactly, in the same order and with no extras such as libcurl's own Accept.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : got.headers) {
    if (header.first != "Host") ours.push_back(header);
  }
  EXPECT_EQ(ours, request.headers) << "libcurl's own Accept is replaced, the rest keep order";
  // The Authorization value must not appear anywhere in the captured log text.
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
  // The explicit length keeps the embedded NUL and the bytes after it, which the C-string
  // constructor would drop. The 16 covers the 15 written bytes plus the literal's own terminating
  // NUL.
  request.body = std::string("{\"q\":\"\xc3\xa9\"}\0tail", 16);
  http::Result result = http::send(request);

  // A 502 still counts as ok(): any HTTP status is a reply, and only transport failures are
  // errors.
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->status, 502);
  EXPECT_EQ(result.response->body, "<html>bad gateway</html>");
  RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, request.body);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // Content-Length must equal the full byte length, NUL included.
  EXPECT_EQ(got.header("Content-Length"), "16");
}

TEST(Http, EmptyHeaderValueIsSentEmpty) {
  HttpServer server;
  http::Request request;
  request.url = server.url() + "/";
  // The server must see Authorization present with an empty value, not see it dropped.
  request.headers = {{"Authorization", ""}};
  ASSERT_TRUE(http::send(request).ok());
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "");
}

TEST(Http, RedirectIsFollowedAndOnlyTheFinalReplyCounts) {
  HttpServer server([](const RecordedRequest& r) {
    // The first hop answers 302 with a relative Location and an extra header. Any other target
    // gets the final 200.
    if (r.target == "/old") return Reply(302, {{"Location", "/new?x=1"}, {"X-Hop", "1"}});
    return Reply(200, {{"Content-Type", "text/plain"}}, "arrived");
  });
  http::Request request;
  request.url = server.url() + "/old";
  http::Result result = http::send(request);

  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->status, 200);
  EXPECT_EQ(result.response->body, "arrived");
  // Headers from the redirect hop must not leak into the final response.
  EXPECT_EQ(result.response->header("X-Hop"), std::nullopt);
  // One request for /old and one for the Location target, with the query string kept.
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/new?x=1");
}

TEST(Http, InvalidHeadersAreRefusedBeforeAnythingIsSent) {
  HttpServer server;
  struct Case {
    std::string name;
    std::string value;
  };
  // The refused values contain CR LF, a lone LF, a lone CR, an embedded NUL (length 14 keeps it)
  // or a control byte. The refused names contain a space or a colon, or are empty.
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
    // A valid header comes first, so a refusal proves that headers after the first are validated
    // too.
    request.headers = {{"Content-Type", "application/json"}, {c.name, c.value}};
    http::Result result = http::send(request);
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_FALSE(result.error.empty());
    // The error must not echo the rejected value.
    EXPECT_EQ(result.error.find("abc"), std::string::npos) << "the value is not shown";
  }
  // No case reached the server, so validation runs before any connection is made.
  EXPECT_EQ(server.request_count(), 0u);
  // A tab inside a value is allowed; check_header returns nullopt when it finds no problem.
  EXPECT_EQ(http::check_header("X-Ok", "tab\tinside is fine"), std::nullopt);
}

TEST(Http, TransportFailuresAreErrors) {
  // The server accepts the request and closes without replying. That is a transport error, yet the
  // request is still counted.
  HttpServer server([](const RecordedRequest&) { return Reply::close_connection(); });
  http::Request request;
  request.url = server.url() + "/";
  http::Result closed = http::send(request);
  EXPECT_FALSE(closed.ok());
  EXPECT_FALSE(closed.error.empty());
  EXPECT_EQ(server.request_count(), 1u);

  std::string dead_url;
  {
    // This server is destroyed at the end of the block, so its URL points at a port that no longer
    // listens.
    HttpServer gone;
    dead_url = gone.url() + "/";
  }
  request.url = dead_url;
  http::Result refused = http::send(request);
  EXPECT_FALSE(refused.ok());
  // "onnect" matches both "Connect" and "connect" in the error text.
  EXPECT_NE(refused.error.find("onnect"), std::string::npos) << refused.error;

  // Schemes other than http and https must fail.
  request.url = "file:///etc/passwd";
  EXPECT_FALSE(http::send(request).ok()) << "only http and https";
}

TEST(Http, ReasonPhrasesComeFromTheCode) {
  EXPECT_EQ(http::reason_phrase(200), "OK");
  EXPECT_EQ(http::reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http::reason_phrase(404), "Not Found");
  EXPECT_EQ(http::reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http::reason_phrase(502), "Bad Gateway");
  // Codes inside valid ranges that have no known phrase give nullopt.
  EXPECT_EQ(http::reason_phrase(299), std::nullopt);
  EXPECT_EQ(http::reason_phrase(599), std::nullopt);
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");

  // The server's own phrase does not matter.
  HttpServer server([](const RecordedRequest&) {
    Reply reply(404, {}, "{}");
    // The server's custom reason phrase is ignored; status_text is built from the numeric code
    // alone.
    reply.reason = "Whatever";
    return reply;
  });
  http::Request request;
  request.url = server.url() + "/";
  http::Result result = http::send(request);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(http::status_text(result.response->status), "404 Not Found");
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
  };
  for (const auto& [url, ok] : cases) {
    auto error = http::check_base_url(url);
    // Prints the URL and either its error or "accepted" when a case fails.
    EXPECT_EQ(!error.has_value(), ok) << url << " -> " << error.value_or("accepted");
  }
  // The error text quotes the refused URL in double quotes.
  EXPECT_NE(http::check_base_url("http://example.com")->find("\"http://example.com\""),
            std::string::npos);
}
