#pragma once
// Start-up checks of the base directory: inside a git working tree, and its current branch.
// Log target: "varnelo::path_utils".

#include <optional>
#include <string>


namespace varnelo::path_utils {

// Returns only when `base_directory` lies inside a git working tree; else ends with status 1.
void git_check_repository(const std::string& base_directory);

// The checked-out branch of `base_directory` as git's state names it (HEAD's ref without
// "refs/heads/", whatever tags share the name); ends with status 1 when git fails (also before
// the first commit). "HEAD" when HEAD is on no local branch: see git_head_is_detached.
std::string git_current_branch(const std::string& base_directory);

// True when HEAD of `base_directory` names no local branch (`git symbolic-ref -q HEAD` ends
// with 1, or names a ref outside refs/heads/).
bool git_head_is_detached(const std::string& base_directory);

// The top folder of the working tree holding `directory`, as git prints it; nothing when git
// cannot tell (not a working tree, git missing).
std::optional<std::string> git_top_level(const std::string& directory);

// True when git tracks at least one file under `path` (relative to `top`, a working tree's
// top folder); false when it tracks none or cannot tell.
bool git_tracks_files_under(const std::string& top, const std::string& path);

}  // namespace varnelo::path_utils
