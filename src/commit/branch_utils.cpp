#include "commit/branch_utils.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "state/gh.hpp"
#include "state/git.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "state/settings.hpp"
#include "platform/text.hpp"
#include "state/storage.hpp"

namespace varnelo::branch_utils {
namespace {

namespace console = platform::console;
namespace process = platform::process;
namespace text = platform::text;

auto logger() { return platform::log::get("varnelo::branch_utils"); }

// ---- Regular expressions ----

// UNIX_LINES: only "\n" ends a line for ".", "^" and "$", so "\r" or U+2028 in a name are
// ordinary characters; "\w" is ICU's Unicode word class.
std::unique_ptr<icu::RegexPattern> compile_or_stop(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_UNIX_LINES, parse_error, status));
  if (U_FAILURE(status) || !compiled) {
    console::stop(fmt::format("Invalid regular expression {}", text::debug_quote(pattern)), u_errorName(status));
  }
  return compiled;
}

const icu::RegexPattern& branch_name_regex() {
  static const auto compiled = compile_or_stop(R"(^(\w*)(?:-)?(.*)?$)");
  return *compiled;
}

const icu::RegexPattern& ci_files_regex() {
  static const auto compiled = compile_or_stop(R"(^\.|Dockerfile|/iac/)");
  return *compiled;
}

const icu::RegexPattern& test_files_regex() {
  static const auto compiled = compile_or_stop(R"(\.spec\.|\.test\.|\.jest\.|\.config\.|jest\.unit)");
  return *compiled;
}

const icu::RegexPattern& docs_files_regex() {
  static const auto compiled = compile_or_stop(R"(\.md$)");
  return *compiled;
}

const icu::RegexPattern& build_files_regex() {
  static const auto compiled = compile_or_stop(R"(package.json|yarn.lock$)");
  return *compiled;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// True when the pattern is found anywhere in the text.
bool regex_search(const icu::RegexPattern& pattern, std::string_view subject) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(subject.data(), static_cast<int32_t>(subject.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

// The groups of BRANCH_NAME_REGEX over a whole branch name; absent when it does not match.
// An absent group (it took part in no match) is absent here too.
std::optional<std::array<std::optional<std::string>, 3>> branch_name_groups(std::string_view branch) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(branch.data(), static_cast<int32_t>(branch.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(branch_name_regex().matcher(input, status));
  if (U_FAILURE(status)) return std::nullopt;
  // The pattern is anchored at both ends: a whole-text match keeps "$" from matching before a
  // final line break.
  if (!matcher->matches(status) || U_FAILURE(status)) return std::nullopt;
  std::array<std::optional<std::string>, 3> groups;
  for (int32_t i = 0; i < 3; ++i) {
    UErrorCode group_status = U_ZERO_ERROR;
    if (matcher->start(i, group_status) < 0 || U_FAILURE(group_status)) continue;
    groups[static_cast<std::size_t>(i)] = to_utf8(matcher->group(i, group_status));
  }
  return groups;
}

std::string describe_groups(const std::array<std::optional<std::string>, 3>& groups) {
  std::string out = "Captures({";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", i, groups[i] ? text::debug_quote(*groups[i]) : "None");
  }
  return out + "})";
}

// Keeps each character whose first byte lies within the first `limit` bytes.
std::string cut_at_byte(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  while (i < s.size() && i < limit) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    i = std::min(s.size(), i + length);
  }
  return std::string(s.substr(0, i));
}

// ---- Type counting ----

std::vector<TypeCount> new_type_counts() {
  std::vector<TypeCount> counts;
  for (const char* name : {"test", "docs", "build", "ci", "code", "feat", "fix", "style", "refactor", "perf",
                           "chore", "revert"}) {
    counts.emplace_back(name, 0);
  }
  return counts;
}

void count_type(std::vector<TypeCount>& counts, std::string_view type) {
  for (auto& [name, count] : counts) {
    if (name == type) ++count;
  }
}

// The type the first matching rule gives to one staged file.
std::string file_type(const std::string& name) {
  if (regex_search(ci_files_regex(), name)) {
    logger()->info("Matches CI");
    return "ci";
  }
  if (regex_search(test_files_regex(), name)) {
    logger()->info("Matches test");
    return "test";
  }
  if (regex_search(docs_files_regex(), name)) {
    logger()->info("Matches docs");
    return "docs";
  }
  if (regex_search(build_files_regex(), name)) {
    logger()->info("Matches build");
    return "build";
  }
  logger()->info("No matches");
  return "feat";
}

std::string describe_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(names[i]);
  }
  return out + "]";
}

std::string describe_count_map(const std::vector<TypeCount>& counts) {
  std::string out = "{";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", text::debug_quote(counts[i].first), counts[i].second);
  }
  return out + "}";
}

std::string describe_count_list(const std::vector<TypeCount>& counts) {
  std::string out = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", text::debug_quote(counts[i].first), counts[i].second);
  }
  return out + "]";
}

std::vector<std::string> split_at(std::string_view s, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(s.substr(start));
      return pieces;
    }
    pieces.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Stops with 0 unless the user wants to go on without staged files; a failed question goes on.
void confirm_without_staged_files() {
  auto answer = platform::prompt::confirm(
      {.question = "No staged files were found, nothing will be added. Do you wish to continue?",
       .default_answer = false,
       .help = ""});
  if (answer && !*answer.value) console::exit_with(0);
}

// ---- gh and git ----

// The text between prefix and ".git" when `url` has both and ".git" lies after the prefix.
std::optional<std::string> between_prefix_and_git(std::string_view url, std::string_view prefix) {
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (url.size() < prefix.size() + 4 || !url.ends_with(".git")) return std::nullopt;
  return std::string(url.substr(prefix.size(), url.size() - prefix.size() - 4));
}

}  // namespace

// ---- Branch-name rules and commit-type proposal ----

std::string branch_issue_id(std::string_view branch) {
  logger()->debug("Git branch is {}", branch);
  const auto groups = branch_name_groups(branch);
  if (!groups) {
    logger()->info("Issue id not found in branch name. Returning empty string. Git branch: {}", branch);
    return "";
  }
  logger()->info("Captures: {}", platform::log::lazy([&] { return describe_groups(*groups); }));
  const std::string issue_id = (*groups)[1].value_or("");
  logger()->info("Captures entries{}", issue_id);
  if (issue_id.empty()) {
    logger()->info("No issue id found in branch name. Returning empty string. Git branch: {}", branch);
    return "";
  }
  return issue_id;
}

std::string branch_message_name(std::string_view branch) {
  logger()->debug("Git branch is {}", branch);
  const auto groups = branch_name_groups(branch);
  if (!groups) return "";
  std::string name = (*groups)[2].value_or("");
  logger()->info("Branch name captures: {}", name);
  std::replace(name.begin(), name.end(), '-', ' ');
  return cut_at_byte(text::trim(name), 55);
}

void branch_refuse_protected(std::string_view branch) {
  if (branch != "main" && branch != "production") return;
  console::BufferedWriter out;
  out.print("Branch is {}, refusing to continue.\n", branch);
  out.flush();
  console::exit_with(1);
}

std::vector<std::string> commit_split_changed_files(const std::vector<std::string>& pieces) {
  std::vector<std::string> names;
  names.reserve(pieces.size());
  for (const auto& piece : pieces) names.push_back(text::trim(piece));
  return names;
}

std::vector<TypeCount> commit_sort_type_counts(std::vector<TypeCount> counts) {
  std::stable_sort(counts.begin(), counts.end(),
                   [](const TypeCount& a, const TypeCount& b) { return a.second > b.second; });
  return counts;
}

CommitTypeProposal commit_propose_type(const std::string& base_directory, bool is_new) {
  auto counts = new_type_counts();

  const auto result = git::staged_names(base_directory);
  if (!result) console::stop("Failed to list the staged files", result.error().message);
  const auto& output = *result;
  if (!output.success()) {
    logger()->error("{}", text::decode_lossy(output.stderr_bytes));
    logger()->debug("Couldn't find changed files.");
    console::exit_with(1);
  }

  const auto names = commit_split_changed_files(split_at(text::decode_lossy(output.stdout_bytes), '\0'));
  if (names.empty() || (names.size() == 1 && names.front().empty())) confirm_without_staged_files();
  logger()->info("Files changed: {}", platform::log::lazy([&] { return describe_names(names); }));

  for (const auto& name : names) {
    if (name.empty()) continue;
    count_type(counts, file_type(name));
  }
  std::erase_if(counts, [](const TypeCount& entry) { return entry.second == 0; });
  logger()->info("Changed types: {}", platform::log::lazy([&] { return describe_count_map(counts); }));

  const auto sorted = commit_sort_type_counts(counts);
  logger()->info("Changed types: {}", platform::log::lazy([&] { return describe_count_list(sorted); }));

  logger()->info("Trying to suggest a PR type");
  CommitTypeProposal proposal;
  proposal.used_types = sorted.size();
  if (sorted.size() == 1) {
    const std::string& only = sorted.front().first;
    logger()->info("Found only one type: {}", only);
    proposal.type = (only == "feat" && !is_new) ? "refactor" : only;
  } else if (sorted.size() >= 2 && is_new) {
    logger()->info("New branch and more than one type: suggesting feature");
    proposal.type = "feat";
  } else if (sorted.size() >= 2 && sorted.front().first == "test") {
    logger()->info("Existing branch and more than one type but more used in test: suggesting test");
    proposal.type = "test";
  } else if (sorted.size() >= 2) {
    logger()->info("Existing branch and more than one type: suggesting refactor");
    proposal.type = "refactor";
  }
  logger()->info("Proposed type: {}", platform::log::lazy([&] { return text::debug_optional(proposal.type); }));
  return proposal;
}

// ---- Pull requests through the GitHub CLI and the origin remote ----

std::string describe(const GithubRepoParts& parts) {
  return fmt::format("GithubRepoParts {{ path: {}, owner: {}, repo: {}, owner_and_path: {} }}",
                     text::debug_quote(parts.path), text::debug_quote(parts.owner), text::debug_quote(parts.repo),
                     text::debug_quote(parts.owner_and_path));
}

std::string describe(const RemoteRepo& remote) {
  if (!remote) return "Err(" + text::debug_quote(remote.error().message) + ")";
  if (!*remote) return "Ok(None)";
  return "Ok(Some(" + describe(**remote) + "))";
}

namespace {

// A gh read ended at its limit: the pull request's state is unknown, so the flow ends here.
[[noreturn]] void end_gh_did_not_answer(std::string_view command, const settings::Settings& settings) {
  console::BufferedWriter out;
  out.write(gh::did_not_answer(command, settings) + ".\n");
  out.flush();
  console::exit_with(1);
}

}  // namespace

bool pr_exists(const std::string& base_directory, const settings::Settings& settings) {
  logger()->info("Checking for existing PR");
  const auto result = gh::pr_view(base_directory, settings);
  if (!result) return false;
  const auto& output = *result;
  // Going on would offer to create a pull request that may well exist.
  if (output.timed_out) end_gh_did_not_answer("pr view", settings);
  constexpr std::string_view kNone = "no pull requests found";
  if (text::decode_lossy(output.stdout_bytes).find(kNone) != std::string::npos) return false;
  // Then the exit code decides: gh writes upgrade notices and warnings on standard error while
  // it finds the pull request all the same.
  if (output.success()) return true;
  if (text::decode_lossy(output.stderr_bytes).find(kNone) != std::string::npos) return false;
  console::BufferedWriter out;
  out.write("There was an error searching for the existing PR.\n");
  out.flush();
  return false;
}

platform::Expected<std::optional<int>> pr_create(const std::string& base_directory,
                                                 const std::optional<std::string>& title,
                                                 const std::optional<std::string>& body) {
  const auto result = gh::pr_create(base_directory, title.value_or("Default PR Title"), body.value_or(""));
  if (!result) return result.error();
  const auto& output = *result;
  console::print_error(output.stderr_bytes);
  console::print_direct(output.stdout_bytes);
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
  if (url.find(host) == std::string_view::npos || url.size() < ssh_prefix.size()) return std::nullopt;
  auto owner_and_path = between_prefix_and_git(url, ssh_prefix);
  if (!owner_and_path) owner_and_path = between_prefix_and_git(url, https_prefix);
  if (!owner_and_path) return std::nullopt;

  const std::size_t first_slash = owner_and_path->find('/');
  // A single piece names no repository.
  if (first_slash == std::string::npos) return std::nullopt;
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
  if (!result->success()) return std::optional<GithubRepoParts>();
  const std::string url = text::trim(text::decode_lossy(result->stdout_bytes));
  return parse_github_remote(url, settings.github_host);
}


// ---- Commit execution and the push flow ----

namespace {

// [104, 105]: raw output bytes as they came.
std::string debug_bytes(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// Echoes a finished child's captured output: standard error first, then standard output.
void echo_output(const process::Output& output) {
  console::print_error(output.stderr_bytes);
  console::print_direct(output.stdout_bytes);
}

void check_pull_request(const std::optional<std::string>& pr_template, const std::string& base_directory,
                        const std::optional<std::string>& commit_message, bool offer_pull_request,
                        const settings::Settings& settings) {
  logger()->info("Will try updating the PR {}", offer_pull_request);
  if (!offer_pull_request) return;
  logger()->info("Parts: {}", platform::log::lazy([&] { return describe(git_remote_repo_parts(base_directory, settings)); }));
  const bool exists = pr_exists(base_directory, settings);
  logger()->info("Pr exists?: {}", exists);
  if (exists) {
    logger()->info("Existing PR found");
    console::BufferedWriter out;
    out.write("The PR for this branch already exists\n");
    out.flush();
    return;
  }
  logger()->info("No pr created\nCommit message: {}", platform::log::lazy([&] { return text::debug_optional(commit_message); }));
  // Asked in ci mode too: creating a pull request is visible to others.
  const auto answer = platform::prompt::confirm(
      {.question = "The branch was pushed but there is no PR created. Do you want to create it?",
       .default_answer = true,
       .help = ""});
  if (!answer || !*answer.value) return;
  const auto created = pr_create(base_directory, commit_message, pr_template);
  if (!created) console::stop("PR should be created", created.error().message);
  // gh's own error has been echoed by pr_create.
  if (*created != 0) {
    console::BufferedWriter out;
    out.write("The PR could not be created.\n");
    out.flush();
    console::exit_with(1);
  }
}

// The red line after a push that did not go through; the flow ends with status 1 and offers
// no pull request.
[[noreturn]] void end_not_pushed(console::BufferedWriter& out) {
  out.write(fmt::format("\n{}The push failed: the branch was not pushed.{}\n", console::kRed, console::kBoldReset));
  out.flush();
  console::exit_with(1);
}

// True when `git ls-remote --heads` output lists exactly refs/heads/<branch> (the listing also
// holds every ref whose name merely ends in the branch, such as feature/<branch>).
bool lists_branch(std::string_view listing, std::string_view branch) {
  const std::string wanted = "refs/heads/" + std::string(branch);
  for (const auto& line : split_at(listing, '\n')) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && std::string_view(line).substr(tab + 1) == wanted) return true;
  }
  return false;
}

// The push again once the user agreed to set the upstream; no pull-request check follows.
void push_with_upstream(const std::string& base_directory, const std::string& current_branch, bool no_verify,
                        console::BufferedWriter& out) {
  const auto listing = git::ls_remote_heads(base_directory, current_branch);
  if (!listing) console::stop("Failed to check remote branch", listing.error().message);
  const bool on_remote = listing->success() && lists_branch(listing->stdout_bytes, current_branch);

  // Both cases set the upstream the user agreed to: a plain push has no upstream to go to.
  // That line stays as it is while git runs: ssh, a credential helper or a hook may ask on the
  // terminal, and a spinner would wipe the question.
  out.write(on_remote ? "Branch exists on remote, pushing...\n" : "Setting upstream and pushing...\n");
  out.flush();
  const auto result = git::push_set_upstream(base_directory, current_branch, no_verify);
  if (!result) {
    console::stop(on_remote ? "Failed to run push" : "Failed to run upstream push", result.error().message);
  }
  echo_output(*result);
  if (!result->success()) end_not_pushed(out);
}

// Asks to push with the upstream set and does it; ends the run with status 1 when that
// push fails. Gives false when the user did not want it (declined or cancelled).
bool handle_missing_upstream(const std::string& base_directory, const std::string& current_branch,
                             const std::optional<std::string>& other_upstream, bool no_verify, bool ci_mode,
                             console::BufferedWriter& out) {
  out.write("\nThe current branch has no upstream branch.\n");
  if (other_upstream) {
    out.print("It tracks {}, not origin/{}.\n", text::escape_controls(*other_upstream),
              text::escape_controls(current_branch));
  }
  out.flush();
  platform::prompt::Answer<bool> answer;
  if (ci_mode) {
    answer.value = true;
  } else {
    answer = platform::prompt::confirm(
        {.question = "Do you want to push and set the current branch as upstream on origin?",
         .default_answer = true,
         .help = ""});
  }
  if (!answer || !*answer.value) {
    out.write(answer ? "Push cancelled by user.\n" : "Failed to get user input. Push cancelled.\n");
    out.flush();
    return false;
  }
  push_with_upstream(base_directory, current_branch, no_verify, out);
  return true;
}

// How the branch's upstream stands, from git's state rather than from its messages.
struct UpstreamState {
  bool matches = false;                 // the upstream is the branch's own name on a remote
  std::optional<std::string> other;     // the upstream it has instead, when it has one
};

// One key of the branch's configuration; absent when it is not set (git config ends with 1).
std::optional<std::string> branch_setting(const std::string& base_directory, const std::string& branch,
                                          const std::string& key) {
  const auto result = git::branch_config(base_directory, branch, key);
  if (!result) console::stop("Failed to run  process", result.error().message);
  if (result->exit_code == 1) return std::nullopt;
  if (!result->success()) {
    console::stop("Failed to read the branch's upstream from git's configuration",
                  text::trim(text::decode_lossy(result->stderr_bytes)));
  }
  std::string value = result->stdout_bytes;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (value.empty()) return std::nullopt;
  return value;
}

// Read from the branch's configuration as git reads it: a clone that fetches one branch only
// keeps no remote-tracking ref for the upstream it has all the same.
UpstreamState upstream_state(const std::string& base_directory, const std::string& current_branch) {
  const auto remote = branch_setting(base_directory, current_branch, "remote");
  const auto merge = branch_setting(base_directory, current_branch, "merge");
  if (!remote || !merge) return {};
  constexpr std::string_view kHeads = "refs/heads/";
  // "." is the repository itself, not a remote.
  if (*remote != "." && *merge == std::string(kHeads) + current_branch) return {.matches = true, .other = std::nullopt};
  const std::string name = merge->rfind(kHeads, 0) == 0 ? merge->substr(kHeads.size()) : *merge;
  return {.matches = false, .other = text::decode_lossy(*remote == "." ? name : *remote + "/" + name)};
}

// Ends the run once the commit's attempt could not be saved, saying whether the commit exists.
[[noreturn]] void stop_unsaved(const std::string& base_directory, const std::optional<int>& exit_code,
                               const std::string& why) {
  if (exit_code != 0) console::stop("The commit failed, and its attempt could not be saved", why);
  std::string id;
  if (const auto head = git::short_head(base_directory); head && head->success()) {
    id = text::trim(text::decode_lossy(head->stdout_bytes)) + " ";
  }
  console::stop(fmt::format("The commit {}was made, but its state could not be saved and the branch was not pushed", id),
                why);
}

}  // namespace

std::optional<int> git_commit(const std::string& base_directory, const std::string& commit_message,
                              const std::vector<std::string>& extra_lines, const std::string& current_branch,
                              bool no_verify) {
  // A commit whose attempt could not be recorded is not made.
  storage::storage_check_state_folder(base_directory);
  console::BufferedWriter out;
  out.write("Running git commit. This might take some time depending on the pre-commit hooks.\n");
  out.flush();

  // git and its hooks talk to the user directly while they run (a hook's question, a gpg
  // pinentry): the line above stays as it is, no spinner draws over them.
  const auto result = git::commit(base_directory, commit_message, extra_lines, no_verify);
  if (!result) console::stop("Failed to run  process", result.error().message);

  const auto& output = *result;
  logger()->debug("Commit message result is {}", platform::log::lazy([&] { return text::debug_optional(output.exit_code); }));
  // A commit ended by a signal is stored as failed, so the next run offers it again.
  const std::int32_t stored_code = output.exit_code ? *output.exit_code : 128 + output.signal.value_or(0);
  const auto saved = storage::storage_try_save_branch_config(current_branch, base_directory,
                                                           {.commit_message = commit_message,
                                                            .additional_message = extra_lines,
                                                            .last_commit_exit_code = stored_code});
  if (!saved) stop_unsaved(base_directory, output.exit_code, saved.error().message);
  logger()->debug("Save config result is Ok(())");
  return output.exit_code;
}

void branch_push(const std::optional<std::string>& pr_template, const std::string& base_directory,
                 const std::string& current_branch, const std::optional<std::string>& commit_message,
                 const PushOptions& options) {
  const bool no_verify = options.no_verify;
  logger()->info("Starting pr push");

  console::BufferedWriter out;
  out.write(no_verify ? "Pushing branch.Skipping pre-push hooks.\n"
                      : "Pushing branch.This might take some time depending on the pre-push hooks.\n");
  out.flush();

  // Without an upstream of the branch's own name a plain push would fail, or (push.default
  // "upstream") go to another branch such as main: the question comes first.
  const UpstreamState upstream = upstream_state(base_directory, current_branch);
  if (!upstream.matches) {
    if (handle_missing_upstream(base_directory, current_branch, upstream.other, no_verify, options.ci_mode, out)) {
      out.flush();
      return;
    }
    // Declining is the user's choice: the pull request is looked for all the same.
    check_pull_request(pr_template, base_directory, commit_message, options.offer_pull_request, options.settings);
    out.flush();
    return;
  }

  // No spinner while git pushes: ssh's passphrase or host-key question and a credential helper
  // ask on the terminal, and a redrawn line would wipe them.
  const auto result = git::push(base_directory, no_verify);
  if (!result) console::stop("Failed to run  process", result.error().message);
  const auto& output = *result;
  logger()->info("Resulting status code is: {}", platform::log::lazy([&] { return text::debug_optional(output.exit_code); }));

  if (!output.success()) {
    const std::string stderr_text = text::decode_lossy(output.stderr_bytes);
    logger()->info("sdterr {}", platform::log::lazy([&] { return debug_bytes(output.stderr_bytes); }));
    logger()->info("sdtout {}", platform::log::lazy([&] { return debug_bytes(output.stdout_bytes); }));
    console::print_direct("OUTPUT: " + text::debug_optional(output.exit_code));
    console::print_direct("OUTPUT: " + process::describe(output));
    console::print_direct("OUTPUT: " + text::debug_quote(stderr_text));
    echo_output(output);
    end_not_pushed(out);
  }
  echo_output(output);
  check_pull_request(pr_template, base_directory, commit_message, options.offer_pull_request, options.settings);
  out.flush();
}

}  // namespace varnelo::branch_utils
