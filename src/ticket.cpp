/*
 * Runs the issue and pull-request commands on top of three external programs: gh for GitHub, git
 * for worktrees and claude for drafting and sessions. Each is started with an argument list, and
 * its output is decoded and, where needed, parsed as JSON. The pickers offer the project and
 * milestone stored in the repository record first and save a new pick back into it. The `ticket
 * issue` flow caches the issue's text and Claude's suggestion in the branch record before opening
 * a session. Messages gather in a console::BufferedWriter and are flushed before each prompt; most
 * failures end the run through exit_after or console::stop.
 */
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

// The logger is looked up on each call; branch_create_pr_template fetches the same logger name
// itself.
auto logger() { return platform::log::get("varnelo::ticket"); }

// The limit counts characters the slug keeps, not bytes, so a slug of non-ASCII letters can be
// longer in bytes.
constexpr std::size_t kSlugLimit = 25;

// Ends the process with an orderly status after showing what the writer holds.
[[noreturn]] void exit_after(console::BufferedWriter& writer, int status) {
  // Flushing first makes the buffered messages appear before the process ends; nothing after a
  // call runs.
  writer.flush();
  console::exit_with(status);
}

// "[\n    \"a\",\n]": the pretty diagnostic form of a list of texts.
std::string pretty_titles(const std::vector<std::string>& titles) {
  // Each title is quoted with text::debug_quote before text::pretty_list lays them out.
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
  // A record that loads is returned at once. Otherwise the file is read and parsed again only to
  // name the reason: a read failure or a parse error replaces the default reason, and when both
  // succeed the default stays. Nothing is written.
  if (auto record = storage::storage_load_repo_config(base_directory)) return std::move(*record);
  const std::string path = storage::storage_repo_file_path(base_directory);
  std::string reason = "it is not a repository record";
  auto content = platform::files::read_regular_file(path, storage::kStateFileLimit);
  if (!content.content) {
    reason = content.text();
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
  // default_answer true makes an empty answer count as yes.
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
  // The writer is flushed before the prompt so earlier messages show above it. The stored value is
  // coloured with console::kGreen and its control characters are escaped before it is shown.
  writer.flush();
  auto answer = confirm_yes(
      fmt::format("{}{}\x1b[1;0m {} found. Use it?", console::kGreen, text::escape_controls(value), what));
  if (!answer) exit_after(writer, 1);
  return *answer.value;
}

// Runs `gh` with the arguments in the base directory, output captured; a gh that cannot be
// started stops with `stop_message`.
process::Output run_gh(std::vector<std::string> args, const std::string& base_directory,
                       std::string_view stop_message) {
  // Only a start failure stops here. A gh that starts and exits with an error still returns its
  // output, and each caller checks success() itself.
  process::Command command = process::make("gh", std::move(args));
  command.working_directory = base_directory;
  auto result = process::run(command);
  if (!result.started()) console::stop(stop_message, result.start_error);
  return std::move(*result.output);
}

}  // namespace

// This is the default bar with the STEP_BAR_STYLE template and STEP_BAR_CHARS progress characters,
// used by the step bar of issues_create.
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

// Elements that are not objects, or whose title is missing or not a string, are skipped, so the
// list can be shorter than the reply; the reply's order is kept.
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
  // A --project value wins outright: neither the stored record nor GitHub is read, and nothing is
  // saved.
  if (auto given = cli::cli_value_of(args, "project")) return *given;

  storage::RepoYamlConfig stored = load_repo_config_or_exit(base_directory, writer);
  // Declining the stored project falls through to a fresh list from GitHub.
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
  // A reply that parsed but has no projects list stops the run.
  if (!response.value().projects) console::stop("Should be a vec");

  std::vector<std::string> choices;
  for (const auto& project : *response.value().projects) {
    // Projects without a title are left out of the choices.
    if (auto title = ticket_project_title(project)) choices.push_back(std::move(*title));
  }
  // Formatting the list costs more than the picker itself at thousands of projects.
  if (logger()->should_log(spdlog::level::debug)) logger()->debug("project titles {}", pretty_titles(choices));
  if (logger()->should_log(spdlog::level::info)) logger()->info("mls: {}", pretty_titles(choices));

  writer.flush();
  auto picked = select_one("Select projects:", choices);
  if (!picked) {
    // An empty list and a cancelled prompt give different messages; both end with status 1.
    if (picked.error.kind == prompt::Failure::no_options) {
      writer.write("There are no projects to choose from\n");
    } else {
      writer.write("Project selection cancelled\n");
    }
    exit_after(writer, 1);
  }
  // The index refers to `choices`, the very list the picker showed.
  std::string choice = choices[*picked.value];
  // Only the project is passed; with std::nullopt for the milestone, the merge keeps a stored
  // milestone as it was.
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

  // The milestones come from the REST endpoint of owner_repo, which issues_create got from gh or
  // from the user.
  process::Output output = run_gh({"api", fmt::format("repos/{}/milestones", owner_repo)}, base_directory,
                                  "Should fetch milestones from Github");
  const std::string listed = text::decode_lossy(output.stdout_bytes);
  logger()->info("{}", listed);
  if (!output.success()) {
    writer.write("There was an error getting milestones from Github\n");
    exit_after(writer, 1);
  }
  // The reply is read as a list of untyped values; ticket_milestone_titles then picks the titles
  // out and skips malformed elements.
  auto milestones = json::json_from_str(listed, [](json::Reader& reader) {
    return reader.read_list([](json::Reader& element) { return element.read_value(); });
  });
  if (!milestones) {
    writer.print("There was an error parsing milestones from Github: {}\n", milestones.error().to_string());
    exit_after(writer, 1);
  }

  std::vector<std::string> choices = ticket_milestone_titles(milestones.value());
  if (logger()->should_log(spdlog::level::info)) logger()->info("mls: {}", pretty_titles(choices));

  writer.flush();
  auto picked = select_one("Select milestones:", choices);
  if (!picked) {
    writer.write("Milestone selection cancelled\n");
    exit_after(writer, 1);
  }
  std::string choice = choices[*picked.value];
  logger()->debug("Selected milestones: {}", choice);
  // This mirrors the project save: the stored project stays.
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

// Returns the trimmed text between the start marker and the first end marker after it. If either
// marker is missing, the whole answer comes back untrimmed. For "x <start> body <end> y" the
// result is "body".
std::string issue_body_from_answer(std::string_view answer) {
  const std::size_t start = answer.find(issue_body_start_marker);
  if (start == std::string_view::npos) return std::string(answer);
  const std::size_t body_start = start + issue_body_start_marker.size();
  const std::size_t end = answer.find(issue_body_end_marker, body_start);
  if (end == std::string_view::npos) return std::string(answer);
  return text::trim(answer.substr(body_start, end - body_start));
}

// The opener is chosen when compiling: open on Apple platforms, xdg-open elsewhere.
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
  // Unlike the other gh calls, this one goes through process::shell with a fixed command line.
  // Every failure is logged at debug and gives std::nullopt, so the caller falls back to asking
  // the user. That covers a gh that cannot start, one that exits with an error, and output that is
  // not an object with a string nameWithOwner.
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

// The order matters: owner/repo comes first because the milestone picker needs it, then the
// project, the milestone, the title (only without --claude) and the summary from the editor. With
// --claude, Claude writes the body from the summary and then the title from that body; without it,
// the summary is the body.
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
  // With --claude the title stays empty until Claude's answer fills it.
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
    // No MCP configuration is passed to these one-off requests.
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

  // gh prints the new issue's address; it is shown as printed and trimmed only when handed to the
  // opener.
  const std::string address = text::decode_lossy(output.stdout_bytes);
  writer.print("Created issue: {}\n", address);
  bar.set_message("Update issue in Github with additional information ");
  bar.inc(1);
  bar.finish();
  writer.flush();

  // A cancelled prompt only returns: the issue already exists either way.
  auto open = confirm_yes("Open in browser?");
  if (!open) {
    writer.write("Prompt cancelled\n");
    writer.flush();
    return;
  }
  if (*open.value) {
    // The address is a single argument to the opener, not a shell line.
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
  // Walks the title one code point at a time with U8_NEXT, skipping malformed bytes without
  // counting them. Letters and numbers of any script are kept: ASCII capitals are lowered and
  // others are copied as their original bytes. Each white space becomes '-', everything else is
  // dropped uncounted, and `limit` counts kept characters. "Fix Bug #12" gives "fix-bug-12", with
  // ten characters counted.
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

// The path is joined, not normalised: "/w/repo" and "12-fix" give "/w/repo/../12-fix", the folder
// beside the base directory.
std::string worktree_path(const std::string& base_directory, std::string_view name) {
  return (std::filesystem::path(base_directory) / ("../" + std::string(name))).string();
}

namespace {

// Decodes the code point starting at byte `at` and reports in `width` how many bytes it took.
// U8_NEXT moves forward at least one byte even on malformed input, which keeps the loops of
// first_word moving.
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

// Each line of `git worktree list` holds the branch in square brackets after the path and commit.
// The text inside the first pair must equal `name` exactly, and the line's first word, the path,
// is returned. A trailing carriage return is removed and lines without brackets are skipped. For
// "/w/12-fix  abc123 [12-fix]" and "12-fix" the result is "/w/12-fix".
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

// The "--" ends gh's options, so an id that starts with '-' is taken as the issue argument.
process::Command issue_view_command(const std::string& base_directory, std::string_view issue_id) {
  process::Command command =
      process::make("gh", {"issue", "view", "--json", std::string(gh_issue_view_fields), "--", std::string(issue_id)});
  command.working_directory = base_directory;
  return command;
}

namespace {

// Runs `gh issue view` for the id; the debug record shows the command as a shell would read it.
process::Result run_issue_view(const std::string& base_directory, std::string_view issue_id) {
  // The quoted line is only logged; the command itself runs from its argument list without a
  // shell.
  const process::Command command = issue_view_command(base_directory, issue_id);
  std::string line = command.program;
  for (const std::string& arg : command.args) line += " " + process::shell_quote(arg);
  logger()->debug("cmd arg {}", line);
  return process::run(command);
}

}  // namespace

std::string implement_prompt(std::string_view title, std::string_view body) {
  return fmt::format("Implement the following:\n{}\n{}", title, body);
}

// Needs --issue-id. The issue's title names the worktree "<id>-<slug>" beside the base directory;
// an existing worktree on that branch is reused and a new one is added otherwise. claude then
// starts in plan mode inside it, with the title and body as its prompt. Returns the worktree path.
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

  auto viewed = run_issue_view(base_directory, issue_id);
  logger()->debug("{}", viewed.started() ? process::describe(*viewed.output) : viewed.start_error);
  if (!viewed.started()) console::stop("Couldn't get the issue", viewed.start_error);
  // A gh that ran but failed stops with its own error output as the message.
  if (!viewed.output->success()) console::stop(text::decode_lossy(viewed.output->stderr_bytes));

  const std::string issue_data = text::decode_lossy(viewed.output->stdout_bytes);
  logger()->debug("GitHub issue data: {}", issue_data);
  auto issue = records::github_issue_from_str(issue_data);
  if (!issue) console::stop(fmt::format("Could not parse JSON {}", issue.error().to_string()));
  // An absent title or body becomes empty; an empty title leaves the slug empty and the name
  // "<id>-".
  const std::string title = issue.value().title.value_or("");
  const std::string body = issue.value().body.value_or("");

  std::string slug;
  slug_push_title_chars(title, kSlugLimit, slug);
  writer.print("Creating worktree for {} with {}\n", issue_id, slug);
  // The worktree folder and the branch that `git worktree add` creates for it share this name,
  // which is what worktree_find looks for in the brackets.
  const std::string name = issue_id + "-" + slug;

  process::Command list = process::make("git", {"worktree", "list"});
  list.working_directory = base_directory;
  auto listed = process::run(list);
  if (!listed.started()) console::stop("Failed to run git worktree list", listed.start_error);
  // The name is looked up in git's listing before anything is added, so running the command twice
  // reuses the first worktree.
  const std::optional<std::string> found = worktree_find(text::decode_lossy(listed.output->stdout_bytes), name);

  const std::string path = worktree_path(base_directory, name);
  if (found) {
    writer.print("Worktree for branch '{}' already exists at: {}\n", name, *found);
    writer.flush();
  } else {
    // git runs in the base directory and reads a relative path from there: "../<name>" names
    // the same folder as `path` does from here, whatever the spelling of the base directory.
    process::Command add = process::make("git", {"worktree", "add", "../" + name});
    add.working_directory = base_directory;
    auto added = process::run(add);
    if (!added.started()) console::stop(added.start_error);
    writer.write("Created worktree\n");
  }

  logger()->debug("{}, {}, {}, {}", text::debug_quote(issue_id), text::debug_optional(issue.value().title),
                  text::debug_optional(issue.value().body), text::debug_quote(path));

  // The session gets the terminal's streams and runs in `path`, the folder computed above.
  process::Command session = process::make("claude", {"--permission-mode", "plan", implement_prompt(title, body)});
  session.working_directory = path;
  session.stdin_mode = process::Stream::inherit;
  session.stdout_mode = process::Stream::inherit;
  session.stderr_mode = process::Stream::inherit;
  auto ran = process::run_sharing_console(session);
  if (!ran.started()) console::stop("Failed to start process", ran.start_error);

  writer.flush();
  return path;
}

}  // namespace varnelo::ticket

// =============================================================================================
// `branch create-pr-template`

#include "branch_utils.hpp"
#include "prompts.hpp"

namespace varnelo::ticket {

// Builds and stores the template, then asks whether to update the pull request; the question has
// no default. A cancelled prompt ends with status 1 and a no with status 0. A yes hands the
// template to pr_update_body, and a failure it reports stops the run.
void branch_create_pr_template(const cli::ParsedArgs& args, const std::string& current_branch,
                               const std::string& base_directory) {
  namespace console = platform::console;
  const auto log = platform::log::get("varnelo::ticket");
  console::BufferedWriter out;
  log->debug("matches {}", cli::cli_debug(args));

  // The issue id is taken from the current branch's name by branch_utils.
  const std::string issue_id = branch_utils::branch_issue_id(current_branch);
  const bool use_claude = cli::cli_is_present(args, "claude");
  // Stored before the question, so the template is kept whatever the answer.
  const std::string pr_template =
      prompts::prompts_build_and_store_pr_template(issue_id, use_claude, base_directory, current_branch);

  out.flush();
  const auto answer = platform::prompt::confirm(
      {.question = "Update ticket in Github?", .default_answer = std::nullopt, .help = ""});
  if (!answer) {
    out.write("Input cancelled\n");
    out.flush();
    console::exit_with(1);
  }
  if (!*answer.value) {
    out.flush();
    console::exit_with(0);
  }
  // A shell that cannot be started would leave the pull request as it was: say so.
  if (const auto failure = branch_utils::pr_update_body(base_directory, pr_template)) {
    out.flush();
    console::stop("Failed to update PR", failure->message);
  }
  out.flush();
}

}  // namespace varnelo::ticket

// =============================================================================================
// The ticket command and `branch create`

#include <limits>
#include <system_error>

#include "branch_utils.hpp"
#include "platform/settings.hpp"
#include "storage.hpp"
#include "utils/extract_github_spaces_data.hpp"

namespace varnelo::ticket {
namespace {

namespace rest = utils::extract_github_spaces_data;

// The branch slug allows 50 characters, twice the worktree slug's 25.
constexpr std::size_t kBranchSlugLimit = 50;

// The pull-request operations cannot do anything without gh; running it anyway would only
// give a shell's "not found" or a misleading "no pull request".
[[noreturn]] void exit_gh_missing(console::BufferedWriter& writer) {
  writer.print("The GitHub CLI (gh) is needed for this command, but it is not installed. You can install it "
               "following the steps in {}.\n",
               platform::settings::kGithubCliUrl);
  exit_after(writer, 1);
}

// The element's value under `key`, when it is an object holding that member (null included).
const json::Value* object_member(const json::Value& element, const char* key) {
  // Returns nullptr for a non-object or a missing key. A member whose value is null still returns
  // a pointer, and the callers then test its type.
  if (!element.is_object()) return nullptr;
  auto found = element.find(key);
  return found == element.end() ? nullptr : &*found;
}

// A whole number that fits a signed 64-bit integer; fractions, texts and null do not.
std::optional<std::int64_t> as_i64(const json::Value& value) {
  // Unsigned numbers are checked first, so values above INT64_MAX, such as 9223372036854775808,
  // give std::nullopt instead of a negative number. Any other kind of value also gives none.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// id and title are required, and the first one that fails names the problem in `error`. body and
// repository.name are copied only when present as strings; otherwise those fields keep their
// default-built values.
std::optional<GithubIssueSummary> issue_from_element(const json::Value& element, std::string& error) {
  GithubIssueSummary issue;
  const json::Value* id = object_member(element, "id");
  if (id == nullptr) {
    error = "Issue missing id";
    return std::nullopt;
  }
  const auto number = as_i64(*id);
  if (!number) {
    error = "Issue id is not an integer";
    return std::nullopt;
  }
  issue.id = *number;
  const json::Value* title = object_member(element, "title");
  if (title == nullptr) {
    error = "Issue missing title";
    return std::nullopt;
  }
  if (!title->is_string()) {
    error = "Issue title is not a string";
    return std::nullopt;
  }
  issue.title = title->get<std::string>();
  if (const json::Value* body = object_member(element, "body"); body != nullptr && body->is_string()) {
    issue.body = body->get<std::string>();
  }
  if (const json::Value* repository = object_member(element, "repository"); repository != nullptr) {
    if (const json::Value* name = object_member(*repository, "name"); name != nullptr && name->is_string()) {
      issue.repository_name = name->get<std::string>();
    }
  }
  return issue;
}

// The stored branch files of an issue id, in listing order; none when `.commit_message` is
// missing or cannot be listed.
std::vector<BranchFile> stored_branch_files(const std::string& base_directory, std::string_view issue_id) {
  // The error_code overloads keep a missing folder or a listing error from throwing: the loop just
  // ends with what it found.
  std::vector<BranchFile> found;
  std::error_code error;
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
  std::string read_error;  // set when gh's answer did not read as an issue
};

// Reads the issue with `gh issue view`; ends the process when gh cannot be run or fails.
IssueText view_issue(const std::string& base_directory, const std::string& issue_id,
                     console::BufferedWriter& writer) {
  // A gh that cannot start and a failing gh both end with status 1. An answer that does not parse
  // is returned in read_error with no title or description, and the caller decides what to do.
  const process::Result viewed = run_issue_view(base_directory, issue_id);
  logger()->debug("{}", viewed.started() ? process::describe(*viewed.output) : "Err(" + viewed.start_error + ")");
  if (!viewed.started()) {
    writer.write("Couldn't get the issue\n");
    exit_after(writer, 1);
  }
  if (!viewed.output->success()) {
    writer.write(text::decode_lossy(viewed.output->stderr_bytes));
    writer.write("\n");
    exit_after(writer, 1);
  }
  const std::string issue_data = text::decode_lossy(viewed.output->stdout_bytes);
  logger()->debug("GitHub issue data: {}", issue_data);
  IssueText issue;
  auto parsed = records::github_issue_from_str(issue_data);
  if (!parsed) {
    issue.read_error = parsed.error().to_string();
    logger()->debug("Failed to parse GitHub issue JSON: {}", issue.read_error);
    return issue;
  }
  issue.title = parsed.value().title;
  issue.description = parsed.value().body;
  return issue;
}

// The issue's branch record is the cache: its branch name, issue name, description and Claude
// suggestion are reused when present. Only a missing description sends the flow to GitHub, and
// only a missing suggestion sends it to Claude. Each result is saved before going on, so a second
// run with the same id asks neither. The interactive session then gets the description and the
// suggestion.
void ticket_issue(const cli::ParsedArgs& args, const std::string& base_directory,
                  const std::optional<std::string>& mcp_config, console::BufferedWriter& writer) {
  logger()->info("issue {}", cli::cli_debug(args));
  const std::string issue_id = cli::cli_value_of(args, "issue_id").value_or("");
  // An absent --issue-id and an empty one are treated the same.
  if (issue_id.empty()) {
    writer.write("Issue ID is required\n");
    exit_after(writer, 1);
  }

  const std::vector<BranchFile> files = stored_branch_files(base_directory, issue_id);
  // Files such as "4-fix.yaml" and "4-other.yaml" both belong to issue 4. With two, the flow
  // cannot tell which branch is meant, so it lists them and stops.
  if (files.size() > 1) {
    writer.write("More than one file with the same id was found.\n");
    writer.write("Please delete all but one\n");
    writer.write("\nFound files:\n");
    for (const BranchFile& file : files) writer.print("  - {}\n", file.path);
    exit_after(writer, 1);
  }
  std::optional<storage::BranchYamlConfig> stored;
  // A file that is found but does not load leaves `stored` empty, and the flow goes on as if there
  // were no record.
  if (files.size() == 1) stored = storage::storage_load_branch_config(files.front().branch, base_directory);
  logger()->debug("Asking for suggestions ---- {}, {} 2", base_directory, issue_id);

  std::string branch;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> suggestion;
  if (stored) {
    branch = stored->branch_name;
    title = stored->issue_name;
    description = stored->issue_description;
    suggestion = stored->claude_suggestion;
  }
  // Without a record, or with one written by another flow (a commit) that never held the
  // issue's text, GitHub has what Claude and the session need.
  if (!description) {
    IssueText issue = view_issue(base_directory, issue_id, writer);
    const std::optional<std::string> known_branch = stored ? std::optional<std::string>(branch) : std::nullopt;
    console::print_direct(fmt::format("{}, {}, {}\n", text::debug_optional(issue.description),
                                      text::debug_optional(issue.title), text::debug_optional(known_branch)));
    writer.flush();
    // A new branch name is made from the title, and Claude and the session need the body.
    if (!issue.read_error.empty()) {
      writer.print("Couldn't read the issue: {}\n", issue.read_error);
      exit_after(writer, 1);
    }
    // Only a new record needs the title, since the branch name is made from it; an existing record
    // keeps its branch name and stored title.
    if (!stored && !issue.title) {
      writer.print("Issue {} has no title\n", issue_id);
      exit_after(writer, 1);
    }
    if (!issue.description) {
      writer.print("Issue {} has no description\n", issue_id);
      exit_after(writer, 1);
    }
    if (issue.title) title = std::move(issue.title);
    description = std::move(issue.description);
    // For id "12" and title "Fix Bug #12" the branch is "12-fix-bug-12".
    if (!stored) branch = ticket_branch_name(issue_id, *title);
    // Merged into the record: what a commit stored there stays.
    storage::storage_save_branch_config(branch, base_directory,
                                        {.issue_id = issue_id, .issue_name = title, .issue_description = description});
  }

  if (!suggestion) {
    writer.flush();
    // issue_extend_prompt goes as the system text and the description as the request, together
    // with mcp_config.
    suggestion = utils::claude::claude_one_off_request(issue_extend_prompt, *description, base_directory, mcp_config);
    logger()->debug("Getting suggestion {}", text::debug_quote(*suggestion));
    // The merge only overwrites what is set, so the fields saved above stay and the suggestion is
    // added.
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

// github.yaml is loaded only to decide whether to refresh the saved spaces. The issue list comes
// from the API's issues endpoint with the query pulls=false, requested with `token`.
void ticket_issues(const std::string& base_directory, const std::optional<std::string>& token,
                   const std::optional<std::string>& mcp_config, console::BufferedWriter& writer) {
  // The saved spaces are refreshed on the way; their list is not needed here.
  if (storage::storage_load_github_config(base_directory)) (void)rest::github_fetch_spaces(base_directory, token);

  const rest::JsonReply reply =
      rest::github_api_get_json(token, platform::settings::github_api_url() + "/issues?pulls=false");
  // A failed request becomes a list result with no issues and the request's error, so both kinds
  // of failure print the same way.
  const IssueListResult list = reply.ok() ? ticket_issues_from_json(*reply.value) : IssueListResult{{}, reply.error};
  if (!list.ok()) {
    writer.print("Error fetching issues: {}\n", text::escape_controls(list.error));
    exit_after(writer, 1);
  }
  const std::vector<GithubIssueSummary>& issues = *list.issues;
  // No issues is not an error: the run ends with status 0.
  if (issues.empty()) {
    writer.write("No issues found\n");
    exit_after(writer, 0);
  }

  const std::vector<std::string> labels = ticket_issue_option_labels(issues);
  writer.flush();
  prompt::SelectOptions choice;
  choice.question = "Select an issue:";
  choice.options = labels;
  const prompt::Answer<std::size_t> answer = prompt::select(choice);
  if (!answer) {
    writer.write("Selection cancelled\n");
    exit_after(writer, 1);
  }
  const std::string& chosen_label = labels[*answer.value];
  std::size_t chosen = 0;
  while (labels[chosen] != chosen_label) ++chosen;
  const GithubIssueSummary& issue = issues[chosen];
  logger()->info("selected {}", issue.body);

  // The session prompt is implement_issue_prompt followed directly by the issue's body, with
  // nothing between them.
  utils::claude::claude_interactive_session(std::string(implement_issue_prompt) + issue.body, base_directory,
                                            mcp_config);
}

void ticket_spaces(const cli::ParsedArgs& args, const std::string& base_directory,
                   const std::optional<std::string>& token, console::BufferedWriter& writer) {
  logger()->debug("Calling subcommnand workspaces {}", cli::cli_debug(args));
  // On success nothing is printed here, and the fetch's result is not used further.
  const rest::SpacesResult result = rest::github_fetch_spaces(base_directory, token);
  if (!result.ok()) {
    writer.print("Error fetching spaces: {}\n", result.error);
    exit_after(writer, 1);
  }
}

}  // namespace

// Dispatches on the subcommand's name; no subcommand, or an unknown name, does nothing beyond the
// final flush. update_pr gets its own writer, so this one is flushed first to keep the order of
// messages.
void ticket_command(const cli::ParsedArgs& args, const std::string& base_directory,
                    const std::string& current_branch, const std::optional<std::string>& github_api_token,
                    const std::optional<std::string>& mcp_config, bool /*gh_available*/, bool gh_installed) {
  logger()->info("Ticket command");
  console::BufferedWriter writer;
  logger()->debug("matches {}", cli::cli_debug(args));

  std::string name;
  const cli::ParsedArgs* sub = cli::cli_subcommand(args, &name);
  if (sub != nullptr) {
    if (name == "update_pr") {
      writer.flush();
      ticket_update_pr(current_branch, base_directory, gh_installed);
    } else if (name == "issue") {
      ticket_issue(*sub, base_directory, mcp_config, writer);
    } else if (name == "issues") {
      ticket_issues(base_directory, github_api_token, mcp_config, writer);
    } else if (name == "spaces") {
      ticket_spaces(*sub, base_directory, github_api_token, writer);
    }
  }
  writer.flush();
}

void ticket_update_pr(const std::string& current_branch, const std::string& base_directory, bool gh_installed) {
  console::BufferedWriter writer;
  // Both gh and a stored template are needed before anything runs: without gh the run ends with
  // the install hint, and without a template it ends with status 1.
  if (!gh_installed) exit_gh_missing(writer);
  const auto stored = storage::storage_load_branch_config(current_branch, base_directory);
  if (!stored || !stored->pr_template) {
    writer.write("No pr template built.\n");
    exit_after(writer, 1);
  }
  // A shell that cannot be started would leave the pull request as it was: say so.
  if (const auto failure = branch_utils::pr_update_body(base_directory, *stored->pr_template)) {
    writer.flush();
    console::stop("Failed to update PR", failure->message);
  }
  writer.flush();
}

// The name must be valid UTF-8 both before and after decoding. The result carries the entry's full
// path and the decoded branch. For example, "4%2Ffix.yaml" decodes to "4/fix", which issue 4 does
// not own because the character after the id is '/'.
std::optional<BranchFile> ticket_branch_file_filter(const std::filesystem::path& entry, std::string_view issue_id) {
  const std::string name = entry.filename().string();
  if (!text::is_valid_utf8(name)) return std::nullopt;
  std::optional<std::string> branch = storage::storage_branch_from_file_name(name);
  if (!branch || !text::is_valid_utf8(*branch)) return std::nullopt;
  // Issue 4 owns "4" and "4-fix", not "42-other": the id ends where the slug's "-" begins.
  const bool owned = *branch == issue_id || (branch->starts_with(issue_id) && branch->size() > issue_id.size() &&
                                            (*branch)[issue_id.size()] == '-');
  if (!owned) return std::nullopt;
  return BranchFile{entry.string(), std::move(*branch)};
}

// The whole title is lowered with text::to_lower before slugging, so no capitals reach the name;
// the slug may add up to 50 characters after "<id>-".
std::string ticket_branch_name(std::string_view issue_id, std::string_view title) {
  std::string name(issue_id);
  name += '-';
  ticket_slug_append(text::to_lower(title), kBranchSlugLimit, name);
  return name;
}

// Unlike slug_push_title_chars, this keeps '-' and changes no letter's case. Each white space
// becomes its own '-', so "a  b" gives "a--b". Other punctuation and malformed bytes are dropped
// without using up `remaining`.
void ticket_slug_append(std::string_view text, std::size_t remaining, std::string& out) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t next = 0;
  while (remaining > 0 && next < length) {
    const std::int32_t start = next;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, length, c);
    if (c < 0) continue;  // malformed bytes carry no character
    const std::int8_t type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (u_isUWhiteSpace(c)) {
      out += '-';
    } else if (c == '-' || u_isUAlphabetic(c) || numeric) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(next - start)));
    } else {
      continue;
    }
    --remaining;
  }
}

std::vector<std::string> ticket_issue_option_labels(const std::vector<GithubIssueSummary>& issues) {
  std::vector<std::string> labels;
  labels.reserve(issues.size());
  for (const GithubIssueSummary& issue : issues) {
    // Each label reads "<id> - <repository> - <title>"; an issue without a repository name shows
    // an empty middle part.
    labels.push_back(fmt::format("{} - {} - {}", issue.id, issue.repository_name, issue.title));
  }
  return labels;
}

// The first element that fails ends the whole read with its error; a success carries an empty
// error.
IssueListResult ticket_issues_from_json(const json::Value& reply) {
  if (!reply.is_array()) return {std::nullopt, "Response is not an array"};
  std::vector<GithubIssueSummary> issues;
  issues.reserve(reply.size());
  for (const json::Value& element : reply) {
    std::string error;
    auto issue = issue_from_element(element, error);
    if (!issue) return {std::nullopt, std::move(error)};
    issues.push_back(std::move(*issue));
  }
  return {std::move(issues), {}};
}

std::string ticket_issue_session_prompt(std::string_view description, std::string_view suggestion) {
  std::string prompt(issue_session_prompt_start);
  prompt += description;
  // The two characters backslash and n are put between the description and the suggestion, not a
  // line break.
  prompt += "\\n";
  prompt += suggestion;
  return prompt;
}

// Refuses protected branches before anything else, then needs gh. With --push, the branch is
// pushed first with the stored template and commit message. An existing pull request ends the
// command normally. Otherwise pr_create gets the --title value and the template: a failure to run
// stops, and a missing or nonzero exit code ends with status 1.
void branch_create_pr(const cli::ParsedArgs& args, const std::string& current_branch,
                      const std::string& base_directory, bool gh_installed) {
  logger()->info("Create PR");
  branch_utils::branch_refuse_protected(current_branch);
  if (!gh_installed) {
    console::BufferedWriter writer;
    exit_gh_missing(writer);
  }
  const auto stored = storage::storage_load_branch_config(current_branch, base_directory);
  const std::optional<std::string> pr_template = stored ? stored->pr_template : std::nullopt;
  if (cli::cli_is_present(args, "push")) {
    // The pull request is looked for right after; the push must not offer it as well.
    branch_utils::branch_push(pr_template, base_directory, current_branch,
                              stored ? stored->commit_message : std::nullopt, cli::cli_is_present(args, "no_verify"),
                              cli::cli_is_present(args, "ci_mode"), /*gh_available=*/false);
  }

  console::BufferedWriter writer;
  if (branch_utils::pr_exists(base_directory)) {
    writer.write("The PR for this branch already exists\n");
    writer.flush();
    return;
  }
  const auto created = branch_utils::pr_create(base_directory, cli::cli_value_of(args, "title"), pr_template);
  if (created.failure) console::stop("PR should be created", created.failure->message);
  if (!created.exit_code || *created.exit_code != 0) {
    writer.write("The PR could not be created.\n");
    exit_after(writer, 1);
  }
  writer.flush();
}

}  // namespace varnelo::ticket
