/*
 * Asks for the project, milestone and title that an issue is created with. The project and
 * milestone are settled in the same order. A command-line value wins outright. Otherwise a value
 * stored in the repository record is offered. Only when that is missing or declined is the list
 * fetched through gh, parsed, offered in a picker, and the choice saved back to the record. A gh
 * that cannot start, times out, fails or prints unreadable JSON ends the run, as does a cancelled
 * prompt.
 */
#include "ticket/ticket.hpp"
#include "ticket/ticket_aliases.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "state/gh.hpp"
#include "state/settings.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "state/storage.hpp"

namespace varnelo::ticket {

using namespace flow;

// ---------------------------------------------------------------------------------------------
// Pickers

std::optional<std::string> ticket_project_title(const records::GithubProjectItem& project) {
  // A project without a title gives nothing and is left out of the choices.
  return project.title;
}

// Elements that are not objects, or that lack a string "title", are skipped. The result may
// therefore be shorter than the input, and its positions do not follow the input's.
std::vector<std::string> ticket_milestone_titles(const std::vector<json::Value>& milestones) {
  std::vector<std::string> titles;
  for (const auto& milestone : milestones) {
    if (!milestone.is_object()) continue;
    auto title = milestone.find("title");
    if (title != milestone.end() && title->is_string()) titles.push_back(title->get<std::string>());
  }
  return titles;
}

std::string ticket_select_project(const cli::ParsedArgs& args, const std::string& base_directory,
                                  int standard_output, const settings::Settings& settings) {
  console::BufferedWriter writer(standard_output);
  // A --project value returns before the record is read, so that value is never stored.
  if (auto given = cli::cli_value_of(args, "project")) return *given;

  storage::RepoYamlConfig stored = load_repo_config_or_exit(base_directory, writer);
  // Declining the stored project falls through to fetching the list from GitHub.
  if (stored.github_project && use_stored(*stored.github_project, "project", writer)) {
    return *stored.github_project;
  }

  process::Output output = started_or_stop(gh::project_list(base_directory, settings::kGithubOrganisation, settings),
                                           "Should fetch projects from Github");
  exit_if_gh_did_not_answer(output, "project list", writer, settings);
  const std::string listed = text::decode_lossy(output.stdout_bytes);
  // The output is decoded before the status check, because the same text is parsed and logged
  // afterwards.
  if (!output.success()) {
    writer.write("There was an error getting projects from Github\n");
    exit_after(writer, 1);
  }
  auto response = records::project_response_from_str(listed);
  if (!response) {
    writer.print("There was an error parsing projects from Github: {}\n", response.error().message);
    exit_after(writer, 1);
  }
  logger()->debug("Projects: {}", listed);
  // A response that parses but holds no projects list stops the run.
  if (!response.value().projects) console::stop("Should be a vec");

  std::vector<std::string> choices;
  for (const auto& project : *response.value().projects) {
    if (auto title = ticket_project_title(project)) choices.push_back(std::move(*title));
  }
  // Formatting the list costs more than the picker itself at thousands of projects.
  if (logger()->should_log(spdlog::level::debug)) logger()->debug("project titles {}", pretty_titles(choices));
  if (logger()->should_log(spdlog::level::info)) logger()->info("mls: {}", pretty_titles(choices));

  writer.flush();
  auto picked = select_one("Select projects:", choices);
  if (!picked) {
    // An empty choice list is reported apart from a user's cancel.
    if (picked.error.kind == prompt::Failure::no_options) {
      writer.write("There are no projects to choose from\n");
    } else {
      writer.write("Project selection cancelled\n");
    }
    exit_after(writer, 1);
  }
  // The picker's answer is a position in choices, which holds titled projects only.
  std::string choice = choices[*picked.value];
  // The milestone argument is nullopt here, and the project argument is nullopt in the milestone
  // picker, so each picker passes only its own choice.
  storage::storage_save_repo_config(base_directory, choice, std::nullopt);
  return choice;
}

std::string ticket_select_milestone(const cli::ParsedArgs& args, const std::string& base_directory,
                                    std::string owner_repo, int standard_output, const settings::Settings& settings) {
  console::BufferedWriter writer(standard_output);
  if (auto given = cli::cli_value_of(args, "milestone")) return *given;

  storage::RepoYamlConfig stored = load_repo_config_or_exit(base_directory, writer);
  if (stored.github_milestone && use_stored(*stored.github_milestone, "milestone", writer)) {
    return *stored.github_milestone;
  }

  process::Output output = started_or_stop(gh::milestones(base_directory, owner_repo, settings),
                                           "Should fetch milestones from Github");
  // The command named in the timeout message shows the owner/repo with its control characters
  // escaped.
  exit_if_gh_did_not_answer(output, fmt::format("api repos/{}/milestones", text::escape_controls(owner_repo)), writer,
                            settings);
  const std::string listed = text::decode_lossy(output.stdout_bytes);
  logger()->info("{}", listed);
  if (!output.success()) {
    writer.write("There was an error getting milestones from Github\n");
    exit_after(writer, 1);
  }
  // Any JSON list parses here, whatever its elements. Their shape is checked only when the titles
  // are taken.
  auto milestones = json::json_from_str(listed, [](json::Reader& reader) {
    return reader.read_list([](json::Reader& element) { return element.read_value(); });
  });
  if (!milestones) {
    writer.print("There was an error parsing milestones from Github: {}\n", milestones.error().message);
    exit_after(writer, 1);
  }

  std::vector<std::string> choices = ticket_milestone_titles(milestones.value());
  if (logger()->should_log(spdlog::level::info)) logger()->info("mls: {}", pretty_titles(choices));

  writer.flush();
  auto picked = select_one("Select milestones:", choices);
  // Every failure of this picker, including one with no milestones to show, is reported as a
  // cancelled selection.
  if (!picked) {
    writer.write("Milestone selection cancelled\n");
    exit_after(writer, 1);
  }
  std::string choice = choices[*picked.value];
  logger()->debug("Selected milestones: {}", choice);
  storage::storage_save_repo_config(base_directory, std::nullopt, choice);
  return choice;
}

std::string ticket_ask_issue_title(const cli::ParsedArgs& args, int standard_output) {
  console::BufferedWriter writer(standard_output);
  // A --title value skips the prompt entirely.
  if (auto given = cli::cli_value_of(args, "title")) return *given;
  writer.flush();
  auto answer = ask_text("What is the PR title?");
  if (!answer) {
    writer.write("Input cancelled\n");
    exit_after(writer, 1);
  }
  logger()->debug("pr title {}", *answer.value);
  return *answer.value;
}

}  // namespace varnelo::ticket
