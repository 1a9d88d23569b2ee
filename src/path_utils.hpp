#pragma once
// Start-up checks of the base directory: inside a git working tree, and its current branch.

#include <string>

namespace varnelo::path_utils {

// Returns only when `base_directory` lies inside a git working tree; else ends with status 1.
void git_check_repository(const std::string& base_directory);

// The checked-out branch of `base_directory`, trimmed; ends with status 1 when git fails.
std::string git_current_branch(const std::string& base_directory);

}  // namespace varnelo::path_utils
