/*
 * Runs the GitHub CLI as child processes for pull requests, issues, projects, milestones and
 * searches, and phrases its failures. Reads go through read_command, which sets the time limit
 * from the settings. Some reads pass through a shell with exec; others pass a direct argument
 * list. The auth check is split in two: gh_start_auth_check launches it, gh_check_auth waits and
 * classifies the result as a CliState, and pull_requests_unavailable turns that state into the
 * message shown. pr_create, pr_edit_body and issue_create do not pass through read_command.
 */
#include "state/gh.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "state/settings.hpp"
#include "platform/text.hpp"

namespace varnelo::gh {
namespace {

namespace console = platform::console;

namespace process = platform::process;

auto logger() { return platform::log::get(kLogTarget); }

std::string not_answered_text(std::string_view command, long seconds, std::string_view variable) {
  // The plural follows the number: 1 gives "1 second", 30 gives "30 seconds".
  return fmt::format("gh {} did not answer within {} second{} ({})", command, seconds, seconds == 1 ? "" : "s",
                     variable);
}

// A command whose output is read: ended at the limit rather than hang the run.
process::Command read_command(process::Command command, const settings::Settings& settings) {
  command.time_limit = std::chrono::seconds(settings.gh_timeout_seconds);
  return command;
}

// `sh -c <line>` with `directory` as the child's working directory: no `cd` in the line, so
// CDPATH, "-" or a leading "-" in the folder's name cannot change where it runs.
process::Command shell_in(const std::string& directory, std::string line) {
  process::Command command = process::shell(std::move(line));
  command.working_directory = directory;
  return command;
}

// A read through the shell: `exec` makes gh the child itself, so the end at the limit reaches
// gh rather than only the shell that started it.
Result read_through_shell(const std::string& directory, std::string_view words, const settings::Settings& settings) {
  // words is appended unquoted, so the callers pass fixed text only.
  return process::run(read_command(shell_in(directory, "exec gh " + std::string(words)), settings));
}

Result read_in(const std::string& directory, std::vector<std::string> args, const settings::Settings& settings) {
  process::Command command = process::make("gh", std::move(args));
  command.working_directory = directory;
  return process::run(read_command(std::move(command), settings));
}

}  // namespace

std::string did_not_answer(std::string_view command, const settings::Settings& settings) {
  return not_answered_text(command, settings.gh_timeout_seconds, kGhTimeoutVar);
}

std::optional<std::string> pull_requests_unavailable(CliState state, const settings::Settings& settings) {
  constexpr std::string_view kNeeded = "The GitHub CLI (gh) is needed for this command, but ";
  switch (state) {
    case CliState::missing:
      return fmt::format("{}it is not installed. You can install it following the steps in {}.\n", kNeeded,
                         settings::kGithubCliUrl);
    case CliState::not_answering:
      return fmt::format("{}{}. Check the network or the proxy and run the command again.\n", kNeeded,
                         not_answered_text("auth status", settings.gh_auth_timeout_seconds, kGhAuthTimeoutVar));
    case CliState::logged_out: {
      const std::string& host = settings.github_host;
      // Only the default host takes the plain command; a host "h" gives "gh auth login --hostname
      // h".
      const std::string login = host == "github.com" ? "gh auth login" : "gh auth login --hostname " + host;
      return fmt::format("{}it is not logged in to {}. Log in with `{}` and run the command again.\n", kNeeded,
                         host, login);
    }
    case CliState::logged_in:
      break;
  }
  // logged_in yields nothing, meaning the pull-request steps may go ahead.
  return std::nullopt;
}

process::Running gh_start_auth_check(const settings::Settings& settings) {
  process::Command command = process::make("gh", {"auth", "status"});
  // The auth check uses its own time limit, separate from the one read_command applies.
  command.time_limit = std::chrono::seconds(settings.gh_auth_timeout_seconds);
  return process::launch(command);
}

platform::Expected<CliState> gh_check_auth(process::Running started, const settings::Settings& settings) {
  auto result = started.finish();
  if (!result) {
    logger()->info("ERR: {}", result.error().message);
    return std::move(result).error();
  }
  // A timeout is not an error: a warning is printed and not_answering is returned, so the caller
  // continues without the pull-request steps.
  if (result->timed_out) {
    console::print_error(not_answered_text("auth status", settings.gh_auth_timeout_seconds, kGhAuthTimeoutVar) +
                         ": going on without the pull-request steps.\n");
    return CliState::not_answering;
  }
  const std::string out = platform::text::decode_lossy(result->stdout_bytes);
  const std::string err = platform::text::decode_lossy(result->stderr_bytes);
  logger()->debug("OUT {}", out);
  logger()->debug("ERR: {}", err);
  // Only stdout containing this exact phrase with the configured host counts as logged in. Any
  // other output, including a failing gh, gives logged_out.
  const bool logged_in = out.find("Logged in to " + settings.github_host + " account") != std::string::npos;
  return logged_in ? CliState::logged_in : CliState::logged_out;
}

Result pr_view(const std::string& directory, const settings::Settings& settings) {
  return read_through_shell(directory, "pr view", settings);
}

Result pr_view_number(const std::string& directory, const settings::Settings& settings) {
  return read_through_shell(directory, "pr view --json number", settings);
}

Result pr_create(const std::string& directory, const std::string& title, const std::string& body) {
  // Title and body go into a sh line, so each is shell-quoted to stay one argument.
  const std::string line = "gh pr create -a @me --body " + process::shell_quote(body) + " -t " + process::shell_quote(title);
  logger()->info("Executing command: {}", line);
  return process::run(shell_in(directory, line));
}

Result pr_edit_body(const std::string& directory, std::uint64_t number, const std::string& body) {
  const std::string quoted_body = process::shell_quote(body, process::Quoting::always);
  logger()->info("{}", quoted_body);
  const std::string line = fmt::format("gh pr edit {} --body {}", number, quoted_body);
  logger()->info("Executing command: {}", line);
  process::Command command = shell_in(directory, line);
  // Output is inherited rather than captured, so gh's messages reach the user directly.
  command.stdout_mode = process::Stream::inherit;
  command.stderr_mode = process::Stream::inherit;
  return process::run(command);
}

Result repo_view_name_with_owner(const std::string& directory, const settings::Settings& settings) {
  return read_through_shell(directory, "repo view --json nameWithOwner", settings);
}

Result project_list(const std::string& directory, std::string_view owner, const settings::Settings& settings) {
  return read_in(directory, {"project", "list", "--owner", std::string(owner), "--format", "json"}, settings);
}

Result milestones(const std::string& directory, std::string_view owner_repo, const settings::Settings& settings) {
  return read_in(directory, {"api", fmt::format("repos/{}/milestones", owner_repo)}, settings);
}

Result issue_create(const NewIssue& issue) {
  // A direct argument list with no shell, so body and title need no quoting.
  return process::run(process::make("gh", {"issue", "create", "-a", "@me", "-p", issue.project, "-m", issue.milestone,
                                           "-b", issue.body, "-t", issue.title, "--repo", issue.repo}));
}

Result issue_view(const std::string& directory, std::string_view fields, std::string_view issue_id,
                  const settings::Settings& settings) {
  process::Command command =
      process::make("gh", {"issue", "view", "--json", std::string(fields), "--", std::string(issue_id)});
  command.working_directory = directory;
  logger()->debug("cmd arg {}", process::shell_line(command));
  return process::run(read_command(std::move(command), settings));
}

Result search(std::vector<std::string> search_args, const settings::Settings& settings) {
  process::Command command = process::make("gh", std::move(search_args));
  // A null stdin means gh cannot wait for input from the terminal during a search.
  command.stdin_mode = process::Stream::null;
  return process::run(read_command(std::move(command), settings));
}

}  // namespace varnelo::gh
