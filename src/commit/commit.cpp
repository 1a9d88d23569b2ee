/*
 * The `commit` subcommand. It reads the branch's stored state and offers to retry a commit that
 * failed last time. It then builds a commit message in one of two ways: from Claude's JSON answer
 * to the staged diff, or from the branch name, the proposed commit type and the user's answers.
 * After confirmation it commits and pushes through ux_commit_and_push, and last it offers to build
 * and store a PR template. The pure helpers format the message, header and displayed texts, and
 * read and vet Claude's answer; commit_command calls them in that order, carrying the changing
 * pieces in Facts. All output goes through one BufferedWriter, which is flushed before the
 * questions and child processes so that text already written shows above them.
 */
#include "commit/commit.hpp"

#include <utility>

#include <fmt/format.h>

#include "commit/branch_utils.hpp"
#include "state/git.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "prompts/prompts.hpp"
#include "claude/claude.hpp"
#include "commit/commit_and_push.hpp"

namespace varnelo::commit {
namespace {

namespace console = platform::console;
namespace process = platform::process;
namespace prompt = platform::prompt;
namespace text = platform::text;

auto logger() { return platform::log::get("varnelo::commit"); }

// Only the message name taken from the branch is cut to this length; a `--message` option is used
// as given.
constexpr std::size_t kMessageNameChars = 55;
// Claude's commit_message is cut to this length both when it is checked and when it is formatted,
// so the check sees exactly the text that gets committed.
constexpr std::size_t kClaudeMessageChars = 50;
constexpr std::string_view kNotUnderstood = "Did not understand your input.";

// The value in bold, then a reset and a line break: how the header shows a value.
std::string header_value(std::string_view value) {
  return fmt::format("{}{}{}\n", console::kBold, value, console::kReset);
}

// The value of an option of `commit` when it was given.
std::optional<std::string> option_value(const cli::ParsedArgs& args, std::string_view key) {
  if (!cli::cli_is_present(args, key)) return std::nullopt;
  return cli::cli_value_of(args, key);
}

// A yes/no question of this flow; a failed one ends the run with status 1.
bool ask_yes_no(console::BufferedWriter& out, std::string question, bool default_answer) {
  // Buffered text must reach the terminal before the question is drawn below it.
  out.flush();
  const auto answer = prompt::confirm({.question = std::move(question), .default_answer = default_answer, .help = ""});
  // A prompt that fails (no usable answer) is not retried: the message is printed directly and the
  // run ends with status 1.
  if (!answer) {
    console::print_direct(kNotUnderstood);
    console::exit_with(1);
  }
  return *answer.value;
}

// The staged diff as text. git runs from an argument vector: no shell sees the diff.
std::string staged_diff(const std::string& base_directory) {
  const git::Result result = git::staged_diff(base_directory);
  // git failing to run stops the run, so the caller always gets a diff text, possibly empty.
  if (!result) console::stop("Failed to run git diff", result.error().message);
  // Claude only reads the diff: a file in another encoding should not block the commit.
  return text::decode_lossy(result->stdout_bytes);
}

// Why Claude's run gave nothing usable, with how `claude` ended and its own reason.
std::string claude_failure_detail(const std::string& error, const process::Output& output) {
  const std::optional<std::string> note = utils::claude::claude_failure_note(output);
  return note ? fmt::format("{} ({})", error, *note) : error;
}

// Gives a message only after every check has passed. A missing or malformed JSON block, an answer
// in which Claude reports an error, or a refused text each stop the run before anything is shown
// or committed.
std::string message_from_claude(console::BufferedWriter& out, const std::string& base_directory,
                                std::string_view team_prefix, std::string_view issue_id) {
  out.write("Will build a commit message using Claude\n");
  out.flush();

  const std::string diff = staged_diff(base_directory);
  logger()->info("Git diff: {}", diff);

  // The prompt goes on standard input: a large diff fits no argument list, and the arguments
  // of a process can be read by every local user.
  const utils::claude::ClaudeRequest request{.prompt = commit_claude_prompt(diff),
                                             .hand_over = utils::claude::ClaudeHandOver::pipe,
                                             .instruction = std::nullopt,
                                             .mcp_config_path = std::nullopt,
                                             .working_directory = base_directory,
                                             .through_shell = false};
  // The log line shows the command and the prompt separately, because the prompt is piped and is
  // not part of the command line.
  logger()->info("Claude command: {} <<< {}",
                 platform::log::lazy([&] { return utils::claude::claude_request_line(request); }), request.prompt);

  out.flush();
  // Flushed just before, so "Will build a commit message using Claude" is visible while Claude
  // runs.
  const process::Output output = utils::claude::claude_run_request(request);
  logger()->info("Claude response for commit out: {}", platform::log::lazy([&] { return text::decode_lossy(output.stdout_bytes); }));
  logger()->info("Claude response for commit err: {}", platform::log::lazy([&] { return text::decode_lossy(output.stderr_bytes); }));

  // Parsing comes first, so a missing block is reported as a parse error even when Claude also
  // reported a failure.
  const ClaudeCommitRead read = commit_read_claude_answer(output.stdout_bytes);
  if (!read) console::stop("Should return JSON", claude_failure_detail(read.error().message, output));
  // Claude's own verdict outweighs a block that happens to parse.
  if (utils::claude::claude_reported_error(output)) {
    console::stop("Should return JSON", claude_failure_detail("the answer reports an error", output));
  }
  // The answer comes from the staged diff, which anyone could have written: refused before it
  // is shown, confirmed or committed, in ci mode too.
  if (const auto problem = commit_claude_answer_problem(*read)) {
    console::stop("Refusing Claude's answer", *problem + "; nothing was committed");
  }
  return commit_message_from_answer(*read, team_prefix, issue_id);
}

// The facts a commit message is made of, as they change along the flow.
struct Facts {
  std::string issue_id;
  std::string team_prefix;
  std::string message_name;
  std::optional<std::string> proposed_type;
  std::vector<std::string> extra_lines;
};

// The questions of the manual path; gives the commit message and fills the extra lines.
std::string message_by_hand(console::BufferedWriter& out, Facts& facts, const std::string& current_branch,
                            const cli::ParsedArgs& args) {
  out.flush();
  // The typed issue id replaces the one from the branch in facts, so the PR template built at the
  // end of commit_command uses it too.
  facts.issue_id = prompts::prompts_issue_id(facts.issue_id);

  const auto team = prompt::text({.question = "Select team prefix",
                                  .default_answer = facts.team_prefix,
                                  .validator = nullptr,
                                  .help = ""});
  // A failed team prompt ends the run with status 1 instead of falling back to the default prefix.
  if (!team) {
    console::print_direct("An error happened when selecting the team, try again.\n");
    console::exit_with(1);
  }
  facts.team_prefix = *team.value;

  const std::string type = prompts::prompts_select_commit_type(facts.proposed_type);
  logger()->info("Selected type: {}", type);
  // The typed text is asked with the branch-derived name; the `--message` option does not take
  // part here and is appended later.
  const std::string typed = prompts::prompts_commit_message(branch_utils::branch_message_name(current_branch));
  std::string message = commit_format_message(type, typed, facts.team_prefix, facts.issue_id);

  if (const auto extra = prompts::prompts_additional_message()) {
    logger()->info("Additional message: {}", platform::log::lazy([&] { return text::debug_quote(*extra); }));
    // Each line of the additional text becomes one extra `-m` line: "a\nb" gives "a" and "b", and
    // a trailing newline adds an empty last line.
    for (auto& line : commit_split_extra_lines(*extra)) {
      logger()->info("Additional message line : {}", line);
      facts.extra_lines.push_back(std::move(line));
    }
  }

  // The options go at the very end of the formatted message: "feat: add x [ABC] #12" with scope
  // "ui" and no message option gives "feat: add x [ABC] #12(ui)".
  message = commit_append_options(std::move(message), option_value(args, "scope"), option_value(args, "message"));
  out.write(commit_display_text(message, facts.extra_lines));
  out.write("\n");
  out.flush();
  return message;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure pieces

std::string commit_format_message(std::string_view type, std::string_view message, std::string_view team_prefix,
                                  std::string_view issue_id) {
  // For example ("feat", "add login", "ABC", "123") gives "feat: add login [ABC] #123"; an empty
  // issue id leaves a bare "#".
  return fmt::format("{}: {} [{}] #{}", type, message, team_prefix, issue_id);
}

bool commit_has_failed_commit(const storage::BranchYamlConfig& record) {
  // A failed commit needs both a stored exit code other than 0 and a stored message; with no
  // stored code the commit counts as not failed.
  return record.last_commit_exit_code && *record.last_commit_exit_code != 0 && record.commit_message.has_value();
}

std::string commit_failed_offer_text(std::string_view commit_message, const std::vector<std::string>& extra_lines) {
  // The stored texts may come from anyone who could write the state file: shown, not obeyed.
  std::string out = std::string(console::kYellow) + "Found a failed commit:\n";
  out += "\n";
  out += text::escape_controls(commit_message);
  for (const auto& line : extra_lines) {
    out += "\n";
    out += text::escape_controls(line);
  }
  out += "\n";
  return out;
}

// A given `--message` option wins and is not cut; otherwise the branch-derived name is cut to
// kMessageNameChars.
std::string commit_message_name(const std::optional<std::string>& message_option, std::string_view current_branch) {
  if (message_option) return *message_option;
  return text::take_chars(branch_utils::branch_message_name(current_branch), kMessageNameChars);
}

std::string commit_header(std::string_view base_directory, std::string_view current_branch,
                          std::string_view team_prefix, std::string_view issue_id, std::string_view message_name) {
  std::string out = fmt::format("\n{}Commit utility{}\n", console::kBold, console::kReset);
  out += "- Working in directory " + header_value(base_directory);
  out += "- Git branch is " + header_value(current_branch);
  out += "- Team prefix is " + header_value(team_prefix);
  // An empty issue id or message name is shown in red, because without them no message can be
  // proposed.
  if (!issue_id.empty()) out += "- Issue id is " + header_value(issue_id);
  else out += fmt::format("{}- No issue id found{}\n", console::kRed, console::kReset);
  if (!message_name.empty()) out += "- Message name is " + header_value(message_name);
  else out += fmt::format("{}- No message name found{}\n", console::kRed, console::kReset);
  return out;
}

// Splits at "\n" only, like internal::split_at: an empty text gives one empty line and "a\n" gives
// "a" and "".
std::vector<std::string> commit_split_extra_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string commit_append_options(std::string text, const std::optional<std::string>& scope,
                                  const std::optional<std::string>& message_option) {
  if (scope) text += "(" + *scope + ")";
  if (message_option) text += *message_option;
  return text;
}

std::string commit_display_text(std::string_view text, const std::vector<std::string>& extra_lines) {
  std::string out(text);
  // Extra lines follow the message after a blank line in green, and the colour is closed with
  // kBoldReset.
  if (extra_lines.empty()) return out;
  out += std::string(console::kGreen) + "\n";
  for (const auto& line : extra_lines) out += "\n" + line;
  out += console::kBoldReset;
  return out;
}

std::string commit_claude_prompt(std::string_view diff) {
  std::string prompt(commit_message_instructions_head);
  prompt += diff;
  prompt += commit_message_instructions_tail;
  return prompt;
}

// The answer must be a JSON object with string members commit_message and commit_type; any other
// member is ignored, and the first missing or non-string member is named in the error.
ClaudeCommitRead commit_read_claude_answer(std::string_view output) {
  const auto parsed = utils::claude::claude_parse_fenced_json(output);
  if (!parsed) return parsed.error();
  const platform::json::Value& value = *parsed;
  if (!value.is_object()) return platform::Error{"the fenced JSON is not an object"};
  ClaudeCommitAnswer answer;
  for (auto [name, field] : {std::pair{"commit_message", &answer.commit_message},
                             std::pair{"commit_type", &answer.commit_type}}) {
    const auto member = value.find(name);
    if (member == value.end() || !member->is_string()) {
      return platform::Error{fmt::format("the answer has no text member `{}`", name)};
    }
    *field = member->get<std::string>();
  }
  return answer;
}

std::optional<std::string> commit_claude_answer_problem(const ClaudeCommitAnswer& answer) {
  using utils::claude::ClaudeTextUse;
  if (auto problem = utils::claude::claude_text_problem(answer.commit_type, ClaudeTextUse::line)) {
    return "its commit_type " + *problem;
  }
  // The check runs on the same 50-character cut that commit_message_from_answer uses, so text
  // beyond the cut is neither judged nor committed.
  const std::string message = text::take_chars(answer.commit_message, kClaudeMessageChars);
  if (auto problem = utils::claude::claude_text_problem(message, ClaudeTextUse::line)) {
    return "its commit_message " + *problem;
  }
  return std::nullopt;
}

std::string commit_message_from_answer(const ClaudeCommitAnswer& answer, std::string_view team_prefix,
                                       std::string_view issue_id) {
  return commit_format_message(answer.commit_type, text::take_chars(answer.commit_message, kClaudeMessageChars),
                               team_prefix, issue_id);
}

std::string commit_pr_template_question(bool use_claude) {
  std::string question = "Do you want to build a PR template?";
  if (use_claude) question += " We will use Claude Code to build it";
  return question;
}

// ---------------------------------------------------------------------------------------------
// The flow

void commit_command(const RunContext& context, cli::ParsedArgs commit_args) {
  const std::string& current_branch = context.current_branch;
  const std::string& base_directory = context.base_directory;
  const bool use_claude = cli::cli_is_present(commit_args, "claude");
  logger()->debug("USE CLAUDE {}, {}", use_claude, platform::log::lazy([&] { return cli::cli_debug(commit_args); }));
  console::BufferedWriter out;
  const bool ci_mode = cli::cli_is_present(commit_args, "ci_mode");
  const bool no_verify = cli::cli_is_present(commit_args, "no_verify");
  const branch_utils::PushOptions push_options = {
      .no_verify = no_verify,
      .ci_mode = ci_mode,
      .offer_pull_request = context.gh == gh::CliState::logged_in,
      .settings = context.settings};

  // Stored state, and the commit that failed last time.
  std::optional<storage::BranchYamlConfig> record = storage::storage_read_branch_config_or_stop(current_branch, base_directory);
  // An accepted retry commits and pushes the stored message, extra lines and PR template and ends
  // with status 0; a declined one falls through to building a new message.
  if (record && commit_has_failed_commit(*record)) {
    const std::vector<std::string> stored_lines = record->additional_message.value_or(std::vector<std::string>{});
    out.write(commit_failed_offer_text(*record->commit_message, stored_lines));
    out.write("\n");
    out.flush();
    if (prompts::prompts_confirm_commit(std::nullopt)) {
      ux_utils::ux_commit_and_push(*record->commit_message, stored_lines, record->pr_template, base_directory,
                                   current_branch, push_options);
      out.flush();
      console::exit_with(0);
    }
  }
  // The stored message is only logged below; the stored PR template is what the push step hands on
  // to a new pull request.
  const std::optional<std::string> stored_commit_message = record ? record->commit_message : std::nullopt;
  const std::optional<std::string> stored_pr_template = record ? record->pr_template : std::nullopt;

  // What the branch tells. A state folder that could not record the commit is named before any
  // question is asked.
  storage::storage_check_state_folder(base_directory);
  const bool is_new = storage::storage_branch_config_is_new(current_branch, base_directory);
  Facts facts;
  facts.issue_id = branch_utils::branch_issue_id(current_branch);
  // The Claude path never asks for a team, so its messages always carry DEFAULT_TEAM_PREFIX.
  facts.team_prefix = std::string(DEFAULT_TEAM_PREFIX);
  logger()->info("use_claude: {}, commit_message {}", use_claude, platform::log::lazy([&] { return text::debug_optional(stored_commit_message); }));

  std::string commit_message;
  if (use_claude) {
    commit_message = message_from_claude(out, base_directory, facts.team_prefix, facts.issue_id);
  } else {
    facts.message_name = commit_message_name(option_value(commit_args, "message"), current_branch);
    const std::string header =
        commit_header(base_directory, current_branch, facts.team_prefix, facts.issue_id, facts.message_name);
    logger()->info("Is new branch: {}", is_new);
    const branch_utils::CommitTypeProposal proposal = branch_utils::commit_propose_type(base_directory, is_new);
    facts.proposed_type = proposal.type;
    logger()->info("Proposed types: {}", platform::log::lazy([&] { return text::debug_optional(proposal.type); }));
    logger()->info("Used types: {}", proposal.used_types);
    // A message can be proposed only with an issue id, a message name and a proposed type; if any
    // is missing, the manual questions follow.
    const bool can_build = !facts.issue_id.empty() && !facts.message_name.empty() && facts.proposed_type.has_value();
    out.write(header);
    out.write("\n");
    logger()->warn("Can build message: {}", can_build);
    out.flush();

    bool accepted = false;
    if (can_build) {
      const std::string proposed =
          commit_format_message(*facts.proposed_type, facts.message_name, facts.team_prefix, facts.issue_id);
      logger()->info("Will propose default message: {}", proposed);
      out.write("We have enough information to propose the following commit message:\n\n");
      out.print("{}{}{}", console::kGreen, proposed, console::kBoldReset);
      out.write("\n");
      out.write("\n");
      out.flush();
      // ci_mode accepts the proposal without asking. Declining leads to the manual questions,
      // which alone fill facts.extra_lines.
      accepted = ci_mode || ask_yes_no(out, "Do you want to accept the proposed message?", true);
      if (accepted) commit_message = proposed;
    }
    if (!accepted) commit_message = message_by_hand(out, facts, current_branch, commit_args);
  }

  // Confirmation and commit.
  logger()->info("Will ask for commit");
  out.print("Proposed commit is {}\n", text::escape_controls(commit_message));
  out.flush();
  // An unconfirmed commit is not made, and the flow still goes on to the PR template question.
  const bool confirmed = prompts::prompts_confirm_commit(commit_message);
  logger()->info("Commit was defined: {}", confirmed);
  if (confirmed) {
    ux_utils::ux_commit_and_push(commit_message, facts.extra_lines, stored_pr_template, base_directory,
                                 current_branch, push_options);
  }

  // The PR template: built and stored only; a pull request made above got the stored one.
  const bool build = (ci_mode && !stored_pr_template) || ask_yes_no(out, commit_pr_template_question(use_claude), is_new);
  if (build) {
    out.flush();
    prompts::prompts_build_and_store_pr_template(facts.issue_id, use_claude, base_directory, current_branch);
  }
  out.flush();
}

int branch_commit_command(const RunContext& context, const cli::CommandArgs& args) {
  // Always gives 0: failures end the run from inside the flow via console::stop or exit_with.
  commit_command(context, args.own);
  return 0;
}

}  // namespace varnelo::commit
