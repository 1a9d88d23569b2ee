/*
 * Tests the GitHub REST client. The file covers decoding of response bodies by byte-order mark,
 * then charset, then UTF-8, and the element checks that turn a JSON array into GithubSpace values.
 * It also covers github_fetch_spaces, github_api_get_json and github_api_get_list, run against a
 * loopback HttpServer. The GithubRest fixture points settings_.github_api_url at that server and
 * gives each test a scratch base directory, where github_fetch_spaces saves the list as
 * .commit_message/github.yaml. Each test sets the server's handler and then checks the recorded
 * requests, the returned value or error message, the saved file and captured logs. Failures must
 * leave the saved file unchanged and keep the token out of every message, log and file.
 */
#include "github/extract_github_spaces_data.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "test_util.hpp"
#include "state/storage.hpp"

namespace rest = varnelo::utils::extract_github_spaces_data;
namespace storage = varnelo::storage;
namespace fs = std::filesystem;
using varnelo::test::HttpServer;
using varnelo::test::LogCapture;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;
using varnelo::test::ScopedEnv;
using varnelo::test::stop_of;
using varnelo::test::stops_with;

namespace {

// Tests search for a marker substring of this token in error messages, logs and the saved file to
// show the token never appears in any of them.
constexpr const char* kToken = "ghp_SECRET_token_42";

// Collects log output from the client, the HTTP layer and storage together, so a single search
// covers all three.
LogCapture capture_all() {
  return LogCapture({"varnelo::utils::extract_github_spaces_data", "varnelo::platform::http", "varnelo::storage"}, "%+");
}

// Reads the file in binary mode so before-and-after comparisons are byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The charset parameter in this Content-Type is what decode_body reads when the reply is decoded.
Reply json_reply(int status, std::string body) {
  return Reply(status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body));
}

// The second repository's null description has to become an empty string. The first repository's
// extra "private" member is ignored.
const char* kTwoRepos = R"([
  {"id": 1296269, "name": "Hello-World", "full_name": "octocat/Hello-World",
   "url": "https://api.github.com/repos/octocat/Hello-World", "description": "My first repo",
   "private": false},
  {"id": 7, "name": "quiet", "full_name": "octocat/quiet", "url": "https://api.github.com/repos/octocat/quiet",
   "description": null}
])";

// A loopback server standing in for the REST API, a scratch base directory, and the
// settings pointing at both.
class GithubRest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/github_rest_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    // The API base is the server's own URL, so list paths such as /user/repos are requested from
    // the loopback server.
    settings_.github_api_url = server_.url();
    // Keeps a proxy set in the environment from being used for requests to the loopback address.
    env_.set("NO_PROXY", "127.0.0.1");
  }
  void TearDown() override { fs::remove_all(base_); }
  // The lambda holds its own copy of the reply, so the handler stays valid after answer returns
  // and serves that copy for every request.
  void answer(Reply reply) {
    server_.set_handler([reply](const RecordedRequest&) { return reply; });
  }
  // The file that github_fetch_spaces writes through storage after a successful fetch.
  fs::path github_yaml() const { return base_ / ".commit_message" / "github.yaml"; }

  // Runs github_fetch_spaces, which must stop with `status`; gives what it printed.
  std::string fetch_expecting_exit(int status, const std::optional<std::string>& token = std::string(kToken)) {
    testing::internal::CaptureStdout();
    // The SpacesResult is discarded because the call is expected to stop the process rather than
    // return.
    const auto stop = stop_of([&] { (void)rest::github_fetch_spaces(base_.string(), token, settings_); });
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stops_with(stop, status));
    return printed;
  }

  HttpServer server_;
  fs::path base_;
  ScopedEnv env_;
  varnelo::settings::Settings settings_;
};

}  // namespace

// ---- Element checks ----

TEST(GithubSpaces, ElementChecksRunInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* reply;
    const char* error;  // "" when the reply is accepted
  };
  // The checks run in this order: the value is an array, then for each element id, name, full_name
  // and url, each first present and then of the right type. The id must be a JSON integer that
  // fits in 64 bits, so 12.0 and one past either end are rejected, while the two end values
  // themselves pass.
  const Case cases[] = {
      {R"({"id": 1})", "Spaces is not an array"},
      {R"("text")", "Spaces is not an array"},
      {R"([5])", "Space missing id"},
      {R"([{"name": "a"}])", "Space missing id"},
      {R"([{"id": "12", "name": "a", "full_name": "o/a", "url": "u"}])", "Space id is not an integer"},
      {R"([{"id": 12.5, "name": "a", "full_name": "o/a", "url": "u"}])", "Space id is not an integer"},
      {R"([{"id": 12.0, "name": "a", "full_name": "o/a", "url": "u"}])", "Space id is not an integer"},
      {R"([{"id": null, "name": "a", "full_name": "o/a", "url": "u"}])", "Space id is not an integer"},
      {R"([{"id": 9223372036854775808, "name": "a", "full_name": "o/a", "url": "u"}])",
       "Space id is not an integer"},
      {R"([{"id": -9223372036854775809, "name": "a", "full_name": "o/a", "url": "u"}])",
       "Space id is not an integer"},
      // The id is checked before anything else, the name before the full name, and so on.
      {R"([{"id": "x"}])", "Space id is not an integer"},
      {R"([{"id": 1, "url": 5}])", "Space missing name"},
      {R"([{"id": 1, "name": null, "full_name": "o/a", "url": "u"}])", "Space name is not a string"},
      {R"([{"id": 1, "name": 3, "full_name": "o/a", "url": "u"}])", "Space name is not a string"},
      {R"([{"id": 1, "name": "a", "url": "u"}])", "Space missing full name"},
      {R"([{"id": 1, "name": "a", "full_name": ["o"], "url": "u"}])", "Space full name is not a string"},
      {R"([{"id": 1, "name": "a", "full_name": "o/a", "description": 4}])", "Space missing url"},
      {R"([{"id": 1, "name": "a", "full_name": "o/a", "url": null}])", "Space url is not a string"},
      // One bad element drops the good ones before it.
      {R"([{"id": 1, "name": "a", "full_name": "o/a", "url": "u"}, {"id": 2, "name": "b", "full_name": "o/b"}])",
       "Space missing url"},
      {R"([])", ""},
      {R"([{"id": -5, "name": "a", "full_name": "o/a", "url": "u"}])", ""},
      {R"([{"id": 9223372036854775807, "name": "a", "full_name": "o/a", "url": "u"}])", ""},
      {R"([{"id": -9223372036854775808, "name": "a", "full_name": "o/a", "url": "u"}])", ""},
  };
  for (const Case& c : cases) {
    auto value = rest::json::parse(c.reply);
    ASSERT_TRUE(value) << c.reply;
    rest::SpacesResult result = rest::spaces_from_json(value.value());
    // An empty expected error means the reply must be accepted.
    if (*c.error == '\0') {
      EXPECT_TRUE(result.ok()) << c.reply << " -> " << result.error().message;
    } else {
      EXPECT_FALSE(result.ok()) << c.reply;
      EXPECT_EQ(result.error().message, c.error) << c.reply;
    }
  }
}

TEST(GithubSpaces, ValuesComeFromTheMembersAndDescriptionDefaultsToEmpty) {
  auto value = rest::json::parse(R"([
    {"id": -5, "name": "a", "full_name": "o/a", "url": "https://x/a", "description": "about a"},
    {"id": 6, "name": "b", "full_name": "o/b", "url": "https://x/b", "description": null},
    {"id": 7, "name": "c", "full_name": "o/c", "url": "https://x/c", "description": {"no": 1}},
    {"id": 8, "name": "d", "full_name": "o/d", "url": "https://x/d"}
  ])");
  ASSERT_TRUE(value);
  rest::SpacesResult result = rest::spaces_from_json(value.value());
  ASSERT_TRUE(result.ok()) << result.error().message;
  // Aggregate order is id, name, full_name, url, description. A description that is null, an
  // object or absent becomes "".
  const std::vector<storage::GithubSpace> expected = {{-5, "a", "o/a", "https://x/a", "about a"},
                                                      {6, "b", "o/b", "https://x/b", ""},
                                                      {7, "c", "o/c", "https://x/c", ""},
                                                      {8, "d", "o/d", "https://x/d", ""}};
  EXPECT_EQ(*result, expected);
}

// ---- Body decoding ----

TEST(GithubBody, CharsetParameterIsFoundInAnyCaseAndQuoting) {
  struct Case {
    const char* content_type;
    std::optional<std::string> charset;
  };
  // The parameter name matches in any case, blanks around "=" are allowed, and quotes are removed.
  // A semicolon inside a quoted value does not end it, so title's value is skipped and the later
  // charset is found.
  const Case cases[] = {
      {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"application/json;charset=\"utf-8\"", "utf-8"},
      {"text/plain; format=flowed; CharSet = latin1 ", "latin1"},
      {"text/plain; title=\"a;charset=x\"; charset=utf-16le", "utf-16le"},
      {"application/json", std::nullopt},
      {"text/plain; format=flowed", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rest::charset_of(c.content_type), c.charset) << c.content_type;
  }
}

TEST(GithubBody, DecodedByBomThenCharsetThenUtf8) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  };
  // The order of precedence is a byte-order mark, then the charset label, then UTF-8. Latin-1 and
  // ASCII labels read as windows-1252, so 0x93 becomes a curly quote, not a control character.
  // Bytes that cannot be decoded become U+FFFD.
  const Case cases[] = {
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
      {"caf\xE9", "text/plain; charset=latin1", "café"},
      {"\x80 5", "text/plain; charset=windows-1252", "€ 5"},
      // Latin-1 and ASCII labels read as windows-1252, the way browsers read them.
      {"say \x93hi\x94", "text/plain; charset=ISO-8859-1", "say “hi”"},
      {"\x85 \x96 caf\xE9", "text/html; charset=LATIN1", "… – café"},
      {"a\xE9 \x99", "text/plain; charset=us-ascii", "aé ™"},
      {"\x92", "text/plain; charset=\"iso_8859-1:1987\"", "’"},
      {"\x80", "text/plain; charset=ascii", "€"},
      {"\x9F\xFF", "text/plain; charset=cp819", "Ÿÿ"},
      // Its five unassigned bytes stand for the control characters of the same number.
      {"\x81\x8D\x8F\x90\x9D", "text/plain; charset=iso-8859-1", "\u0081\u008D\u008F\u0090\u009D"},
      {"café", "application/json; charset=utf-8", "café"},
      {"café", std::nullopt, "café"},
      // A byte-order mark overrides the label and is dropped.
      {"\xEF\xBB\xBF" "café", "text/plain; charset=ISO-8859-1", "café"},
      {std::string("\xFF\xFE" "c\0\xE9\0", 6), "text/plain; charset=ISO-8859-1", "cé"},
      {std::string("\xFE\xFF\0c\0\xE9", 6), std::nullopt, "cé"},
      // Unknown labels, and labels carrying converter options, are read as UTF-8.
      {"café", "text/plain; charset=x-no-such-encoding", "café"},
      {"caf\xE9", "text/plain; charset=x-no-such-encoding", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=\"ISO-8859-1,swaplfnl\"", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=", "caf\xEF\xBF\xBD"},
      // Malformed input is replaced, never refused.
      {"a\xC3", std::nullopt, "a\xEF\xBF\xBD"},
      {std::string("\xFF\xFE" "a\0b", 5), std::nullopt, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rest::decode_body(c.body, c.content_type), c.text) << c.content_type.value_or("(none)");
  }
}

// ---- Requests ----

TEST_F(GithubRest, FetchSendsTheFourHeadersInOrderAndSavesTheSpaces) {
  answer(json_reply(200, kTwoRepos));
  auto logs = capture_all();

  // A successful fetch returns the spaces and also writes them to github.yaml under base_.
  rest::SpacesResult result = rest::github_fetch_spaces(base_.string(), std::string(kToken), settings_);

  ASSERT_TRUE(result.ok()) << result.error().message;
  const std::vector<storage::GithubSpace> expected = {
      {1296269, "Hello-World", "octocat/Hello-World", "https://api.github.com/repos/octocat/Hello-World",
       "My first repo"},
      {7, "quiet", "octocat/quiet", "https://api.github.com/repos/octocat/quiet", ""}};
  EXPECT_EQ(*result, expected);

  ASSERT_EQ(server_.request_count(), 1u);
  RecordedRequest request = server_.requests()[0];
  EXPECT_EQ(request.method, "GET");
  // per_page=100 is appended to the path of every list request.
  EXPECT_EQ(request.target, "/user/repos?per_page=100");
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : request.headers) {
    // Host is left out because the HTTP layer adds it. What remains must be exactly these four
    // headers, in this order.
    if (header.first != "Host") ours.push_back(header);
  }
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "application/vnd.github+json"},
      {"X-GitHub-Api-Version", "2022-11-28"},
      {"Authorization", std::string("Bearer ") + kToken},
      {"User-Agent", "varnelo"}};
  EXPECT_EQ(ours, headers);

  // Reading the file back through storage shows the saved list equals the one returned.
  auto saved = storage::storage_load_github_config(base_.string());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->github_spaces, expected);

  // The status line is logged, while the token appears neither in the logs nor in the saved file.
  EXPECT_NE(logs.text().find("Status: 200 OK"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
  EXPECT_EQ(read_file(github_yaml()).find("SECRET"), std::string::npos);
}

TEST_F(GithubRest, EmptyListIsSavedAsAnEmptyList) {
  answer(json_reply(200, "[]"));
  rest::SpacesResult result = rest::github_fetch_spaces(base_.string(), std::string(kToken), settings_);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(result->empty());
  auto saved = storage::storage_load_github_config(base_.string());
  ASSERT_TRUE(saved.has_value());
  // An empty array is a valid reply, and it is saved rather than skipped.
  EXPECT_EQ(saved->github_spaces, std::vector<storage::GithubSpace>{});
}

TEST_F(GithubRest, RejectedRepliesLeaveGithubYamlAsItWas) {
  // A file saved first gives each rejected reply something to leave unchanged.
  storage::storage_save_github_spaces(base_.string(), std::vector<storage::GithubSpace>{{1, "a", "o/a", "u", "d"}});
  const std::string before = read_file(github_yaml());
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"message": "not a list"})", "Spaces is not an array"},
      {R"([{"id": 2, "name": "b", "full_name": "o/b", "url": "u"}, {"id": 3, "name": "c", "full_name": "o/c"}])",
       "Space missing url"},
      {R"([{"id": "2", "name": "b", "full_name": "o/b", "url": "u"}])", "Space id is not an integer"},
      {R"([{"id": 2, "name": null, "full_name": "o/b", "url": "u"}])", "Space name is not a string"},
  };
  for (const Case& c : cases) {
    answer(json_reply(200, c.body));
    // Every body here fails a check, so fetch returns the check's message and github.yaml stays
    // byte for byte as before.
    rest::SpacesResult result = rest::github_fetch_spaces(base_.string(), std::string(kToken), settings_);
    EXPECT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error().message, c.error) << c.body;
    EXPECT_EQ(read_file(github_yaml()), before) << c.body;
  }
}

TEST_F(GithubRest, ABaseAddressWithAQueryOrAFragmentSendsNothing) {
  answer(json_reply(200, "[]"));
  varnelo::platform::http::Client client;
  for (const std::string suffix : {"/api/v3?x=1", "#frag"}) {
    settings_.github_api_url = server_.url() + suffix;
    // github_api_get_list joins the path to the base address, so a query or fragment on the base
    // is refused before any connection is made.
    rest::JsonReply reply = rest::github_api_get_list(std::string(kToken), "/user/repos", settings_, client);
    ASSERT_FALSE(reply.ok()) << suffix;
    EXPECT_EQ(reply.error().message, "VARNELO_GITHUB_API_URL: invalid base address \"" + server_.url() + suffix +
                                         "\": it must not hold a query (\"?\") or a fragment (\"#\")");
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // A 2xx body that starts with a byte order mark is read like any other.
  settings_.github_api_url = server_.url();
  answer(json_reply(200, "\xEF\xBB\xBF[1]"));
  // The byte-order mark is removed before parsing, so the body parses as the array [1].
  rest::JsonReply bom = rest::github_api_get_list(std::string(kToken), "/issues?pulls=false", settings_, client);
  ASSERT_TRUE(bom.ok()) << bom.error().message;
  EXPECT_EQ(bom->dump(), "[1]");
  // The path already has a query, so per_page is joined to it with "&" instead of "?".
  EXPECT_EQ(server_.requests().at(0).target, "/issues?pulls=false&per_page=100");
}

TEST_F(GithubRest, IssueListIsOneJsonValue) {
  answer(json_reply(200, R"([{"id": 3, "title": "Fix", "body": null, "repository": {"name": "r"}}])"));
  // github_api_get_json takes a full URL and, unlike the list call, adds no per_page.
  rest::JsonReply reply =
      rest::github_api_get_json(std::string(kToken), server_.url() + "/issues?pulls=false", settings_);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->at(0).at("title"), "Fix");
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/issues?pulls=false");
}

TEST_F(GithubRest, StatusOutside2xxGivesCodePhraseAndBody) {
  const std::string body = R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"})";
  struct Case {
    Reply reply;
    std::string error;
  };
  Reply unauthorized = json_reply(401, body);
  // The reason phrase sent by the server is ignored; the message uses the standard phrase for the
  // code.
  unauthorized.reason = "Go Away";  // the phrase comes from the code, not from the server
  // The message carries the status code, its standard phrase and the decoded body, for example
  // byte E8 read as latin-1 becomes è. A code with no standard phrase shows "<unknown status
  // code>".
  const Case cases[] = {
      {unauthorized, "API request failed with status 401 Unauthorized: " + body},
      {Reply(500, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "Probl\xE8me"),
       "API request failed with status 500 Internal Server Error: Problème"},
      {Reply(404, {}, ""), "API request failed with status 404 Not Found: "},
      {Reply(599, {{"Content-Type", "text/plain"}}, "odd"), "API request failed with status 599 <unknown status code>: odd"},
  };
  for (const Case& c : cases) {
    answer(c.reply);
    rest::JsonReply reply = rest::github_api_get_json(std::string(kToken), server_.url() + "/user/repos", settings_);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, c.error);
  }
}

TEST_F(GithubRest, BodyThatIsNotOneJsonValueIsADecodingError) {
  for (const char* body : {"", "[1] [2]", "{\"a\":"}) {
    // The empty body is sent with 204. An empty, doubled or truncated body still has to be one
    // JSON value, and each of these fails with the decoding prefix.
    answer(Reply(body[0] == '\0' ? 204 : 200, {}, body));
    rest::JsonReply reply = rest::github_api_get_json(std::string(kToken), server_.url() + "/user/repos", settings_);
    EXPECT_FALSE(reply.ok()) << body;
    EXPECT_EQ(reply.error().message.rfind("error decoding response body: ", 0), 0u) << reply.error().message;
  }
}

TEST_F(GithubRest, FailedRequestPrintsTheErrorAndExitsWith1) {
  const std::string body = R"({"message":"Bad credentials"})";
  answer(json_reply(401, body));
  // After a failed request, fetch prints the error behind a fixed prefix, exits with 1 and creates
  // no github.yaml.
  EXPECT_EQ(fetch_expecting_exit(1),
            "Error making API request: API request failed with status 401 Unauthorized: " + body + "\n");
  EXPECT_FALSE(fs::exists(github_yaml()));

  // The connection closes without any reply. The wording of that error comes from the HTTP layer,
  // so only the prefix is checked.
  answer(Reply::close_connection());
  std::string dropped = fetch_expecting_exit(1);
  EXPECT_EQ(dropped.rfind("Error making API request: ", 0), 0u) << dropped;
}

TEST_F(GithubRest, NoTokenStopsBeforeAnyRequest) {
  // A missing token stops the process with 101 and the fixed message before anything is sent.
  // Through fetch, nothing is printed on stdout.
  EXPECT_TRUE(stops_with(
      stop_of([&] { (void)rest::github_api_get_json(std::nullopt, server_.url() + "/user/repos", settings_); }),
      101, "^Github API key should be provided.\n$"));
  EXPECT_EQ(fetch_expecting_exit(101, std::nullopt), "");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(GithubRest, EmptyTokenIsSentAsBearerAlone) {
  answer(json_reply(200, "[]"));
  // An empty token is still sent, as "Bearer " followed by nothing.
  rest::JsonReply reply = rest::github_api_get_json(std::string(), server_.url() + "/user/repos", settings_);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  ASSERT_EQ(server_.request_count(), 1u);
  // Trailing blanks are not kept by the server's record of the value.
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer");
}

TEST_F(GithubRest, TokenWithALineBreakIsRefusedWithoutShowingIt) {
  auto logs = capture_all();
  // One token carries CR LF and a header line after the value, the other starts with a newline.
  // Both must be refused before sending, with a message that names the Authorization header but
  // not the value.
  for (std::string token : {std::string(kToken) + "\r\nX-Injected: 1", std::string("\n") + kToken}) {
    rest::JsonReply reply = rest::github_api_get_json(token, server_.url() + "/user/repos", settings_);
    EXPECT_FALSE(reply.ok());
    EXPECT_NE(reply.error().message.find("Authorization"), std::string::npos) << reply.error().message;
    EXPECT_EQ(reply.error().message.find("SECRET"), std::string::npos) << reply.error().message;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
}

TEST_F(GithubRest, TokenIsNeverSentInClearTextToAnotherHost) {
  // Refused are plain http to another host, a non-http scheme, and a URL whose text before "@" is
  // user information, making example.com the real host. None of them may send the token, and the
  // loopback server sees no request.
  for (const char* url : {"http://api.example.com/user/repos", "ftp://127.0.0.1/user/repos",
                          "http://127.0.0.1@example.com/user/repos"}) {
    rest::JsonReply reply = rest::github_api_get_json(std::string(kToken), url, settings_);
    EXPECT_FALSE(reply.ok()) << url;
    EXPECT_EQ(reply.error().message.find("SECRET"), std::string::npos) << reply.error().message;
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---- Lists over several pages ----

namespace {

// The page a list request asks for: the first has no page parameter.
int page_of(const RecordedRequest& request) {
  const auto at = request.target.find("&page=");
  // The page number follows "&page=", and stoi stops at the first non-digit. For example,
  // "/user/repos?per_page=100&page=2" gives 2, and a target with no page parameter gives 1.
  return at == std::string::npos ? 1 : std::stoi(request.target.substr(at + 6));
}

// `count` repositories with ids from `first_id`, as one JSON array.
std::string repos(int first_id, int count) {
  // For example, repos(31, 5) gives ids 31 to 35, named r31 to r35, each with url "u".
  std::string out = "[";
  for (int id = first_id; id < first_id + count; ++id) {
    if (id > first_id) out += ",";
    out += R"({"id": )" + std::to_string(id) + R"(, "name": "r)" + std::to_string(id) + R"(", "full_name": "o/r)" +
           std::to_string(id) + R"(", "url": "u"})";
  }
  return out + "]";
}

// A page that names `next` as the one after it (GitHub also sends the last page's link).
Reply page_reply(std::string body, const std::string& next) {
  Reply reply = json_reply(200, std::move(body));
  // The client follows the URL marked rel="next". Here rel="last" points to the same URL.
  reply.headers.emplace_back("Link", "<" + next + ">; rel=\"next\", <" + next + ">; rel=\"last\"");
  return reply;
}

}  // namespace

TEST_F(GithubRest, EveryPageOfTheListIsReadAndSavedTogether) {
  // 35 repositories, 30 on the first page.
  const std::string second = server_.url() + "/user/repos?per_page=100&page=2";
  // The handler refers to `second` by reference, which is valid because the server is only used
  // within this test.
  server_.set_handler([&](const RecordedRequest& r) {
    return page_of(r) == 1 ? page_reply(repos(1, 30), second) : json_reply(200, repos(31, 5));
  });
  rest::SpacesResult result = rest::github_fetch_spaces(base_.string(), std::string(kToken), settings_);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->size(), 35u);
  // The last id being 35 shows that the pages are joined in order, the first page followed by the
  // second.
  EXPECT_EQ(result->back().id, 35);
  auto saved = storage::storage_load_github_config(base_.string());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->github_spaces, *result);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/user/repos?per_page=100");
  EXPECT_EQ(requests[1].target, "/user/repos?per_page=100&page=2");
  // The token is sent again on each following page, not only on the first.
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(GithubRest, AListIsReadToItsEndOrNotAtAll) {
  // A second server on another port. It must receive nothing, because a next link that points to
  // it is refused before sending.
  HttpServer elsewhere([](const RecordedRequest&) { return json_reply(200, "[]"); });
  const std::string list = server_.url() + "/issues?pulls=false&per_page=100";
  struct Case {
    const char* name;
    std::function<Reply(int page)> page;
    std::string error;
    std::size_t requests;
  };
  // A next link must share scheme, host and port with the base, and it is checked before any
  // request, so relative links are refused too. A link to a page already read ends the list as a
  // loop, and the hundredth page's link is refused. A failed page or a page that is not an array
  // fails the whole list, and the requests column counts what was sent.
  const std::vector<Case> cases = {
      {"next page on another port",
       [&](int) { return page_reply("[1]", elsewhere.url() + "/issues?page=2"); },
       "the next page " + elsewhere.url() + "/issues?page=2 is not on the scheme, host and port of " +
           server_.url() + ": not read, nothing was sent there",
       1},
      {"next page relative", [&](int) { return page_reply("[1]", "/issues?page=2"); },
       "the next page /issues?page=2 is not on the scheme, host and port of " + server_.url() +
           ": not read, nothing was sent there",
       1},
      {"page 2 names itself", [&](int) { return page_reply("[1]", list + "&page=2"); },
       "the next page " + list + "&page=2 was read before: the list does not end", 2},
      {"page 2 names the first page", [&](int page) { return page_reply("[1]", page == 1 ? list + "&page=2" : list); },
       "the next page " + list + " was read before: the list does not end", 2},
      {"more than 100 pages", [&](int page) { return page_reply("[1]", list + "&page=" + std::to_string(page + 1)); },
       "the list has more than 100 pages: not read to its end", 100},
      {"page 2 refused",
       [&](int page) {
         return page == 1 ? page_reply("[1]", list + "&page=2") : json_reply(502, R"({"message":"later"})");
       },
       R"(API request failed with status 502 Bad Gateway: {"message":"later"})", 2},
      {"page 2 not a list",
       [&](int page) { return page == 1 ? page_reply("[1]", list + "&page=2") : json_reply(200, R"({"a":1})"); },
       "page 2 of the list is not a JSON array", 2},
  };
  varnelo::platform::http::Client client;
  for (const Case& c : cases) {
    // Clearing the record makes each case's request count its own.
    server_.clear_requests();
    // The handler refers to c by reference, which works because the call below finishes within the
    // same iteration.
    server_.set_handler([&](const RecordedRequest& r) { return c.page(page_of(r)); });
    rest::JsonReply reply = rest::github_api_get_list(std::string(kToken), "/issues?pulls=false", settings_, client);
    ASSERT_FALSE(reply.ok()) << c.name << ": " << reply->dump();
    EXPECT_EQ(reply.error().message, c.error) << c.name;
    EXPECT_EQ(server_.request_count(), c.requests) << c.name;
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // A first page that is not a list is given as it stands, for the caller to judge.
  server_.set_handler([&](const RecordedRequest&) { return page_reply(R"({"message":"x"})", list + "&page=2"); });
  // A first page that is not an array is returned as parsed, with no array check applied.
  rest::JsonReply object = rest::github_api_get_list(std::string(kToken), "/issues?pulls=false", settings_, client);
  ASSERT_TRUE(object.ok()) << object.error().message;
  EXPECT_EQ(object->dump(), R"({"message":"x"})");
}

TEST_F(GithubRest, APageThatFailsSavesNothingOfTheOthers) {
  storage::storage_save_github_spaces(base_.string(), std::vector<storage::GithubSpace>{{1, "a", "o/a", "u", "d"}});
  const std::string before = read_file(github_yaml());
  const std::string second = server_.url() + "/user/repos?per_page=100&page=2";
  // An element of the second page fails its check: the first page is dropped too.
  server_.set_handler([&](const RecordedRequest& r) {
    // Page two's element has no full_name, so the whole list fails, the three good spaces from
    // page one are dropped, and github.yaml is left untouched.
    return page_of(r) == 1 ? page_reply(repos(1, 3), second) : json_reply(200, R"([{"id": 4, "name": "d"}])");
  });
  rest::SpacesResult result = rest::github_fetch_spaces(base_.string(), std::string(kToken), settings_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Space missing full name");
  EXPECT_EQ(read_file(github_yaml()), before);

  // A page that does not come is a failed request.
  server_.set_handler([&](const RecordedRequest& r) {
    return page_of(r) == 1 ? page_reply(repos(1, 3), second) : json_reply(401, R"({"message":"Bad credentials"})");
  });
  // The second page's 401 makes fetch print the error and exit with 1. The first page's spaces are
  // not saved.
  EXPECT_EQ(fetch_expecting_exit(1), "Error making API request: API request failed with status 401 Unauthorized: "
                                     "{\"message\":\"Bad credentials\"}\n");
  EXPECT_EQ(read_file(github_yaml()), before);
}

TEST_F(GithubRest, OneTimeLimitCoversEveryPage) {
  // Each page alone arrives within the limit of two seconds (in about 1.2 s, leaving room for a
  // loaded machine); two together do not.
  const std::string list = server_.url() + "/user/repos?per_page=100";
  server_.set_handler([&](const RecordedRequest& r) {
    // "[1]" plus nine spaces is twelve bytes, sent 100 ms apart, which is about 1.2 s per page.
    // Each page links to the next number, so the list never ends.
    Reply reply = page_reply("[1]         ", list + "&page=" + std::to_string(page_of(r) + 1));
    reply.trickle = std::chrono::milliseconds(100);
    return reply;
  });
  // A single two-second limit applies to the whole list, so a second page at about 2.4 s runs past
  // it.
  settings_.limits.total_timeout_seconds = 2;
  varnelo::platform::http::Client client;
  const auto started = std::chrono::steady_clock::now();
  rest::JsonReply reply = rest::github_api_get_list(std::string(kToken), "/user/repos", settings_, client);
  // Finishing well inside four seconds shows the limit stopped the list instead of the 100-page
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message,
            "no complete reply within 2 seconds (VARNELO_HTTP_TOTAL_TIMEOUT): the request was abandoned");
  // Two pages are asked for on an idle machine, one on a loaded one; the list itself never ends,
  // so a limit per page would go on to the 100-page bound.
  EXPECT_GE(server_.request_count(), 1u);
  EXPECT_LE(server_.request_count(), 2u);
}

TEST_F(GithubRest, AnErrorPageOfMegabytesShowsItsFirst300Characters) {
  // The HTML error page is about 4.8 million characters. The message keeps its first 300
  // characters followed by "...".
  const std::string page = "<html>" + std::string(4'800'000, 'x');
  answer(Reply(500, {{"Content-Type", "text/html"}}, page));
  rest::JsonReply reply = rest::github_api_get_json(std::string(kToken), server_.url() + "/user/repos", settings_);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message,
            "API request failed with status 500 Internal Server Error: " + page.substr(0, 300) + "...");
}
