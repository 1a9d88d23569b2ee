// The push of the current branch, with the upstream question and the pull-request offer.
#include "commit/branch_utils.hpp"

#include <string>

#include <fmt/format.h>

#include "commit/branch_utils_internal.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "state/git.hpp"

namespace varnelo::branch_utils {
namespace {

namespace console = platform::console;
namespace process = platform::process;
namespace text = platform::text;
using internal::logger;
using internal::split_at;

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

}  // namespace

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
