// The GitHub CLI as the built program meets it: a login check or a read that never answers is
// ended at its limit, and the pull-request commands say why gh cannot serve them.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reports/sqlite.hpp"
#include "platform/sqlite_db.hpp"
#include "sandbox.hpp"
#include "state/storage.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = varnelo::platform::sqlite_db;
using varnelo::test::CommandResult;
using varnelo::test::Sandbox;
using Args = std::vector<std::string>;

constexpr std::string_view kBranch = "123-fix-login-page";  // the sandbox's branch

// A gh that answers `gh auth status` with `auth_answer` (nothing: it never answers), and
// never answers a call whose arguments start with $GH_HANG; every other call goes to the shared
// fake. A call that hangs writes its process id to gh.pids first and then becomes `sleep`, so
// the process that has to be ended is the one whose id was written.
void install_hanging_gh(const Sandbox& sandbox, const std::string& auth_answer) {
  const std::string pids = (sandbox.root() / "gh.pids").string();
  std::string script = "#!/bin/sh\n";
  if (auth_answer.empty()) {
    script += "if [ \"$*\" = 'auth status' ]; then echo $$ >>'" + pids + "'; exec sleep 30; fi\n";
  } else {
    script += "if [ \"$*\" = 'auth status' ]; then printf '%s\\n' '" + auth_answer + "'; exit 0; fi\n";
  }
  script += "case \"$*\" in \"${GH_HANG:-no call}\"*) echo $$ >>'" + pids + "'; exec sleep 30;; esac\n";
  script += "fake_name=gh\nfake_var=GH\n. \"${0%/*}/fake-lib.sh\"\n";
  sandbox.write_program("gh", script);
}

// The ids of the gh calls that hung; each must be gone once the run has ended.
std::vector<pid_t> hung_pids(const Sandbox& sandbox) {
  std::vector<pid_t> pids;
  std::ifstream in(sandbox.root() / "gh.pids");
  pid_t pid = 0;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

void expect_all_ended(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), -1) << "gh " << pid << " is still running";
}


// The pull-request commands, each of which needs a logged-in gh.
const std::vector<Args> kPullRequestCommands = {
    {"branch", "update-pr"}, {"ticket", "update_pr"}, {"branch", "create", "--title", "T"}};

TEST(GhLogin, AnAuthCheckThatNeverAnswersIsEndedAndSaidApartFromLoggedOut) {
  Sandbox sandbox;
  install_hanging_gh(sandbox, "");
  sandbox.set_env("VARNELO_GH_AUTH_TIMEOUT", "1");
  sandbox.write_file(".commit_message/" + std::string(kBranch) + ".yaml", varnelo::test::template_record(kBranch, "## Body\n"));
  const std::string startup_line =
      "gh auth status did not answer within 1 second (VARNELO_GH_AUTH_TIMEOUT): going on without the pull-request "
      "steps.\n";

  // A command that needs no gh goes on after the limit.
  auto started = std::chrono::steady_clock::now();
  const CommandResult shown = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(shown.status, 0) << shown.describe();
  EXPECT_EQ(shown.out, "## Body\n\n");
  EXPECT_EQ(shown.err, startup_line);

  for (const Args& command : kPullRequestCommands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    started = std::chrono::steady_clock::now();
    const CommandResult result = sandbox.varnelo(command);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.out,
              "The GitHub CLI (gh) is needed for this command, but gh auth status did not answer within 1 second "
              "(VARNELO_GH_AUTH_TIMEOUT). Check the network or the proxy and run the command again.\n");
    EXPECT_EQ(result.err, startup_line);
  }
  // No pull-request call was made, and every login check that hung was ended.
  EXPECT_EQ(sandbox.fake_calls("gh"), std::vector<Args>{});
  EXPECT_EQ(hung_pids(sandbox).size(), 1 + kPullRequestCommands.size());
  expect_all_ended(hung_pids(sandbox));
}

TEST(GhLogin, LoggedOutThePullRequestCommandsSaySoAndHowToLogIn) {
  Sandbox sandbox;
  sandbox.fake_rule("gh", "auth status", "", "You are not logged into any GitHub hosts. To log in, run: gh auth login\n",
                    1);
  sandbox.write_file(".commit_message/" + std::string(kBranch) + ".yaml", varnelo::test::template_record(kBranch, "## Body\n"));
  for (const Args& command : kPullRequestCommands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const CommandResult result = sandbox.varnelo(command);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.out,
              "The GitHub CLI (gh) is needed for this command, but it is not logged in to github.com. Log in with "
              "`gh auth login` and run the command again.\n");
    EXPECT_EQ(result.err, "");
  }
  for (const Args& call : sandbox.fake_calls("gh")) EXPECT_EQ(call, (Args{"auth", "status"}));
}

// Each read ended at its limit ends its command with a line naming it; the gh process (run
// through `sh -c` for some) is gone.
TEST(GhReads, AReadThatNeverAnswersIsEndedAndNamed) {
  struct Case {
    Args command;
    std::string hang;  // the call that never answers
    std::string line;  // the last line on standard output
  };
  const std::vector<Case> cases = {
      {{"branch", "update-pr"}, "pr view --json number",
       "gh pr view --json number did not answer within 1 second (VARNELO_GH_TIMEOUT).\n"},
      {{"branch", "create", "--title", "T"}, "pr view", "gh pr view did not answer within 1 second (VARNELO_GH_TIMEOUT).\n"},
      {{"ticket", "issue", "--issue-id", "5"}, "issue view",
       "gh issue view did not answer within 1 second (VARNELO_GH_TIMEOUT).\n"},
      {{"issues", "create"}, "repo view",
       "gh repo view --json nameWithOwner did not answer within 1 second (VARNELO_GH_TIMEOUT).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hang);
    Sandbox sandbox;
    install_hanging_gh(sandbox, "Logged in to github.com account tester (keyring)");
    sandbox.set_env("GH_HANG", c.hang);
    sandbox.set_env("VARNELO_GH_TIMEOUT", "1");
    sandbox.write_file(".commit_message/" + std::string(kBranch) + ".yaml", varnelo::test::template_record(kBranch, "## Body\n"));
    const auto started = std::chrono::steady_clock::now();
    const CommandResult result = sandbox.varnelo(c.command);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_TRUE(result.out.ends_with(c.line)) << result.describe();
    // Nothing was created or edited after the read that failed.
    EXPECT_EQ(sandbox.fake_calls("gh"), std::vector<Args>{}) << sandbox.fake_log("gh");
    EXPECT_EQ(hung_pids(sandbox).size(), 1u);
    expect_all_ended(hung_pids(sandbox));
  }
}

// A search that never answers fails the closed-issues step: the stored figure stays.
TEST(GhReads, ASearchThatNeverAnswersFailsTheIssuesStepOnly) {
  Sandbox sandbox({.origin = false});
  install_hanging_gh(sandbox, "Logged in to github.com account tester (keyring)");
  sandbox.set_env("GH_HANG", "search issues");
  sandbox.set_env("VARNELO_GH_TIMEOUT", "1");
  // The other steps fail at once, without the network: no AWS credentials, nothing listening.
  sandbox.set_env("VARNELO_POSTHOG_URL", "http://127.0.0.1:1");
  sandbox.set_env("NO_PROXY", "127.0.0.1");
  const std::string monday = varnelo::test::local_monday_text();
  const fs::path data = sandbox.home() / ".local" / "share" / "varnelo";
  fs::create_directories(data);
  {
    auto made = varnelo::db::sqlite::sqlite_init_database({"", data.string()});
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(made.value().execute("INSERT INTO issues VALUES (?1, 9)", {monday}).ok());
  }

  const auto started = std::chrono::steady_clock::now();
  const CommandResult result = sandbox.varnelo(
      {"progress", "--projects", "2", "--posthog-api-key", "phx_key", "--posthog-project-id", "12345"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(result.status, 1) << result.describe();
  EXPECT_NE(result.err.find("Closed issues of project 2: gh search issues did not answer within 1 second "
                            "(VARNELO_GH_TIMEOUT)\n"),
            std::string::npos)
      << result.err;

  auto db = sql::Connection::open((data / "progress.db").string());
  ASSERT_TRUE(db.ok());
  auto rows = db.value().prepare("SELECT date || '|' || count FROM issues");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows.value().step().value());
  EXPECT_EQ(rows.value().column_text(0).value(), monday + "|9");
  EXPECT_FALSE(rows.value().step().value());
  // Nothing was cached for the project, so the next run searches again.
  const fs::path cache = sandbox.home() / ".cache" / "varnelo";
  if (fs::exists(cache)) {
    for (const auto& entry : fs::directory_iterator(cache)) {
      EXPECT_NE(entry.path().filename().string().rfind("2_open_issues", 0), 0u) << entry.path();
    }
  }
  EXPECT_EQ(hung_pids(sandbox).size(), 1u);
  expect_all_ended(hung_pids(sandbox));
}

}  // namespace
