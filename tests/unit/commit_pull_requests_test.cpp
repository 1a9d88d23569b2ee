// Pull-request operations against a tiny `gh` stand-in first on PATH, which records its
// working directory and arguments and answers from files named after the sub-command.

#include "commit/branch_utils.hpp"
#include "ticket/ticket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commit_staged_repo_test_util.hpp"
#include "test_util.hpp"

namespace bu = varnelo::branch_utils;
namespace fs = std::filesystem;
using varnelo::test::ScopedEnv;
using varnelo::test::StagedRepo;
using varnelo::test::stop_of;
using varnelo::test::stops_with;

namespace {

// Call n is recorded in calls/<n>: the working directory, then each argument, each ended by
// a NUL byte. Answers: <key>.out, <key>.err, <key>.status with key "pr.view", "pr.view.json",
// "pr.create" or "pr.edit".
constexpr const char* kFakeGh = R"SH(#!/bin/sh
dir=${0%/*}
n=$(ls "$dir/calls" | wc -l)
n=$((n + 1))
{ printf '%s\0' "$PWD"; for a in "$@"; do printf '%s\0' "$a"; done; } >"$dir/calls/$n"
key="$1.$2"
if [ "$key" = pr.view ] && [ "${3-}" = --json ]; then key=pr.view.json; fi
if [ -f "$dir/$key.out" ]; then cat "$dir/$key.out"; fi
if [ -f "$dir/$key.err" ]; then cat "$dir/$key.err" >&2; fi
if [ -f "$dir/$key.status" ]; then exit "$(cat "$dir/$key.status")"; fi
exit 0
)SH";

// Values that a shell would act on if they were not quoted.
const std::string kNastyTitle = "say \"hi\" $(touch pwned) `touch pwned2` $HOME; exit 9";
// Starts with a dash, so a program that parses options could take it for one, and it also holds a
// newline, quotes, a backslash before n, and both forms of command substitution.
const std::string kNastyBody = "-starts with a dash\nit's \"quoted\" $(touch pwned)\n`touch pwned2`\n\\n 'x'\n";

// Each test gets its own temporary root. The root holds bin/gh, which is put first on PATH, and a
// base directory whose name is full of shell metacharacters. The process's working directory is
// moved to the root, so the functions under test receive base_name_ as a relative path.
class FakeGh : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/varnelo-pr-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Resolving symlinks makes root_ match the $PWD that the script records, so the first element
    // of each recorded call compares equal to expected_call's directory.
    root_ = fs::canonical(pattern);
    bin_ = root_ / "bin";
    // The calls directory has to exist before the first run, because the script counts its entries
    // with ls to number each new call.
    fs::create_directories(bin_ / "calls");
    // The temporary ofstream is closed at the end of this statement, so the script is fully
    // written before its permissions change and before anything runs it.
    std::ofstream(bin_ / "gh") << kFakeGh;
    // owner_all gives read, write and execute to the owner and no other bits, which is enough for
    // the shell to execute the script.
    fs::permissions(bin_ / "gh", fs::perms::owner_all);
    // The base directory holds what a shell would misread, including a leading dash.
    base_name_ = "-base it's $(touch pwned) `x` \"q\"";
    // The base directory must exist because gh is expected to run with it as its working
    // directory.
    fs::create_directories(root_ / base_name_);
    old_cwd_ = fs::current_path();
    // From here on, base_name_ resolves relative to root_, both for the code under test and for
    // the existence checks.
    fs::current_path(root_);
    // bin_ is placed first so that this gh is found before any other gh on the inherited PATH.
    env_.set("PATH", bin_.string() + ":" + std::getenv("PATH"));
  }
  void TearDown() override {
    // The working directory is moved back out of root_ before root_ is deleted beneath it.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // All three files are rewritten on every call, so a later answer for the same key fully replaces
  // an earlier one. For example, answer("pr.view", "", "x", 1) makes `gh pr view` print nothing on
  // stdout, print x on stderr and exit with 1.
  void answer(const std::string& key, const std::string& out, const std::string& err = "", int status = 0) {
    std::ofstream(bin_ / (key + ".out")) << out;
    std::ofstream(bin_ / (key + ".err")) << err;
    std::ofstream(bin_ / (key + ".status")) << status;
  }

  // Working directory and arguments of every call, in order.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> all;
    // The script numbers calls as the entry count plus one, so the files run 1, 2, 3 with no gaps,
    // and the loop stops at the first missing number.
    for (int n = 1; fs::exists(bin_ / "calls" / std::to_string(n)); ++n) {
      std::ifstream in(bin_ / "calls" / std::to_string(n), std::ios::binary);
      std::vector<std::string> call;
      std::string piece;
      while (std::getline(in, piece, '\0')) call.push_back(piece);
      all.push_back(call);
    }
    return all;
  }

  // Prepends the directory gh is expected to run in, root_/base_name_, so every comparison also
  // checks the working directory.
  std::vector<std::string> expected_call(std::vector<std::string> args) {
    args.insert(args.begin(), (root_ / base_name_).string());
    return args;
  }

  // A shell that expanded the title, body or directory name would create pwned or pwned2 in its
  // current directory, which is either the root or the base directory.
  void expect_nothing_ran_by_shell() {
    for (const char* name : {"pwned", "pwned2"}) {
      EXPECT_FALSE(fs::exists(root_ / name)) << name;
      EXPECT_FALSE(fs::exists(root_ / base_name_ / name)) << name;
    }
  }

  fs::path root_;
  fs::path bin_;
  std::string base_name_;
  fs::path old_cwd_;
  ScopedEnv env_;
  varnelo::settings::Settings settings_;
};

// Both the return value and the error notice on stdout are checked for each combination of stdout,
// stderr and exit status.
TEST_F(FakeGh, PrExistsFollowsExitCodeAndPhrase) {
  struct Case {
    std::string out, err;
    int status;
    bool exists;
    bool notice;
  };
  // Exit 0 means a PR exists, unless stdout carries the no-PR phrase. Exit 1 with that phrase on
  // stderr means there is none. Any other failure means none, plus a printed notice.
  const std::vector<Case> cases = {
      {"title:\tFix login\nnumber:\t12\n", "", 0, true, false},
      {"no pull requests found for branch \"x\"\n", "", 0, false, false},
      // gh's own way of saying there is none: status 1 and the phrase on standard error.
      {"", "no pull requests found for branch \"x\"\n", 1, false, false},
      // The exit code decides: a warning on standard error does not hide an existing PR.
      {"title:\tFix login\n", "warning: the pager is not cat\n", 0, true, false},
      // Any other failure is an error, and no pull request is assumed.
      {"", "", 1, false, true},
      {"", "HTTP 502: Bad Gateway\n", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.err);
    // The files are overwritten for each case, so every iteration sees only its own reply.
    answer("pr.view", c.out, c.err, c.status);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bu::pr_exists(base_name_, settings_), c.exists);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              c.notice ? "There was an error searching for the existing PR.\n" : "");
  }
  const auto all = calls();
  ASSERT_EQ(all.size(), cases.size());
  // Every case runs the same command, so checking the first recorded call is enough to cover the
  // working directory and arguments.
  EXPECT_EQ(all.front(), expected_call({"pr", "view"}));
}

TEST_F(FakeGh, PrCreatePassesTitleAndBodyUnchanged) {
  // The non-zero status 3 is answered on purpose, to show that pr_create returns gh's exit code
  // instead of treating it as a failure.
  answer("pr.create", "https://github.com/acme/widgets/pull/7\n", "Creating pull request\n", 3);
  testing::internal::CaptureStdout();
  // gh's stdout and stderr both reach the process's own streams, so both are captured and checked.
  testing::internal::CaptureStderr();
  const auto outcome = bu::pr_create(base_name_, kNastyTitle, kNastyBody);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 3);  // handed back, not judged
  EXPECT_EQ(out, "https://github.com/acme/widgets/pull/7\n");
  EXPECT_NE(err.find("Creating pull request\n"), std::string::npos);

  const auto all = calls();
  ASSERT_EQ(all.size(), 1u);
  // Title and body each arrive as one argument, byte for byte, after fixed options in this order.
  EXPECT_EQ(all[0], expected_call({"pr", "create", "-a", "@me", "--body", kNastyBody, "-t", kNastyTitle}));
  expect_nothing_ran_by_shell();
}

TEST_F(FakeGh, PrCreateDefaultsTitleAndEmptyBody) {
  testing::internal::CaptureStdout();
  // With neither title nor body given, the title falls back to "Default PR Title" and the body
  // becomes an empty argument.
  const auto outcome = bu::pr_create(base_name_, std::nullopt, std::nullopt);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 0);
  const auto all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], expected_call({"pr", "create", "-a", "@me", "--body", "", "-t", "Default PR Title"}));
}

TEST_F(FakeGh, PrUpdateBodyEditsWithTheNumber) {
  // Only the JSON view is answered. `gh pr edit` has no answer files, so it prints nothing and
  // exits 0.
  answer("pr.view.json", "{\"number\": 42}\n");
  testing::internal::CaptureStdout();
  const auto updated = bu::pr_update_body(base_name_, kNastyBody, settings_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Pull request #42 updated successfully\n");
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 42u);
  const auto all = calls();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], expected_call({"pr", "view", "--json", "number"}));
  // The number taken from the JSON is passed to `gh pr edit` as its decimal text.
  EXPECT_EQ(all[1], expected_call({"pr", "edit", "42", "--body", kNastyBody}));
  expect_nothing_ran_by_shell();
}

TEST_F(FakeGh, PrUpdateBodyFailuresEndWithStatus1) {
  struct Case {
    std::string view_out;
    int view_status;
    int edit_status;
    std::string message;
  };
  // A failing view reports no PR. A number that is missing, null, not in an object, a string,
  // negative or fractional cannot be used. A usable number with a failing edit reports the update
  // failure.
  const std::vector<Case> cases = {
      {"", 1, 0, "No pull request found for current branch"},
      {"{\"title\": \"x\"}", 0, 0, "Could not get PR number"},
      {"{\"number\": null}", 0, 0, "Could not get PR number"},
      {"not json", 0, 0, "Could not get PR number"},
      {"[42]", 0, 0, "Could not get PR number"},
      {"{\"number\": \"42; touch pwned\"}", 0, 0, "Could not get PR number"},
      {"{\"number\": -1}", 0, 0, "Could not get PR number"},
      {"{\"number\": 4.5}", 0, 0, "Could not get PR number"},
      {"{\"number\": 42}", 0, 1, "Failed to update PR: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view_out);
    answer("pr.view.json", c.view_out, "", c.view_status);
    // The edit answer is set in every iteration, but only the last case has a usable number and so
    // runs the edit.
    answer("pr.edit", "", "", c.edit_status);
    testing::internal::CaptureStdout();
    // stop_of runs the call and reports how it stopped. The value pr_update_body would return is
    // discarded.
    const auto stop = stop_of([&] { (void)bu::pr_update_body(base_name_, "body", settings_); });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stops_with(stop, 1, "^$"));
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
  }
  // Only the last case reached `gh pr edit`.
  int edits = 0;
  // Each call is laid out as working directory, "pr", then the sub-command. The size check keeps
  // short calls from being indexed past their end.
  for (const auto& call : calls()) edits += call.size() > 2 && call[2] == "edit";
  EXPECT_EQ(edits, 1);
  expect_nothing_ran_by_shell();
}

TEST_F(FakeGh, IssueViewRunsInTheBaseDirectoryWithTheIdAfterTheOptions) {
  // The ids look like options or shell commands. Each one must still arrive as a single argument
  // after "--", where gh cannot read it as an option.
  const std::vector<std::string> ids = {"42", "--web", "-R other/repo", "1; touch pwned"};
  // The script exits 0 for issue view, so every run reports success whatever the id is.
  for (const auto& id : ids) ASSERT_TRUE(varnelo::ticket::flow::run_issue_view(base_name_, id, settings_));
  const auto all = calls();
  ASSERT_EQ(all.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(all[i], expected_call({"issue", "view", "--json", std::string(varnelo::ticket::gh_issue_view_fields),
                                     "--", ids[i]}));
  }
  expect_nothing_ran_by_shell();
}

// ---- GitHub remotes ----

struct RemoteCase {
  // Empty when parse_github_remote is expected to reject the URL; the remaining fields are then
  // not checked.
  std::string url;
  std::optional<std::string> owner;
  std::string repo;
  std::string owner_and_path;
};

TEST(GithubRemote, SplitsSshAndHttpsForms) {
  const std::vector<RemoteCase> cases = {
      {"git@github.com:acme/widgets.git", "acme", "widgets", "acme/widgets"},
      {"https://github.com/acme/widgets.git", "acme", "widgets", "acme/widgets"},
      {"https://github.com/acme/team/widgets.git", "acme", "team", "acme/team/widgets"},
      {"https://github.com/acme/widgets", std::nullopt, "", ""},
      {"git@gitlab.com:acme/widgets.git", std::nullopt, "", ""},
      {"https://gitlab.com/github.com/widgets.git", std::nullopt, "", ""},
      {"ssh://git@github.com/acme/widgets.git", std::nullopt, "", ""},
      {"http://github.com/acme/widgets.git", std::nullopt, "", ""},
      {"git@github.com:acme.git", std::nullopt, "", ""},
      {"git@github.com:.git", std::nullopt, "", ""},
      {"git@github.com:", std::nullopt, "", ""},
      {"github.com", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // The host is passed in explicitly. The gitlab.com URL with github.com in its path is
    // rejected, which shows the host is matched where the host stands in the URL.
    const auto parts = bu::parse_github_remote(c.url, "github.com");
    ASSERT_EQ(parts.has_value(), c.owner.has_value()) << c.url;
    if (!parts) continue;
    // path keeps the whole remote URL unchanged.
    EXPECT_EQ(parts->path, c.url);
    EXPECT_EQ(parts->owner, *c.owner);
    EXPECT_EQ(parts->repo, c.repo);
    EXPECT_EQ(parts->owner_and_path, c.owner_and_path);
  }
}

TEST(GithubRemote, DiagnosticFormNamesFieldsInOrder) {
  // Aggregate initialisation fills path, owner, repo and owner_and_path in that order.
  const bu::GithubRepoParts parts{"git@github.com:a/b.git", "a", "b", "a/b"};
  EXPECT_EQ(bu::describe(parts),
            "GithubRepoParts { path: \"git@github.com:a/b.git\", owner: \"a\", repo: \"b\", owner_and_path: \"a/b\" }");
  // RemoteRepo holds either an optional set of parts or an Error, and describe writes these as
  // Ok(None) and Err("…").
  EXPECT_EQ(bu::describe(bu::RemoteRepo{std::nullopt}), "Ok(None)");
  EXPECT_EQ(bu::describe(bu::RemoteRepo{varnelo::platform::Error{"gone"}}), "Err(\"gone\")");
}

TEST_F(StagedRepo, RemoteOfTheRepositoryWithHostFromSettings) {
  varnelo::settings::Settings settings;
  // The outer result succeeds and holds an empty optional when there is no origin, so
  // dereferencing it here relies on that success.
  EXPECT_FALSE(*bu::git_remote_repo_parts(repo_.string(), settings));  // no origin yet
  git({"remote", "add", "origin", "git@github.com:acme/widgets.git"});
  auto outcome = bu::git_remote_repo_parts(repo_.string(), settings);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->owner, "acme");
  EXPECT_EQ((*outcome)->repo, "widgets");

  // The host from settings replaces github.com, so the unchanged github.com origin no longer
  // parses.
  settings.github_host = "git.example.test";
  EXPECT_FALSE(*bu::git_remote_repo_parts(repo_.string(), settings));
  git({"remote", "set-url", "origin", "https://git.example.test/corp/tool.git"});
  outcome = bu::git_remote_repo_parts(repo_.string(), settings);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->owner_and_path, "corp/tool");

  // For a directory that does not exist, the outer result itself is an error.
  EXPECT_FALSE(bu::git_remote_repo_parts((root_ / "missing").string(), settings));
}

}  // namespace
