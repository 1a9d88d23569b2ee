#pragma once
// Git and pull-request helpers of the commit flow: what a branch name tells, the commit type
// proposed from the staged files, and the pull request of the current branch through `gh`.
// The parts live in branch_names.cpp, commit_type.cpp, pull_requests.cpp, git_commit.cpp and
// push.cpp.
// Log target: "varnelo::branch_utils".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"
#include "state/settings.hpp"

namespace varnelo::branch_utils {

// ---- Branch-name rules (branch_names.cpp) and commit-type proposal (commit_type.cpp) ----

// The issue id at the start of a branch name ("123" of "123-fix-login"); empty when none.
std::string branch_issue_id(std::string_view branch);

// The words after the issue id, hyphens turned into blanks, trimmed and cut so that every
// kept character starts within the first 55 bytes ("fix login" of "123-fix-login").
std::string branch_message_name(std::string_view branch);

// Ends the run with status 1 (after saying so) when the branch is "main" or "production".
void branch_refuse_protected(std::string_view branch);

// The commit type proposed for the staged files and how many types they showed.
struct CommitTypeProposal {
  std::optional<std::string> type;  // absent when nothing could be counted
  std::size_t used_types = 0;
};

// Lists the staged files in `base_directory` and proposes a type; `is_new` tells that the
// branch has no state file yet. Ends the run when git fails (1) or when nothing is staged
// and the user does not want to go on (0).
CommitTypeProposal commit_propose_type(const std::string& base_directory, bool is_new);

// The pieces of git's file listing, each trimmed of white space at both ends.
std::vector<std::string> commit_split_changed_files(const std::vector<std::string>& pieces);

// One commit type and the number of staged files counted for it.
using TypeCount = std::pair<std::string, std::int32_t>;

// Sorts by count, largest first; pairs with equal counts keep their order in `counts`.
std::vector<TypeCount> commit_sort_type_counts(std::vector<TypeCount> counts);

// ---- Pull requests through the GitHub CLI and the origin remote (pull_requests.cpp) ----

// The origin remote of a GitHub repository taken apart.
struct GithubRepoParts {
  std::string path;            // the whole remote URL, trimmed
  std::string owner;           // first "/" piece of owner_and_path
  std::string repo;            // second "/" piece of owner_and_path
  std::string owner_and_path;  // between the host prefix and ".git"
};

// Diagnostic form for logs: GithubRepoParts { path: "...", owner: "...", ... }.
std::string describe(const GithubRepoParts& parts);

// The origin remote's parts, absent when origin is no GitHub remote; an error when git could
// not be started.
using RemoteRepo = platform::Expected<std::optional<GithubRepoParts>>;

// Diagnostic form for logs: Err("...") / Ok(None) / Ok(Some(GithubRepoParts { ... })).
std::string describe(const RemoteRepo& remote);

// True when `gh pr view` in `base_directory` finds a pull request for the current branch: its
// exit code decides (warnings on standard error do not). A failure naming "no pull requests
// found" is a plain no; any other failure says so on standard output and counts as no.
bool pr_exists(const std::string& base_directory, const settings::Settings& settings);

// Runs `gh pr create -a @me --body <body> -t <title>` in `base_directory` and echoes gh's
// output; an absent body is sent empty, an absent title as "Default PR Title". gh's exit code
// is handed back, not judged (absent when a signal ended it); an error when the shell could
// not be started.
platform::Expected<std::optional<int>> pr_create(const std::string& base_directory,
                                                 const std::optional<std::string>& title,
                                                 const std::optional<std::string>& body);

// Replaces the body of the current branch's pull request. Ends the run with status 1 when
// there is no pull request, no usable number in gh's answer, or `gh pr edit` fails. Gives the
// pull request's number, or an error when the shell could not be started.
platform::Expected<std::uint64_t> pr_update_body(const std::string& base_directory, const std::string& body,
                                                  const settings::Settings& settings);

// Splits `git remote get-url origin` of `base_directory` into owner and repository when it
// is a GitHub remote in the SSH ("git@host:") or HTTPS ("https://host/") form ending in ".git".
RemoteRepo git_remote_repo_parts(const std::string& base_directory, const settings::Settings& settings);

// Splits a trimmed remote URL as git_remote_repo_parts does, for the given GitHub web host.
std::optional<GithubRepoParts> parse_github_remote(std::string_view url, std::string_view host);

// ---- Commit execution (git_commit.cpp) and the push flow (push.cpp) ----

// Runs `git commit -m <message> [--no-verify] [-m <line>]...` in `base_directory`, each value
// one argument, with git's and the hooks' output live on the console (nothing is drawn over
// them). Then saves the attempt for `current_branch`: the message, the extra lines (an empty
// list when none) and the exit code; every other field stays as the file holds it at that
// moment (a PR template stored meanwhile by another run is kept). Gives git's exit code, absent
// when a signal ended it (128 + the signal is stored then, so the next run offers the commit
// again). Stops (101) before git runs when the state folder could not take the save
// (storage_check_state_folder), with "Failed to run  process" when git cannot be started
// (nothing is saved then), and when the save fails, saying whether the commit was made and
// its short id.
std::optional<int> git_commit(const std::string& base_directory, const std::string& commit_message,
                              const std::vector<std::string>& extra_lines, const std::string& current_branch,
                              bool no_verify);

// How a push goes, for branch_push and the commit-then-push step.
struct PushOptions {
  bool no_verify = false;           // `--no-verify`: the pre-commit and pre-push hooks are skipped
  bool ci_mode = false;             // questions a CI run cannot answer are taken as yes
  bool offer_pull_request = false;  // gh is logged in: look for the branch's pull request
  settings::Settings settings = {};  // the run's: the GitHub host and gh's time limit
};

// Pushes the current branch from `base_directory` (`no_verify` skips the pre-push hooks).
// Whether the branch has an upstream is read from its configuration (branch.<name>.remote and
// .merge), whatever language git speaks: the branch's own name on any remote is its upstream
// and gets a plain `git push`; an upstream that is another branch counts as none. Nothing is
// drawn on the terminal while git pushes. A branch without one is offered the
// push with `--set-upstream origin -- <branch>` (yes without a question in `ci_mode`), after
// which the flow ends. After a plain push that went through, or when the user declined the
// upstream push, with `offer_pull_request` it looks for the branch's pull request and offers to
// create it with `commit_message` as title and `pr_template` as body. A push that ran and
// failed, and a pull request that gh could not create, end the run with status 1 after
// saying so; a child process that cannot be started stops it (101).
void branch_push(const std::optional<std::string>& pr_template, const std::string& base_directory,
                 const std::string& current_branch, const std::optional<std::string>& commit_message,
                 const PushOptions& options);

}  // namespace varnelo::branch_utils
