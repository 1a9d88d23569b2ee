/*
 * Runs the `issues create` command: it settles the owner/repo, project, milestone and title, takes
 * a summary from the editor, and passes everything to `gh issue create`. With --claude, Claude
 * first turns the summary into a body, and then turns that body into a title. The helpers before
 * issues_create build the Claude prompt, cut the body out of Claude's answer and pick the
 * platform's browser opener. Failures end the run through exit_after or console::stop. When
 * Claude's text is refused or the create fails, the user's text is first saved to a private draft
 * file.
 */
#include "ticket/ticket.hpp"
#include "ticket/ticket_aliases.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "state/gh.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/progress_bars.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "state/storage.hpp"
#include "claude/claude.hpp"

namespace varnelo::ticket {

using namespace flow;

// ---------------------------------------------------------------------------------------------
// `issues create`

std::string issue_body_prompt(std::string_view issue_summary) {
  // The fixed instructions come first, then a line break, then the user's summary word for word.
  std::string out(issue_body_instructions);
  out += "\n";
  out += issue_summary;
  return out;
}

// Takes the text between the first start marker and the first end marker after it, trimmed. If
// either marker is missing, the whole answer is returned unchanged and used as the body as it
// stands.
std::string issue_body_from_answer(std::string_view answer) {
  const std::size_t start = answer.find(issue_body_start_marker);
  if (start == std::string_view::npos) return std::string(answer);
  const std::size_t body_start = start + issue_body_start_marker.size();
  const std::size_t end = answer.find(issue_body_end_marker, body_start);
  // The search for the end marker starts after the start marker, so an end marker that appears
  // before it is ignored.
  if (end == std::string_view::npos) return std::string(answer);
  return text::trim(answer.substr(body_start, end - body_start));
}

// macOS opens addresses with `open`; every other platform uses `xdg-open`.
std::string_view browser_opener() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

namespace {

// Stops before a text of Claude's that holds a control character reaches the issue: the
// title takes none, the body line breaks and tabs. The summary the user wrote is kept in a
// private draft first, so refusing Claude's answer loses none of the user's work.
void refuse_unusable_claude_text(console::BufferedWriter& writer, const std::string& base_directory,
                                 std::string_view issue_summary, std::string_view what, std::string_view value,
                                 utils::claude::ClaudeTextUse use) {
  // claude_text_problem gives a description only when the text is unfit for this use; no
  // description means the text is accepted and nothing happens.
  const std::optional<std::string> problem = utils::claude::claude_text_problem(value, use);
  if (!problem) return;
  // It is the user's own summary that is saved, not Claude's refused text.
  const auto saved = storage::storage_save_private_file(base_directory, "issue_draft_", ".md", issue_summary);
  if (saved) {
    writer.print("The summary is saved in {}\n", *saved);
  } else {
    writer.print("The summary could not be saved: {}\n", saved.error().message);
  }
  writer.flush();
  // The reason from claude_text_problem is shown with a note that no issue was created.
  console::stop(fmt::format("Refusing Claude's {}", what), *problem + "; no issue was created");
}

// The owner/repo of the base directory's repository as `gh repo view` reports it.
std::optional<std::string> repo_name_with_owner(const std::string& base_directory, const settings::Settings& settings) {
  // A gh that cannot be started is only logged and yields nothing, so the caller falls back to
  // asking the user.
  auto result = gh::repo_view_name_with_owner(base_directory, settings);
  if (!result) {
    logger()->debug("Failed to execute gh repo view: {}", result.error().message);
    return std::nullopt;
  }
  // Asking for the repository instead would only lead to the next gh call that hangs.
  console::BufferedWriter writer;
  // Unlike a failed start, a timed-out gh ends the run with status 1.
  exit_if_gh_did_not_answer(*result, "repo view --json nameWithOwner", writer, settings);
  // A non-zero exit is treated the same as "not found": logged, then nothing is returned.
  if (!result->success()) {
    logger()->debug("gh repo view failed: {}", platform::log::lazy([&] { return text::decode_lossy(result->stderr_bytes); }));
    return std::nullopt;
  }
  const std::string printed = text::decode_lossy(result->stdout_bytes);
  logger()->debug("gh repo view output: {}", printed);
  auto value = json::parse(printed);
  if (!value) {
    logger()->debug("Failed to parse repo JSON: {}", platform::log::lazy([&] { return value.error().message; }));
    return std::nullopt;
  }
  const json::Value& repo = value.value();
  // Anything but an object with a string "nameWithOwner" member yields nothing.
  if (!repo.is_object()) return std::nullopt;
  auto member = repo.find("nameWithOwner");
  if (member == repo.end() || !member->is_string()) return std::nullopt;
  std::string owner_repo = member->get<std::string>();
  logger()->debug("Extracted owner/repo: {}", platform::log::lazy([&] { return text::debug_quote(owner_repo); }));
  return owner_repo;
}

}  // namespace

// The draft layout is the title, a blank line, the body and a final newline; for example, "T" and
// "B" give "T\n\nB\n".
std::string issue_draft_text(std::string_view title, std::string_view body) {
  return fmt::format("{}\n\n{}\n", title, body);
}

void issues_create(const std::string& base_directory, int standard_output, const cli::ParsedArgs& args,
                   const settings::Settings& settings) {
  console::BufferedWriter writer(standard_output);
  const bool use_claude = cli::cli_is_present(args, "claude");
  logger()->info("Will use Claude to help");

  // The owner/repo is asked for only when gh does not supply one.
  std::optional<std::string> found_repo = repo_name_with_owner(base_directory, settings);
  logger()->debug("ONWER/REPO from config file {}", platform::log::lazy([&] { return text::debug_optional(found_repo); }));
  std::string owner_repo;
  if (found_repo) {
    owner_repo = std::move(*found_repo);
  } else {
    writer.flush();
    auto answer = ask_text("Enter the owner/repo (e.g., koltworks/repo-name):");
    if (!answer) {
      writer.write("Input cancelled\n");
      exit_after(writer, 1);
    }
    owner_repo = std::move(*answer.value);
  }

  // The milestone picker needs owner_repo for its gh call, so the repo must be settled first.
  // Either picker may end the run.
  const std::string project = ticket_select_project(args, base_directory, standard_output, settings);
  const std::string milestone = ticket_select_milestone(args, base_directory, owner_repo, standard_output, settings);
  std::string title;
  // With Claude the title comes from Claude later, so neither the --title value nor the title
  // prompt is used.
  if (!use_claude) title = ticket_ask_issue_title(args, standard_output);

  writer.flush();
  auto summary = ask_editor("What is the summary of the issue?");
  if (!summary) {
    // A missing or failing editor is named, not passed off as the user's cancel alone.
    if (summary.error.kind == prompt::Failure::io_error) writer.write(summary.error.message + "\n");
    writer.write("Input cancelled\n");
    exit_after(writer, 1);
  }
  const std::string issue_summary = std::move(*summary.value);
  logger()->debug("issue description {}", platform::log::lazy([&] { return text::debug_quote(issue_summary); }));

  // The bar has four steps with Claude and three without.
  platform::progress_bars::Bar bar(use_claude ? 4 : 3);
  bar.enable_steady_tick(std::chrono::milliseconds(100));
  bar.set_style(platform::progress_bars::step_bar_style());

  std::string body;
  if (use_claude) {
    bar.set_message("Get issue description from Claude");
    bar.inc(1);
    writer.write("Will use Claude to build the title and the issue body\n");
    writer.flush();
    // The body request sends the instructions plus the summary. The title request below sends the
    // extracted body, not the summary.
    const std::string answer = utils::claude::claude_one_off_request(
        issue_body_system_text, issue_body_prompt(issue_summary), base_directory, std::nullopt);
    body = issue_body_from_answer(answer);
    logger()->debug("Claude body suggestion {}", platform::log::lazy([&] { return text::debug_quote(body); }));
    refuse_unusable_claude_text(writer, base_directory, issue_summary, "issue body", body,
                                utils::claude::ClaudeTextUse::body);

    bar.set_message("Get issue title from Claude");
    bar.inc(1);
    title = utils::claude::claude_one_off_request(issue_title_system_text, body, base_directory, std::nullopt);
    logger()->debug("Claude title suggestion is {}", platform::log::lazy([&] { return text::debug_quote(title); }));
    refuse_unusable_claude_text(writer, base_directory, issue_summary, "issue title", title,
                                utils::claude::ClaudeTextUse::line);
  } else {
    body = issue_summary;
  }
  logger()->debug("pr title {}", platform::log::lazy([&] { return text::debug_quote(title); }));
  logger()->debug("pr body {}", platform::log::lazy([&] { return text::debug_quote(body); }));

  bar.set_message("Create issue in Github");
  bar.inc(1);
  // Each value is one argument and no shell is involved, so titles and bodies run nothing.
  auto created = gh::issue_create(
      {.project = project, .milestone = milestone, .body = body, .title = title, .repo = owner_repo});
  // Only a gh that could not be started stops here. A gh that ran and failed is handled below,
  // where the draft is saved.
  if (!created) console::stop("Failed to run gh issue create", created.error().message);
  const process::Output& output = *created;
  logger()->info("{}", platform::log::lazy([&] { return process::describe(output); }));

  if (!output.success()) {
    // The bar stays where it stopped: the last step did not happen.
    writer.write("There was an error creating the issue\n");
    writer.write(text::decode_lossy(output.stderr_bytes));
    writer.write("\n");
    // What the user wrote is not lost with the failed request.
    const auto saved = storage::storage_save_private_file(base_directory, "issue_draft_", ".md",
                                                          issue_draft_text(title, body));
    if (saved) {
      writer.print("The title and the body are saved in {}\n", *saved);
    } else {
      writer.print("The title and the body could not be saved: {}\n", saved.error().message);
    }
    exit_after(writer, 1);
  }

  // gh's standard output is taken as the address of the new issue. It is trimmed before it goes to
  // the opener.
  const std::string address = text::decode_lossy(output.stdout_bytes);
  writer.print("Created issue: {}\n", address);
  bar.set_message("Update issue in Github with additional information ");
  bar.inc(1);
  // The bar is finished before the browser prompt, so the prompt is not drawn over by the bar.
  bar.finish();
  writer.flush();

  auto open = confirm_yes("Open in browser?");
  // A cancelled prompt returns normally, because the issue already exists at this point.
  if (!open) {
    writer.write("Prompt cancelled\n");
    writer.flush();
    return;
  }
  if (*open.value) {
    // The address is passed as a single argument to the opener.
    process::Command opener = process::make(std::string(browser_opener()), {text::trim(address)});
    opener.stdin_mode = process::Stream::inherit;
    opener.stdout_mode = process::Stream::inherit;
    opener.stderr_mode = process::Stream::inherit;
    // Not waited for; an opener that cannot start leaves the created issue as it is.
    (void)process::spawn_detached(opener);
  }
}

}  // namespace varnelo::ticket
