#pragma once
// Every git command line of the product (log target "varnelo::git"). Each call runs git in the
// given folder as the child's working directory, from an argument vector (no shell, so CDPATH,
// "-" or a leading "-" in a folder's name cannot send it elsewhere), and hands back git's output
// whatever its exit status, or why git could not be started. Where the output is read, git
// speaks English (LC_ALL=C): a translated git prints texts no check can rely on.

#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace varnelo::git {

inline constexpr std::string_view kLogTarget = "varnelo::git";

using Result = platform::process::Result;

// ---- The working tree ----

// `git rev-parse --show-toplevel`.
Result show_toplevel(const std::string& directory);

// `git rev-parse --symbolic-full-name HEAD`: the full name of the checked-out branch
// ("refs/heads/<branch>"), "HEAD" when detached; fails when HEAD names no commit yet. The
// short form git would print instead ("heads/<branch>" beside a tag of the same name) is no
// branch name.
Result current_branch(const std::string& directory);

// `git symbolic-ref -q HEAD`: ends with 1 when HEAD names no branch.
Result symbolic_head(const std::string& directory);

// `git ls-files -z -- <path>`.
Result ls_files_under(const std::string& top, const std::string& path);

// `git rev-parse --verify --quiet <ref>^{commit}`: succeeds when `ref` names a commit.
Result verify_commit(const std::string& directory, const std::string& ref);

// ---- Staged changes and diffs ----

// `git -c core.quotePath=false diff --cached --name-only -z`: the staged names exactly as git
// stores them, NUL after each (a name may hold a line break).
Result staged_names(const std::string& directory);

// `git --no-pager diff --cached`.
Result staged_diff(const std::string& directory);

// `git --no-pager diff <range> --`.
Result diff_since(const std::string& directory, const std::string& range);

// ---- Commits and the remote ----

// `git commit -m <message> [--no-verify] [-m <line>]...`, each value one argument; git and its
// hooks talk to the user directly (standard output and error inherited).
Result commit(const std::string& directory, const std::string& message, const std::vector<std::string>& extra_lines,
              bool no_verify);

// `git remote get-url origin`.
Result remote_url(const std::string& directory);

// `git rev-parse --abbrev-ref --symbolic-full-name @{upstream}`: fails when the branch has no
// upstream (or its ref is gone).
Result upstream_of(const std::string& directory);

// `git ls-remote --heads origin -- <branch>`.
Result ls_remote_heads(const std::string& directory, const std::string& branch);

// `git push [--no-verify]`.
Result push(const std::string& directory, bool no_verify);

// `git push --set-upstream origin [--no-verify] -- refs/heads/<branch>:refs/heads/<branch>`.
Result push_set_upstream(const std::string& directory, const std::string& branch, bool no_verify);

// ---- Worktrees ----

// `git worktree list --porcelain`: one record per worktree, its branch by its full name (the
// short list shows "heads/<branch>" beside a tag of the same name).
Result worktree_list(const std::string& directory);

// `git worktree add <path>`, `path` read relative to `directory`.
Result worktree_add(const std::string& directory, const std::string& path);

// ---- Branch configuration and the last commit ----

// `git config --get branch.<branch>.<key>` ("remote", "merge"): ends with 1 when the key is not
// set, with another non-zero code when the configuration cannot be read.
Result branch_config(const std::string& directory, const std::string& branch, const std::string& key);

// `git rev-parse --short HEAD`: the abbreviated id of the commit just made.
Result short_head(const std::string& directory);

}  // namespace varnelo::git
