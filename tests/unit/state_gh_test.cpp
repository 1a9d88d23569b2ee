// The gh gateway's limits and the words the pull-request commands end with when gh cannot serve.

#include "state/gh.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace gh = varnelo::gh;

TEST(GhLimits, MessagesNameTheCommandTheLimitAndItsVariable) {
  varnelo::settings::Settings settings;
  // Default settings give the 300-second limit; the message puts the command after "gh" and names
  // the variable that changes the limit.
  EXPECT_EQ(gh::did_not_answer("pr view", settings),
            "gh pr view did not answer within 300 seconds (VARNELO_GH_TIMEOUT)");
  varnelo::settings::Settings one_second;
  // A limit of 1 makes the message use the singular "second".
  one_second.gh_timeout_seconds = 1;
  EXPECT_EQ(gh::did_not_answer("search issues", one_second),
            "gh search issues did not answer within 1 second (VARNELO_GH_TIMEOUT)");

  // What the pull-request commands say: not answering and logged out are told apart.
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::logged_in, settings), std::nullopt);
  // Each unusable state has its own sentence ending in a newline, while logged_in gives no message
  // at all.
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::missing, settings),
            "The GitHub CLI (gh) is needed for this command, but it is not installed. You can install it following "
            "the steps in https://cli.github.com.\n");
  // The auth check has its own default of 30 seconds and its own variable, both named here.
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::not_answering, settings),
            "The GitHub CLI (gh) is needed for this command, but gh auth status did not answer within 30 seconds "
            "(VARNELO_GH_AUTH_TIMEOUT). Check the network or the proxy and run the command again.\n");
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::logged_out, settings),
            "The GitHub CLI (gh) is needed for this command, but it is not logged in to github.com. Log in with "
            "`gh auth login` and run the command again.\n");
  // A different host changes both the host in the text and the login command, which then carries
  // --hostname.
  settings.github_host = "github.example.test";
  EXPECT_EQ(gh::pull_requests_unavailable(gh::CliState::logged_out, settings),
            "The GitHub CLI (gh) is needed for this command, but it is not logged in to github.example.test. Log in "
            "with `gh auth login --hostname github.example.test` and run the command again.\n");
}

}  // namespace
