#include "prompts/prompts.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "state/git.hpp"
#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "state/storage.hpp"
#include "claude/claude.hpp"

namespace varnelo::prompts {
namespace {

constexpr std::string_view kPrPromptHead =
    "We have done several changes to this repository.You are a technical writer in charge of documenting the changes and writing the changes to a document.\n"
    "The changes are the following:\n"
    "                ";
constexpr std::string_view kPrPromptTail =
    "\n"
    "                Based on these changes, give me the following:\n"
    "                pr_description should be a short summary of the changes. Write a paragraph with the main changes and if needed a bullet list with the main changes.\n"
    "                pr_risk_factor: should be one of High  Medium  Low  Trivial; choose an option based on how complex the changes were, the potential to break CI/CD deployments, and changes to user experiences.\n"
    "                pr_risk_factor_description: based on the selected risk factor describe why the option was selected,\n"
    "                pr_test_steps: describe how to manually test this PR and what we should be aware of; ideally mention commands to run, curl requests, etc. Add each step as a new line\n"
    "                pr_scopes: an array of options from web  api  ci; select all applicable based on the changes: were they done to the backend code, the frontend code or the deployment process.\n"
    "                Return the response as a json object with the following structure:\n"
    "                    pr_description: string,\n"
    "                    pr_risk_factor: string,\n"
    "                    pr_risk_factor_description: string,\n"
    "                    pr_test_steps: string,\n"
    "                    pr_scopes: [],\n"
    "                ";
constexpr std::string_view kPrClaudeFailed =
    "{}Getting results from Claude failed{}\n{}\n\n"
    "- Is `@anthropic-ai/claude-code` installed in the repository you are working with?\n"
    "- Is the key correctly set?\n";
constexpr std::string_view kPrUnreadableAnswer = "Failed to read the PR template from Claude's answer";
constexpr std::string_view kPrDiffFileStem = "git_diff_temp_";

std::shared_ptr<spdlog::logger> pr_logger() { return platform::log::get("varnelo::prompts"); }

// True when `ref` names a commit in `base_directory`.
bool pr_ref_exists(const std::string& base_directory, const std::string& ref) {
  const git::Result result = git::verify_commit(base_directory, ref);
  if (!result) platform::console::stop("Failed to run git diff", result.error().message);
  return result->success();
}

// The branch the changes are measured against: main when it exists, else the default branch
// of origin (origin/HEAD), so a repository whose default is master gets its diff too. Full
// names: a tag called "main" must not stand in for the branch.
std::string pr_diff_base(const std::string& base_directory) {
  if (pr_ref_exists(base_directory, "refs/heads/main")) return "refs/heads/main";
  if (pr_ref_exists(base_directory, "refs/remotes/origin/HEAD")) return "refs/remotes/origin/HEAD";
  platform::console::stop("Failed to run git diff",
                          "no branch main and no origin/HEAD to compare the branch with (git remote set-head origin "
                          "--auto sets the latter)");
}

// The branch's own changes since it left the base (`<base>...<branch>`): work that reached the
// base later is not shown as undone. A diff git refuses stops with git's message.
std::string pr_branch_diff(const std::string& base_directory, const std::string& current_branch) {
  namespace process = platform::process;
  const std::string range = pr_diff_base(base_directory) + "...refs/heads/" + current_branch;
  pr_logger()->info("git_diff: git --no-pager diff {}", platform::log::lazy([&] { return process::shell_quote(range); }));
  const git::Result result = git::diff_since(base_directory, range);
  if (!result) platform::console::stop("Failed to run git diff", result.error().message);
  if (!result->success()) {
    platform::console::stop("Failed to run git diff",
                            platform::text::trim(platform::text::decode_lossy(result->stderr_bytes)));
  }
  return result->stdout_bytes;
}

// Keeps the diff in a private file of its own in the shared temporary folder (unique name,
// mode 0600); the prompt carries the text, so the file goes as soon as it is written.
void pr_store_diff(std::string_view diff) {
  platform::files::TempFile file;
  if (const auto created = file.create(platform::dirs::temp_dir(), kPrDiffFileStem, ".txt"); !created) {
    platform::console::stop("Failed to create temp file", created.error().message);
  }
  if (const auto written = file.write(diff); !written) {
    platform::console::stop("Failed to write to temp file", written.error().message);
  }
  pr_logger()->info("Git diff stored in temp file: {}", file.path());
  pr_logger()->info("Git diff: {}", file.path());
}

// `text` without the line breaks ("\n" or "\r\n") at its end.
std::string_view pr_without_trailing_line_breaks(std::string_view text) {
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  return text;
}

platform::process::Output pr_ask_claude(const std::string& base_directory, const std::string& prompt) {
  namespace claude = utils::claude;
  // The prompt goes on standard input: a large diff fits no argument list, and the arguments
  // of a process can be read by every local user.
  const platform::process::Output output = claude::claude_run_request({.prompt = prompt,
                                                                       .hand_over = claude::ClaudeHandOver::pipe,
                                                                       .instruction = std::nullopt,
                                                                       .mcp_config_path = std::nullopt,
                                                                       .working_directory = base_directory,
                                                                       .through_shell = true});
  pr_logger()->info("Claude PR  {}", platform::log::lazy([&] { return platform::process::describe(output); }));
  return output;
}

// One of the four members of Claude's answer, which must be a text. Those that go into the
// template (all but the risk factor, which only picks a label) go on to the pull request: a
// control character other than a line break or a tab is refused there.
std::string pr_answer_member(const platform::json::Value& answer, const char* name, bool goes_into_template) {
  const auto member = answer.find(name);
  if (member == answer.end() || !member->is_string()) {
    platform::console::stop(kPrUnreadableAnswer, fmt::format("missing text member `{}`", name));
  }
  std::string value = member->get<std::string>();
  if (goes_into_template) {
    if (auto problem = utils::claude::claude_text_problem(value, utils::claude::ClaudeTextUse::body)) {
      platform::console::stop(kPrUnreadableAnswer, fmt::format("its {} {}", name, *problem));
    }
  }
  return value;
}

// What the failure message shows of a run that went wrong: its standard error as the message
// always showed it, or, when that is blank, Claude's own reason (a missing login is reported in
// the JSON output alone).
std::string pr_failure_words(const platform::process::Output& output) {
  namespace claude = utils::claude;
  if (!platform::text::trim(platform::text::decode_lossy(output.stderr_bytes)).empty()) {
    return claude::claude_shown_error(output);
  }
  return claude::claude_failure_reason(output).value_or("");
}

// Why the run's answer makes no template, with how the run ended.
std::string pr_unusable_detail(std::string_view error, const platform::process::Output& output) {
  const std::optional<std::string> note = utils::claude::claude_failure_note(output);
  return note ? fmt::format("{} ({})", error, *note) : std::string(error);
}

PrTemplateAnswer pr_answer_from_claude(platform::console::BufferedWriter& out, const std::string& base_directory,
                                       const std::string& current_branch) {
  out.write("Asking Claude for help. This will take some time.\n");
  out.flush();
  const std::string diff = pr_branch_diff(base_directory, current_branch);
  pr_store_diff(diff);

  // The prompt carries the text just stored, not a second read of the shared file.
  const std::string prompt = prompts_pr_template_claude_prompt(platform::text::decode_lossy(diff));
  const platform::process::Output output = pr_ask_claude(base_directory, prompt);
  if (utils::claude::claude_run_failed(output)) {
    out.write(fmt::format(fmt::runtime(kPrClaudeFailed), platform::console::kRed, platform::console::kPlainReset,
                          pr_failure_words(output)));
    out.flush();
  }

  const auto parsed = utils::claude::claude_parse_fenced_json(output.stdout_bytes);
  if (!parsed) platform::console::stop(kPrUnreadableAnswer, pr_unusable_detail(parsed.error().message, output));
  // An answer that reports an error is no template, whatever block it holds.
  if (utils::claude::claude_reported_error(output)) {
    platform::console::stop(kPrUnreadableAnswer, pr_unusable_detail("the answer reports an error", output));
  }
  const platform::json::Value& answer = *parsed;
  if (!answer.is_object()) platform::console::stop(kPrUnreadableAnswer, "the fenced JSON is not an object");
  return PrTemplateAnswer{pr_answer_member(answer, "pr_description", true),
                          pr_answer_member(answer, "pr_risk_factor", false),
                          pr_answer_member(answer, "pr_risk_factor_description", true),
                          pr_answer_member(answer, "pr_test_steps", true)};
}

std::optional<std::string> pr_ask_editor(std::string question, std::optional<std::string> start_text) {
  auto answer = platform::prompt::editor(platform::prompt::EditorOptions{std::move(question), std::move(start_text), {}});
  // An editor that is missing or fails is a question that got no answer, but the user must
  // learn why the text they typed went nowhere.
  if (!answer && answer.error.kind == platform::prompt::Failure::io_error) {
    platform::console::print_direct(answer.error.message + "\n");
  }
  return std::move(answer.value);
}

PrTemplateAnswer pr_answer_by_hand() {
  namespace prompt = platform::prompt;
  PrTemplateAnswer answer;
  answer.pr_description = pr_ask_editor("Write a description for your PR and explain why it's important", std::nullopt);

  prompt::SelectOptions risk;
  risk.question = "Select risk factor";
  for (const RiskFactorLabel& factor : RISK_FACTOR_LABELS) risk.options.emplace_back(factor.name);
  if (const auto chosen = prompt::select(risk)) answer.pr_risk_factor = risk.options.at(*chosen.value);

  answer.pr_risk_factor_description =
      pr_ask_editor("Describe why this risk factor was selected", "Describe why this risk factor was selected..");
  answer.pr_test_steps = pr_ask_editor(
      "Describe how to manually test this PR",
      "Create a simple, bullet pointed list, step by step on how to test. Make sure you call out the need for any "
      "extra config/services. Make it EASY for the person reviewing your PR");
  return answer;
}

}  // namespace

std::optional<std::string_view> prompts_risk_factor_label(std::string_view name) {
  for (const RiskFactorLabel& factor : RISK_FACTOR_LABELS) {
    if (factor.name == name) return factor.label;
  }
  return std::nullopt;
}

std::string prompts_pr_template_markdown(const PrTemplateAnswer& answer, std::string_view issue_id) {
  std::string md;
  if (answer.pr_description) md += "\n" + *answer.pr_description + "\n";
  else md += "...";
  const auto label = answer.pr_risk_factor ? prompts_risk_factor_label(*answer.pr_risk_factor) : std::nullopt;
  if (label) md += fmt::format("\n# \U0001F6A6 This is a {} risk PR\n", *label);
  if (answer.pr_risk_factor_description) md += "\n" + *answer.pr_risk_factor_description + "\n";
  else md += "Because...\n";
  md += "\n## \U0001F9EA How to manually test this PR";
  if (answer.pr_test_steps) md += "\n" + *answer.pr_test_steps + "\n";
  else md += "1.\n";
  md += "\n## Good PR check list\n";
  md += answer.pr_description ? "- [x] " : "- [ ] ";
  md += "\u270D\uFE0F I wrote an easy-to-read, short description at the top, with a good title\n";
  md += "- [x] \U0001F517 I linked this PR to an issue (which is in progress): fixes #";
  md += issue_id;
  md +=
      "\n- [ ] \U0001F4CB I filled out the risk level, how to test, impact, what the PR does"
      "\n- [ ] \U0001F3F7\uFE0F I added the right labels. [api? KOLTApp? someOtherApp?]"
      "\n- [ ] \U0001F978 I assigned myself to the PR and others (as needed)"
      "\n- [ ] \U0001F680 I moved the PR into ready state - it's ready to be reviewed!"
      "\n- [ ] \U0001F916 I enabled auto merge";
  return md;
}

std::string prompts_pr_template_claude_prompt(std::string_view diff) {
  std::string prompt(kPrPromptHead);
  prompt += pr_without_trailing_line_breaks(diff);
  prompt += kPrPromptTail;
  return prompt;
}

namespace {

struct BuiltPrTemplate {
  std::string markdown;
  bool answered = false;  // at least one of the four answers was obtained
};

BuiltPrTemplate pr_build(const std::string& issue_id, bool use_claude, const std::string& base_directory,
                         const std::string& current_branch) {
  platform::console::BufferedWriter out;
  const PrTemplateAnswer answer =
      use_claude ? pr_answer_from_claude(out, base_directory, current_branch) : pr_answer_by_hand();
  BuiltPrTemplate built;
  built.markdown = prompts_pr_template_markdown(answer, issue_id);
  built.answered = answer.pr_description || answer.pr_risk_factor || answer.pr_risk_factor_description ||
                   answer.pr_test_steps;
  pr_logger()->info("PR template:\n{}", built.markdown);
  return built;
}

}  // namespace

std::string prompts_build_pr_template(const std::string& issue_id, bool use_claude,
                                      const std::string& base_directory, const std::string& current_branch) {
  return pr_build(issue_id, use_claude, base_directory, current_branch).markdown;
}

std::optional<std::string> prompts_build_and_store_pr_template(const std::string& issue_id, bool use_claude,
                                                               const std::string& base_directory,
                                                               const std::string& current_branch) {
  BuiltPrTemplate built = pr_build(issue_id, use_claude, base_directory, current_branch);
  // The empty skeleton must never replace a template someone wrote.
  if (!built.answered) {
    const auto stored = storage::storage_load_branch_config(current_branch, base_directory);
    if (stored && stored->pr_template) {
      platform::console::print_direct("No answers were given; the stored PR template is kept.\n");
      return std::nullopt;
    }
  }
  storage::storage_save_branch_config(current_branch, base_directory, {.pr_template = built.markdown});
  return std::move(built.markdown);
}

}  // namespace varnelo::prompts
