/*
 * Asks the commit command's questions one prompt at a time, with each public function wrapping one
 * platform::prompt call. When a prompt fails, fail_commit_prompt prints an optional notice and
 * exits with status 1, so callers only ever receive answers. The validators are passed into the
 * text prompts, and the type list is built from COMMIT_TYPE_OPTIONS. option_with_prefix is shared
 * by the cursor query and the select prompt, so both pick the same starting option.
 */
#include "prompts/prompts.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"

namespace varnelo::prompts {

// ---------------------------------------------------------------------------------------------
// Questions of the commit message

namespace {

// Ends the run after a failed prompt, with the notice when there is one.
[[noreturn]] void fail_commit_prompt(std::string_view notice) {
  // An empty notice prints nothing; the exit status is 1 either way.
  if (!notice.empty()) platform::console::print_direct(notice);
  platform::console::exit_with(1);
}

// The first option whose text begins with the proposed type (byte-wise).
std::optional<std::size_t> option_with_prefix(const std::optional<std::string>& proposed_type) {
  // With no proposed type there is no match, and callers fall back to cursor 0.
  if (!proposed_type) return std::nullopt;
  for (std::size_t i = 0; i < COMMIT_TYPE_OPTIONS.size(); ++i) {
    // The first match in list order wins: "fix" gives 1, "re" gives 3 (refactor, not revert), and
    // an empty string matches index 0.
    if (COMMIT_TYPE_OPTIONS[i].starts_with(*proposed_type)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string prompts_issue_id(const std::string& default_id) {
  auto answer = platform::prompt::text({.question = "Select issue ID",
                                        .default_answer = default_id,
                                        .validator = prompts_validate_issue_id,
                                        .help = ""});
  // A failed prompt never returns here, so the dereference below runs only on success.
  if (!answer) fail_commit_prompt("An error happened when selecting the issue id, try again.\n");
  return *answer.value;
}

bool prompts_confirm_commit(const std::optional<std::string>& message) {
  // The message may hold text of others (Claude's answer, a stored message): shown, not obeyed.
  const std::string question = message ? "Commit " + std::string(platform::console::kGreen) +
                                             platform::text::escape_controls(*message) +
                                             std::string(platform::console::kPlainReset) + "?"
                                       : "Commit this PR?";
  auto answer = platform::prompt::confirm({.question = question, .default_answer = true, .help = ""});
  // Asked in ci mode too: without a terminal the run must say why nothing was committed.
  if (!answer && answer.error.kind == platform::prompt::Failure::not_a_terminal) {
    // Only a missing terminal gets this notice; any other failure exits silently below.
    fail_commit_prompt("No terminal to confirm the commit on: nothing was committed.\n");
  }
  if (!answer) fail_commit_prompt("");
  return *answer.value;
}

std::size_t prompts_commit_type_cursor(const std::optional<std::string>& proposed_type) {
  // For example, "docs" gives 4, while "chore" matches nothing and gives 0.
  return option_with_prefix(proposed_type).value_or(0);
}

std::string prompts_select_commit_type(const std::optional<std::string>& proposed_type) {
  const auto matched = option_with_prefix(proposed_type);
  // The log line is written only when a type was proposed.
  if (proposed_type) {
    platform::log::get("varnelo::prompts")
        ->info("proposed_type starting cursor {}, {}, {}", 0, platform::text::debug_optional(proposed_type),
               matched ? fmt::format("Some({})", *matched) : "None");
  }
  auto answer = platform::prompt::select(
      {.question = "Select change type",
       .options = std::vector<std::string>(COMMIT_TYPE_OPTIONS.begin(), COMMIT_TYPE_OPTIONS.end()),
       .page_size = 7,
       .starting_cursor = matched.value_or(0),
       .echo = [](std::size_t index) { return prompts_type_from_choice(COMMIT_TYPE_OPTIONS[index]); },
       .help = "↑↓ to move, enter to select, type to filter"});
  if (!answer) fail_commit_prompt("An error happened when selecting the change type, try again.\n");
  // The options vector copies COMMIT_TYPE_OPTIONS in order, so the returned index maps straight
  // back to it.
  return prompts_type_from_choice(COMMIT_TYPE_OPTIONS[*answer.value]);
}

std::string prompts_commit_message(const std::string& default_message) {
  auto answer = platform::prompt::text({.question = "Enter commit message",
                                        .default_answer = default_message,
                                        .validator = prompts_validate_message_length,
                                        .help = ""});
  if (!answer) fail_commit_prompt("An error happened when selecting the commit message, try again.\n");
  return *answer.value;
}

std::optional<std::string> prompts_additional_message() {
  auto wanted = platform::prompt::confirm(
      {.question = "Do you want to add an additional message?", .default_answer = false, .help = ""});
  if (!wanted) fail_commit_prompt("");
  // Answering no returns nothing without ever opening the editor.
  if (!*wanted.value) return std::nullopt;
  auto typed =
      platform::prompt::editor({.question = "Enter additional message", .start_text = std::nullopt, .help = ""});
  // A missing or failing editor: say so, or the answers typed so far end without a word.
  if (!typed && typed.error.kind == platform::prompt::Failure::io_error) {
    // An I/O failure shows the editor's error text; other failures exit with nothing printed.
    fail_commit_prompt(typed.error.message + "\n");
  }
  if (!typed) fail_commit_prompt("");
  platform::log::get("varnelo::prompts")->info("Additional message: {}", *typed.value);
  return typed.value;
}

std::string prompts_type_from_choice(std::string_view option) {
  // Only the first ": " counts: "fix: Bug (feature related)..." splits at 3 and gives "fix".
  const std::size_t colon = option.find(": ");
  return std::string(colon == std::string_view::npos ? option : option.substr(0, colon));
}

std::optional<std::string> prompts_validate_issue_id(std::string_view answer) {
  // Only emptiness is rejected, so an answer of a single space passes.
  if (answer.empty()) return "An id is required";
  return std::nullopt;
}

std::optional<std::string> prompts_validate_message_length(std::string_view answer) {
  const std::size_t length = platform::text::char_count(answer);
  // The limit applies to char_count's result, not to the byte size: 55 passes, and 56 gives "You
  // have 56.".
  if (length > 55) return fmt::format("Commit message limit is 55 characters. You have {}.", length);
  return std::nullopt;
}

}  // namespace varnelo::prompts
