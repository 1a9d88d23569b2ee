// The gh gateway's limits and the words the pull-request commands end with when gh cannot serve.

#include "state/gh.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace {

namespace gh = varnelo::gh;
using varnelo::test::ScopedEnv;

TEST(GhLimits, WholeSecondsFromOneTo3600ElseTheDefault) {
  struct Case {
    std::optional<std::string> value;  // absent: unset
    long read_limit;                   // VARNELO_GH_TIMEOUT set to value
    long auth_limit;                   // VARNELO_GH_AUTH_TIMEOUT set to value
  };
  const std::vector<Case> cases = {
      {std::nullopt, 300, 30}, {"", 300, 30},     {"1", 1, 1},        {"3600", 3600, 3600}, {"45", 45, 45},
      {"0", 300, 30},          {"3601", 300, 30}, {"-5", 300, 30},    {"+5", 300, 30},      {" 5", 300, 30},
      {"5 ", 300, 30},         {"5s", 300, 30},   {"1.5", 300, 30},   {"99999999999999999999", 300, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env;
    for (const char* name : {gh::kGhTimeoutVar, gh::kGhAuthTimeoutVar}) {
      if (c.value) env.set(name, *c.value);
      else env.unset(name);
    }
    EXPECT_EQ(gh::gh_timeout_seconds(), c.read_limit);
    EXPECT_EQ(gh::gh_auth_timeout_seconds(), c.auth_limit);
  }
  // Each variable sets its own limit only.
  ScopedEnv env;
  env.set(gh::kGhTimeoutVar, "7");
  env.unset(gh::kGhAuthTimeoutVar);
  EXPECT_EQ(gh::gh_timeout_seconds(), 7);
  EXPECT_EQ(gh::gh_auth_timeout_seconds(), 30);
}

TEST(GhLimits, MessagesNameTheCommandTheLimitAndItsVariable) {
  ScopedEnv env;
  env.unset(gh::kGhTimeoutVar);
  env.unset(gh::kGhAuthTimeoutVar);
  env.unset("VARNELO_GITHUB_HOST");
  EXPECT_EQ(gh::did_not_answer("pr view"), "gh pr view did not answer within 300 seconds (VARNELO_GH_TIMEOUT)");
  env.set(gh::kGhTimeoutVar, "1");
  EXPECT_EQ(gh::did_not_answer("search issues"), "gh search issues did not answer within 1 second (VARNELO_GH_TIMEOUT)");

  // What the pull-request commands say: not answering and logged out are told apart.
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::logged_in), std::nullopt);
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::missing),
            "The GitHub CLI (gh) is needed for this command, but it is not installed. You can install it following "
            "the steps in https://cli.github.com.\n");
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::not_answering),
            "The GitHub CLI (gh) is needed for this command, but gh auth status did not answer within 30 seconds "
            "(VARNELO_GH_AUTH_TIMEOUT). Check the network or the proxy and run the command again.\n");
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::logged_out),
            "The GitHub CLI (gh) is needed for this command, but it is not logged in to github.com. Log in with "
            "`gh auth login` and run the command again.\n");
  env.set("VARNELO_GITHUB_HOST", "github.example.test");
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::logged_out),
            "The GitHub CLI (gh) is needed for this command, but it is not logged in to github.example.test. Log in "
            "with `gh auth login --hostname github.example.test` and run the command again.\n");
}

}  // namespace
