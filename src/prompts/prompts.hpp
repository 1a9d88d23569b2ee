#pragma once
// Questions asked of the user outside the prompt layer's generic prompts.
// Log target: "varnelo::prompts".

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo::prompts {

// ---------------------------------------------------------------------------------------------
// First-run editor check (main hands it to storage_init_global_config)

// Prints how to set up $EDITOR, shows the editor the editor prompt will use ($VISUAL, else
// $EDITOR) and asks "Do you want to use this editor?". Returns on yes; ends the run with status 0 on no or when no
// editor is set, and with status 1 when the question cannot be asked or is cancelled.
void prompts_check_editor();

// ---------------------------------------------------------------------------------------------
// Questions of the commit message (used by the commit command). Each owns its text, default
// and validation; a prompt that fails ends the run (status 1), so callers get plain
// values. Callers flush their own standard-output writer before asking.

// The change types offered by prompts_select_commit_type, in this order.
inline constexpr std::array<std::string_view, 8> COMMIT_TYPE_OPTIONS = {
    "feat: A new feature",
    "fix: Bug (feature related) or code (linting, typecheck, etc) fixes",
    "test: Adding missing tests or correcting existing tests",
    "refactor: A code change that improves performance or code quality",
    "docs: Documentation only changes",
    "build: Changes that affect the build system or external dependencies (example scopes: gulp, broccoli, npm)",
    "ci: Changes to our CI configuration files and scripts (example scopes: Travis, Circle, BrowserStack, SauceLabs)",
    "revert: Reverts a previous commit",
};

// "Select issue ID" with `default_id` as the default answer; the answer as typed.
std::string prompts_issue_id(const std::string& default_id);

// "Commit <message in bold green>?" ("Commit this PR?" without a message), default yes.
// Without a terminal it says that nothing was committed before it ends the run.
bool prompts_confirm_commit(const std::optional<std::string>& message);

// "Select change type" over COMMIT_TYPE_OPTIONS, starting on the proposed type; the chosen
// option's type word ("fix").
std::string prompts_select_commit_type(const std::optional<std::string>& proposed_type);

// "Enter commit message" with `default_message` (the branch's message name) as default; the
// answer as typed.
std::string prompts_commit_message(const std::string& default_message);

// Asks whether to add an additional message and, on yes, gives the text saved in the editor;
// an editor that cannot be started or fails is named before the process ends.
std::optional<std::string> prompts_additional_message();

// The type word of an option: the text before the first ": " (the whole text without one).
std::string prompts_type_from_choice(std::string_view option);

// The starting cursor of the type list: the first option that begins with the proposed type,
// else 0.
std::size_t prompts_commit_type_cursor(const std::optional<std::string>& proposed_type);

// Validators: an error message for an invalid answer, nothing for a valid one.
std::optional<std::string> prompts_validate_issue_id(std::string_view answer);
std::optional<std::string> prompts_validate_message_length(std::string_view answer);

// ---------------------------------------------------------------------------------------------
// PR template builder (used by the commit command and create-pr-template)

// The four answers a PR template is made of; an absent one is filled in by a default.
struct PrTemplateAnswer {
  std::optional<std::string> pr_description;
  std::optional<std::string> pr_risk_factor;  // a RiskFactor name, as given
  std::optional<std::string> pr_risk_factor_description;
  std::optional<std::string> pr_test_steps;
};

// A RiskFactor name ("High", "Medium", "Low", "Trivial") and the label of its risk heading.
struct RiskFactorLabel {
  std::string_view name;
  std::string_view label;
};

// The risk factors in the order they are offered, each with its label.
inline constexpr std::array<RiskFactorLabel, 4> RISK_FACTOR_LABELS = {{
    {"High", "\U0001F6A8HIGH\U0001F6A8"},
    {"Medium", "\u26A0\uFE0FMEDIUM\u26A0\uFE0F"},
    {"Low", "\U0001F44DLOW\U0001F44D"},
    {"Trivial", "\u2705TRIVIAL\u2705"},
}};

// The label of a risk factor name (exact letters and case); nothing for any other text.
std::optional<std::string_view> prompts_risk_factor_label(std::string_view name);

// The markdown of a PR template from its answers and the issue id (may be empty).
std::string prompts_pr_template_markdown(const PrTemplateAnswer& answer, std::string_view issue_id);

// The prompt asking Claude for the four answers about `diff` (its trailing line breaks cut).
std::string prompts_pr_template_claude_prompt(std::string_view diff);

// Builds the PR template of `current_branch`: with `use_claude` Claude reads the branch's
// changes since it left main (else origin/HEAD), otherwise the user answers four questions (a
// failed one leaves its answer to the default; a failing editor says why). Gives the markdown;
// a run of git or claude that cannot be made, or an answer of Claude that holds no template,
// stops the run (status 101).
std::string prompts_build_pr_template(const std::string& issue_id, bool use_claude,
                                      const std::string& base_directory, const std::string& current_branch);

// Builds the template as above and stores it as the branch's `pr_template`, giving it. When
// none of the four answers was obtained and a template is stored already, the stored one is
// kept: "No answers were given; the stored PR template is kept." and nothing is given (the
// caller chooses the status).
std::optional<std::string> prompts_build_and_store_pr_template(const std::string& issue_id, bool use_claude,
                                                               const std::string& base_directory,
                                                               const std::string& current_branch);

}  // namespace varnelo::prompts
