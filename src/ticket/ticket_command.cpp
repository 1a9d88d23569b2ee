/*
 * Runs the ticket operations and the pull-request steps of `branch`, and gives the command table
 * one entry per command. `ticket issue` looks for a stored branch record whose branch belongs to
 * the issue id. It fills in any missing text from `gh issue view`, gets a Claude suggestion once
 * and stores each step in that record, then starts an interactive Claude session. `ticket issues`
 * reads the REST issue list, lets the user pick one and starts a session on its body. The entry
 * points return 0 because every failure inside them ends the run itself.
 */
#include "ticket/ticket.hpp"
#include "ticket/ticket_aliases.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commit/branch_utils.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "state/settings.hpp"
#include "platform/text.hpp"
#include "state/storage.hpp"
#include "claude/claude.hpp"
#include "github/extract_github_spaces_data.hpp"

namespace varnelo::ticket {

using namespace flow;

namespace {

namespace rest = utils::extract_github_spaces_data;

// The slug after "<id>-" keeps at most 50 characters; the id and its hyphen are not counted.
constexpr std::size_t kBranchSlugLimit = 50;

// Id and title are required and checked in that order, so an element missing both reports the id.
// Body and repository name are optional and stay empty when absent or not strings: {"id": 7,
// "title": "x"} gives body "" and repository_name "".
platform::Expected<GithubIssueSummary> issue_from_element(const json::Value& element) {
  GithubIssueSummary issue;
  const json::Value* id = json::member(element, "id");
  if (id == nullptr) return platform::Error{"Issue missing id"};
  const auto number = json::as_i64(*id);
  if (!number) return platform::Error{"Issue id is not an integer"};
  issue.id = *number;
  const json::Value* title = json::member(element, "title");
  if (title == nullptr) return platform::Error{"Issue missing title"};
  if (!title->is_string()) return platform::Error{"Issue title is not a string"};
  issue.title = title->get<std::string>();
  if (const json::Value* body = json::member(element, "body"); body != nullptr && body->is_string()) {
    issue.body = body->get<std::string>();
  }
  if (const json::Value* repository = json::member(element, "repository"); repository != nullptr) {
    if (const json::Value* name = json::member(*repository, "name"); name != nullptr && name->is_string()) {
      issue.repository_name = name->get<std::string>();
    }
  }
  return issue;
}

// The stored branch files of an issue id, in listing order; none when `.commit_message` is
// missing or cannot be listed.
std::vector<BranchFile> stored_branch_files(const std::string& base_directory, std::string_view issue_id) {
  std::vector<BranchFile> found;
  std::error_code error;
  // The error_code form does not throw. A missing directory sets `error` and the loop never runs;
  // a failed step stops the loop and keeps the files found so far.
  std::filesystem::directory_iterator it(storage::storage_directory(base_directory), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (auto file = ticket_branch_file_filter(it->path(), issue_id)) found.push_back(std::move(*file));
  }
  return found;
}

// What the issue's own text gives: the title and the body, either possibly absent.
struct IssueText {
  std::optional<std::string> title;
  std::optional<std::string> description;
};

// Reads the issue with `gh issue view`: its text, or why gh's answer did not read as an issue.
// Ends the run when gh cannot be run or fails.
platform::Expected<IssueText> view_issue(const std::string& base_directory, const std::string& issue_id,
                     console::BufferedWriter& writer, const settings::Settings& settings) {
  // Three outcomes end the run: gh could not be started, it hit its time limit, or it exited with
  // failure. The limit is checked before success, so a killed gh is reported as not answering
  // rather than with its stderr.
  const process::Result viewed = run_issue_view(base_directory, issue_id, settings);
  logger()->debug("{}", platform::log::lazy([&] { return viewed ? process::describe(*viewed) : "Err(" + viewed.error().message + ")"; }));
  if (!viewed) {
    writer.write("Couldn't get the issue\n");
    exit_after(writer, 1);
  }
  exit_if_gh_did_not_answer(*viewed, "issue view", writer, settings);
  if (!viewed->success()) {
    writer.write(text::decode_lossy(viewed->stderr_bytes));
    writer.write("\n");
    exit_after(writer, 1);
  }
  const std::string issue_data = text::decode_lossy(viewed->stdout_bytes);
  logger()->debug("GitHub issue data: {}", issue_data);
  // A reply that does not parse is handed back, not ended here, so the caller can still print what
  // it knows before it exits.
  auto parsed = records::github_issue_from_str(issue_data);
  if (!parsed) {
    logger()->debug("Failed to parse GitHub issue JSON: {}", parsed.error().message);
    return platform::Error{parsed.error().message};
  }
  return IssueText{.title = parsed.value().title, .description = parsed.value().body};
}

void ticket_issue(const cli::ParsedArgs& args, const std::string& base_directory,
                  const std::optional<std::string>& mcp_config, console::BufferedWriter& writer,
                  const settings::Settings& settings) {
  logger()->info("issue {}", platform::log::lazy([&] { return cli::cli_debug(args); }));
  // A missing `issue_id` and an empty one are refused alike.
  const std::string issue_id = cli::cli_value_of(args, "issue_id").value_or("");
  if (issue_id.empty()) {
    writer.write("Issue ID is required\n");
    exit_after(writer, 1);
  }

  const std::vector<BranchFile> files = stored_branch_files(base_directory, issue_id);
  // Two stored records for one id leave no way to choose, so all their paths are listed and the
  // run ends. Zero records means the issue has not been seen yet.
  if (files.size() > 1) {
    writer.write("More than one file with the same id was found.\n");
    writer.write("Please delete all but one\n");
    writer.write("\nFound files:\n");
    for (const BranchFile& file : files) writer.print("  - {}\n", file.path);
    exit_after(writer, 1);
  }
  std::optional<storage::BranchYamlConfig> stored;
  if (files.size() == 1) stored = storage::storage_load_branch_config(files.front().branch, base_directory);
  logger()->debug("Asking for suggestions ---- {}, {} 2", base_directory, issue_id);

  std::string branch;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> suggestion;
  // Each field of the record may be absent independently; only a missing description sends the
  // flow to GitHub.
  if (stored) {
    branch = stored->branch_name;
    title = stored->issue_name;
    description = stored->issue_description;
    suggestion = stored->claude_suggestion;
  }
  // Without a record, or with one written by another flow (a commit) that never held the
  // issue's text, GitHub has what Claude and the session need.
  if (!description) {
    platform::Expected<IssueText> viewed = view_issue(base_directory, issue_id, writer, settings);
    // On a failed read an empty IssueText stands in, so the diagnostic line below prints before
    // the error is reported.
    IssueText issue = viewed ? std::move(*viewed) : IssueText{};
    const std::optional<std::string> known_branch = stored ? std::optional<std::string>(branch) : std::nullopt;
    console::print_direct(fmt::format("{}, {}, {}\n", text::debug_optional(issue.description),
                                      text::debug_optional(issue.title), text::debug_optional(known_branch)));
    writer.flush();
    // A new branch name is made from the title, and Claude and the session need the body.
    if (!viewed) {
      writer.print("Couldn't read the issue: {}\n", viewed.error().message);
      exit_after(writer, 1);
    }
    // A title is needed only without a record, because only then is a branch name made from it;
    // with a record its stored branch is kept.
    if (!stored && !issue.title) {
      writer.print("Issue {} has no title\n", issue_id);
      exit_after(writer, 1);
    }
    if (!issue.description) {
      writer.print("Issue {} has no description\n", issue_id);
      exit_after(writer, 1);
    }
    // GitHub's title replaces the stored one only when GitHub gives one.
    if (issue.title) title = std::move(issue.title);
    description = std::move(issue.description);
    // For example, issue "42" titled "Fix Login Bug!" is lowered to "fix login bug!", slugged to
    // "fix-login-bug", and gives the branch "42-fix-login-bug".
    if (!stored) branch = ticket_branch_name(issue_id, *title);
    // Merged into the record: what a commit stored there stays.
    storage::storage_save_branch_config(branch, base_directory,
                                        {.issue_id = issue_id, .issue_name = title, .issue_description = description});
  }

  // The suggestion is requested only when the record lacks it, and it is saved right away, so a
  // later run on the same issue skips the Claude request.
  if (!suggestion) {
    // Buffered text is shown before Claude runs so it does not appear after the child's output.
    writer.flush();
    suggestion = utils::claude::claude_one_off_request(issue_extend_prompt, *description, base_directory, mcp_config);
    logger()->debug("Getting suggestion {}", platform::log::lazy([&] { return text::debug_quote(*suggestion); }));
    storage::storage_save_branch_config(branch, base_directory,
                                        {.issue_id = issue_id,
                                         .issue_name = title,
                                         .issue_description = description,
                                         .claude_suggestion = suggestion});
  }
  writer.flush();
  utils::claude::claude_interactive_session(ticket_issue_session_prompt(*description, *suggestion), base_directory,
                                            mcp_config);
}

void ticket_issues(const std::string& base_directory, const std::optional<std::string>& token,
                   const std::optional<std::string>& mcp_config, console::BufferedWriter& writer,
                   const settings::Settings& settings) {
  // One client for both reads: the second reuses the first one's connection.
  platform::http::Client client;
  // The saved spaces are refreshed on the way; their list is not needed here.
  if (storage::storage_load_github_config(base_directory)) {
    (void)rest::github_fetch_spaces(base_directory, token, settings, &client);
  }

  // A failed GET becomes the list's error, so both failures share one message and exit.
  const rest::JsonReply reply = rest::github_api_get_list(token, "/issues?pulls=false", settings, client);
  const IssueListResult list = reply ? ticket_issues_from_json(*reply) : IssueListResult(reply.error());
  if (!list.ok()) {
    writer.print("Error fetching issues: {}\n", text::escape_controls(list.error().message));
    exit_after(writer, 1);
  }
  const std::vector<GithubIssueSummary>& issues = *list;
  // An empty list is not an error: the run ends with status 0.
  if (issues.empty()) {
    writer.write("No issues found\n");
    exit_after(writer, 0);
  }

  const std::vector<std::string> labels = ticket_issue_option_labels(issues);
  // Pending text is shown before the interactive picker takes the terminal.
  writer.flush();
  prompt::SelectOptions choice;
  choice.question = "Select an issue:";
  choice.options = labels;
  const prompt::Answer<std::size_t> answer = prompt::select(choice);
  if (!answer) {
    writer.write("Selection cancelled\n");
    exit_after(writer, 1);
  }
  // The index is found again by matching the label text. Two issues with identical id, repository
  // and title therefore always resolve to the first of them.
  const std::string& chosen_label = labels[*answer.value];
  std::size_t chosen = 0;
  while (labels[chosen] != chosen_label) ++chosen;
  const GithubIssueSummary& issue = issues[chosen];
  logger()->info("selected {}", issue.body);

  // The body follows the prompt's line break directly; an empty body leaves only the instruction
  // line.
  utils::claude::claude_interactive_session(std::string(implement_issue_prompt) + issue.body, base_directory,
                                            mcp_config);
}

void ticket_spaces(const cli::ParsedArgs& args, const std::string& base_directory,
                   const std::optional<std::string>& token, console::BufferedWriter& writer,
                   const settings::Settings& settings) {
  logger()->debug("Calling subcommnand workspaces {}", platform::log::lazy([&] { return cli::cli_debug(args); }));
  // Only a failure is reported here; on success this function writes nothing itself.
  const rest::SpacesResult result = rest::github_fetch_spaces(base_directory, token, settings);
  if (!result.ok()) {
    writer.print("Error fetching spaces: {}\n", result.error().message);
    exit_after(writer, 1);
  }
}

// The records every ticket run starts with; `ticket_args` are the parsed arguments of `ticket`.
void log_ticket_command(const cli::ParsedArgs& ticket_args) {
  logger()->info("Ticket command");
  logger()->debug("matches {}", platform::log::lazy([&] { return cli::cli_debug(ticket_args); }));
}

}  // namespace

void ticket_update_pr(const std::string& current_branch, const std::string& base_directory,
                      const settings::Settings& settings) {
  console::BufferedWriter writer;
  const auto stored = storage::storage_load_branch_config(current_branch, base_directory);
  // A missing record and a record without a template both end the run with status 1.
  if (!stored || !stored->pr_template) {
    writer.write("No pr template built.\n");
    exit_after(writer, 1);
  }
  // A shell that cannot be started would leave the pull request as it was: say so.
  if (const auto updated = branch_utils::pr_update_body(base_directory, *stored->pr_template, settings); !updated) {
    writer.flush();
    // `console::stop` ends the run, so the flush below only follows a successful update.
    console::stop("Failed to update PR", updated.error().message);
  }
  writer.flush();
}

std::optional<BranchFile> ticket_branch_file_filter(const std::filesystem::path& entry, std::string_view issue_id) {
  const std::string name = entry.filename().string();
  // Names that are not valid UTF-8 are skipped rather than compared.
  if (!text::is_valid_utf8(name)) return std::nullopt;
  // Entries whose names do not map back to a branch, such as other files in the directory, are
  // left out.
  std::optional<std::string> branch = storage::storage_branch_from_file_name(name);
  if (!branch || !text::is_valid_utf8(*branch)) return std::nullopt;
  // The branch belongs to the issue a commit on it names: "4-fix" and "4/sub" to 4, "42-other"
  // to 42.
  if (branch_utils::branch_issue_id(*branch) != issue_id) return std::nullopt;
  // The path is kept whole so a duplicate report can name each file exactly.
  return BranchFile{entry.string(), std::move(*branch)};
}

std::string ticket_branch_name(std::string_view issue_id, std::string_view title) {
  std::string name(issue_id);
  name += '-';
  // The whole title is lowered first, which is why the slug rules below leave case alone.
  ticket_slug_append(text::to_lower(title), kBranchSlugLimit, name);
  return name;
}

void ticket_slug_append(std::string_view text, std::size_t remaining, std::string& out) {
  // Unlike slug_push_title_chars, hyphens in the text are kept. Only kept characters count towards
  // `remaining`, so "a!!b" with a limit of 2 still gives "ab".
  slug_append(text, remaining, SlugRules{.keep_hyphen = true, .lower_ascii = false}, out);
}

std::vector<std::string> ticket_issue_option_labels(const std::vector<GithubIssueSummary>& issues) {
  std::vector<std::string> labels;
  labels.reserve(issues.size());
  for (const GithubIssueSummary& issue : issues) {
    // Issue 17 in "api" titled "Crash" gives "17 - api - Crash"; without a repository name it
    // gives "17 -  - Crash".
    labels.push_back(fmt::format("{} - {} - {}", issue.id, issue.repository_name, issue.title));
  }
  return labels;
}

IssueListResult ticket_issues_from_json(const json::Value& reply) {
  // Anything other than an array, such as an error object from the API, is refused as a whole.
  if (!reply.is_array()) return platform::Error{"Response is not an array"};
  std::vector<GithubIssueSummary> issues;
  issues.reserve(reply.size());
  for (const json::Value& element : reply) {
    auto issue = issue_from_element(element);
    // The first bad element ends the check and discards what was read before it, so the caller
    // never works on a partial list.
    if (!issue) return std::move(issue).error();
    issues.push_back(std::move(*issue));
  }
  return issues;
}

std::string ticket_issue_session_prompt(std::string_view description, std::string_view suggestion) {
  std::string prompt(issue_session_prompt_start);
  prompt += description;
  // These are two characters, a backslash and "n", not a line break, as the prompt's start uses.
  prompt += "\\n";
  prompt += suggestion;
  return prompt;
}

void branch_create_pr(const cli::ParsedArgs& args, const std::string& current_branch,
                      const std::string& base_directory, const settings::Settings& settings) {
  logger()->info("Create PR");
  const auto stored = storage::storage_load_branch_config(current_branch, base_directory);
  // Without a record there is no template, and the pull request gets no stored body.
  const std::optional<std::string> pr_template = stored ? stored->pr_template : std::nullopt;
  // The push uses the stored commit message when there is one, and the `no_verify` and `ci_mode`
  // flags as given.
  if (cli::cli_is_present(args, "push")) {
    // The pull request is looked for right after; the push must not offer it as well.
    branch_utils::branch_push(pr_template, base_directory, current_branch,
                              stored ? stored->commit_message : std::nullopt,
                              {.no_verify = cli::cli_is_present(args, "no_verify"),
                               .ci_mode = cli::cli_is_present(args, "ci_mode"),
                               .offer_pull_request = false,
                               .settings = settings});
  }

  console::BufferedWriter writer;
  // An existing pull request is not an error: the run continues and the command returns 0.
  if (branch_utils::pr_exists(base_directory, settings)) {
    writer.write("The PR for this branch already exists\n");
    writer.flush();
    return;
  }
  const auto created = branch_utils::pr_create(base_directory, cli::cli_value_of(args, "title"), pr_template);
  // An error here means the command could not be run at all, which stops the run; a command that
  // ran and failed is handled next.
  if (!created) console::stop("PR should be created", created.error().message);
  // Any non-zero exit status of `gh pr create` ends the run with status 1.
  if (*created != 0) {
    writer.write("The PR could not be created.\n");
    exit_after(writer, 1);
  }
  writer.flush();
}

// ---------------------------------------------------------------------------------------------
// The commands of the command table

int issues_create_command(const RunContext& context, const cli::CommandArgs& args) {
  // The picker's writer goes straight to standard output.
  issues_create(context.base_directory, console::kStandardOutput, args.own, context.settings);
  return 0;
}

int issues_implement_command(const RunContext& context, const cli::CommandArgs& args) {
  // issues_implement ends the run on each failure, so the path is always there to print.
  const std::string worktree = issues_implement(context.base_directory, args.own, context.settings);
  console::BufferedWriter writer;
  writer.print("Moving to worktree folder {}\n", text::debug_quote(worktree));
  writer.flush();
  return 0;
}

int branch_create_pr_template_command(const RunContext& context, const cli::CommandArgs& args) {
  branch_create_pr_template(args.own, context.current_branch, context.base_directory, context.settings);
  return 0;
}

int branch_show_pr_template_command(const RunContext& context, const cli::CommandArgs& /*args*/) {
  // The status of the storage call is passed through unchanged.
  return storage::storage_show_pr_template(context.current_branch, context.base_directory);
}

int branch_update_pr_command(const RunContext& context, const cli::CommandArgs& /*args*/) {
  ticket_update_pr(context.current_branch, context.base_directory, context.settings);
  return 0;
}

int branch_create_command(const RunContext& context, const cli::CommandArgs& args) {
  branch_create_pr(args.own, context.current_branch, context.base_directory, context.settings);
  return 0;
}

int ticket_command(const RunContext& /*context*/, const cli::CommandArgs& args) {
  log_ticket_command(args.own);
  return 0;
}

int ticket_issue_command(const RunContext& context, const cli::CommandArgs& args) {
  // The logged arguments are the `ticket` group's, as ticket_command would log them, while the
  // operation itself receives its own.
  log_ticket_command(args.group);
  console::BufferedWriter writer;
  ticket_issue(args.own, context.base_directory, context.mcp_config, writer, context.settings);
  // Text still held by the writer after a flow that returned normally is shown here.
  writer.flush();
  return 0;
}

int ticket_issues_command(const RunContext& context, const cli::CommandArgs& args) {
  log_ticket_command(args.group);
  console::BufferedWriter writer;
  ticket_issues(context.base_directory, context.github_api_token, context.mcp_config, writer, context.settings);
  writer.flush();
  return 0;
}

int ticket_spaces_command(const RunContext& context, const cli::CommandArgs& args) {
  log_ticket_command(args.group);
  console::BufferedWriter writer;
  ticket_spaces(args.own, context.base_directory, context.github_api_token, writer, context.settings);
  writer.flush();
  return 0;
}

int ticket_update_pr_command(const RunContext& context, const cli::CommandArgs& args) {
  log_ticket_command(args.group);
  ticket_update_pr(context.current_branch, context.base_directory, context.settings);
  return 0;
}

}  // namespace varnelo::ticket
