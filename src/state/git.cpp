#include "state/git.hpp"

#include <utility>

#include "platform/log.hpp"

namespace varnelo::git {
namespace {

namespace process = platform::process;

auto logger() { return platform::log::get(std::string(kLogTarget)); }

// How the child's streams and language are set; output is captured unless said otherwise.
struct Options {
  bool english = false;     // LC_ALL=C: the output is read
  bool no_stdin = false;    // standard input closed: git has nothing to ask
  bool live = false;        // standard output and error go to the user directly
  bool log_command = false; // the argument vector goes to the log first
  bool log_line = false;    // the command as a shell line goes to the log first
};

Result run_in(const std::string& directory, std::vector<std::string> args, Options options) {
  process::Command command = process::make("git", std::move(args));
  command.working_directory = directory;
  if (options.english) command.extra_env.emplace_back("LC_ALL", "C");
  if (options.no_stdin) command.stdin_mode = process::Stream::null;
  if (options.live) {
    command.stdout_mode = process::Stream::inherit;
    command.stderr_mode = process::Stream::inherit;
  }
  if (options.log_command) {
    logger()->info("Executing command: {}", platform::log::lazy([&] { return process::describe_args(command); }));
  }
  if (options.log_line) logger()->info("Executing command: {}", process::shell_line(command));
  return process::run(command);
}

}  // namespace

Result show_toplevel(const std::string& directory) {
  return run_in(directory, {"rev-parse", "--show-toplevel"}, {.english = true, .no_stdin = true});
}

Result current_branch(const std::string& directory) {
  return run_in(directory, {"rev-parse", "--symbolic-full-name", "HEAD"}, {.english = true, .no_stdin = true});
}

Result symbolic_head(const std::string& directory) {
  return run_in(directory, {"symbolic-ref", "-q", "HEAD"}, {.english = true, .no_stdin = true});
}

Result ls_files_under(const std::string& top, const std::string& path) {
  return run_in(top, {"ls-files", "-z", "--", path}, {.english = true, .no_stdin = true});
}

Result verify_commit(const std::string& directory, const std::string& ref) {
  return run_in(directory, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"}, {.no_stdin = true});
}

Result staged_names(const std::string& directory) {
  return run_in(directory, {"-c", "core.quotePath=false", "diff", "--cached", "--name-only", "-z"}, {});
}

Result staged_diff(const std::string& directory) {
  return run_in(directory, {"--no-pager", "diff", "--cached"}, {.no_stdin = true});
}

Result diff_since(const std::string& directory, const std::string& range) {
  return run_in(directory, {"--no-pager", "diff", range, "--"}, {.no_stdin = true});
}

Result commit(const std::string& directory, const std::string& message, const std::vector<std::string>& extra_lines,
              bool no_verify) {
  std::vector<std::string> args = {"commit", "-m", message};
  if (no_verify) args.emplace_back("--no-verify");
  for (const auto& line : extra_lines) {
    args.emplace_back("-m");
    args.push_back(line);
  }
  return run_in(directory, std::move(args), {.live = true, .log_command = true});
}

Result remote_url(const std::string& directory) { return run_in(directory, {"remote", "get-url", "origin"}, {}); }

Result upstream_of(const std::string& directory) {
  return run_in(directory, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"},
                {.english = true, .no_stdin = true});
}

Result ls_remote_heads(const std::string& directory, const std::string& branch) {
  // "--" keeps a branch name that starts with "-" (say "--upload-pack=...") from being read as
  // an option of ls-remote.
  return run_in(directory, {"ls-remote", "--heads", "origin", "--", branch}, {.english = true});
}

Result push(const std::string& directory, bool no_verify) {
  std::vector<std::string> args = {"push"};
  if (no_verify) args.emplace_back("--no-verify");
  return run_in(directory, std::move(args), {.log_line = true});
}

Result push_set_upstream(const std::string& directory, const std::string& branch, bool no_verify) {
  std::vector<std::string> args = {"push", "--set-upstream", "origin"};
  if (no_verify) args.emplace_back("--no-verify");
  // The full refspec: a tag sharing the branch's name makes the short one ambiguous, and git
  // refuses the push. It also cannot pass for an option; "--" stays for clarity.
  args.emplace_back("--");
  args.push_back("refs/heads/" + branch + ":refs/heads/" + branch);
  return run_in(directory, std::move(args), {.log_command = true});
}

Result worktree_list(const std::string& directory) {
  return run_in(directory, {"worktree", "list", "--porcelain"}, {.english = true});
}

Result worktree_add(const std::string& directory, const std::string& path) {
  return run_in(directory, {"worktree", "add", path}, {});
}

Result branch_config(const std::string& directory, const std::string& branch, const std::string& key) {
  return run_in(directory, {"config", "--get", "branch." + branch + "." + key}, {.english = true, .no_stdin = true});
}

Result short_head(const std::string& directory) {
  return run_in(directory, {"rev-parse", "--short", "HEAD"}, {.english = true, .no_stdin = true});
}

}  // namespace varnelo::git
