#include "ticket/ticket.hpp"
#include "ticket/ticket_aliases.hpp"

#include <utility>

#include <fmt/format.h>

#include "state/gh.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace varnelo::ticket {

namespace flow {

std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::ticket"); }

// Ends the run with an orderly status (a console::Stop without text) after showing what the
// writer holds.
[[noreturn]] void exit_after(console::BufferedWriter& writer, int status) {
  writer.flush();
  console::exit_with(status);
}

// "[\n    \"a\",\n]": the pretty diagnostic form of a list of texts.
std::string pretty_titles(const std::vector<std::string>& titles) {
  std::vector<std::string> quoted;
  quoted.reserve(titles.size());
  for (const auto& title : titles) quoted.push_back(text::debug_quote(title));
  return text::pretty_list(quoted);
}

// The repository record, created when missing. A repo.yaml that exists but does not read as
// a record ends the run with status 1 and is left as it is, so the user can mend it; saving
// over it would either stop anyway or lose what it holds.
storage::RepoYamlConfig load_repo_config_or_exit(const std::string& base_directory,
                                                 console::BufferedWriter& writer) {
  if (auto record = storage::storage_load_repo_config(base_directory)) return std::move(*record);
  const std::string path = storage::storage_repo_file_path(base_directory);
  std::string reason = "it is not a repository record";
  auto content = platform::files::read_regular_file(path, storage::kStateFileLimit);
  if (!content) {
    reason = content.error().message;
  } else if (auto parsed = storage::repo_config_from_yaml(*content); !parsed) {
    reason = parsed.error().message;
  }
  writer.print("The repository settings file {} cannot be read: {}\n", text::debug_quote(path), reason);
  writer.print("Fix or delete it, then try again.\n");
  exit_after(writer, 1);
}

// The prompts as the flows use them: a yes/no defaulting to yes, free text without a default,
// a choice with the list prompt's defaults and the editor on an empty text.
prompt::Answer<bool> confirm_yes(std::string question) {
  prompt::ConfirmOptions options;
  options.question = std::move(question);
  options.default_answer = true;
  return prompt::confirm(options);
}

prompt::Answer<std::string> ask_text(std::string question) {
  prompt::TextOptions options;
  options.question = std::move(question);
  return prompt::text(options);
}

prompt::Answer<std::size_t> select_one(std::string question, const std::vector<std::string>& choices) {
  prompt::SelectOptions options;
  options.question = std::move(question);
  options.options = choices;
  return prompt::select(options);
}

prompt::Answer<std::string> ask_editor(std::string question) {
  prompt::EditorOptions options;
  options.question = std::move(question);
  return prompt::editor(options);
}

// Offers a stored value with "<value> <what> found. Use it?"; a failed prompt ends the run
// with status 1 and prints nothing.
bool use_stored(const std::string& value, std::string_view what, console::BufferedWriter& writer) {
  writer.flush();
  auto answer = confirm_yes(
      fmt::format("{}{}{} {} found. Use it?", console::kGreen, text::escape_controls(value), console::kBoldReset, what));
  if (!answer) exit_after(writer, 1);
  return *answer.value;
}

process::Output started_or_stop(process::Result result, std::string_view stop_message) {
  if (!result) console::stop(stop_message, result.error().message);
  return std::move(*result);
}

process::Result run_issue_view(const std::string& base_directory, std::string_view issue_id,
                               const settings::Settings& settings) {
  return gh::issue_view(base_directory, gh_issue_view_fields, issue_id, settings);
}

void exit_if_gh_did_not_answer(const process::Output& output, std::string_view command,
                               console::BufferedWriter& writer, const settings::Settings& settings) {
  if (!output.timed_out) return;
  writer.write(gh::did_not_answer(command, settings) + ".\n");
  exit_after(writer, 1);
}

}  // namespace flow
}  // namespace varnelo::ticket
