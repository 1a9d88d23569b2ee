// Pull requests through the GitHub CLI, and the origin remote taken apart.
#include "commit/branch_utils.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commit/branch_utils_internal.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/gh.hpp"
#include "state/git.hpp"
#include "state/settings.hpp"

namespace varnelo::branch_utils {
namespace {

namespace console = platform::console;
namespace text = platform::text;
using internal::logger;

// The text between prefix and ".git" when `url` has both and ".git" lies after the prefix.
std::optional<std::string> between_prefix_and_git(std::string_view url, std::string_view prefix) {
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (url.size() < prefix.size() + 4 || !url.ends_with(".git")) return std::nullopt;
  return std::string(url.substr(prefix.size(), url.size() - prefix.size() - 4));
}

// A gh read ended at its limit: the pull request's state is unknown, so the flow ends here.
[[noreturn]] void end_gh_did_not_answer(std::string_view command, const settings::Settings& settings) {
  console::BufferedWriter out;
  out.write(gh::did_not_answer(command, settings) + ".\n");
  out.flush();
  console::exit_with(1);
}

}  // namespace

std::string describe(const GithubRepoParts& parts) {
  return fmt::format("GithubRepoParts {{ path: {}, owner: {}, repo: {}, owner_and_path: {} }}",
                     text::debug_quote(parts.path), text::debug_quote(parts.owner), text::debug_quote(parts.repo),
                     text::debug_quote(parts.owner_and_path));
}

std::string describe(const RemoteRepo& remote) {
  // Shows RemoteRepo's three states for the log: an error, no GitHub remote, or the parsed parts.
  if (!remote) return "Err(" + text::debug_quote(remote.error().message) + ")";
  if (!*remote) return "Ok(None)";
  return "Ok(Some(" + describe(**remote) + "))";
}

bool pr_exists(const std::string& base_directory, const settings::Settings& settings) {
  logger()->info("Checking for existing PR");
  const auto result = gh::pr_view(base_directory, settings);
  // A gh that could not be started counts as no pull request, so the flow goes on to offer
  // creating one.
  if (!result) return false;
  const auto& output = *result;
  // Going on would offer to create a pull request that may well exist.
  if (output.timed_out) end_gh_did_not_answer("pr view", settings);
  constexpr std::string_view kNone = "no pull requests found";
  // gh's "no pull requests found" text is looked for on standard output first. After a failed
  // exit, it is looked for on standard error.
  if (text::decode_lossy(output.stdout_bytes).find(kNone) != std::string::npos) return false;
  // Then the exit code decides: gh writes upgrade notices and warnings on standard error while
  // it finds the pull request all the same.
  if (output.success()) return true;
  if (text::decode_lossy(output.stderr_bytes).find(kNone) != std::string::npos) return false;
  console::BufferedWriter out;
  out.write("There was an error searching for the existing PR.\n");
  out.flush();
  // A failure without that text is reported and then treated as no pull request.
  return false;
}

platform::Expected<std::optional<int>> pr_create(const std::string& base_directory,
                                                 const std::optional<std::string>& title,
                                                 const std::optional<std::string>& body) {
  // A missing title or body falls back to a fixed title or an empty body.
  const auto result = gh::pr_create(base_directory, title.value_or("Default PR Title"), body.value_or(""));
  if (!result) return result.error();
  const auto& output = *result;
  console::print_error(output.stderr_bytes);
  console::print_direct(output.stdout_bytes);
  // gh's captured output is echoed, errors first. Its exit code goes back unchanged and is empty
  // when gh ended without one. Only a failure to start gh becomes an error.
  return output.exit_code;
}

platform::Expected<std::uint64_t> pr_update_body(const std::string& base_directory, const std::string& body,
                                                  const settings::Settings& settings) {
  logger()->info("Updating pull request");
  console::BufferedWriter out;

  const auto view = gh::pr_view_number(base_directory, settings);
  if (!view) return view.error();
  if (view->timed_out) end_gh_did_not_answer("pr view --json number", settings);
  if (!view->success()) {
    out.write("No pull request found for current branch\n");
    out.flush();
    console::exit_with(1);
  }
  // Parsing without exceptions (third argument false) turns bad JSON into a discarded value. That
  // value is not an object, so number stays null and the run ends below.
  const auto answer = nlohmann::json::parse(text::decode_lossy(view->stdout_bytes), nullptr, false);
  const nlohmann::json* number = nullptr;
  if (answer.is_object()) {
    const auto found = answer.find("number");
    if (found != answer.end()) number = &*found;
  }
  // Only a whole, non-negative number names a pull request; anything else would put
  // arbitrary text on the command line.
  const bool usable = number && (number->is_number_unsigned() ||
                                 (number->is_number_integer() && number->get<std::int64_t>() >= 0));
  if (!usable) {
    out.write("Could not get PR number\n");
    out.flush();
    console::exit_with(1);
  }
  // Reading as unsigned follows from the check above. For example, {"number": 42} passes, while
  // -1, 4.5 or "42" were refused.
  const auto pr_number = number->get<std::uint64_t>();

  const auto result = gh::pr_edit_body(base_directory, pr_number, body);
  if (!result) return result.error();
  if (!result->success()) {
    out.write("Failed to update PR: \n");
    out.flush();
    console::exit_with(1);
  }
  out.print("Pull request #{} updated successfully\n", pr_number);
  out.flush();
  return pr_number;
}

std::optional<GithubRepoParts> parse_github_remote(std::string_view url, std::string_view host) {
  const std::string ssh_prefix = "git@" + std::string(host) + ":";
  const std::string https_prefix = "https://" + std::string(host) + "/";
  // These quick checks reject a url that never mentions the host, or one shorter than the ssh
  // prefix, before either prefix is tried.
  if (url.find(host) == std::string_view::npos || url.size() < ssh_prefix.size()) return std::nullopt;
  auto owner_and_path = between_prefix_and_git(url, ssh_prefix);
  if (!owner_and_path) owner_and_path = between_prefix_and_git(url, https_prefix);
  if (!owner_and_path) return std::nullopt;

  const std::size_t first_slash = owner_and_path->find('/');
  // A single piece names no repository.
  if (first_slash == std::string::npos) return std::nullopt;
  // Only the first two pieces become owner and repo. For "org/app/sub", repo is "app", while
  // owner_and_path keeps all three pieces and path keeps the whole url.
  const std::size_t second_slash = owner_and_path->find('/', first_slash + 1);
  GithubRepoParts parts;
  parts.path = std::string(url);
  parts.owner = owner_and_path->substr(0, first_slash);
  parts.repo = owner_and_path->substr(first_slash + 1, second_slash == std::string::npos
                                                           ? std::string::npos
                                                           : second_slash - first_slash - 1);
  parts.owner_and_path = *owner_and_path;
  return parts;
}

RemoteRepo git_remote_repo_parts(const std::string& base_directory, const settings::Settings& settings) {
  const auto result = git::remote_url(base_directory);
  if (!result) return result.error();
  // A git that ran but failed gives "no GitHub remote" rather than an error. Only a git that could
  // not be started is an error.
  if (!result->success()) return std::optional<GithubRepoParts>();
  const std::string url = text::trim(text::decode_lossy(result->stdout_bytes));
  // The url is trimmed of git's trailing line break before parsing. A remote on any host other
  // than settings.github_host gives no parts.
  return parse_github_remote(url, settings.github_host);
}
}  // namespace varnelo::branch_utils
