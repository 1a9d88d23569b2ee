#pragma once
// `branch commit`: turns the staged changes into one conventional commit message
// ("type: message [TEAM] #issue"), from Claude's answer, from a proposal or from the user's
// answers, makes the commit, offers the push and finally the branch's PR template. A failed
// commit of the previous run is offered again first.
// Log target: "varnelo::commit".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/parsed_args.hpp"
#include "state/run_context.hpp"
#include "platform/expected.hpp"
#include "state/storage.hpp"

namespace varnelo::commit {

// The team prefix proposed when the user names none.
inline constexpr std::string_view DEFAULT_TEAM_PREFIX = "ZEV";

// What Claude is told before and after the staged diff.
inline constexpr std::string_view commit_message_instructions_head =
    "We have done several changes to this repository. You are a technical writer in charge of documenting the "
    "changes and writing the changes to a document.\nThe changes are the following: ";
inline constexpr std::string_view commit_message_instructions_tail =
    "\nPlease analyze this info and return a json object with the following structure: commit_message: string, "
    "commit_type: string, commit_labels: string[],\n"
    "The expected values are the following.\n"
    "**commit_message**\n"
    "should be a string under 50 characters that summarizes the main changes to the pr. Do not include the commit "
    "type in the commit_message entry\n"
    "**commit_type**\n"
    "as a string choose the best from the following options and return one of these keys:\n"
    "feat: A new feature,\n"
    "fix: Bug feature related or code linting, typecheck, etc fixes,\n"
    "test: Adding missing tests or correcting existing tests,\n"
    "refactor: A code change that improves performance or code quality,\n"
    "docs: Documentation only changes,\n"
    "build: Changes that affect the build system or external dependencies example scopes: gulp, broccoli, npm, ci: "
    "Changes to our CI configuration files and scripts example scopes: Travis, Circle, BrowserStack, SauceLabs, "
    "revert: Reverts a previous commit,\n"
    "**commit_labels**\n"
    "an array of strings; choose all that apply from the web, api or ci; if none match return an empty array - web: "
    "files related to frontend code - api: files related to backend code - ci: files related to deployments.\n"
    "Only output the result, do not commit the message";

// The flow behind `branch commit` on the run's branch and base directory. `commit_args` are
// the parsed arguments of `commit` (flags `claude`, `ci_mode`, `no_verify`; values `message`,
// `scope`): they, not the run's own flags, decide the ci mode and the hooks. A pull request is
// looked for after a push only when gh is logged in. Returns when the flow ran to its end (committed or not); ends
// the process itself after a repeated failed commit (0), when a question fails (1) and where
// the steps it calls say so.
void commit_command(const RunContext& context, cli::ParsedArgs commit_args);

// `branch commit` as the command table runs it (after the refusal of a detached HEAD and of
// the protected branches): commit_command with a copy of the command's own arguments.
int branch_commit_command(const RunContext& context, const cli::CommandArgs& args);

// ---------------------------------------------------------------------------------------------
// The pure pieces of the flow

// "{type}: {message} [{team}] #{issue}".
std::string commit_format_message(std::string_view type, std::string_view message, std::string_view team_prefix,
                                  std::string_view issue_id);

// True when the stored record describes a failed commit worth offering again: a non-zero
// exit code and a stored commit message (a record saved without one has nothing to repeat).
bool commit_has_failed_commit(const storage::BranchYamlConfig& record);

// The failed-commit notice: the yellow title, an empty line, the message, each extra line and
// a final line break; control characters of the stored texts are shown escaped.
std::string commit_failed_offer_text(std::string_view commit_message, const std::vector<std::string>& extra_lines);

// The message name: the `--message` value whole, else the branch's name cut to 55 characters.
std::string commit_message_name(const std::optional<std::string>& message_option, std::string_view current_branch);

// The "Commit utility" header with the facts of the run.
std::string commit_header(std::string_view base_directory, std::string_view current_branch,
                          std::string_view team_prefix, std::string_view issue_id, std::string_view message_name);

// The editor text split at every "\n"; nothing is dropped, so "a\n" gives "a" and "".
std::vector<std::string> commit_split_extra_lines(std::string_view text);

// The manual message with "(scope)" and then the `--message` value appended when given.
std::string commit_append_options(std::string text, const std::optional<std::string>& scope,
                                  const std::optional<std::string>& message_option);

// How the manual message is shown: with its extra lines in green below it when there are any.
std::string commit_display_text(std::string_view text, const std::vector<std::string>& extra_lines);

// The whole prompt given to Claude about `diff`.
std::string commit_claude_prompt(std::string_view diff);

// The two members of Claude's answer the commit uses.
struct ClaudeCommitAnswer {
  std::string commit_message;
  std::string commit_type;
};

// Claude's answer read from the whole standard output of its run, or why it cannot be used.
using ClaudeCommitRead = platform::Expected<ClaudeCommitAnswer>;
ClaudeCommitRead commit_read_claude_answer(std::string_view output);

// Why Claude's answer cannot make a commit message: its type, or the part of its message the
// commit takes (the first 50 characters), holds a control character (a line break or a tab
// too); nothing when it can.
std::optional<std::string> commit_claude_answer_problem(const ClaudeCommitAnswer& answer);

// The commit message made of Claude's answer: its type whole, its message cut to 50 characters.
std::string commit_message_from_answer(const ClaudeCommitAnswer& answer, std::string_view team_prefix,
                                       std::string_view issue_id);

// The last question of the flow.
std::string commit_pr_template_question(bool use_claude);

}  // namespace varnelo::commit
