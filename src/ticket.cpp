#include "ticket.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "storage.hpp"
#include "utils/claude.hpp"

namespace varnelo::ticket {
namespace {

namespace console = platform::console;
namespace json = platform::json;
namespace process = platform::process;
namespace prompt = platform::prompt;
namespace records = github::records;
namespace text = platform::text;

auto logger() { return platform::log::get("varnelo::ticket"); }

constexpr std::size_t kSlugLimit = 25;

// Ends the process with an orderly status after showing what the writer holds.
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
  auto content = platform::files::read_file(path);
  if (!content.content) {
    reason = platform::files::os_error_text(content.error);
  } else if (auto parsed = storage::repo_config_from_yaml(*content.content); !parsed) {
    reason = parsed.error().text();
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
  auto answer = confirm_yes(fmt::format("{}{}\x1b[1;0m {} found. Use it?", console::kGreen, value, what));
  if (!answer) exit_after(writer, 1);
  return *answer.value;
}

// Runs `gh` with the arguments in the base directory, output captured; a gh that cannot be
// started stops with `stop_message`.
process::Output run_gh(std::vector<std::string> args, const std::string& base_directory,
                       std::string_view stop_message) {
  process::Command command = process::make("gh", std::move(args));
  command.working_directory = base_directory;
  auto result = process::run(command);
  if (!result.started()) console::stop(stop_message, result.start_error);
  return std::move(*result.output);
}

}  // namespace

platform::progress::Style step_bar_style() {
  platform::progress::Style style = platform::progress::Style::default_bar();
  style.with_template(std::string(STEP_BAR_STYLE)).with_progress_chars(STEP_BAR_CHARS);
  return style;
}

// ---------------------------------------------------------------------------------------------
// Pickers

std::optional<std::string> ticket_project_title(const records::GithubProjectItem& project) {
  return project.title;
}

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
                                  int standard_output) {
  console::BufferedWriter writer(standard_output);
  if (auto given = cli::cli_value_of(args, "project")) return *given;

  storage::RepoYamlConfig stored = load_repo_config_or_exit(base_directory, writer);
  if (stored.github_project && use_stored(*stored.github_project, "project", writer)) {
    return *stored.github_project;
  }

  process::Output output = run_gh({"project", "list", "--owner", std::string(project_owner), "--format", "json"},
                                  base_directory, "Should fetch projects from Github");
  const std::string listed = text::decode_lossy(output.stdout_bytes);
  if (!output.success()) {
    writer.write("There was an error getting projects from Github\n");
    exit_after(writer, 1);
  }
  auto response = records::project_response_from_str(listed);
  if (!response) {
    writer.print("There was an error parsing projects from Github: {}\n", response.error().to_string());
    exit_after(writer, 1);
  }
  logger()->debug("Projects: {}", listed);
  if (!response.value().projects) console::stop("Should be a vec");

  std::vector<std::string> choices;
  for (const auto& project : *response.value().projects) {
    if (auto title = ticket_project_title(project)) choices.push_back(std::move(*title));
  }
  logger()->debug("project titles {}", pretty_titles(choices));
  logger()->info("mls: {}", pretty_titles(choices));

  writer.flush();
  auto picked = select_one("Select projects:", choices);
  if (!picked) {
    if (picked.error.kind == prompt::Failure::no_options) {
      writer.write("There are no projects to choose from\n");
    } else {
      writer.write("Project selection cancelled\n");
    }
    exit_after(writer, 1);
  }
  std::string choice = choices[*picked.value];
  storage::storage_save_repo_config(base_directory, choice, std::nullopt);
  return choice;
}

std::string ticket_select_milestone(const cli::ParsedArgs& args, const std::string& base_directory,
                                    std::string owner_repo, int standard_output) {
  console::BufferedWriter writer(standard_output);
  if (auto given = cli::cli_value_of(args, "milestone")) return *given;

  storage::RepoYamlConfig stored = load_repo_config_or_exit(base_directory, writer);
  if (stored.github_milestone && use_stored(*stored.github_milestone, "milestone", writer)) {
    return *stored.github_milestone;
  }

  process::Output output = run_gh({"api", fmt::format("repos/{}/milestones", owner_repo)}, base_directory,
                                  "Should fetch milestones from Github");
  const std::string listed = text::decode_lossy(output.stdout_bytes);
  logger()->info("{}", listed);
  if (!output.success()) {
    writer.write("There was an error getting milestones from Github\n");
    exit_after(writer, 1);
  }
  auto milestones = json::json_from_str(listed, [](json::Reader& reader) {
    return reader.read_list([](json::Reader& element) { return element.read_value(); });
  });
  if (!milestones) {
    writer.print("There was an error parsing milestones from Github: {}\n", milestones.error().to_string());
    exit_after(writer, 1);
  }

  std::vector<std::string> choices = ticket_milestone_titles(milestones.value());
  logger()->info("mls: {}", pretty_titles(choices));

  writer.flush();
  auto picked = select_one("Select milestones:", choices);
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

// ---------------------------------------------------------------------------------------------
// `issues create`

std::string issue_body_prompt(std::string_view issue_summary) {
  std::string out(issue_body_instructions);
  out += "\n";
  out += issue_summary;
  return out;
}

std::string issue_body_from_answer(std::string_view answer) {
  const std::size_t start = answer.find(issue_body_start_marker);
  if (start == std::string_view::npos) return std::string(answer);
  const std::size_t body_start = start + issue_body_start_marker.size();
  const std::size_t end = answer.find(issue_body_end_marker, body_start);
  if (end == std::string_view::npos) return std::string(answer);
  return text::trim(answer.substr(body_start, end - body_start));
}

std::string_view browser_opener() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

namespace {

// The owner/repo of the base directory's repository as `gh repo view` reports it.
std::optional<std::string> repo_name_with_owner(const std::string& base_directory) {
  process::Command command = process::shell("gh repo view --json nameWithOwner");
  command.working_directory = base_directory;
  auto result = process::run(command);
  if (!result.started()) {
    logger()->debug("Failed to execute gh repo view: {}", result.start_error);
    return std::nullopt;
  }
  if (!result.output->success()) {
    logger()->debug("gh repo view failed: {}", text::decode_lossy(result.output->stderr_bytes));
    return std::nullopt;
  }
  const std::string printed = text::decode_lossy(result.output->stdout_bytes);
  logger()->debug("gh repo view output: {}", printed);
  auto value = json::parse(printed);
  if (!value) {
    logger()->debug("Failed to parse repo JSON: {}", value.error().to_string());
    return std::nullopt;
  }
  const json::Value& repo = value.value();
  if (!repo.is_object()) return std::nullopt;
  auto member = repo.find("nameWithOwner");
  if (member == repo.end() || !member->is_string()) return std::nullopt;
  std::string owner_repo = member->get<std::string>();
  logger()->debug("Extracted owner/repo: {}", text::debug_quote(owner_repo));
  return owner_repo;
}

}  // namespace

void issues_create(const std::string& base_directory, int standard_output, const cli::ParsedArgs& args) {
  console::BufferedWriter writer(standard_output);
  const bool use_claude = cli::cli_is_present(args, "claude");
  logger()->info("Will use Claude to help");

  std::optional<std::string> found_repo = repo_name_with_owner(base_directory);
  logger()->debug("ONWER/REPO from config file {}", text::debug_optional(found_repo));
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

  const std::string project = ticket_select_project(args, base_directory, standard_output);
  const std::string milestone = ticket_select_milestone(args, base_directory, owner_repo, standard_output);
  std::string title;
  if (!use_claude) title = ticket_ask_issue_title(args, standard_output);

  writer.flush();
  auto summary = ask_editor("What is the summary of the issue?");
  if (!summary) {
    writer.write("Input cancelled\n");
    exit_after(writer, 1);
  }
  const std::string issue_summary = std::move(*summary.value);
  logger()->debug("issue description {}", text::debug_quote(issue_summary));

  platform::progress::Bar bar(use_claude ? 4 : 3);
  bar.enable_steady_tick(std::chrono::milliseconds(100));
  bar.set_style(step_bar_style());

  std::string body;
  if (use_claude) {
    bar.set_message("Get issue description from Claude");
    bar.inc(1);
    writer.write("Will use Claude to build the title and the issue body\n");
    writer.flush();
    const std::string answer = utils::claude::claude_one_off_request(
        issue_body_system_text, issue_body_prompt(issue_summary), base_directory, std::nullopt);
    body = issue_body_from_answer(answer);
    logger()->debug("Claude body suggestion {}", text::debug_quote(body));

    bar.set_message("Get issue title from Claude");
    bar.inc(1);
    title = utils::claude::claude_one_off_request(issue_title_system_text, body, base_directory, std::nullopt);
    logger()->debug("Claude title suggestion is {}", text::debug_quote(title));
  } else {
    body = issue_summary;
  }
  logger()->debug("pr title {}", text::debug_quote(title));
  logger()->debug("pr body {}", text::debug_quote(body));

  bar.set_message("Create issue in Github");
  bar.inc(1);
  // Each value is one argument and no shell is involved, so titles and bodies run nothing.
  auto created = process::run(process::make(
      "gh", {"issue", "create", "-a", "@me", "-p", project, "-m", milestone, "-b", body, "-t", title, "--repo",
             owner_repo}));
  if (!created.started()) console::stop("Failed to run gh issue create", created.start_error);
  const process::Output& output = *created.output;
  logger()->info("{}", process::describe(output));

  if (!output.success()) {
    bar.finish();
    writer.write("There was an error creating the issue\n");
    writer.write(text::decode_lossy(output.stderr_bytes));
    writer.write("\n");
    exit_after(writer, 0);
  }

  const std::string address = text::decode_lossy(output.stdout_bytes);
  writer.print("Created issue: {}\n", address);
  bar.set_message("Update issue in Github with additional information ");
  bar.inc(1);
  bar.finish();
  writer.flush();

  auto open = confirm_yes("Open in browser?");
  if (!open) {
    writer.write("Prompt cancelled\n");
    writer.flush();
    return;
  }
  if (*open.value) {
    process::Command opener = process::make(std::string(browser_opener()), {text::trim(address)});
    opener.stdin_mode = process::Stream::inherit;
    opener.stdout_mode = process::Stream::inherit;
    opener.stderr_mode = process::Stream::inherit;
    // Not waited for; an opener that cannot start leaves the created issue as it is.
    (void)process::spawn_detached(opener);
  }
}

// ---------------------------------------------------------------------------------------------
// `issues implement`

void slug_push_title_chars(std::string_view title, std::size_t limit, std::string& slug) {
  const auto length = static_cast<std::int32_t>(title.size());
  std::int32_t next = 0;
  std::size_t appended = 0;
  while (appended < limit && next < length) {
    const std::int32_t start = next;
    UChar32 c = 0;
    U8_NEXT(title.data(), next, length, c);
    if (c < 0) continue;  // malformed bytes carry no character
    const std::int8_t type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (u_isUAlphabetic(c) || numeric) {
      if (c >= 'A' && c <= 'Z') {
        slug += static_cast<char>(c - 'A' + 'a');
      } else {
        slug.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(next - start)));
      }
      ++appended;
    } else if (u_isUWhiteSpace(c)) {
      slug += '-';
      ++appended;
    }
  }
}

std::string worktree_path(const std::string& base_directory, std::string_view name) {
  return (std::filesystem::path(base_directory) / ("../" + std::string(name))).string();
}

namespace {

bool is_white_space_at(std::string_view line, std::size_t at, std::size_t& width) {
  const auto length = static_cast<std::int32_t>(line.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(line.data(), i, length, c);
  width = static_cast<std::size_t>(i) - at;
  return c >= 0 && u_isUWhiteSpace(c);
}

// The line's first word: leading white space skipped, up to the next white space.
std::string first_word(std::string_view line) {
  std::size_t at = 0;
  std::size_t width = 0;
  while (at < line.size() && is_white_space_at(line, at, width)) at += width;
  std::size_t end = at;
  while (end < line.size() && !is_white_space_at(line, end, width)) end += width;
  return std::string(line.substr(at, end - at));
}

}  // namespace

std::optional<std::string> worktree_find(std::string_view list_output, std::string_view name) {
  std::size_t at = 0;
  while (at < list_output.size()) {
    std::size_t end = list_output.find('\n', at);
    std::string_view line = list_output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list_output.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t open = line.find('[');
    if (open == std::string_view::npos) continue;
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) continue;
    if (line.substr(open + 1, close - open - 1) == name) return first_word(line);
  }
  return std::nullopt;
}

std::string issue_view_shell_line(const std::string& base_directory, std::string_view issue_id) {
  return fmt::format("cd {} && gh issue view {} --json {}", process::shell_quote(base_directory),
                     process::shell_quote(issue_id), gh_issue_view_fields);
}

std::string implement_prompt(std::string_view title, std::string_view body) {
  return fmt::format("Implement the following:\n{}\n{}", title, body);
}

std::string issues_implement(const std::string& base_directory, const cli::ParsedArgs& args) {
  console::BufferedWriter writer;
  const std::optional<std::string> given_id = cli::cli_value_of(args, "issue_id");
  if (!given_id) {
    writer.write("An issue id is needed: issues implement --issue-id <id>\n");
    exit_after(writer, 1);
  }
  const std::string& issue_id = *given_id;
  // The id becomes a folder name beside the base directory; a separator would put the
  // worktree somewhere else entirely.
  if (issue_id.find_first_of("/\\") != std::string::npos) {
    writer.print("The issue id {} cannot name a worktree folder: give the issue number\n",
                 text::debug_quote(issue_id));
    exit_after(writer, 1);
  }

  const std::string line = issue_view_shell_line(base_directory, issue_id);
  logger()->debug("cmd arg {}", line);
  auto viewed = process::run(process::shell(line));
  logger()->debug("{}", viewed.started() ? process::describe(*viewed.output) : viewed.start_error);
  if (!viewed.started()) console::stop("Couldn't get the issue", viewed.start_error);
  if (!viewed.output->success()) console::stop(text::decode_lossy(viewed.output->stderr_bytes));

  const std::string issue_data = text::decode_lossy(viewed.output->stdout_bytes);
  logger()->debug("GitHub issue data: {}", issue_data);
  auto issue = records::github_issue_from_str(issue_data);
  if (!issue) console::stop(fmt::format("Could not parse JSON {}", issue.error().to_string()));
  const std::string title = issue.value().title.value_or("");
  const std::string body = issue.value().body.value_or("");

  std::string slug;
  slug_push_title_chars(title, kSlugLimit, slug);
  writer.print("Creating worktree for {} with {}\n", issue_id, slug);
  const std::string name = issue_id + "-" + slug;

  process::Command list = process::make("git", {"worktree", "list"});
  list.working_directory = base_directory;
  auto listed = process::run(list);
  if (!listed.started()) console::stop("Failed to run git worktree list", listed.start_error);
  const std::optional<std::string> found = worktree_find(text::decode_lossy(listed.output->stdout_bytes), name);

  const std::string path = worktree_path(base_directory, name);
  if (found) {
    writer.print("Worktree for branch '{}' already exists at: {}\n", name, *found);
    writer.flush();
  } else {
    process::Command add = process::make("git", {"worktree", "add", path});
    add.working_directory = base_directory;
    auto added = process::run(add);
    if (!added.started()) console::stop(added.start_error);
    writer.write("Created worktree\n");
  }

  logger()->debug("{}, {}, {}, {}", text::debug_quote(issue_id), text::debug_optional(issue.value().title),
                  text::debug_optional(issue.value().body), text::debug_quote(path));

  process::Command session = process::make("claude", {"--permission-mode", "plan", implement_prompt(title, body)});
  session.working_directory = path;
  session.stdin_mode = process::Stream::inherit;
  session.stdout_mode = process::Stream::inherit;
  session.stderr_mode = process::Stream::inherit;
  auto ran = process::run(session);
  if (!ran.started()) console::stop("Failed to start process", ran.start_error);

  writer.flush();
  return path;
}

}  // namespace varnelo::ticket
