#pragma once
// The commit-then-push step of `branch commit`: makes the commit and, once it succeeded,
// offers the push of the branch.
// Log target: "varnelo::ux_utils".

#include <optional>
#include <string>
#include <vector>

#include "commit/branch_utils.hpp"

namespace varnelo::ux_utils {

// Commits with `commit_message` and one more `-m` per extra line (branch_utils::git_commit),
// then mentions a stored `pr_template`, asks "Push this branch?" (yes without a question in
// ci mode) and on yes runs branch_utils::branch_push with the template as the body and the
// message as the title of a pull request it may create. Returns after a successful commit,
// pushed or not. A failed commit (non-zero code, or ended by a signal) prints the red notice
// and ends the run with status 1; a failed push question ends it with 1 silently.
void ux_commit_and_push(const std::string& commit_message, const std::vector<std::string>& extra_lines,
                        const std::optional<std::string>& pr_template, const std::string& base_directory,
                        const std::string& current_branch, const branch_utils::PushOptions& options);

}  // namespace varnelo::ux_utils
