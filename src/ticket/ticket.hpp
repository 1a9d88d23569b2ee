#pragma once
// Issue work through the GitHub CLI: the project, milestone and title pickers, `issues create`
// (optionally with Claude writing the body and the title), `issues implement` (an issue
// opened in a git worktree with an interactive Claude session), `branch create-pr-template`,
// the ticket command and `branch create`. One source file per flow; flow_helpers.cpp holds
// what they share.
//
// The flows end the run themselves on every failure they do not hand back (an orderly
// message with status 1, or a stop with status 101); their results are always usable.
// Log target: "varnelo::ticket".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/parsed_args.hpp"
#include "github/records.hpp"
#include "platform/console.hpp"
#include "platform/expected.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "state/run_context.hpp"
#include "state/settings.hpp"
#include "state/storage.hpp"

namespace varnelo::ticket {

// ---------------------------------------------------------------------------------------------
// Shared texts

// What `claude` is told when it writes an issue's body and title.
inline constexpr std::string_view issue_body_instructions =
    "We need to write the body of an issue. Do not implement any code changes. Given the implementation "
    "request, add whatever could be useful:\n"
    "- debug steps;\n"
    "- file paths to potentially look into;\n"
    "- helpful notes to keep in mind;\n"
    "- whatever might be helpful context.\n"
    " Use the template:\n"
    " <!-- Why we're doing this - 2-3 sentences that both humans and AI can understand -->\n"
    " ## Acceptance Criteria\n"
    " <!-- Add specific outomes. -->\n"
    " - [ ]\n"
    " - [ ]\n"
    " - [ ] Documentation updated (if needed)\n"
    " ## Technical Notes\n"
    " <!-- Any relevant context for implementation, architecture decisions, etc. -->\n"
    " ## Files/Areas\n"
    " <!-- List key files or areas of codebase affected -->\n"
    " ## AI Context\n"
    " <!-- Any specific context that would help AI tools understand this task -->\n"
    " ## Business Write up\n"
    " <!-- BUSINESS WRITE UP START - DO NOT REMOVE COMMENT\n"
    " Any comment needed for Business. Will be automatically extracted and added to\n"
    " the automated progress report -->\n"
    " <!-- BUSINESS WRITE UP END - DO NOT REMOVE COMMENT -->\n"
    " and create the issue description. Output the description between these quotes:\n"
    " <!-- DESCRIPTION START -->\n"
    " and\n"
    " <!-- DESCRIPTION END -->\n"
    "\n"
    "The request for the issue we need to implement is the following:\n";
inline constexpr std::string_view issue_body_system_text =
    "You are a technical product manager. Given the following  GitHub issue text, write the body of the issue";
inline constexpr std::string_view issue_title_system_text =
    "You are a technical project manager. You need to create a title for an issue in Github. Summarize the "
    "following issue into one line";
inline constexpr std::string_view issue_body_start_marker = "<!-- DESCRIPTION START -->";
inline constexpr std::string_view issue_body_end_marker = "<!-- DESCRIPTION END -->";

// The fields `gh issue view --json` is asked for.
inline constexpr std::string_view gh_issue_view_fields =
    "assignees,author,body,closed,closedAt,closedByPullRequestsReferences,comments,createdAt,id,isPinned,"
    "labels,milestone,number,reactionGroups,state,stateReason,title,updatedAt,url";

// ---------------------------------------------------------------------------------------------
// Pickers (used by `issues create`). `standard_output` is the file descriptor the picker's own
// buffered writer writes to.

// The project title: the `project` argument when given, else the one stored in repo.yaml when
// the user takes it, else one chosen from `gh project list` (then stored).
std::string ticket_select_project(const cli::ParsedArgs& args, const std::string& base_directory,
                                  int standard_output, const settings::Settings& settings);

// The milestone title: the `milestone` argument when given, else the stored one when the user
// takes it, else one chosen from `gh api repos/<owner_repo>/milestones` (then stored).
std::string ticket_select_milestone(const cli::ParsedArgs& args, const std::string& base_directory,
                                    std::string owner_repo, int standard_output, const settings::Settings& settings);

// The issue title: the `title` argument when given, else typed by the user.
std::string ticket_ask_issue_title(const cli::ParsedArgs& args, int standard_output);

// A project's title, or nothing when it has none.
std::optional<std::string> ticket_project_title(const github::records::GithubProjectItem& project);

// The `title` members that are JSON strings, in order; other elements are left out.
std::vector<std::string> ticket_milestone_titles(const std::vector<platform::json::Value>& milestones);

// ---------------------------------------------------------------------------------------------
// `issues create`

// Creates one issue in the repository of `base_directory` (or one the user names) from the
// parsed arguments of `issues create` (flag `claude`), then offers to open it in the browser.
// Returns after the browser question; every other ending ends the run.
void issues_create(const std::string& base_directory, int standard_output, const cli::ParsedArgs& args,
                   const settings::Settings& settings);

// The prompt of the body request: the instructions, a line break, then the summary.
std::string issue_body_prompt(std::string_view issue_summary);

// The text between the first start marker and the first end marker after it, trimmed; the
// whole answer, unchanged, when either marker is missing.
std::string issue_body_from_answer(std::string_view answer);

// The saved texts of an issue that could not be created: the title, an empty line, the body.
std::string issue_draft_text(std::string_view title, std::string_view body);

// The program that shows an address in the browser ("open" on macOS, "xdg-open" elsewhere).
std::string_view browser_opener();

// ---------------------------------------------------------------------------------------------
// `issues implement`

// Reads the issue named by `--issue-id`, finds or creates the worktree `../<id>-<slug>` beside
// the top of the working tree of `base_directory`, runs `claude --permission-mode plan` in it and gives the worktree path.
// A branch already checked out in a worktree gets the session in the folder git lists (status
// 1 when that folder is gone); a `git worktree add` that fails ends with git's error and
// status 1, and no session starts.
std::string issues_implement(const std::string& base_directory, const cli::ParsedArgs& args,
                             const settings::Settings& settings);

// What a slug keeps of a title besides alphanumerics (white space always becomes "-").
struct SlugRules {
  bool keep_hyphen = false;  // "-" kept as it is, else dropped
  bool lower_ascii = false;  // ASCII upper case lowered, other letters unchanged
};

// Appends to `out` at most `limit` slug characters of `text` under `rules`; characters
// dropped (and malformed bytes) are not counted.
void slug_append(std::string_view text, std::size_t limit, const SlugRules& rules, std::string& out);

// Appends to `slug` at most `limit` characters made from `title`: alphanumerics kept (ASCII
// upper case lowered), white space as "-", everything else skipped.
void slug_push_title_chars(std::string_view title, std::size_t limit, std::string& slug);

// `base_directory` joined with "../" + name.
std::string worktree_path(const std::string& base_directory, std::string_view name);

// The path of the worktree that `git worktree list --porcelain` lists with the branch
// refs/heads/<name> exactly; nothing when none has it (detached and bare worktrees have none).
std::optional<std::string> worktree_find(std::string_view list_output, std::string_view name);

// The first message of the Claude session.
std::string implement_prompt(std::string_view title, std::string_view body);

// ---------------------------------------------------------------------------------------------
// `branch create-pr-template`

// Builds a new PR template for `current_branch` (with Claude when the flag `claude` is in
// `args`), stores it as the branch's `pr_template` and asks "Update ticket in Github?"; yes
// sends it as the body of the branch's pull request. Ends the run with 0 on no and with
// 1 when the question fails; returns after the update.
void branch_create_pr_template(const cli::ParsedArgs& args, const std::string& current_branch,
                               const std::string& base_directory, const settings::Settings& settings);

// ---------------------------------------------------------------------------------------------
// The ticket operations (`ticket issue`, `ticket issues`, `ticket spaces`, `ticket update_pr`)
// and `branch create`

// One element of the REST issue list (`/issues?pulls=false`).
struct GithubIssueSummary {
  std::string title;
  std::string body;             // empty when the element has no text body
  std::string repository_name;  // empty when the element names no repository
  std::int64_t id = 0;
  bool operator==(const GithubIssueSummary&) const = default;
};

// The issues of a REST reply, or the error text of the first check that failed.
using IssueListResult = platform::Expected<std::vector<GithubIssueSummary>>;

// A stored branch file of an issue: its full path and the branch it belongs to.
struct BranchFile {
  std::string path;
  std::string branch;
  bool operator==(const BranchFile&) const = default;
};

// What `claude` is told when it extends an issue's text for the developer.
inline constexpr std::string_view issue_extend_prompt =
    "You are a technical product manager.\n"
    "Given the following  GitHub issue text, extend the issue to support the developer implementing it.\n"
    "\n"
    "Add whatever could be useful:\n"
    "- debug steps;\n"
    "- file paths to potentially look into;\n"
    "- helpful notes to keep in mind;\n"
    "- whatever might be helpful context."
    "\n\n\n\n\n\"";

// The start of the session prompt of `ticket issue`; its pieces are joined by a backslash
// and an "n", not by line breaks.
inline constexpr std::string_view issue_session_prompt_start =
    "Given the following issue description, implement all the changes required to the codebase:\\n";

// The start of the session prompt of `ticket issues`, followed by the chosen issue's body.
inline constexpr std::string_view implement_issue_prompt =
    "Given the following issue description, implement all the changes required to the codebase:\n";

// Sends the PR template stored for `current_branch` as the body of its pull request; without
// one prints "No pr template built." and ends the run with status 1. Its commands need a
// logged-in gh, which the command table checks first.
void ticket_update_pr(const std::string& current_branch, const std::string& base_directory,
                      const settings::Settings& settings);

// A file listed in `.commit_message` (its full path), when its name is valid UTF-8, belongs to
// a branch (see storage_branch_file_name) and that branch's issue id (branch_issue_id, the
// commit's rule) is `issue_id`.
std::optional<BranchFile> ticket_branch_file_filter(const std::filesystem::path& entry, std::string_view issue_id);

// The branch name of an issue: the id, "-", then the slug of the lower-cased title (at most
// 50 characters).
std::string ticket_branch_name(std::string_view issue_id, std::string_view title);

// Appends to `out` at most `remaining` slug characters of `text` (already lower-cased): white
// space as "-", "-" and alphanumerics unchanged, everything else dropped (and not counted).
void ticket_slug_append(std::string_view text, std::size_t remaining, std::string& out);

// "{id} - {repository_name} - {title}" for each issue, in order.
std::vector<std::string> ticket_issue_option_labels(const std::vector<GithubIssueSummary>& issues);

// The issues of a `/issues?pulls=false` reply, checked element by element in order.
IssueListResult ticket_issues_from_json(const platform::json::Value& reply);

// The session prompt of `ticket issue`: issue_session_prompt_start, the description, "\\n"
// (backslash and n), the suggestion.
std::string ticket_issue_session_prompt(std::string_view description, std::string_view suggestion);

// `branch create`: pushes first when `push` is in `args` (the push itself offers no pull
// request), then creates the branch's pull request with the title `title` (else "Default PR
// Title") and the stored PR template as body, unless one exists. Ends the run with status 1
// when `gh pr create` fails. The command table has refused the protected branches and a gh
// that is not logged in before.
void branch_create_pr(const cli::ParsedArgs& args, const std::string& current_branch,
                      const std::string& base_directory, const settings::Settings& settings);

// ---------------------------------------------------------------------------------------------
// The module's commands as the command table (cli.cpp) runs them, once the table's checks of
// what each needs have passed: each gives the exit status, or ends the run itself.

// `issues create`: issues_create on standard output with the command's arguments.
int issues_create_command(const RunContext& context, const cli::CommandArgs& args);

// `issues implement`: issues_implement, then "Moving to worktree folder <path>" (quoted).
int issues_implement_command(const RunContext& context, const cli::CommandArgs& args);

// `branch create-pr-template`: branch_create_pr_template on the run's branch.
int branch_create_pr_template_command(const RunContext& context, const cli::CommandArgs& args);

// `branch show-pr-template`: the branch's stored template (storage_show_pr_template).
int branch_show_pr_template_command(const RunContext& context, const cli::CommandArgs& args);

// `branch update-pr` and `branch update_pr`: ticket_update_pr on the run's branch.
int branch_update_pr_command(const RunContext& context, const cli::CommandArgs& args);

// `branch create`: branch_create_pr on the run's branch.
int branch_create_command(const RunContext& context, const cli::CommandArgs& args);

// `ticket` without an operation: the ticket command's records, nothing else.
int ticket_command(const RunContext& context, const cli::CommandArgs& args);

// The ticket operations `ticket issue`, `ticket issues`, `ticket spaces` and
// `ticket update_pr`: each logs as the ticket command (its group's arguments), then works on
// the run's base directory and branch with its token and MCP path.
int ticket_issue_command(const RunContext& context, const cli::CommandArgs& args);
int ticket_issues_command(const RunContext& context, const cli::CommandArgs& args);
int ticket_spaces_command(const RunContext& context, const cli::CommandArgs& args);
int ticket_update_pr_command(const RunContext& context, const cli::CommandArgs& args);

// ---------------------------------------------------------------------------------------------
// Flow helpers: the small pieces the flows of this module share (one definition each, in
// flow_helpers.cpp).

namespace flow {

std::shared_ptr<spdlog::logger> logger();

// Ends the run with an orderly status (a console::Stop without text) after showing what the
// writer holds.
[[noreturn]] void exit_after(platform::console::BufferedWriter& writer, int status);

// "[\n    \"a\",\n]": the pretty diagnostic form of a list of texts.
std::string pretty_titles(const std::vector<std::string>& titles);

// The repository record, created when missing; an unreadable repo.yaml ends the run (status 1).
storage::RepoYamlConfig load_repo_config_or_exit(const std::string& base_directory,
                                                 platform::console::BufferedWriter& writer);

// The prompts as the flows use them.
platform::prompt::Answer<bool> confirm_yes(std::string question);
platform::prompt::Answer<std::string> ask_text(std::string question);
platform::prompt::Answer<std::size_t> select_one(std::string question, const std::vector<std::string>& choices);
platform::prompt::Answer<std::string> ask_editor(std::string question);

// Offers a stored value with "<value> <what> found. Use it?"; a failed prompt ends the run.
bool use_stored(const std::string& value, std::string_view what, platform::console::BufferedWriter& writer);

// The output of a child that was started; one that could not be started stops with
// `stop_message`.
platform::process::Output started_or_stop(platform::process::Result result, std::string_view stop_message);

// Runs `gh issue view --json <gh_issue_view_fields> -- <issue_id>` in `base_directory`.
platform::process::Result run_issue_view(const std::string& base_directory, std::string_view issue_id,
                                         const settings::Settings& settings);

// Ends the run with status 1, saying so, when the gh read `command` ("issue view") was ended
// at its limit; returns otherwise.
void exit_if_gh_did_not_answer(const platform::process::Output& output, std::string_view command,
                               platform::console::BufferedWriter& writer, const settings::Settings& settings);

}  // namespace flow

}  // namespace varnelo::ticket
