// The closed-issues search per project: the gh command line, the cache and the failures.
// The fetch runs in this process, so the sandbox's environment (fake gh first on PATH, the
// cache under its home) is applied to the process for each test.

#include "github/issues.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "github/records.hpp"
#include "platform/process.hpp"
#include "sandbox.hpp"
#include "test_util.hpp"
#include "state/week_dates.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnelo::github::issues;
using varnelo::test::Sandbox;
using varnelo::test::ScopedEnv;
using varnelo::test::stop_of;
using varnelo::test::stops_with;

constexpr const char* kFields =
    "author,closedAt,authorAssociation,body,commentsCount,createdAt,id,isLocked,isPullRequest,number,state,title,"
    "updatedAt,url";

std::string filter(const std::string& start, const std::string& end) {
  return "if length >= 1000 then {\"limit_reached\": length} else "
         "map(select((.closedAt | strptime(\"%Y-%m-%dT%H:%M:%SZ\") | mktime) > (\"" + start +
         "\" | strptime(\"%Y-%m-%d\") | mktime) and (.closedAt |  strptime(\"%Y-%m-%dT%H:%M:%SZ\") | mktime) < (\"" +
         end + "\" | strptime(\"%Y-%m-%d\") | mktime))) end";
}

using varnelo::week_dates::Date;
using std::chrono::January;
using std::chrono::March;
using std::chrono::February;
using std::chrono::year;

// The search asks for every issue gh can give, within the period, and leaves the bounds to the
// filter.
TEST(GithubIssuesSearch, ArgumentsKeepTheSearchToThePeriodWithTheFilterAsJudge) {
  const Date start{year{2025}, January, std::chrono::day{6}};
  const Date end{year{2025}, January, std::chrono::day{20}};
  EXPECT_EQ(closed_issues_search_args("12", start, end),
            (std::vector<std::string>{"search", "issues", "--state", "closed", "--json", kFields, "--project",
                                      "koltworks/12", "-q", filter("2025-01-06", "2025-01-20"), "--closed",
                                      "2025-01-06..2025-01-19", "--limit", "1000"}));
  // The day before the end crosses months and leap days.
  EXPECT_EQ(closed_issues_search_args("1", Date{year{2024}, February, std::chrono::day{19}},
                                      Date{year{2024}, March, std::chrono::day{4}})[11],
            "2024-02-19..2024-03-03");
  EXPECT_EQ(closed_issues_search_args("1", Date{year{2025}, February, std::chrono::day{17}},
                                      Date{year{2025}, March, std::chrono::day{3}})[11],
            "2025-02-17..2025-03-02");
  // The project is used as it stands, an empty one too.
  EXPECT_EQ(closed_issues_search_args("", start, end)[7], "koltworks/");
  // The period is part of the name: a week's answer is never taken for the next one.
  EXPECT_EQ(closed_issues_cache_file("12", "2025-01-06", "2025-01-20", "k"), "12_open_issues_2025-01-06_2025-01-20_k.json");
  EXPECT_EQ(closed_issues_cache_file("", "2025-01-13", "2025-01-27", "k"), "_open_issues_2025-01-13_2025-01-27_k.json");
  EXPECT_EQ(closed_issues_cache_file("../x", "a", "b", "k"), "%2E.%2Fx_open_issues_a_b_k.json");
  EXPECT_EQ(closed_issues_cache_file("a/b c.d", "a", "b", "k"), "a%2Fb%20c.d_open_issues_a_b_k.json");
  // The key follows every argument and the host gh asks: another query or host never reads the file.
  const std::vector<std::string> args = closed_issues_search_args("12", start, end);
  const std::string key = closed_issues_cache_key(args, "");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(closed_issues_cache_key(args, ""), key);
  EXPECT_NE(closed_issues_cache_key(args, "ghe.example.com"), key);
  EXPECT_NE(closed_issues_cache_key(closed_issues_search_args("13", start, end), ""), key);
  std::vector<std::string> older = args;
  older.resize(10);  // the search without --closed and --limit
  EXPECT_NE(closed_issues_cache_key(older, ""), key);
  EXPECT_NE(closed_issues_cache_key({"ab", "c"}, ""), closed_issues_cache_key({"a", "bc"}, ""));
}

// The filter run by jq itself (gh's jq reads it the same way): the bounds are strict, and an
// answer as long as the limit comes back as the marker the fetch refuses.
TEST(GithubIssuesSearch, FilterKeepsThePeriodAndMarksAnAnswerAtTheLimit) {
  if (::access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed";
  const auto run_jq = [](const std::string& input) {
    auto command = varnelo::platform::process::make("/usr/bin/jq", {"-c", filter("2025-01-06", "2025-01-20")});
    command.stdin_mode = varnelo::platform::process::Stream::capture;
    command.input = input;
    auto result = varnelo::platform::process::run(command);
    EXPECT_TRUE(result.ok() && result->success()) << (result.ok() ? result->stderr_bytes : result.error().message);
    return result.ok() ? result->stdout_bytes : std::string();
  };
  const auto issue = [](int number, const std::string& closed_at) {
    return "{\"number\":" + std::to_string(number) + ",\"closedAt\":\"" + closed_at + "\"}";
  };
  EXPECT_EQ(run_jq("[" + issue(1, "2025-01-06T00:00:00Z") + "," + issue(2, "2025-01-06T00:00:01Z") + "," +
                   issue(3, "2025-01-19T23:59:59Z") + "," + issue(4, "2025-01-20T00:00:00Z") + "]"),
            "[" + issue(2, "2025-01-06T00:00:01Z") + "," + issue(3, "2025-01-19T23:59:59Z") + "]\n");
  EXPECT_EQ(run_jq("[]"), "[]\n");

  std::string at_limit = "[";
  for (int n = 0; n < 1000; ++n) at_limit += (n ? "," : "") + issue(n, "2025-01-08T10:00:00Z");
  EXPECT_EQ(run_jq(at_limit + "]"), "{\"limit_reached\":1000}\n");
  const std::string below_limit = at_limit.substr(0, at_limit.rfind(",{")) + "]";
  EXPECT_EQ(run_jq(below_limit), below_limit + "\n");
}

class GithubIssuesFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.emplace(varnelo::test::SandboxOptions{.initial_commit = false, .origin = false});
    // Records what standard input the search got before answering like the shared fake.
    sandbox_->write_program("gh",
                            "#!/bin/sh\n"
                            "readlink /proc/self/fd/0 >>\"$FAKE_LOG_DIR/gh-stdin\"\n"
                            "fake_name=gh\nfake_var=GH\n. \"${0%/*}/fake-lib.sh\"\n");
    for (const std::string& entry : sandbox_->env()) {
      const std::size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      env_.set(name, entry.substr(eq + 1));
    }
  }

  void TearDown() override { sandbox_.reset(); }

  fs::path cache_file(const std::string& project) const {
    const std::string start = varnelo::week_dates::date_text(varnelo::week_dates::week_last_monday());
    const std::string end = varnelo::week_dates::date_text(varnelo::week_dates::week_next_monday());
    const std::string key = closed_issues_cache_key(
        closed_issues_search_args(project, varnelo::week_dates::week_last_monday(), varnelo::week_dates::week_next_monday()),
        "");
    return sandbox_->home() / ".cache" / "varnelo" / closed_issues_cache_file(project, start, end, key);
  }

  // The text of a fetch that must succeed.
  std::string fetched(const std::string& project, const AnswerCheck& check = {}) {
    auto text = github_issues_fetch_closed(project, settings_, check);
    EXPECT_TRUE(text.ok()) << text.error().message;
    return text.ok() ? *text : std::string();
  }

  std::optional<Sandbox> sandbox_;
  ScopedEnv env_;
  varnelo::settings::Settings settings_;
};

TEST_F(GithubIssuesFetch, SearchesOnceThenAnswersFromTheCacheForFifteenMinutes) {
  const std::string answer = "[{\"id\":\"I_kw1\",\"title\":\"Fix login\",\"number\":7,\"closedAt\":\"2025-01-08T10:00:00Z\"}]\n";
  sandbox_->fake_rule("gh", "search issues", answer);

  EXPECT_EQ(fetched("12"), answer);
  ASSERT_EQ(sandbox_->fake_calls("gh"),
            (std::vector<std::vector<std::string>>{closed_issues_search_args(
                "12", varnelo::week_dates::week_last_monday(), varnelo::week_dates::week_next_monday())}));
  EXPECT_EQ(sandbox_->read_file(sandbox_->log_dir() / "gh-stdin"), "/dev/null\n");
  EXPECT_EQ(sandbox_->read_file(cache_file("12")), answer);

  // What progress reads out of it.
  auto items = varnelo::github::records::closed_issues_from_str(fetched("12"));
  ASSERT_TRUE(items.ok()) << items.error().message;
  ASSERT_TRUE(items.value().has_value());
  ASSERT_EQ(items.value()->size(), 1u);
  EXPECT_EQ(items.value()->at(0).id, "I_kw1");
  EXPECT_EQ(sandbox_->fake_calls("gh").size(), 1u);

  // Sixteen minutes later the file is stale and gh is asked again.
  fs::last_write_time(cache_file("12"), fs::file_time_type::clock::now() - std::chrono::minutes(16));
  EXPECT_EQ(fetched("12"), answer);
  EXPECT_EQ(sandbox_->fake_calls("gh").size(), 2u);
}

TEST_F(GithubIssuesFetch, FailedSearchOrRefusedAnswerGivesTheReasonAndIsNotCached) {
  sandbox_->fake_rule("gh", "koltworks/4", "",
                      "GraphQL: Could not resolve to a ProjectV2 with the number 4.\n\x1b[2Jmore\n", 1);
  sandbox_->fake_rule("gh", "koltworks/8", "", "", 3);
  sandbox_->fake_rule("gh", "koltworks/9", "[{\"id\": 5}]");
  for (int run = 0; run < 2; ++run) {
    auto failed = github_issues_fetch_closed("4", settings_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "gh search failed: GraphQL: Could not resolve to a ProjectV2 with the number 4. ...");
  }
  EXPECT_FALSE(fs::exists(cache_file("4")));
  EXPECT_EQ(sandbox_->fake_calls("gh").size(), 2u);
  auto silent = github_issues_fetch_closed("8", settings_);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message, "gh search failed: exit status: 3");

  // An answer the check refuses is given as its error and not kept.
  const AnswerCheck refuse = [](std::string_view text) -> varnelo::platform::Status<> {
    return varnelo::platform::Error{"refused " + std::string(text)};
  };
  auto refused = github_issues_fetch_closed("9", settings_, refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "refused [{\"id\": 5}]");
  EXPECT_FALSE(fs::exists(cache_file("9")));
  // Accepted, it is cached, and the cached text is judged as well.
  EXPECT_EQ(fetched("9"), "[{\"id\": 5}]");
  EXPECT_FALSE(github_issues_fetch_closed("9", settings_, refuse).ok());
  EXPECT_EQ(sandbox_->fake_calls("gh").size(), 5u);
}

TEST_F(GithubIssuesFetch, OutputIsGivenAndCachedAsDecodedText) {
  sandbox_->fake_rule("gh", "koltworks/5 ", "null\n");
  sandbox_->fake_rule("gh", "koltworks/6 ", "[{\"title\":\"caf\xff\"}]");
  sandbox_->fake_rule("gh", "koltworks/ ", "[]");

  EXPECT_EQ(fetched("5"), "null\n");
  auto none = varnelo::github::records::closed_issues_from_str("null\n");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());

  EXPECT_EQ(fetched("6"), "[{\"title\":\"caf\xEF\xBF\xBD\"}]");
  EXPECT_EQ(sandbox_->read_file(cache_file("6")), "[{\"title\":\"caf\xEF\xBF\xBD\"}]");

  EXPECT_EQ(fetched(""), "[]");
  EXPECT_EQ(sandbox_->read_file(cache_file("")), "[]");
  EXPECT_EQ(sandbox_->fake_calls("gh").at(2).at(7), "koltworks/");
}

TEST_F(GithubIssuesFetch, GhThatCannotStartStopsTheProcess) {
  sandbox_->remove_program("gh");
  env_.set("PATH", sandbox_->bin().string());
  EXPECT_TRUE(stops_with(stop_of([&] { (void)github_issues_fetch_closed("12", settings_); }), 101,
                         "^Failed to execute gh search issues command: "));
}

}  // namespace
