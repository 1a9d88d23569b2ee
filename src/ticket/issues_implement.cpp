#include "ticket/ticket.hpp"
#include "ticket/ticket_aliases.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "state/git.hpp"
#include "state/repository_checks.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "claude/claude.hpp"

namespace varnelo::ticket {

using namespace flow;

constexpr std::size_t kSlugLimit = 25;

// ---------------------------------------------------------------------------------------------
// `issues implement`

void slug_push_title_chars(std::string_view title, std::size_t limit, std::string& slug) {
  slug_append(title, limit, SlugRules{.keep_hyphen = false, .lower_ascii = true}, slug);
}

std::string worktree_path(const std::string& base_directory, std::string_view name) {
  return (std::filesystem::path(base_directory) / ("../" + std::string(name))).string();
}

namespace {

// The folder the worktree goes beside: the top of the working tree, so that a run from a
// sub-folder puts it where a run from the top does and never inside the repository. The base
// directory keeps its own spelling when it is the top.
std::string worktree_anchor(const std::string& base_directory) {
  const std::optional<std::string> top = path_utils::git_top_level(base_directory);
  if (!top) return base_directory;
  std::error_code error;
  if (std::filesystem::equivalent(base_directory, *top, error)) return base_directory;
  return *top;
}

}  // namespace

std::optional<std::string> worktree_find(std::string_view list_output, std::string_view name) {
  constexpr std::string_view kWorktree = "worktree ";
  constexpr std::string_view kBranch = "branch refs/heads/";
  // The path of the record being read; a plain view and a flag, since g++ 12 at -O3 takes an
  // optional view for possibly uninitialised.
  std::string_view path;
  bool in_record = false;
  std::size_t at = 0;
  while (at < list_output.size()) {
    std::size_t end = list_output.find('\n', at);
    std::string_view line = list_output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list_output.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      in_record = false;
    } else if (line.starts_with(kWorktree)) {
      path = line.substr(kWorktree.size());
      in_record = true;
    } else if (in_record && line.starts_with(kBranch) && line.substr(kBranch.size()) == name) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

std::string implement_prompt(std::string_view title, std::string_view body) {
  return fmt::format("Implement the following:\n{}\n{}", title, body);
}

std::string issues_implement(const std::string& base_directory, const cli::ParsedArgs& args,
                             const settings::Settings& settings) {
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

  auto viewed = run_issue_view(base_directory, issue_id, settings);
  logger()->debug("{}", platform::log::lazy([&] { return viewed ? process::describe(*viewed) : viewed.error().message; }));
  if (!viewed) console::stop("Couldn't get the issue", viewed.error().message);
  exit_if_gh_did_not_answer(*viewed, "issue view", writer, settings);
  if (!viewed->success()) console::stop(text::decode_lossy(viewed->stderr_bytes));

  const std::string issue_data = text::decode_lossy(viewed->stdout_bytes);
  logger()->debug("GitHub issue data: {}", issue_data);
  auto issue = records::github_issue_from_str(issue_data);
  if (!issue) console::stop(fmt::format("Could not parse JSON {}", issue.error().message));
  const std::string title = issue.value().title.value_or("");
  const std::string body = issue.value().body.value_or("");

  std::string slug;
  slug_push_title_chars(title, kSlugLimit, slug);
  writer.print("Creating worktree for {} with {}\n", issue_id, slug);
  const std::string name = issue_id + "-" + slug;

  auto listed = git::worktree_list(base_directory);
  if (!listed) console::stop("Failed to run git worktree list", listed.error().message);
  const std::optional<std::string> found = worktree_find(text::decode_lossy(listed->stdout_bytes), name);

  const std::string anchor = worktree_anchor(base_directory);
  std::string path = worktree_path(anchor, name);
  if (found) {
    writer.print("Worktree for branch '{}' already exists at: {}\n", name, *found);
    writer.flush();
    // The session belongs in the folder git has the branch checked out in.
    path = *found;
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
      writer.print("The folder {} of that worktree is gone; `git worktree prune` makes git forget it.\n",
                   text::debug_quote(path));
      exit_after(writer, 1);
    }
  } else {
    // git runs in the top folder and reads a relative path from there: "../<name>" names the
    // same folder as `path` does from here, whatever the spelling of the base directory.
    auto added = git::worktree_add(anchor, "../" + name);
    if (!added) console::stop(added.error().message);
    // Without the worktree the session would start in whatever the folder is (or nowhere).
    if (!added->success()) {
      writer.write(text::decode_lossy(added->stderr_bytes));
      exit_after(writer, 1);
    }
    writer.write("Created worktree\n");
  }

  logger()->debug("{}, {}, {}, {}", text::debug_quote(issue_id), text::debug_optional(issue.value().title),
                  text::debug_optional(issue.value().body), text::debug_quote(path));

  auto ran = utils::claude::claude_run_session({.prompt = implement_prompt(title, body),
                                                .arguments = {"--permission-mode", "plan"},
                                                .mcp_config_path = std::nullopt,
                                                .working_directory = path});
  if (!ran) console::stop("Failed to start process", ran.error().message);

  writer.flush();
  return path;
}

}  // namespace varnelo::ticket
