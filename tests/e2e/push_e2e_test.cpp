// The commit-then-push step and the push flow run as `branch commit` runs them: on a terminal,
// against a real repository with a bare `origin`, real hooks, and gh faked on PATH. A small
// driver (tests/drivers/push_driver.cpp) calls the operations; a recording `git` in front of
// the real one keeps every argument list git received.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sandbox.hpp"
#include "state/storage.hpp"
#include "test_util.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;

namespace varnelo::test {
namespace {

using Args = std::vector<std::string>;

const std::string kDriver = std::string(varnelo::test::test_bin_dir) + "/push_driver";
constexpr std::string_view kBranch = "123-fix-login-page";
// The start and the end of the branch's state file (its times masked) when no issue was read.
const std::string& kStateHead = texts::kBranchRecordHead;
const std::string& kNoIssue = texts::kNoIssueFields;
constexpr std::string_view kFailed =
    "\r\n\x1b[1;31mCommit failed. Please fix the issue before commiting.\x1b[1;0m\r\n\r\n\r\n";
constexpr std::string_view kNotPushed = "The push failed: the branch was not pushed.";
constexpr std::string_view kNotPushedRed = "\r\n\x1b[1;31mThe push failed: the branch was not pushed.\x1b[1;0m\r\n";
constexpr std::string_view kTemplateNotice =
    "\x1b[1;32mThere is a PR template available.\x1b[1;0m Use `varnelo branch show-pr-template` to display it.\r\n";
// Texts that a shell would act on if they ever reached one unquoted.
const std::string kShellyMessage = "feat: \"login\" $(touch pwned) `touch pwned2` 'it''s' \\ $HOME [ZEV] #12";
const std::string kShellyBody = "## Why\n'quoted' \"double\" $(touch pwned3)\n`touch pwned4` $HOME; rm -rf x\n- item";

std::string enter() { return std::string(key::enter); }

// The first executable `git` on the test's own PATH: the recorder hands over to it.
std::string real_git() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/git";
}

class PushFlow : public testing::Test {
 protected:
  void SetUp() override {
    // Records each call as fake_calls("git") reads it (NUL after every argument), then runs git.
    sandbox_.write_program("git",
                           "#!/bin/sh\n"
                           "mkdir -p \"$FAKE_LOG_DIR\"\n"
                           "n=1\n"
                           "while ! (set -C; : >\"$FAKE_LOG_DIR/git.$n.args\") 2>/dev/null; do n=$((n + 1)); done\n"
                           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >>\"$FAKE_LOG_DIR/git.$n.args\"\n"
                           "exec '" + real_git() + "' \"$@\"\n");
  }

  PtyProcess drive(const std::string& what, const Args& options, const std::string& message = "feat: login [ZEV] #123",
                   const std::optional<fs::path>& base = std::nullopt) {
    Args argv = {kDriver, what, base ? base->string() : sandbox_.repo().string(), std::string(kBranch), message};
    argv.insert(argv.end(), options.begin(), options.end());
    return sandbox_.spawn(argv);
  }

  void hook(const std::string& name, const std::string& script) {
    const fs::path file = sandbox_.repo() / ".git" / "hooks" / name;
    sandbox_.write_file(file, "#!/bin/sh\n" + script);
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  }

  void stage(const std::string& name) {
    sandbox_.write_file(name, name + " content\n");
    sandbox_.git({"add", name});
  }

  // Drops what the recorder kept so far (the set-up's own git calls).
  void forget_git_calls() const {
    for (const auto& entry : fs::directory_iterator(sandbox_.log_dir())) {
      if (entry.path().filename().string().rfind("git.", 0) == 0) fs::remove(entry.path());
    }
  }

  // git's calls whose first argument is `first`.
  std::vector<Args> git_calls(const std::string& first) const {
    std::vector<Args> found;
    for (auto& call : sandbox_.fake_calls("git")) {
      if (!call.empty() && call.front() == first) found.push_back(call);
    }
    return found;
  }

  // The branch's state file under `base` as stored, its times masked.
  std::string state_text(const fs::path& base) const {
    return varnelo::test::mask_times(sandbox_.read_file(base / ".commit_message" / (std::string(kBranch) + ".yaml")));
  }
  std::string state_text() const { return state_text(sandbox_.repo()); }

  // The commit of the branch on the bare origin; empty when the branch is not there.
  std::string origin_head() const {
    auto result = sandbox_.run({"git", "--git-dir", sandbox_.origin().string(), "rev-parse", "--verify", "-q",
                                "refs/heads/" + std::string(kBranch)});
    return result.status == 0 ? result.out : "";
  }

  bool nothing_ran_from_text() const {
    for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4"}) {
      if (fs::exists(sandbox_.repo() / name) || fs::exists(sandbox_.root() / name)) return false;
    }
    return true;
  }

  Sandbox sandbox_;
};

TEST_F(PushFlow, CommitArgumentsAndPullRequestTextsReachGitAndGhUnchanged) {
  sandbox_.git({"push", "-q", "--set-upstream", "origin", std::string(kBranch)});
  // Both hooks would refuse: --no-verify has to reach the commit and the push.
  hook("pre-commit", "echo 'pre-commit ran'; exit 1\n");
  hook("pre-push", "echo 'pre-push ran'; exit 1\n");
  stage("src/app.ts");
  sandbox_.fake_rule("gh", "pr view", "no pull requests found\n", "", 1);
  const std::string line_a = "-a line that starts like an option";
  const std::string line_b = "two\nlines with `touch pwned` and 'quotes'";

  auto child = drive("commit",
                     {"--line", line_a, "--line", line_b, "--no-verify", "--ci-mode", "--pr-template", kShellyBody},
                     kShellyMessage);
  ASSERT_TRUE(child.wait_for("Running git commit. This might take some time depending on the pre-commit hooks."));
  ASSERT_TRUE(child.wait_for("There is a PR template available."));
  ASSERT_TRUE(child.wait_for("Pushing branch.Skipping pre-push hooks.\r\n"));
  ASSERT_TRUE(child.wait_for("The branch was pushed but there is no PR created. Do you want to create it?"));
  child.send(enter());
  ASSERT_TRUE(child.wait_for("RETURNED"));
  EXPECT_EQ(child.wait_exit().code, 0);

  const std::string shown = child.transcript();
  EXPECT_NE(shown.find(kTemplateNotice), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Push this branch?"), std::string::npos);
  EXPECT_EQ(shown.find("pre-commit ran"), std::string::npos);
  EXPECT_EQ(shown.find("pre-push ran"), std::string::npos);

  EXPECT_EQ(git_calls("commit"),
            (std::vector<Args>{{"commit", "-m", kShellyMessage, "--no-verify", "-m", line_a, "-m", line_b}}));
  EXPECT_EQ(sandbox_.git({"log", "-1", "--format=%B"}), kShellyMessage + "\n\n" + line_a + "\n\n" + line_b + "\n\n");
  EXPECT_EQ(origin_head(), sandbox_.git({"rev-parse", "HEAD"}));

  EXPECT_EQ(sandbox_.fake_calls("gh"),
            (std::vector<Args>{{"pr", "view"},
                               {"pr", "create", "-a", "@me", "--body", kShellyBody, "-t", kShellyMessage}}));
  EXPECT_TRUE(nothing_ran_from_text());

  // The template handed in is the pull request's body; the commit's save writes only its own
  // fields.
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: null\n"
                              "commit_message: 'feat: \"login\" $(touch pwned) `touch pwned2` ''it''''s'' \\ $HOME [ZEV] #12'\n"
                              "additional_message:\n"
                              "- '-a line that starts like an option'\n"
                              "- |-\n"
                              "  two\n"
                              "  lines with `touch pwned` and 'quotes'\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
}

TEST_F(PushFlow, RefusedCommitSavesTheAttemptAndEndsWith1) {
  storage::storage_save_branch_config(kBranch, sandbox_.repo().string(), {.pr_template = "stored template"});
  hook("pre-commit", "echo 'lint: 2 problems found' >&2\nexit 3\n");
  stage("src/app.ts");

  auto child = drive("commit", {"--line", "a", "--line", "b"});
  ASSERT_TRUE(child.wait_for("lint: 2 problems found"));  // the hook talks to the terminal itself
  ASSERT_TRUE(child.wait_for("Commit failed. Please fix the issue before commiting."));
  EXPECT_EQ(child.wait_exit().code, 1);
  const std::string shown = child.transcript();
  EXPECT_NE(shown.find(kFailed), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Push this branch?"), std::string::npos);
  EXPECT_EQ(shown.find("RETURNED"), std::string::npos);

  // None handed in: the stored template stays.
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: stored template\n"
                              "commit_message: 'feat: login [ZEV] #123'\n"
                              "additional_message:\n"
                              "- a\n"
                              "- b\n"
                              "last_commit_exit_code: 1\n" +
                              kNoIssue);
  EXPECT_EQ(sandbox_.git({"rev-list", "--count", "HEAD"}), "1\n");

  // Once the hook lets it through, the next attempt overwrites the code, and no extra lines
  // are stored as an empty list.
  hook("pre-commit", "echo 'pre-commit: all clean'\n");
  auto again = drive("git-commit", {}, "fix: login");
  ASSERT_TRUE(again.wait_for("pre-commit: all clean"));
  ASSERT_TRUE(again.wait_for("RESULT: Some(0)"));
  EXPECT_EQ(again.wait_exit().code, 0);
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: stored template\n"
                              "commit_message: 'fix: login'\n"
                              "additional_message: []\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
  EXPECT_EQ(sandbox_.git({"log", "-1", "--format=%s"}), "fix: login\n");
}

TEST_F(PushFlow, CommitsGitRefusesEndWith1AndKeepGitsCode) {
  const fs::path plain = sandbox_.root() / "plain";
  fs::create_directories(plain);
  struct Case {
    std::string name;
    fs::path base;
    std::string pre_commit;  // the hook, when the case has one (something is staged then)
    std::string git_says;
    int stored_code;  // the last_commit_exit_code stored
  };
  const std::vector<Case> cases = {
      {"nothing staged", sandbox_.repo(), "", "nothing to commit", 1},
      {"not a repository", plain, "", "not a git repository", 128},
      // git ended by a signal has no code: 128 + the signal is stored, so the next run offers
      // the commit again.
      {"killed by a signal", sandbox_.repo(), "echo 'pre-commit: ending git'\nkill -KILL $PPID\n",
       "pre-commit: ending git", 137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.pre_commit.empty()) {
      hook("pre-commit", c.pre_commit);
      stage("src/app.ts");
    }
    auto child = drive("commit", {"--ci-mode"}, "feat: login [ZEV] #123", c.base);
    ASSERT_TRUE(child.wait_for(c.git_says));
    ASSERT_TRUE(child.wait_for("Commit failed. Please fix the issue before commiting."));
    EXPECT_EQ(child.wait_exit().code, 1);
    EXPECT_EQ(child.transcript().find("Pushing branch."), std::string::npos);
    EXPECT_EQ(state_text(c.base), kStateHead +
                                      "pr_template: null\n"
                                      "commit_message: 'feat: login [ZEV] #123'\n"
                                      "additional_message: []\n"
                                      "last_commit_exit_code: " +
                                      std::to_string(c.stored_code) + "\n" + kNoIssue);
  }
  EXPECT_TRUE(git_calls("push").empty());
}

TEST_F(PushFlow, GitThatCannotStartStopsWith101AndSavesNothing) {
  stage("src/app.ts");
  sandbox_.remove_program("git");
  sandbox_.set_env("PATH", sandbox_.bin().string());
  auto child = drive("commit", {});
  ASSERT_TRUE(child.wait_for("Failed to run  process"));
  EXPECT_EQ(child.wait_exit().code, 101);
  EXPECT_FALSE(fs::exists(sandbox_.repo() / ".commit_message"));
}

TEST_F(PushFlow, UpstreamQuestionAnsweredYesSetsTheUpstreamOnOrigin) {
  hook("pre-commit", "echo 'pre-commit: checking 1 file'\n");
  hook("pre-push", "echo 'pre-push: tests passed'\n");
  stage("src/app.ts");

  auto child = drive("commit", {});
  ASSERT_TRUE(child.wait_for("pre-commit: checking 1 file"));
  ASSERT_TRUE(child.wait_for("Push this branch?"));
  child.send(enter());
  ASSERT_TRUE(child.wait_for("Pushing branch.This might take some time depending on the pre-push hooks.\r\n"));
  ASSERT_TRUE(child.wait_for("\r\nThe current branch has no upstream branch.\r\n"));
  ASSERT_TRUE(child.wait_for("Do you want to push and set the current branch as upstream on origin?"));
  child.send(enter());
  ASSERT_TRUE(child.wait_for("Setting upstream and pushing...\r\n"));
  ASSERT_TRUE(child.wait_for("pre-push: tests passed"));
  ASSERT_TRUE(child.wait_for("RETURNED"));
  EXPECT_EQ(child.wait_exit().code, 0);

  EXPECT_EQ(origin_head(), sandbox_.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(sandbox_.git({"rev-parse", "--abbrev-ref", "@{u}"}), "origin/" + std::string(kBranch) + "\n");
  const std::string branch(kBranch);
  EXPECT_EQ(git_calls("ls-remote"), (std::vector<Args>{{"ls-remote", "--heads", "origin", "--", branch}}));
  // No plain push first: git's state tells that the branch has no upstream.
  EXPECT_EQ(git_calls("push"), (std::vector<Args>{{"push", "--set-upstream", "origin", "--",
                                                    "refs/heads/" + branch + ":refs/heads/" + branch}}));
  // After setting the upstream the flow ends without looking for a pull request.
  EXPECT_TRUE(sandbox_.fake_calls("gh").empty());
}

TEST_F(PushFlow, UpstreamQuestionDeclinedOrCancelledGoesOnToThePullRequestAndEndsWith0) {
  struct Case {
    std::string name;
    std::string keys;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"declined", "n" + enter(), "Push cancelled by user.\r\n"},
      {"cancelled", std::string(key::esc), "Failed to get user input. Push cancelled.\r\n"},
  };
  sandbox_.fake_rule("gh", "pr view", "", "no pull requests found for branch\n", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = drive("push", {});
    ASSERT_TRUE(child.wait_for("Do you want to push and set the current branch as upstream on origin?"));
    child.send(c.keys);
    ASSERT_TRUE(child.wait_for(c.said));
    // The user's choice, not a failure: the pull request is looked for as after any push.
    ASSERT_TRUE(child.wait_for("The branch was pushed but there is no PR created. Do you want to create it?"));
    child.send("n" + enter());
    ASSERT_TRUE(child.wait_for("RETURNED"));
    EXPECT_EQ(child.wait_exit().code, 0);
    EXPECT_EQ(child.screen_text().find(kNotPushed), std::string::npos) << child.screen_text();
  }
  EXPECT_EQ(origin_head(), "");
  EXPECT_TRUE(git_calls("ls-remote").empty());
  EXPECT_TRUE(git_calls("push").empty());
  EXPECT_EQ(sandbox_.fake_calls("gh"), (std::vector<Args>{{"pr", "view"}, {"pr", "view"}}));
}

TEST_F(PushFlow, CiModeAnswersThePushAndUpstreamQuestions) {
  stage("src/app.ts");
  auto child = drive("commit", {"--ci-mode"});
  ASSERT_TRUE(child.wait_for("Setting upstream and pushing...\r\n"));
  ASSERT_TRUE(child.wait_for("RETURNED"));
  EXPECT_EQ(child.wait_exit().code, 0);
  const std::string shown = child.screen_text();
  EXPECT_EQ(shown.find("Push this branch?"), std::string::npos);
  EXPECT_EQ(shown.find("Do you want to push and set"), std::string::npos);
  EXPECT_EQ(origin_head(), sandbox_.git({"rev-parse", "HEAD"}));
  EXPECT_TRUE(sandbox_.fake_calls("gh").empty());
}

TEST_F(PushFlow, OnlyTheExactRemoteBranchCountsAsExisting) {
  // origin holds feature/7-fix only: local 7-fix is new there and gets its upstream.
  sandbox_.git({"checkout", "-q", "-b", "7-fix"});
  sandbox_.git({"push", "-q", "origin", "HEAD:refs/heads/feature/7-fix"});
  stage("src/seven.ts");
  sandbox_.git({"commit", "-q", "-m", "feat: seven"});
  forget_git_calls();
  {
    auto child = sandbox_.spawn({kDriver, "push", sandbox_.repo().string(), "7-fix", "feat: seven", "--ci-mode"});
    ASSERT_TRUE(child.wait_for("Setting upstream and pushing...\r\n"));
    ASSERT_TRUE(child.wait_for("RETURNED"));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  EXPECT_EQ(git_calls("push"), (std::vector<Args>{{"push", "--set-upstream", "origin", "--", "refs/heads/7-fix:refs/heads/7-fix"}}));
  auto on_origin = sandbox_.run({"git", "--git-dir", sandbox_.origin().string(), "rev-parse", "refs/heads/7-fix"});
  EXPECT_EQ(on_origin.out, sandbox_.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(sandbox_.git({"rev-parse", "--abbrev-ref", "@{u}"}), "origin/7-fix\n");

  // origin holds 8-fix itself but the local branch tracks nothing: the push sets the upstream
  // the user agreed to.
  sandbox_.git({"checkout", "-q", "-b", "8-fix"});
  sandbox_.git({"push", "-q", "origin", "HEAD:refs/heads/8-fix"});
  forget_git_calls();
  {
    auto child = sandbox_.spawn({kDriver, "push", sandbox_.repo().string(), "8-fix", "feat: eight", "--ci-mode"});
    ASSERT_TRUE(child.wait_for("Branch exists on remote, pushing...\r\n"));
    ASSERT_TRUE(child.wait_for("RETURNED"));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  EXPECT_EQ(git_calls("push"), (std::vector<Args>{{"push", "--set-upstream", "origin", "--", "refs/heads/8-fix:refs/heads/8-fix"}}));
  EXPECT_EQ(sandbox_.git({"rev-parse", "--abbrev-ref", "@{u}"}), "origin/8-fix\n");
  EXPECT_TRUE(sandbox_.fake_calls("gh").empty());
}

TEST_F(PushFlow, PushRefusedByAHookEndsWith1AndOffersNoPullRequest) {
  hook("pre-push", "echo 'pre-push: 3 tests failed' >&2\nexit 1\n");
  sandbox_.fake_rule("gh", "pr view", "", "no pull requests found for branch\n", 1);
  struct Case {
    std::string name;
    bool upstream;            // origin/<branch> is set beforehand: a plain push
    Args options;
    std::vector<Step> steps;  // from the push question on
  };
  const std::vector<Case> cases = {
      // The first push of a new branch sets the upstream; its refusal counts all the same.
      {"upstream push", false, {"--ci-mode", "--pr-template", "body"},
       {see("Setting upstream and pushing...\r\n"), see("pre-push: 3 tests failed"), see(std::string(kNotPushed))}},
      {"plain push", true, {"--pr-template", "body"},
       {{"Push this branch?"},
        see("OUTPUT: Some(1)OUTPUT: Output { status: exit status: 1, stdout: \"\", stderr: \""),
        see("pre-push: 3 tests failed"),
        see("OUTPUT: \"pre-push: 3 tests failed\\n"),
        see(std::string(kNotPushed))}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.upstream) sandbox_.git({"push", "-q", "--no-verify", "--set-upstream", "origin", std::string(kBranch)});
    const std::string pushed = origin_head();
    stage("src/app" + std::to_string(++n) + ".ts");
    auto child = drive("commit", c.options);
    varnelo::test::drive(child, c.steps);
    EXPECT_EQ(child.wait_exit().code, 1);
    const std::string shown = child.screen_text();
    EXPECT_EQ(shown.find("there is no PR created"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("RETURNED"), std::string::npos) << shown;
    EXPECT_EQ(origin_head(), pushed);
    EXPECT_TRUE(sandbox_.fake_calls("gh").empty());
  }
  {
    // Skipping the hooks lets the push through; without gh nothing follows it.
    auto child = drive("push", {"--no-verify", "--no-gh"});
    ASSERT_TRUE(child.wait_for("Pushing branch.Skipping pre-push hooks.\r\n"));
    ASSERT_TRUE(child.wait_for("RETURNED"));
    EXPECT_EQ(child.wait_exit().code, 0);
    EXPECT_EQ(child.screen_text().find("OUTPUT: "), std::string::npos);
    EXPECT_EQ(origin_head(), sandbox_.git({"rev-parse", "HEAD"}));
    EXPECT_TRUE(sandbox_.fake_calls("gh").empty());
  }
}

TEST_F(PushFlow, PullRequestLookupFollowsGhsExitCodeAndAFailedCreationEndsWith1) {
  sandbox_.git({"push", "-q", "--set-upstream", "origin", std::string(kBranch)});
  stage("src/app.ts");
  sandbox_.git({"commit", "-q", "-m", "feat: app"});
  {
    // Found, with an upgrade notice on standard error: no second pull request.
    sandbox_.fake_rule("gh", "pr view", "title:\tLogin\n", "A new release of gh is available: 2.0 -> 2.1\n", 0, 1);
    auto child = drive("push", {"--ci-mode"});
    ASSERT_TRUE(child.wait_for("The PR for this branch already exists\r\n"));
    ASSERT_TRUE(child.wait_for("RETURNED"));
    EXPECT_EQ(child.wait_exit().code, 0);
    EXPECT_EQ(child.screen_text().find("There was an error searching"), std::string::npos);
  }
  {
    // None, and gh cannot create it: its error, the line, status 1.
    sandbox_.fake_rule("gh", "pr view", "", "no pull requests found for branch \"123-fix-login-page\"\n", 1);
    sandbox_.fake_rule("gh", "pr create", "", "pull request create failed: GraphQL: No commits between main and x\n",
                       1);
    auto child = drive("push", {});
    ASSERT_TRUE(child.wait_for("The branch was pushed but there is no PR created. Do you want to create it?"));
    child.send(enter());
    ASSERT_TRUE(child.wait_for("GraphQL: No commits between main and x"));
    ASSERT_TRUE(child.wait_for("The PR could not be created.\r\n"));
    EXPECT_EQ(child.wait_exit().code, 1);
    EXPECT_EQ(child.screen_text().find("RETURNED"), std::string::npos);
  }
  EXPECT_EQ(sandbox_.fake_calls("gh"),
            (std::vector<Args>{{"pr", "view"},
                               {"pr", "view"},
                               {"pr", "create", "-a", "@me", "--body", "", "-t", "feat: login [ZEV] #123"}}));
}

TEST_F(PushFlow, PushQuestionDeclinedReturnsAndFailedEndsWith1) {
  struct Case {
    std::string name;
    std::string keys;
    int status;
    bool returned;
  };
  const std::vector<Case> cases = {
      {"declined", "n" + enter(), 0, true},
      {"cancelled", std::string(key::esc), 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage("file" + std::to_string(++n));
    // An empty template is a template all the same.
    auto child = drive("commit", {"--pr-template", ""});
    ASSERT_TRUE(child.wait_for("Push this branch?"));
    child.send(c.keys);
    EXPECT_EQ(child.wait_exit().code, c.status);
    const std::string shown = child.transcript();
    EXPECT_NE(shown.find(kTemplateNotice), std::string::npos) << shown;
    EXPECT_EQ(shown.find("RETURNED") != std::string::npos, c.returned) << shown;
    EXPECT_EQ(shown.find("Pushing branch."), std::string::npos);
  }
  EXPECT_TRUE(git_calls("push").empty());
  EXPECT_EQ(sandbox_.git({"rev-list", "--count", "HEAD"}), "3\n");
}

// ssh's passphrase or host-key question, a credential helper, a gpg pinentry or a hook may ask
// on the terminal while git runs: nothing is drawn over the question, and the answer lets the
// run go on.
TEST_F(PushFlow, AQuestionAskedOnTheTerminalWhileGitRunsStaysOnScreen) {
  constexpr std::string_view kQuestion = "Enter passphrase for key '/home/t/.ssh/id_ed25519': ";
  const std::string ask = "printf '%s' \"" + std::string(kQuestion) + "\" >/dev/tty\n"
                          "read answer </dev/tty\n"
                          "echo \"hook read $answer\" >/dev/tty\n";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string hook;
    std::string what;
    Args options;
    std::string done;  // the driver's last line
  };
  const std::vector<Case> cases = {
      {"commit", [&] { stage("src/app.ts"); }, "pre-commit", "git-commit", {}, "RESULT: Some(0)"},
      {"upstream push", [] {}, "pre-push", "push", {"--ci-mode", "--no-gh"}, "RETURNED"},
      {"push", [&] {
         stage("src/two.ts");
         sandbox_.git({"commit", "-q", "-m", "feat: two"});
       }, "pre-push", "push", {"--no-gh"}, "RETURNED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    hook(c.hook, ask);
    auto child = drive(c.what, c.options);
    ASSERT_TRUE(child.wait_for(kQuestion));
    // Four ticks of a 100 ms spinner.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::string shown = child.transcript();
    const std::size_t question = shown.rfind(kQuestion);
    ASSERT_NE(question, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(question + kQuestion.size()), "") << shown;
    child.send("secret" + enter());
    ASSERT_TRUE(child.wait_for("hook read secret"));
    ASSERT_TRUE(child.wait_for(c.done));
    EXPECT_EQ(child.wait_exit().code, 0);
    fs::remove(sandbox_.repo() / ".git" / "hooks" / c.hook);
  }
  EXPECT_EQ(sandbox_.git({"rev-list", "--count", "HEAD"}), "3\n");
  EXPECT_EQ(origin_head(), sandbox_.git({"rev-parse", "HEAD"}));
}

// Gives write permission back to a folder a case took it from, whatever way that was.
struct Unlocked {
  const Sandbox& sandbox;
  fs::path folder;
  ~Unlocked() {
    std::error_code ignored;
    if (!fs::exists(folder, ignored)) return;
    sandbox.run({"chattr", "-i", folder.string()});
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
  }
};

TEST_F(PushFlow, StateThatCannotBeSavedStopsBeforeTheCommit) {
  const fs::path folder = sandbox_.repo() / ".commit_message";
  const Unlocked unlock{sandbox_, folder};
  const std::string stop = "The branch state cannot be saved, so nothing was committed: \"" + folder.string() + "\": ";
  struct Case {
    std::string name;
    std::function<std::optional<std::string>()> make;  // why the folder takes no file; nothing: cannot be made so
  };
  const std::vector<Case> cases = {
      {"untracked file", [&]() -> std::optional<std::string> {
         sandbox_.write_file(folder, "team notes\n");
         return "Not a directory (os error 20)";
       }},
      {"tracked file", [&]() -> std::optional<std::string> {
         sandbox_.git({"add", ".commit_message"});
         sandbox_.git({"commit", "-q", "-m", "notes"});
         return "Not a directory (os error 20)";
       }},
      {"folder that cannot be written", [&]() -> std::optional<std::string> {
         sandbox_.git({"rm", "-q", ".commit_message"});
         sandbox_.git({"commit", "-q", "-m", "no notes"});
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         if (::access(folder.c_str(), W_OK) != 0) return "Permission denied (os error 13)";
         // root writes into any folder but an immutable one.
         if (sandbox_.run({"chattr", "+i", folder.string()}).status == 0 && ::access(folder.c_str(), W_OK) != 0) {
           return "Operation not permitted (os error 1)";
         }
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto why = c.make();
    if (!why) {
      std::cout << "[ SKIPPED ] " << c.name << ": this user can write into any folder\n";
      continue;
    }
    stage("src/" + c.name + ".ts");
    const std::string commits = sandbox_.git({"rev-list", "--count", "HEAD"});
    forget_git_calls();
    auto child = drive("commit", {"--ci-mode"});
    ASSERT_TRUE(child.wait_for(stop + *why));
    EXPECT_EQ(child.wait_exit().code, 101);
    EXPECT_EQ(child.screen_text().find("Running git commit."), std::string::npos) << child.screen_text();
    EXPECT_TRUE(git_calls("commit").empty());
    EXPECT_EQ(sandbox_.git({"rev-list", "--count", "HEAD"}), commits);
  }
  EXPECT_EQ(origin_head(), "");
}

// The upstream is the branch's configuration (branch.<name>.remote and .merge) as git reads it.
TEST_F(PushFlow, AnUpstreamOfTheBranchsOwnNameIsPushedToPlainly) {
  const auto commit_in = [&](const fs::path& base, const std::string& name) {
    sandbox_.write_file(base / name, name + "\n");
    sandbox_.run({"git", "-C", base.string(), "add", name});
    sandbox_.run({"git", "-C", base.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", name});
  };
  const auto head_of = [&](const fs::path& git_dir, const std::string& ref) {
    return sandbox_.run({"git", "--git-dir", git_dir.string(), "rev-parse", "--verify", "-q", ref}).out;
  };

  // Its own name on another remote.
  const fs::path fork = sandbox_.root() / "fork.git";
  sandbox_.run({"git", "init", "-q", "--bare", fork.string()});
  sandbox_.git({"remote", "add", "fork", fork.string()});
  sandbox_.git({"checkout", "-q", "-b", "20-push"});
  sandbox_.git({"push", "-q", "--set-upstream", "fork", "20-push"});

  // A shallow clone of main alone: its upstream has no remote-tracking ref.
  sandbox_.git({"push", "-q", "origin", "HEAD:refs/heads/main"});
  const fs::path clone = sandbox_.root() / "clone";
  sandbox_.run({"git", "clone", "-q", "--depth", "1", "--single-branch", "--branch", "main",
                "file://" + sandbox_.origin().string(), clone.string()});
  sandbox_.run({"git", "-C", clone.string(), "checkout", "-q", "-b", "21-shallow"});
  sandbox_.run({"git", "-C", clone.string(), "push", "-q", "--set-upstream", "origin", "21-shallow"});
  ASSERT_NE(sandbox_.run({"git", "-C", clone.string(), "rev-parse", "@{upstream}"}).status, 0);

  struct Case {
    std::string name;
    fs::path base;
    std::string branch;
    Args options;
    fs::path receiver;  // the bare repository the push reaches
  };
  const std::vector<Case> cases = {
      {"another remote", sandbox_.repo(), "20-push", {"--no-gh"}, fork},
      {"another remote in ci mode", sandbox_.repo(), "20-push", {"--no-gh", "--ci-mode"}, fork},
      {"shallow single-branch clone", clone, "21-shallow", {"--no-gh"}, sandbox_.origin()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit_in(c.base, c.name + ".txt");
    forget_git_calls();
    Args argv = {kDriver, "push", c.base.string(), c.branch, "feat"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto child = sandbox_.spawn(argv);
    ASSERT_TRUE(child.wait_for("RETURNED"));
    EXPECT_EQ(child.wait_exit().code, 0);
    EXPECT_EQ(child.screen_text().find("no upstream"), std::string::npos) << child.screen_text();
    EXPECT_EQ(git_calls("push"), (std::vector<Args>{{"push"}}));
    EXPECT_EQ(head_of(c.receiver, "refs/heads/" + c.branch),
              sandbox_.run({"git", "-C", c.base.string(), "rev-parse", "HEAD"}).out);
  }
  EXPECT_EQ(head_of(sandbox_.origin(), "refs/heads/20-push"), "");
  EXPECT_EQ(sandbox_.git({"rev-parse", "--abbrev-ref", "@{upstream}"}), "fork/20-push\n");

  // Another branch as the upstream is still the question's case.
  sandbox_.git({"checkout", "-q", "-b", "22-from-main", "origin/main"});
  commit_in(sandbox_.repo(), "22.txt");
  forget_git_calls();
  auto child = sandbox_.spawn({kDriver, "push", sandbox_.repo().string(), "22-from-main", "feat", "--no-gh"});
  ASSERT_TRUE(child.wait_for("The current branch has no upstream branch.\r\nIt tracks origin/main, not origin/22-from-main.\r\n"));
  ASSERT_TRUE(child.wait_for("Do you want to push and set the current branch as upstream on origin?"));
  child.send("n" + enter());
  ASSERT_TRUE(child.wait_for("Push cancelled by user."));
  ASSERT_TRUE(child.wait_for("RETURNED"));
  EXPECT_EQ(child.wait_exit().code, 0);
  EXPECT_TRUE(git_calls("push").empty());
}

// Makes the sandbox's git speak German: LANG=de_DE.UTF-8, with the locale built into the
// sandbox (LOCPATH) when the machine has not installed it. Gives why when it cannot.
std::optional<std::string> speak_german(Sandbox& sandbox) {
  if (!fs::exists("/usr/share/locale/de/LC_MESSAGES/git.mo")) {
    return "git's German messages (/usr/share/locale/de/LC_MESSAGES/git.mo) are not installed";
  }
  sandbox.unset_env("LC_ALL");
  sandbox.set_env("LANG", "de_DE.UTF-8");
  const auto installed = sandbox.run({"locale", "-a"});
  if (installed.out.find("de_DE.utf8") == std::string::npos) {
    // The test build makes it (see tests/CMakeLists.txt); failing that it is built here once per
    // build folder, into a folder of its own that is then renamed, so that tests running at the
    // same time never read half a locale.
    const fs::path folder = fs::path(std::string(test_bin_dir)) / "locale";
    if (!fs::exists(folder / "de_DE.UTF-8" / "LC_CTYPE")) {
      const fs::path building = folder.string() + "." + std::to_string(::getpid());
      fs::remove_all(building);
      fs::create_directories(building);
      const auto built = sandbox.run({"localedef", "-i", "de_DE", "-f", "UTF-8", (building / "de_DE.UTF-8").string()});
      if (built.status != 0) return "the locale de_DE.UTF-8 is missing and localedef could not build it: " + built.err;
      std::error_code ignored;
      fs::rename(building, folder, ignored);  // a test that got there first made the same
      fs::remove_all(building, ignored);
    }
    sandbox.set_env("LOCPATH", folder.string());
  }
  const auto german = sandbox.run({"git", "rev-parse", "--verify", "no-such-ref"});
  if (german.err.find("Schwerwiegend") == std::string::npos) {
    return "git does not speak German here: " + german.err;
  }
  return std::nullopt;
}

// A branch to push while git speaks German: how it is made and what the push says.
struct GermanPush {
  std::string branch;
  std::vector<std::string> make;  // the git command that makes the branch
  bool on_origin;                 // pushed to origin beforehand, without an upstream
  std::string said;
};

// gtest shows a row by its branch.
void PrintTo(const GermanPush& row, std::ostream* out) { *out << row.branch; }

// Each row is a test of its own: every push starts the sanitized driver, which takes seconds.
class PushFlowInGerman : public PushFlow, public testing::WithParamInterface<GermanPush> {};

// Whatever git's language and however the branch was made, the push ends on origin with the
// upstream set: the decision comes from git's state, not from its messages.
TEST_P(PushFlowInGerman, PushesOfANewBranchWorkWithGitSpeakingGerman) {
  if (auto why = speak_german(sandbox_)) GTEST_SKIP() << *why;
  // origin/main exists for the branch that tracks it.
  sandbox_.git({"push", "-q", "origin", "HEAD:refs/heads/main"});
  const std::string main_before = sandbox_.git({"rev-parse", "origin/main"});

  const GermanPush& c = GetParam();
  sandbox_.git(c.make);
  if (c.on_origin) sandbox_.git({"push", "-q", "origin", "HEAD:refs/heads/" + c.branch});
  stage(c.branch + ".txt");
  sandbox_.git({"commit", "-q", "-m", "feat: " + c.branch});
  auto child = sandbox_.spawn({kDriver, "push", sandbox_.repo().string(), c.branch, "feat", "--ci-mode", "--no-gh"});
  ASSERT_TRUE(child.wait_for(c.said));
  ASSERT_TRUE(child.wait_for("RETURNED"));
  EXPECT_EQ(child.wait_exit().code, 0);
  const std::string shown = child.screen_text();
  EXPECT_EQ(shown.find("OUTPUT:"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kNotPushed), std::string::npos) << shown;

  auto on_origin = sandbox_.run({"git", "--git-dir", sandbox_.origin().string(), "rev-parse", "refs/heads/" + c.branch});
  EXPECT_EQ(on_origin.out, sandbox_.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(sandbox_.git({"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/" + c.branch + "\n");
  EXPECT_EQ(sandbox_.git({"rev-parse", "origin/main"}), main_before);
}

INSTANTIATE_TEST_SUITE_P(
    Row, PushFlowInGerman,
    testing::Values(GermanPush{"11-new", {"checkout", "-q", "-b", "11-new"}, false, "Setting upstream and pushing...\r\n"},
                    GermanPush{"12-there", {"checkout", "-q", "-b", "12-there"}, true,
                               "Branch exists on remote, pushing...\r\n"},
                    GermanPush{"13-from-main", {"checkout", "-q", "-b", "13-from-main", "origin/main"}, false,
                               "Setting upstream and pushing...\r\n"}),
    [](const auto& row) { return row_name(row.param.branch); });

}  // namespace
}  // namespace varnelo::test
