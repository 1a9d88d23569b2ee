// The ticket command (`ticket spaces`, `ticket issues`, `ticket issue`, `ticket update_pr`)
// and the branch sub-commands it carries (`branch update-pr`, `branch create`), run as a user
// runs them: a real git repository, fake gh and claude on PATH, and a loopback server standing
// for the GitHub REST API.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "sandbox.hpp"
#include "state/storage.hpp"
#include "test_util.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;
using varnelo::test::CommandResult;
using varnelo::test::HttpServer;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;
using varnelo::test::Sandbox;
using varnelo::test::SandboxOptions;
namespace key = varnelo::test::key;

namespace {

using Args = std::vector<std::string>;

// Every REST request carries this token. The tests search every output stream and state file for
// it.
constexpr std::string_view kToken = "ghp_e2eSecretToken42";
// The --json field list the program passes to gh issue view.
constexpr std::string_view kFields = varnelo::test::texts::kIssueViewFields;
constexpr std::string_view kBranch = "123-fix-login-page";  // the sandbox's branch

// What claude is told: to extend an issue's text, and the start of a `ticket issues` session.
constexpr std::string_view kExtendPrompt =
    "You are a technical product manager.\n"
    "Given the following  GitHub issue text, extend the issue to support the developer implementing it.\n"
    "\n"
    "Add whatever could be useful:\n"
    "- debug steps;\n"
    "- file paths to potentially look into;\n"
    "- helpful notes to keep in mind;\n"
    "- whatever might be helpful context."
    "\n\n\n\n\n\"";
// The session prompt of `ticket issues`: the implement line, a real line break, then the picked
// issue's body, or nothing when the issue has none.
const std::string kImplementPrompt = std::string(varnelo::test::texts::kImplementIssueLine) + "\n";

// The prompt of a `ticket issue` session: its pieces are joined by a backslash and an "n".
std::string issue_session_prompt(std::string_view description, std::string_view suggestion) {
  // For description "B" and suggestion "S" the result is the implement line, "\n" written as two
  // characters, "B", "\n" again, then "S": one argument with no line break of its own.
  return std::string(varnelo::test::texts::kImplementIssueLine) + "\\n" + std::string(description) + "\\n" +
         std::string(suggestion);
}

// The second repository has a negative id and a null description. kReposYaml shows the null stored
// as an empty string.
const std::string kRepos = R"([
  {"id": 101, "name": "tools", "full_name": "acme/tools", "url": "https://api.example.test/repos/acme/tools",
   "description": "Team tools"},
  {"id": -5, "name": "notes", "full_name": "acme/notes", "url": "https://api.example.test/repos/acme/notes",
   "description": null}
])";
// The github.yaml that kRepos gives, its times masked.
const std::string kReposYaml =
    "github_spaces:\n"
    "- id: 101\n"
    "  name: tools\n"
    "  full_name: acme/tools\n"
    "  url: https://api.example.test/repos/acme/tools\n"
    "  description: Team tools\n"
    "- id: -5\n"
    "  name: notes\n"
    "  full_name: acme/notes\n"
    "  url: https://api.example.test/repos/acme/notes\n"
    "  description: ''\n"
    "created_at: <time>\n"
    "updated_at: <time>\n";
// A github.yaml of one space stored earlier, and one of none.
const std::string kOldSpacesYaml =
    "github_spaces:\n- id: 1\n  name: old\n  full_name: acme/old\n  url: u\n  description: ''\n"
    "created_at: 2024-01-01 00:00:00\nupdated_at: null\n";
const std::string kNoSpacesYaml = "github_spaces: []\ncreated_at: 2024-01-01 00:00:00\nupdated_at: null\n";


// The lists the REST API is asked for, in pages of 100.
const std::string kReposPath = "/user/repos?per_page=100";
// The issue list excludes pull requests and asks for 100 per page.
const std::string kIssuesPath = "/issues?pulls=false&per_page=100";

// Every JSON reply is labelled as JSON in UTF-8.
Reply json_reply(int status, std::string body) {
  return Reply(status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body));
}

// A sandbox whose REST API is a loopback server answering from a table of paths.
class TicketWorld : public ::testing::Test {
 protected:
  // The handler runs on the server's side, so it reads replies_ under mutex_. The first entry
  // whose target equals the request target wins, and any other path gets a 404 JSON body.
  TicketWorld()
      : server_([this](const RecordedRequest& request) {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const auto& [target, reply] : replies_) {
            if (request.target == target) return reply;
          }
          return json_reply(404, R"({"message": "Not Found"})");
        }) {
    sandbox_.set_env("VARNELO_GITHUB_API_URL", server_.url());
    sandbox_.set_env("GITHUB_API_TOKEN", std::string(kToken));
    sandbox_.set_env("NO_PROXY", "127.0.0.1");
    sandbox_.set_env("SPDLOG_LEVEL", "debug");
    // The pull-request commands need a logged-in gh.
    sandbox_.fake_rule("gh", "auth status", "Logged in to github.com account tester (keyring)\n");
  }

  // A new reply goes to the front, so a later answer for the same target overrides an earlier one.
  // The case loops rely on this to change the reply each round.
  void answer(const std::string& target, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.emplace(replies_.begin(), target, std::move(reply));
  }

  // The request targets, in the order the server received them.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.target);
    return out;
  }

  // The gh calls of every run so far but the start-up checks.
  std::vector<Args> gh_calls() const {
    // Every run makes one auth status call at start-up, so all of them are dropped.
    auto calls = sandbox_.fake_calls("gh");
    std::erase(calls, Args{"auth", "status"});
    return calls;
  }

  // Keeps the calls whose first arguments equal prefix. A call shorter than the prefix never
  // matches.
  std::vector<Args> gh_calls_starting(const Args& prefix) const {
    std::vector<Args> out;
    for (const auto& call : gh_calls()) {
      if (call.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.begin())) out.push_back(call);
    }
    return out;
  }

  // The token shows nowhere: not in either output stream (logs at debug included), not in
  // any state file.
  void expect_no_token(const std::string& out, const std::string& err) const {
    EXPECT_EQ(out.find(kToken), std::string::npos) << out;
    EXPECT_EQ(err.find(kToken), std::string::npos) << err;
    const fs::path state = sandbox_.repo() / ".commit_message";
    // Without a state folder there are no state files to search.
    if (!fs::exists(state)) return;
    for (const auto& entry : fs::directory_iterator(state)) {
      EXPECT_EQ(sandbox_.read_file(entry.path()).find(kToken), std::string::npos) << entry.path();
    }
  }

  // The stored github.yaml, its times masked; none when there is no such file.
  std::optional<std::string> github_yaml() const {
    // read_file takes the path relative to the repository. mask_times replaces the time values
    // with <time>, as in kReposYaml.
    if (!fs::exists(sandbox_.repo() / ".commit_message/github.yaml")) return std::nullopt;
    return varnelo::test::mask_times(sandbox_.read_file(".commit_message/github.yaml"));
  }

  // Members are built in declaration order and destroyed in reverse, so mutex_ and replies_ exist
  // before server_ starts and outlive it. sandbox_ is destroyed first.
  std::mutex mutex_;
  std::vector<std::pair<std::string, Reply>> replies_;
  HttpServer server_;
  Sandbox sandbox_;
};

// ---------------------------------------------------------------------------------------------
// ticket spaces

TEST_F(TicketWorld, SpacesSavesTheRepositoriesInGithubYaml) {
  // The reply is registered before the run, and the page has no Link header, so exactly one
  // request follows.
  answer(kReposPath, json_reply(200, kRepos));
  const CommandResult result = sandbox_.varnelo({"ticket", "spaces"});
  ASSERT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "");

  ASSERT_EQ(targets(), (std::vector<std::string>{kReposPath}));
  const RecordedRequest request = server_.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  // The four headers in order, the token only in Authorization.
  std::vector<std::string> names;
  // Other headers the client adds are skipped. Only these four are kept, in the order they
  // arrived.
  for (const auto& [name, value] : request.headers) {
    if (name == "Accept" || name == "X-GitHub-Api-Version" || name == "Authorization" || name == "User-Agent") {
      names.push_back(name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X-GitHub-Api-Version", "Authorization", "User-Agent"}));
  EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(request.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(request.header("User-Agent"), "varnelo");
  for (const auto& [name, value] : request.headers) {
    if (name != "Authorization") {
      EXPECT_EQ(value.find(kToken), std::string::npos) << name;
    }
  }

  // The whole saved file must equal the expected YAML once its times are masked.
  EXPECT_EQ(github_yaml(), kReposYaml);
  expect_no_token(result.out, result.err);
}

// name labels the SCOPED_TRACE output. reply is what the repository list path answers.
struct SpacesFailure {
  std::string name;
  Reply reply;
  int status;
  std::string out;  // whole standard output; a trailing "*" makes it a prefix
};

TEST_F(TicketWorld, SpacesFailuresSayWhyAndLeaveGithubYamlAsItWas) {
  // Each case first rewrites github.yaml with this content, and afterwards requires it byte for
  // byte.
  const std::string& previous = kOldSpacesYaml;
  const std::string unauthorized = R"({"message": "Bad credentials", "status": "401"})";
  // A bad element after a good one rejects the whole list. Wrong JSON types are rejected, and so
  // is an id of 2^63, one past the largest signed 64-bit value. So are a body that is not an
  // array, error statuses whose bodies are decoded by their charset, and a 204 with no body.
  const std::vector<SpacesFailure> cases = {
      {"second element without url",
       json_reply(200, R"([{"id": 1, "name": "a", "full_name": "o/a", "url": "u"},
                           {"id": 2, "name": "b", "full_name": "o/b"}])"),
       1, "Error fetching spaces: Space missing url\n"},
      {"string id", json_reply(200, R"([{"id": "1", "name": "a", "full_name": "o/a", "url": "u"}])"), 1,
       "Error fetching spaces: Space id is not an integer\n"},
      {"null name", json_reply(200, R"([{"id": 1, "name": null, "full_name": "o/a", "url": "u"}])"), 1,
       "Error fetching spaces: Space name is not a string\n"},
      {"2^63", json_reply(200, R"([{"id": 9223372036854775808, "name": "a", "full_name": "o/a", "url": "u"}])"),
       1, "Error fetching spaces: Space id is not an integer\n"},
      {"object", json_reply(200, R"({"id": 1})"), 1, "Error fetching spaces: Spaces is not an array\n"},
      {"401", json_reply(401, unauthorized), 1,
       "Error making API request: API request failed with status 401 Unauthorized: " + unauthorized + "\n"},
      {"latin-1 body", Reply(403, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "Zugriff f\xfcr Sie gesperrt"),
       1, "Error making API request: API request failed with status 403 Forbidden: Zugriff für Sie gesperrt\n"},
      // Servers labelling a body Latin-1 or ASCII send windows-1252: its quotes read as quotes.
      {"latin-1 label, windows-1252 quotes",
       Reply(403, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "say \x93hi\x94"), 1,
       "Error making API request: API request failed with status 403 Forbidden: say “hi”\n"},
      {"us-ascii label", Reply(429, {{"Content-Type", "text/plain; charset=US-ASCII"}}, "slow down \x96 \x85"), 1,
       "Error making API request: API request failed with status 429 Too Many Requests: slow down – …\n"},
      {"204 empty", Reply(204), 1, "Error making API request: *"},
  };
  // Every case runs against the same sandbox and server, one after another.
  for (const SpacesFailure& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_.write_file(".commit_message/github.yaml", previous);
    // answer puts this reply in front, overriding the previous case's.
    answer(kReposPath, c.reply);
    const CommandResult result = sandbox_.varnelo({"ticket", "spaces"});
    EXPECT_EQ(result.status, c.status) << result.describe();
    // A trailing "*" turns the expectation into a prefix check. The 204 case needs this because
    // only the start of its message is fixed.
    if (c.out.ends_with("*")) {
      EXPECT_TRUE(result.out.starts_with(c.out.substr(0, c.out.size() - 1))) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(sandbox_.read_file(".commit_message/github.yaml"), previous);
    expect_no_token(result.out, result.err);
  }
}

TEST_F(TicketWorld, SpacesWithoutAUsableTokenSendsNothing) {
  answer(kReposPath, json_reply(200, kRepos));
  sandbox_.unset_env("GITHUB_API_TOKEN");
  const CommandResult none = sandbox_.varnelo({"ticket", "spaces"});
  // A missing token ends with status 101, its message on standard error and standard output empty.
  EXPECT_EQ(none.status, 101) << none.describe();
  EXPECT_NE(none.err.find("Github API key should be provided."), std::string::npos) << none.err;
  EXPECT_EQ(none.out, "");

  // A token with a line break would split the request: refused before anything is sent.
  sandbox_.set_env("GITHUB_API_TOKEN", std::string(kToken) + "\nX-Injected: 1");
  const CommandResult broken = sandbox_.varnelo({"ticket", "spaces"});
  EXPECT_EQ(broken.status, 1) << broken.describe();
  EXPECT_TRUE(broken.out.starts_with("Error making API request: invalid value for header Authorization"))
      << broken.out;
  expect_no_token(broken.out, broken.err);

  // Neither run reached the server, and no github.yaml was written.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(github_yaml().has_value());
}

// ---------------------------------------------------------------------------------------------
// ticket issues

const std::string kSecondBody = "Steps:\n1. $(touch pwned) `touch pwned2` \"q\" 'x'\n";

// Issue 7 has no body. Issue 8's body holds shell syntax and quotes that must reach claude as
// plain text.
std::string issue_list() {
  return R"([{"id": 7, "title": "First one", "repository": {"name": "tools"}},
             {"id": 8, "title": "Second one", "body": "Steps:\n1. $(touch pwned) `touch pwned2` \"q\" 'x'\n",
              "repository": {"name": "notes"}}])";
}

TEST_F(TicketWorld, IssuesPicksAnIssueAndStartsTheSessionWithItsBody) {
  answer(kIssuesPath, json_reply(200, issue_list()));
  // The second argument sets stdout_pipe, so stdout_text and screen_text can be searched apart.
  auto child = sandbox_.spawn_varnelo({"ticket", "issues"}, true);
  ASSERT_TRUE(child.wait_for("Select an issue:"));
  ASSERT_TRUE(child.wait_for("8 - notes - Second one"));
  // Arrow down moves the choice from the first issue to the second.
  child.send(std::string(key::arrow_down) + std::string(key::enter));
  const auto exit = child.wait_exit();
  ASSERT_EQ(exit.code, 0) << child.screen_text();

  // Without github.yaml the spaces are not refreshed.
  EXPECT_EQ(targets(), (std::vector<std::string>{kIssuesPath}));
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer " + std::string(kToken));
  // claude is called once with one argument: the implement line, a line break, then the body
  // exactly as sent.
  EXPECT_EQ(sandbox_.fake_calls("claude"), (std::vector<Args>{{kImplementPrompt + kSecondBody}}));
  EXPECT_FALSE(fs::exists(sandbox_.repo() / "pwned"));
  EXPECT_FALSE(fs::exists(sandbox_.repo() / "pwned2"));
  // Both the piped standard output and the screen are searched for the token.
  expect_no_token(child.stdout_text(), child.screen_text());
}

TEST_F(TicketWorld, IssuesRefreshesSavedSpacesFirst) {
  // A github.yaml with no spaces in it makes the command refresh the spaces before it lists the
  // issues.
  sandbox_.write_file(".commit_message/github.yaml", kNoSpacesYaml);
  answer(kReposPath, json_reply(200, kRepos));
  answer(kIssuesPath, json_reply(200, issue_list()));
  auto child = sandbox_.spawn_varnelo({"ticket", "issues"}, true);
  ASSERT_TRUE(child.wait_for("7 - tools - First one"));
  child.send(key::enter);
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();

  // The repositories are requested before the issues.
  EXPECT_EQ(targets(), (std::vector<std::string>{kReposPath, kIssuesPath}));
  EXPECT_EQ(github_yaml(), kReposYaml);
  // An issue without a body: the prompt ends with the line break.
  EXPECT_EQ(sandbox_.fake_calls("claude"), (std::vector<Args>{{kImplementPrompt}}));
}

TEST_F(TicketWorld, IssuesCancelledChoiceEndsWithStatusOne) {
  answer(kIssuesPath, json_reply(200, issue_list()));
  auto child = sandbox_.spawn_varnelo({"ticket", "issues"}, true);
  ASSERT_TRUE(child.wait_for("Select an issue:"));
  child.send(key::esc);
  // Esc cancels the choice: exit 1, the message on standard output, and claude never started.
  EXPECT_EQ(child.wait_exit().code, 1) << child.screen_text();
  EXPECT_EQ(child.stdout_text(), "Selection cancelled\n");
  EXPECT_TRUE(sandbox_.fake_calls("claude").empty());
}

struct IssuesEnd {
  std::string name;
  Reply reply;
  int status;
  std::string out;
};

TEST_F(TicketWorld, IssuesListProblemsEndTheCommand) {
  // Only the empty list ends with 0. The "no terminal" case runs without a pseudo-terminal, so the
  // picker cannot be answered.
  const std::vector<IssuesEnd> cases = {
      {"empty list", json_reply(200, "[]"), 0, "No issues found\n"},
      {"fraction id", json_reply(200, R"([{"id": 12.5, "title": "t"}])"), 1,
       "Error fetching issues: Issue id is not an integer\n"},
      {"second without title", json_reply(200, R"([{"id": 1, "title": "a"}, {"id": 2}])"), 1,
       "Error fetching issues: Issue missing title\n"},
      {"not a list", json_reply(200, R"({"items": []})"), 1, "Error fetching issues: Response is not an array\n"},
      {"401", json_reply(401, R"({"message":"Bad credentials"})"), 1,
       "Error fetching issues: API request failed with status 401 Unauthorized: {\"message\":\"Bad credentials\"}\n"},
      // Without a terminal the choice cannot be made.
      {"no terminal", json_reply(200, issue_list()), 1, "Selection cancelled\n"},
  };
  for (const IssuesEnd& c : cases) {
    SCOPED_TRACE(c.name);
    answer(kIssuesPath, c.reply);
    const CommandResult result = sandbox_.varnelo({"ticket", "issues"});
    EXPECT_EQ(result.status, c.status) << result.describe();
    EXPECT_EQ(result.out, c.out);
    expect_no_token(result.out, result.err);
  }
  // No case got far enough to start a session.
  EXPECT_TRUE(sandbox_.fake_calls("claude").empty());

  // No token: stopped before any request.
  server_.clear_requests();
  sandbox_.unset_env("GITHUB_API_TOKEN");
  const CommandResult none = sandbox_.varnelo({"ticket", "issues"});
  EXPECT_EQ(none.status, 101) << none.describe();
  EXPECT_NE(none.err.find("Github API key should be provided."), std::string::npos);
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// What the network sends cannot drive the terminal, take the token elsewhere or hang

TEST_F(TicketWorld, EscapeSequencesInAnErrorBodyAreShownNotObeyed) {
  const std::string body = "\x1b]0;owned\x07\x1b[2J\x1b[Hgone\r\n\xc2\x9b" "31mred";
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[Hgone\\x0d\n\\u{9b}31mred";
  answer(kReposPath, Reply(500, {{"Content-Type", "text/plain"}}, body));
  answer(kIssuesPath, Reply(502, {{"Content-Type", "text/plain"}}, body));

  // Both commands print the same escaped body after their own prefix and status text.
  const CommandResult spaces = sandbox_.varnelo({"ticket", "spaces"});
  EXPECT_EQ(spaces.status, 1) << spaces.describe();
  EXPECT_EQ(spaces.out, "Error making API request: API request failed with status 500 Internal Server Error: " +
                            shown + "\n");
  const CommandResult issues = sandbox_.varnelo({"ticket", "issues"});
  EXPECT_EQ(issues.status, 1) << issues.describe();
  EXPECT_EQ(issues.out, "Error fetching issues: API request failed with status 502 Bad Gateway: " + shown + "\n");
}

TEST_F(TicketWorld, IssueTitlesInThePickerAreShownEscapedAndTheBodyGoesToClaudeUnchanged) {
  const std::string body = "Body with \x1b[31mcolour\x1b[0m kept";
  answer(kIssuesPath,
         json_reply(200, R"([{"id": 7, "title": "\u001b]0;owned\u0007\u001b[2JTitle", "body": )" +
                             nlohmann::json(body).dump() + R"(, "repository": {"name": "to\u001bols"}}])"));
  auto child = sandbox_.spawn_varnelo({"ticket", "issues"}, true);
  // The picker line shows the name and title with every control byte written out as text.
  ASSERT_TRUE(child.wait_for("7 - to\\x1bols - \\x1b]0;owned\\x07\\x1b[2JTitle"));
  child.send(key::enter);
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // The transcript holds the raw terminal bytes, so finding no raw sequence there means none
  // reached the terminal.
  EXPECT_EQ(child.transcript().find("\x1b]0;owned"), std::string::npos);
  EXPECT_EQ(child.transcript().find("\x1b[2JTitle"), std::string::npos);
  // The body reaches claude unchanged, colour codes and all.
  EXPECT_EQ(sandbox_.fake_calls("claude"), (std::vector<Args>{{kImplementPrompt + body}}));
}

TEST_F(TicketWorld, RedirectToAnotherPortTakesTheTokenNowhere) {
  // The second server would answer with repositories if it were ever asked.
  HttpServer elsewhere([](const RecordedRequest&) { return json_reply(200, kRepos); });
  // The 302 points at the same path on the other server, which listens on another port.
  answer(kReposPath, Reply(302, {{"Location", elsewhere.url() + "/user/repos"}}));
  const CommandResult result = sandbox_.varnelo({"ticket", "spaces"});
  EXPECT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.out, "Error making API request: the server answered with a redirect to " + elsewhere.url() +
                            "/user/repos, which is another scheme, host or port: not followed, nothing was sent "
                            "there\n");
  // Nothing reached the other server, so the token went nowhere.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_FALSE(github_yaml().has_value());

  // A move on the same server is followed, token and all.
  answer(kReposPath, Reply(301, {{"Location", "/v2/user/repos"}}));
  answer("/v2/user/repos", json_reply(200, kRepos));
  const CommandResult moved = sandbox_.varnelo({"ticket", "spaces"});
  EXPECT_EQ(moved.status, 0) << moved.describe();
  // The request after the 301 still carried the token, and the list was saved.
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer " + std::string(kToken));
  ASSERT_TRUE(github_yaml().has_value());
}

TEST_F(TicketWorld, AServerThatNeverAnswersEndsWithTheTimeOut) {
  // done lets the handler stop sleeping once the run is over, so the server can shut down without
  // waiting out the full 200 × 50 ms.
  std::atomic<bool> done{false};
  answer(kReposPath, json_reply(200, kRepos));
  HttpServer silent([&](const RecordedRequest&) {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return json_reply(200, kRepos);
  });
  // The API base now points at silent, so the main server's answer is never requested.
  sandbox_.set_env("VARNELO_GITHUB_API_URL", silent.url());
  // A stall limit of 1 second: the run must end with the time-out message well before the
  // handler's 10 seconds.
  sandbox_.set_env("VARNELO_HTTP_STALL_TIMEOUT", "1");
  const CommandResult result = sandbox_.varnelo({"ticket", "spaces"});
  // Set only after the run, so the handler's loop ends and silent can close.
  done = true;
  EXPECT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.out, "Error making API request: Timeout was reached: Operation too slow. Less than 1 bytes/sec "
                        "transferred the last 1 seconds\n");
  EXPECT_FALSE(github_yaml().has_value());
}

TEST_F(TicketWorld, AServerThatTricklesEndsAtTheTotalLimit) {
  // Ten bytes a second never trip the stall limit.
  Reply slow = json_reply(200, kRepos);
  // trickle sends the body in pieces 100 ms apart. The few hundred bytes of kRepos would take tens
  // of seconds, so only the 2-second total limit can end the request.
  slow.trickle = std::chrono::milliseconds(100);
  answer(kReposPath, slow);
  // The earlier file must still be there, unchanged, after the request is abandoned.
  sandbox_.write_file(".commit_message/github.yaml", kNoSpacesYaml);
  sandbox_.set_env("VARNELO_HTTP_TOTAL_TIMEOUT", "2");
  const CommandResult result = sandbox_.varnelo({"ticket", "spaces"});
  EXPECT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.out, "Error making API request: no complete reply within 2 seconds (VARNELO_HTTP_TOTAL_TIMEOUT): "
                        "the request was abandoned\n");
  EXPECT_EQ(sandbox_.read_file(".commit_message/github.yaml"), kNoSpacesYaml);
}

TEST_F(TicketWorld, AnErrorPageOfMegabytesIsShownCutToItsStart) {
  // The page is about 4.8 million bytes. The message keeps its first 300 characters and appends
  // "...".
  const std::string page = "<html><body>" + std::string(4'800'000, 'x') + "</body></html>";
  answer(kReposPath, Reply(502, {{"Content-Type", "text/html"}}, page));
  answer(kIssuesPath, Reply(502, {{"Content-Type", "text/html"}}, page));
  const std::string shown = "API request failed with status 502 Bad Gateway: " + page.substr(0, 300) + "...\n";
  const CommandResult spaces = sandbox_.varnelo({"ticket", "spaces"});
  EXPECT_EQ(spaces.status, 1) << spaces.describe();
  EXPECT_EQ(spaces.out, "Error making API request: " + shown);
  const CommandResult issues = sandbox_.varnelo({"ticket", "issues"});
  EXPECT_EQ(issues.status, 1) << issues.describe();
  EXPECT_EQ(issues.out, "Error fetching issues: " + shown);
}

// ---------------------------------------------------------------------------------------------
// Lists over several pages

// `count` repositories with ids from `first_id`, as one JSON array.
std::string repo_page(int first_id, int count) {
  // Ids run from first_id to first_id + count - 1: repo_page(31, 5) gives ids 31 to 35, joined by
  // commas, all with null descriptions.
  std::string out = "[";
  for (int id = first_id; id < first_id + count; ++id) {
    const std::string n = std::to_string(id);
    out += (id > first_id ? "," : "") + std::string(R"({"id": )") + n + R"(, "name": "r)" + n +
           R"(", "full_name": "acme/r)" + n + R"(", "url": "https://api.example.test/repos/acme/r)" + n +
           R"(", "description": null})";
  }
  return out + "]";
}

// A page that names `next` as the page after it.
Reply linked_page(std::string body, const std::string& next) {
  // The Link header names the same URL as both next and last.
  Reply reply = json_reply(200, std::move(body));
  reply.headers.emplace_back("Link", "<" + next + ">; rel=\"next\", <" + next + ">; rel=\"last\"");
  return reply;
}

TEST_F(TicketWorld, SpacesSavesEveryPageOfTheRepositories) {
  // 35 repositories, 30 on the first page.
  answer(kReposPath, linked_page(repo_page(1, 30), server_.url() + kReposPath + "&page=2"));
  answer(kReposPath + "&page=2", json_reply(200, repo_page(31, 5)));
  const CommandResult result = sandbox_.varnelo({"ticket", "spaces"});
  ASSERT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(targets(), (std::vector<std::string>{kReposPath, kReposPath + "&page=2"}));
  // The second page's request carries the token too.
  EXPECT_EQ(server_.requests().at(1).header("Authorization"), "Bearer " + std::string(kToken));
  // github.yaml is read back through the program's own storage code, so all 35 entries are checked
  // as the program parses them.
  const auto saved = varnelo::storage::storage_load_github_config(sandbox_.repo().string());
  ASSERT_TRUE(saved.has_value() && saved->github_spaces.has_value());
  const std::vector<varnelo::storage::GithubSpace>& spaces = *saved->github_spaces;
  ASSERT_EQ(spaces.size(), 35u);
  // Index 30 is the first entry of page two, so the pages are kept in order.
  EXPECT_EQ(spaces[30].full_name, "acme/r31");
  EXPECT_EQ(spaces[34].full_name, "acme/r35");
  expect_no_token(result.out, result.err);
}

TEST_F(TicketWorld, IssuesOfTheSecondPageCanBePicked) {
  // Page one lists issue 7 and page two lists issue 40. Arrow down picks the second entry, the one
  // from page two.
  answer(kIssuesPath, linked_page(R"([{"id": 7, "title": "First one", "repository": {"name": "tools"}}])",
                                  server_.url() + kIssuesPath + "&page=2"));
  answer(kIssuesPath + "&page=2",
         json_reply(200, R"([{"id": 40, "title": "On page two", "body": "Later.", "repository": {"name": "notes"}}])"));
  auto child = sandbox_.spawn_varnelo({"ticket", "issues"}, true);
  ASSERT_TRUE(child.wait_for("40 - notes - On page two"));
  child.send(std::string(key::arrow_down) + std::string(key::enter));
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
  EXPECT_EQ(sandbox_.fake_calls("claude"), (std::vector<Args>{{kImplementPrompt + "Later."}}));
}

TEST_F(TicketWorld, AListThatCannotBeReadToItsEndSavesNothing) {
  // elsewhere would answer an empty list but must never be asked.
  HttpServer elsewhere([](const RecordedRequest&) { return json_reply(200, "[]"); });
  const std::string& previous = kOldSpacesYaml;
  const std::string page2 = server_.url() + kReposPath + "&page=2";
  struct Case {
    std::string name;
    Reply first;
    Reply second;
    std::string out;
  };
  // A next link to another port, a page two that links to itself, and a page-two element missing
  // url. Each must end with status 1 and leave github.yaml as it was.
  const std::vector<Case> cases = {
      {"next page on another port", linked_page(repo_page(1, 30), elsewhere.url() + kReposPath + "&page=2"),
       json_reply(200, "[]"),
       "Error making API request: the next page " + elsewhere.url() + kReposPath +
           "&page=2 is not on the scheme, host and port of " + server_.url() +
           ": not read, nothing was sent there\n"},
      {"page 2 links back to itself", linked_page(repo_page(1, 30), page2), linked_page(repo_page(31, 5), page2),
       "Error making API request: the next page " + page2 + " was read before: the list does not end\n"},
      {"page 2 fails its check", linked_page(repo_page(1, 30), page2),
       json_reply(200, R"([{"id": 31, "name": "r31", "full_name": "acme/r31"}])"),
       "Error fetching spaces: Space missing url\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_.write_file(".commit_message/github.yaml", previous);
    answer(kReposPath, c.first);
    // The page-two answer is replaced each round, since answer puts the newest reply first.
    answer(kReposPath + "&page=2", c.second);
    const CommandResult result = sandbox_.varnelo({"ticket", "spaces"});
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(sandbox_.read_file(".commit_message/github.yaml"), previous);
    expect_no_token(result.out, result.err);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// ticket issue

constexpr std::string_view kIssueTitle = "Fix: Login page (part 2)";
// The body holds quotes, a line break and $(...), all of which must travel as plain text.
constexpr std::string_view kIssueBody = "The \"login\" fails;\n$(touch pwned)";
constexpr std::string_view kSuggestion = "Look at src/login.cpp first.";

// Adds to the REST fixture a gh that returns one issue and a claude that returns one suggestion.
class TicketIssue : public TicketWorld {
 protected:
  void issue_on_github() {
    // Every gh issue view call gets issue 42's JSON, and every claude call with --output-format
    // json gets the suggestion in result.
    sandbox_.fake_rule("gh", "issue view",
                       R"J({"title": "Fix: Login page (part 2)", "body": "The \"login\" fails;\n$(touch pwned)",)J"
                       R"J( "number": 42, "labels": []})J" "\n");
    sandbox_.fake_rule("claude", "--output-format json", R"({"result": "Look at src/login.cpp first."})");
  }
  // Backslash-n between the pieces; the only line break is the body's own.
  static std::string session_prompt() { return issue_session_prompt(kIssueBody, kSuggestion); }
};

// The first run calls gh once and claude twice (the suggestion, then the session) and writes the
// record. The second run only starts the session.
TEST_F(TicketIssue, FirstRunReadsTheIssueAsksClaudeAndStoresTheRecordSecondRunOnlyStartsTheSession) {
  issue_on_github();
  const CommandResult first = sandbox_.varnelo({"ticket", "issue", "--issue-id", "42"});
  ASSERT_EQ(first.status, 0) << first.describe();
  // The first output line shows the description, the title and the branch as read. The branch is
  // None because no record existed yet.
  EXPECT_EQ(first.out,
            "Some(\"The \\\"login\\\" fails;\\n$(touch pwned)\"), Some(\"Fix: Login page (part 2)\"), None\n" +
                std::string(varnelo::test::texts::kWorkIsDone));
  // "--" before the id keeps it from being taken as an option.
  EXPECT_EQ(gh_calls(), (std::vector<Args>{{"issue", "view", "--json", std::string(kFields), "--", "42"}}));

  const auto claude = sandbox_.fake_calls("claude");
  ASSERT_EQ(claude.size(), 2u) << sandbox_.fake_log("claude");
  // The extend prompt is the -p value, and the issue body goes in on standard input.
  EXPECT_EQ(claude[0], (Args{"--model", "sonnet", "--output-format", "json", "-p", std::string(kExtendPrompt)}));
  EXPECT_EQ(sandbox_.fake_stdin("claude", 0), std::string(kIssueBody));
  EXPECT_EQ(claude[1], (Args{session_prompt()}));
  EXPECT_FALSE(fs::exists(sandbox_.repo() / "pwned"));

  // The record is named from the id and the title in lower-case words joined by hyphens: 42 and
  // "Fix: Login page (part 2)" give 42-fix-login-page-part-2.
  const std::string file = ".commit_message/42-fix-login-page-part-2.yaml";
  // A new record starts with last_commit_exit_code 1, and the multi-line description is stored as
  // a literal block.
  EXPECT_EQ(varnelo::test::mask_times(sandbox_.read_file(file)),
            "branch_name: 42-fix-login-page-part-2\n"
            "created_at: <time>\n"
            "updated_at: <time>\n"
            "pr_template: null\n"
            "commit_message: null\n"
            "additional_message: null\n"
            "last_commit_exit_code: 1\n"
            "issue_id: '42'\n"
            "issue_name: 'Fix: Login page (part 2)'\n"
            "issue_description: |-\n"
            "  The \"login\" fails;\n"
            "  $(touch pwned)\n"
            "claude_suggestion: Look at src/login.cpp first.\n");

  const CommandResult second = sandbox_.varnelo({"ticket", "issue", "--issue-id", "42"});
  ASSERT_EQ(second.status, 0) << second.describe();
  EXPECT_EQ(second.out, varnelo::test::texts::kWorkIsDone);
  // Across both runs gh issue view was called only once.
  EXPECT_EQ(gh_calls_starting({"issue", "view"}).size(), 1u);
  const auto after = sandbox_.fake_calls("claude");
  // The third claude call is the session again, with the same prompt.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2], (Args{session_prompt()}));
}

// The record is named after a branch of issue 42 and holds its title and description, but no
// issue_id.
TEST_F(TicketIssue, AStoredRecordWithoutSuggestionAsksClaudeOnce) {
  // A record of the issue's branch written earlier, e.g. by the commit flow, with the issue text.
  sandbox_.write_file(".commit_message/42-fix-login.yaml",
                      "branch_name: 42-fix-login\ncreated_at: 2024-01-01 00:00:00\nissue_name: Stored title\n"
                      "issue_description: Stored body\ncommit_message: keep me\n");
  sandbox_.fake_rule("claude", "--output-format json", R"({"result": "hint"})");
  const CommandResult result = sandbox_.varnelo({"ticket", "issue", "--issue-id", "42"});
  ASSERT_EQ(result.status, 0) << result.describe();
  // The stored text is used, so gh is not asked.
  EXPECT_TRUE(gh_calls().empty());
  const auto claude = sandbox_.fake_calls("claude");
  ASSERT_EQ(claude.size(), 2u);
  EXPECT_EQ(sandbox_.fake_stdin("claude", 0), "Stored body");
  EXPECT_EQ(claude[1], (Args{issue_session_prompt("Stored body", "hint")}));
  // Only updated_at is masked, so created_at must keep its stored value. commit_message survives,
  // and issue_id and claude_suggestion are added.
  EXPECT_EQ(varnelo::test::mask_times(sandbox_.read_file(".commit_message/42-fix-login.yaml"), {"updated_at"}),
            "branch_name: 42-fix-login\n"
            "created_at: 2024-01-01 00:00:00\n"
            "updated_at: <time>\n"
            "pr_template: null\n"
            "commit_message: keep me\n"
            "additional_message: null\n"
            "last_commit_exit_code: null\n"
            "issue_id: '42'\n"
            "issue_name: Stored title\n"
            "issue_description: Stored body\n"
            "claude_suggestion: hint\n");
}

// A branch's record belongs to the issue id a commit on that branch names: "56/sub" is
// issue 56's, so its stored text is used and no second record is made.
TEST_F(TicketIssue, TheRecordOfABranchWithASlashIsTheIssues) {
  // The record is already complete, down to the suggestion.
  const std::string record =
      "branch_name: 56/sub\ncreated_at: 2024-01-01 00:00:00\nissue_id: '56'\nissue_name: Sub task\n"
      "issue_description: Stored body\nclaude_suggestion: Stored hint\n";
  // The slash of "56/sub" is percent-encoded in the file name.
  sandbox_.write_file(".commit_message/56%2Fsub.yaml", record);
  const CommandResult result = sandbox_.varnelo({"ticket", "issue", "--issue-id", "56"});
  ASSERT_EQ(result.status, 0) << result.describe();
  EXPECT_TRUE(gh_calls().empty()) << sandbox_.fake_log("gh");
  EXPECT_EQ(sandbox_.fake_calls("claude"), (std::vector<Args>{{issue_session_prompt("Stored body", "Stored hint")}}));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(sandbox_.repo() / ".commit_message")) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, (std::vector<std::string>{"56%2Fsub.yaml"}));
  // A complete record is used as it stands and is not rewritten.
  EXPECT_EQ(sandbox_.read_file(".commit_message/56%2Fsub.yaml"), record);
}

struct IssueEnd {
  std::string name;
  Args args;
  std::string out;
};

TEST_F(TicketIssue, BadInputEndsWithStatusOneAndAClearMessage) {
  // Each rule matches the "-- id" tail, so every id gets its own answer: 7 and 5 fail, 8 has a
  // null body, 9 has no title and 10 is not JSON.
  sandbox_.fake_rule("gh", "-- 7", "", "could not resolve to an issue\n", 1);
  sandbox_.fake_rule("gh", "-- 8", R"({"title": "No body", "body": null})");
  sandbox_.fake_rule("gh", "-- 9", R"({"body": "no title"})");
  sandbox_.fake_rule("gh", "-- 10", "not json");
  sandbox_.fake_rule("gh", "-- 5", "", "could not resolve to an issue\n", 1);
  // The record for issue 5 has no issue text, so the program must go to gh for it.
  sandbox_.write_file(".commit_message/5-old.yaml", "branch_name: 5-old\ncreated_at: 2024-01-01 00:00:00\n");
  // When gh fails, its error text reaches standard output followed by an empty line.
  const std::vector<IssueEnd> cases = {
      {"no id", {}, "Issue ID is required\n"},
      {"empty id", {"--issue-id", ""}, "Issue ID is required\n"},
      {"gh fails", {"--issue-id", "7; touch pwned"}, "could not resolve to an issue\n\n"},
      {"no body", {"--issue-id", "8"}, "None, Some(\"No body\"), None\nIssue 8 has no description\n"},
      {"no title", {"--issue-id", "9"}, "Some(\"no title\"), None, None\nIssue 9 has no title\n"},
      // A stored record without the issue's text is completed from GitHub, which fails here.
      {"stored without description, gh fails", {"--issue-id", "5"}, "could not resolve to an issue\n\n"},
  };
  for (const IssueEnd& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"ticket", "issue"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandResult result = sandbox_.varnelo(args);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.out, c.out);
  }
  // The parse error text follows the message, so only its start is checked.
  const CommandResult unreadable = sandbox_.varnelo({"ticket", "issue", "--issue-id", "10"});
  EXPECT_EQ(unreadable.status, 1) << unreadable.describe();
  EXPECT_TRUE(unreadable.out.starts_with("None, None, None\nCouldn't read the issue: ")) << unreadable.out;

  // The id with shell characters reached gh as one argument and ran nothing.
  EXPECT_EQ(gh_calls_starting({"issue", "view", "--json", std::string(kFields), "--", "7; touch pwned"}).size(), 1u)
      << sandbox_.fake_log("gh");
  EXPECT_FALSE(fs::exists(sandbox_.repo() / "pwned"));
  EXPECT_TRUE(sandbox_.fake_calls("claude").empty());
  // Nothing was stored for the issues that could not be read whole.
  for (const auto& entry : fs::directory_iterator(sandbox_.repo() / ".commit_message")) {
    EXPECT_EQ(entry.path().filename(), "5-old.yaml");
  }
}

TEST_F(TicketIssue, TwoStoredFilesForOneIdAreListed) {
  // Two branch records start with issue id 12.
  sandbox_.write_file(".commit_message/12-fix-login.yaml", "branch_name: 12-fix-login\ncreated_at: x\n");
  sandbox_.write_file(".commit_message/12.yaml", "branch_name: '12'\ncreated_at: x\n");
  // Issue 123's record is not one of issue 12's.
  sandbox_.write_file(".commit_message/123-report.yaml", "branch_name: 123-report\ncreated_at: x\n");
  // A record for issue 123 and repo.yaml must not count as issue 12's.
  sandbox_.write_file(".commit_message/repo.yaml", "created_at: x\n");
  const CommandResult result = sandbox_.varnelo({"ticket", "issue", "--issue-id", "12"});
  EXPECT_EQ(result.status, 1) << result.describe();
  // The rest of the output lists the duplicate files, one per line.
  const std::string head = "More than one file with the same id was found.\nPlease delete all but one\n\nFound files:\n";
  ASSERT_TRUE(result.out.starts_with(head)) << result.out;
  std::vector<std::string> listed;
  std::string rest = result.out.substr(head.size());
  // Splits what follows the heading at each line break. Every line ends in \n, so the loop stops
  // after the last one.
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t end = rest.find('\n', at);
    listed.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  // The two files are sorted because the listing order is not fixed.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"  - ./.commit_message/12-fix-login.yaml",
                                              "  - ./.commit_message/12.yaml"}));
  // The command stopped before asking gh.
  EXPECT_TRUE(gh_calls().empty());
}

TEST_F(TicketIssue, AnotherIssuesRecordIsNeverUsed) {
  // Issue 42's record starts with "4" but is not issue 4's.
  const std::string record42 =
      "branch_name: 42-fix-login-page-part-2\ncreated_at: 2024-01-01 00:00:00\nissue_id: '42'\n"
      "issue_name: Fix login\nissue_description: Text of issue 42\nclaude_suggestion: Hint for 42\n";
  sandbox_.write_file(".commit_message/42-fix-login-page-part-2.yaml", record42);
  // gh answers issue 4 with its title and body, so the program must fetch it rather than use issue
  // 42's record.
  sandbox_.fake_rule("gh", "-- 4", R"({"title": "Four", "body": "Text of issue 4"})");
  sandbox_.fake_rule("claude", "--output-format json", R"({"result": "Hint for 4"})");

  const CommandResult result = sandbox_.varnelo({"ticket", "issue", "--issue-id", "4"});
  ASSERT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(gh_calls(), (std::vector<Args>{{"issue", "view", "--json", std::string(kFields), "--", "4"}}));
  const auto claude = sandbox_.fake_calls("claude");
  ASSERT_EQ(claude.size(), 2u) << sandbox_.fake_log("claude");
  EXPECT_EQ(sandbox_.fake_stdin("claude", 0), "Text of issue 4");
  EXPECT_EQ(claude[1], (Args{issue_session_prompt("Text of issue 4", "Hint for 4")}));
  // Issue 42's record is untouched, and a new 4-four.yaml is written from "Four".
  EXPECT_EQ(sandbox_.read_file(".commit_message/42-fix-login-page-part-2.yaml"), record42);
  EXPECT_EQ(varnelo::test::mask_times(sandbox_.read_file(".commit_message/4-four.yaml")),
            "branch_name: 4-four\n"
            "created_at: <time>\n"
            "updated_at: <time>\n"
            "pr_template: null\n"
            "commit_message: null\n"
            "additional_message: null\n"
            "last_commit_exit_code: 1\n"
            "issue_id: '4'\n"
            "issue_name: Four\n"
            "issue_description: Text of issue 4\n"
            "claude_suggestion: Hint for 4\n");
}

TEST_F(TicketIssue, ARecordWrittenByACommitIsCompletedFromGithub) {
  // What the commit flow stores for its branch: commit fields, no issue text.
  const std::string commit_record =
      "branch_name: 61-login\n"
      "created_at: 2024-01-01 00:00:00\n"
      "updated_at: null\n"
      "pr_template: |\n"
      "  ## Description\n"
      "  Login\n"
      "commit_message: 'fix(login): keep the session'\n"
      "additional_message:\n"
      "- More words\n"
      "last_commit_exit_code: 0\n"
      "issue_id: null\n"
      "issue_name: null\n"
      "issue_description: null\n"
      "claude_suggestion: null\n";
  // The commit record names the branch but has no issue text.
  sandbox_.write_file(".commit_message/61-login.yaml", commit_record);
  sandbox_.fake_rule("gh", "-- 61", R"({"title": "Login loops", "body": "Users loop on login."})");
  sandbox_.fake_rule("claude", "--output-format json", R"({"result": "Check the cookie."})");

  const CommandResult result = sandbox_.varnelo({"ticket", "issue", "--issue-id", "61"});
  ASSERT_EQ(result.status, 0) << result.describe();
  // The third field names the branch of the record that was found.
  EXPECT_TRUE(result.out.starts_with("Some(\"Users loop on login.\"), Some(\"Login loops\"), Some(\"61-login\")\n"))
      << result.out;
  EXPECT_EQ(gh_calls(), (std::vector<Args>{{"issue", "view", "--json", std::string(kFields), "--", "61"}}));
  const auto claude = sandbox_.fake_calls("claude");
  ASSERT_EQ(claude.size(), 2u) << sandbox_.fake_log("claude");
  EXPECT_EQ(sandbox_.fake_stdin("claude", 0), "Users loop on login.");
  EXPECT_EQ(claude[1], (Args{issue_session_prompt("Users loop on login.", "Check the cookie.")}));

  // The same record, completed: no second branch file (beside the folder's ignore file), the
  // commit fields as they were.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(sandbox_.repo() / ".commit_message")) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  // The only other file is the folder's ignore file, written by the save.
  EXPECT_EQ(files, (std::vector<std::string>{".gitignore", "61-login.yaml"}));
  // Only updated_at is masked, so the commit fields must match exactly while the issue fields are
  // filled in.
  EXPECT_EQ(varnelo::test::mask_times(sandbox_.read_file(".commit_message/61-login.yaml"), {"updated_at"}),
            "branch_name: 61-login\n"
            "created_at: 2024-01-01 00:00:00\n"
            "updated_at: <time>\n"
            "pr_template: |\n"
            "  ## Description\n"
            "  Login\n"
            "commit_message: 'fix(login): keep the session'\n"
            "additional_message:\n"
            "- More words\n"
            "last_commit_exit_code: 0\n"
            "issue_id: '61'\n"
            "issue_name: Login loops\n"
            "issue_description: Users loop on login.\n"
            "claude_suggestion: Check the cookie.\n");

  // The next run has everything it needs and asks nobody.
  const CommandResult again = sandbox_.varnelo({"ticket", "issue", "--issue-id", "61"});
  ASSERT_EQ(again.status, 0) << again.describe();
  // Still only one gh call in all. claude has been called three times: the suggestion, then one
  // session for each run.
  EXPECT_EQ(gh_calls().size(), 1u);
  EXPECT_EQ(sandbox_.fake_calls("claude").size(), 3u);
}

TEST_F(TicketIssue, AnIdThatLooksLikeAnOptionStaysTheIssueId) {
  // The rule matches "--web" placed after the separator.
  sandbox_.fake_rule("gh", "-- --web", "", "invalid issue format: \"--web\"\n", 1);
  // Both the = form and a separate value starting with "-" become the issue id.
  for (const Args& command : {Args{"ticket", "issue", "--issue-id=--web"}, Args{"ticket", "issue", "--issue-id", "-w"}}) {
    SCOPED_TRACE(command.back());
    const CommandResult result = sandbox_.varnelo(command);
    EXPECT_EQ(result.status, 1) << result.describe();
  }
  EXPECT_EQ(gh_calls(), (std::vector<Args>{{"issue", "view", "--json", std::string(kFields), "--", "--web"},
                                           {"issue", "view", "--json", std::string(kFields), "--", "-w"}}));
  EXPECT_TRUE(sandbox_.fake_calls("claude").empty());
  // Nothing was opened with xdg-open.
  EXPECT_TRUE(sandbox_.fake_calls("xdg-open").empty());
}

// ---------------------------------------------------------------------------------------------
// branch update-pr and ticket update_pr

TEST_F(TicketWorld, UpdatePrSendsTheStoredTemplate) {
  // gh pr view --json number reports pull request 17.
  sandbox_.fake_rule("gh", "pr view --json number", R"({"number": 17})" "\n");
  const std::string pr_template = "## Description\nIt's \"fine\" $(touch pwned)\n";
  // template_record writes the branch's record with this template.
  sandbox_.write_file(".commit_message/" + std::string(kBranch) + ".yaml", varnelo::test::template_record(kBranch, pr_template));

  // The three spellings must each send the same edit.
  for (const Args& command : {Args{"branch", "update-pr"}, Args{"branch", "update_pr"}, Args{"ticket", "update_pr"}}) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const CommandResult result = sandbox_.varnelo(command);
    EXPECT_EQ(result.status, 0) << result.describe();
  }
  const auto edits = gh_calls_starting({"pr", "edit"});
  ASSERT_EQ(edits.size(), 3u) << sandbox_.fake_log("gh");
  // The template reaches gh whole, as the single --body value, with its quotes and $(...)
  // untouched.
  for (const auto& edit : edits) EXPECT_EQ(edit, (Args{"pr", "edit", "17", "--body", pr_template}));
  EXPECT_FALSE(fs::exists(sandbox_.repo() / "pwned"));
}

TEST_F(TicketWorld, UpdatePrWithoutATemplateEndsWithStatusOne) {
  // No record at all, then a record without a template.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      sandbox_.write_file(".commit_message/" + std::string(kBranch) + ".yaml",
                          "branch_name: " + std::string(kBranch) + "\ncreated_at: 2024-01-01 00:00:00\n");
    }
    for (const Args& command : {Args{"branch", "update-pr"}, Args{"ticket", "update_pr"}}) {
      SCOPED_TRACE(command[0] + " round " + std::to_string(round));
      const CommandResult result = sandbox_.varnelo(command);
      EXPECT_EQ(result.status, 1) << result.describe();
      EXPECT_EQ(result.out, "No pr template built.\n");
    }
  }
  // Neither round called gh beyond the start-up check.
  EXPECT_TRUE(gh_calls().empty());
}

// ---------------------------------------------------------------------------------------------
// branch create, the other branch ends and the ticket command without an operation

class BranchCreate : public TicketWorld {
 protected:
  // Writes the current branch's record with the given template.
  void store_template(const std::string& pr_template) {
    sandbox_.write_file(".commit_message/" + std::string(kBranch) + ".yaml", varnelo::test::template_record(kBranch, pr_template));
  }
  // gh pr view exits 1 and says no pull request was found, meaning the branch has none yet.
  void no_pr_yet() { sandbox_.fake_rule("gh", "pr view", "no pull requests found\n", "", 1); }
};

TEST_F(BranchCreate, CreatesThePrWithTheTitleAndTheStoredTemplate) {
  no_pr_yet();
  // gh pr create prints the new pull request's URL, which the command passes on to its own output.
  sandbox_.fake_rule("gh", "pr create", "https://github.com/acme/tools/pull/3\n");
  const std::string pr_template = "## Risk\nlow 'really' \"yes\"\n";
  const std::string title = "Fix \"login\" $(touch pwned)";
  store_template(pr_template);
  const CommandResult result = sandbox_.varnelo({"branch", "create", "--title", title});
  ASSERT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "https://github.com/acme/tools/pull/3\n");
  // pr view comes first, then pr create with -a @me, the body and the title, each given as one
  // argument.
  EXPECT_EQ(gh_calls(), (std::vector<Args>{{"pr", "view"},
                                           {"pr", "create", "-a", "@me", "--body", pr_template, "-t", title}}));
  EXPECT_FALSE(fs::exists(sandbox_.repo() / "pwned"));
}

TEST_F(BranchCreate, WithoutTitleOrTemplateTheDefaultsAreSent) {
  no_pr_yet();
  const CommandResult result = sandbox_.varnelo({"branch", "create"});
  ASSERT_EQ(result.status, 0) << result.describe();
  // Without a record the body is empty, and without --title the default title is sent.
  EXPECT_EQ(gh_calls_starting({"pr", "create"}),
            (std::vector<Args>{{"pr", "create", "-a", "@me", "--body", "", "-t", "Default PR Title"}}));
}

TEST_F(BranchCreate, AnExistingPrIsNotCreatedAgain) {
  // A successful pr view means a pull request already exists.
  sandbox_.fake_rule("gh", "pr view", "title:\tFix login\nstate:\tOPEN\n");
  const CommandResult result = sandbox_.varnelo({"branch", "create", "--title", "T"});
  ASSERT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "The PR for this branch already exists\n");
  EXPECT_TRUE(gh_calls_starting({"pr", "create"}).empty());
}

TEST_F(BranchCreate, AFailedCreationEndsWithStatusOne) {
  no_pr_yet();
  // pr create fails with a message on standard error and status 1.
  sandbox_.fake_rule("gh", "pr create", "", "pull request create failed: GraphQL: No commits\n", 1);
  const CommandResult result = sandbox_.varnelo({"branch", "create"});
  EXPECT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.out, "The PR could not be created.\n");
  // gh's error text is passed on to the program's standard error.
  EXPECT_NE(result.err.find("No commits"), std::string::npos);
}

TEST_F(BranchCreate, PushBranchPushesFirstAndOffersThePrOnlyOnce) {
  // The branch is first pushed with an upstream, then a new local commit is made so the command's
  // push has something to send.
  sandbox_.git({"push", "-q", "-u", "origin", std::string(kBranch)});
  sandbox_.write_file("change.txt", "new\n");
  sandbox_.git({"add", "change.txt"});
  sandbox_.git({"commit", "-q", "-m", "Change"});
  // rev-parse output keeps its line break, like the remote's output it is compared with.
  const std::string head = sandbox_.git({"rev-parse", "HEAD"});
  no_pr_yet();

  const CommandResult result = sandbox_.varnelo({"branch", "create", "--push-branch", "--title", "T"});
  ASSERT_EQ(result.status, 0) << result.describe();
  const CommandResult remote = sandbox_.run({"git", "--git-dir", sandbox_.origin().string(), "rev-parse",
                                             std::string(kBranch)});
  // origin now has the local commit.
  EXPECT_EQ(remote.out, head);
  // The push did not look for the pull request or ask about it; the command did, once.
  EXPECT_EQ(result.out.find("Do you want to create it?"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("Do you want to create it?"), std::string::npos) << result.err;
  // The push did not call gh; the only calls are the command's own pr view and pr create.
  EXPECT_EQ(gh_calls(), (std::vector<Args>{{"pr", "view"}, {"pr", "create", "-a", "@me", "--body", "", "-t", "T"}}));
}

// Going on without gh at the start-up question: the pull-request commands say what is missing.
TEST_F(TicketWorld, WithoutGhThePrCommandsSayItIsNeeded) {
  sandbox_.write_file(".commit_message/" + std::string(kBranch) + ".yaml", varnelo::test::template_record(kBranch, "## Body\n"));
  sandbox_.remove_program("gh");
  sandbox_.unset_env("SPDLOG_LEVEL");  // the screen shows the program's own words only
  // Each pull-request command, including both create forms, is answered "y" at the start-up
  // question.
  for (const Args& command : {Args{"branch", "update-pr"}, Args{"branch", "update_pr"}, Args{"ticket", "update_pr"},
                              Args{"branch", "create", "--title", "T"}, Args{"branch", "create", "--push-branch"}}) {
    SCOPED_TRACE(command[0] + " " + command[1] + " " + command.back());
    auto child = sandbox_.spawn_varnelo(command, /*stdout_pipe=*/true);
    ASSERT_TRUE(child.wait_for("Continue without GitHub CLI?"));
    child.send("y" + std::string(key::enter));
    const auto status = child.wait_exit();
    ASSERT_TRUE(status.code) << child.screen_text();
    EXPECT_EQ(*status.code, 1) << child.screen_text();
    const std::string out = child.stdout_text();
    EXPECT_TRUE(out.ends_with("The GitHub CLI (gh) is needed for this command, but it is not installed. You can "
                              "install it following the steps in https://cli.github.com.\n"))
        << out;
    // The message must say that gh is missing, not that no pull request was found.
    EXPECT_EQ(out.find("No pull request found"), std::string::npos) << out;
    // Nothing on the screen says "not found".
    EXPECT_EQ(child.screen_text().find("not found"), std::string::npos) << child.screen_text();
  }
  // Nothing was pushed on the way.
  const CommandResult remote =
      sandbox_.run({"git", "--git-dir", sandbox_.origin().string(), "branch", "--list", std::string(kBranch)});
  // An empty list means the branch never reached origin, so the --push-branch run stopped before
  // pushing.
  EXPECT_EQ(remote.out, "");
}

TEST(BranchCreateProtected, MainAndProductionAreRefused) {
  // Each protected branch gets a fresh sandbox checked out on it.
  for (const std::string branch : {"main", "production"}) {
    SCOPED_TRACE(branch);
    Sandbox sandbox(SandboxOptions{.branch = branch});
    const CommandResult result = sandbox.varnelo({"branch", "create", "--push-branch"});
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.out, "Branch is " + branch + ", refusing to continue.\n");
    // The refusal comes before any gh call apart from the login check.
    EXPECT_EQ(sandbox.fake_calls("gh"), (std::vector<Args>{{"auth", "status"}}));
  }
}

TEST(BranchAndTicketEnds, WithoutAnOperationNothingIsDone) {
  Sandbox sandbox;
  const CommandResult branch = sandbox.varnelo({"branch"});
  EXPECT_EQ(branch.status, 0) << branch.describe();
  EXPECT_EQ(branch.out, "No subcommand found\n");
  const CommandResult ticket = sandbox.varnelo({"ticket"});
  EXPECT_EQ(ticket.status, 0) << ticket.describe();
  // ticket with no operation exits 0 and prints nothing at all.
  EXPECT_EQ(ticket.out, "");
  const CommandResult push = sandbox.varnelo({"branch", "push"});
  EXPECT_EQ(push.status, 1) << push.describe();
  // The log holds two login checks for the three runs.
  EXPECT_EQ(sandbox.fake_calls("gh"), (std::vector<Args>{{"auth", "status"}, {"auth", "status"}}));
}

}  // namespace
