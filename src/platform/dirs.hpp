#pragma once
// Per-user folders: the profile folder and the per-application cache and data folders.

#include <optional>
#include <string>

namespace varnelo::platform::dirs {

struct ProjectDirs {
  std::string cache_dir;
  std::string data_dir;
};

// The user's profile folder ($HOME, else the password database); absent when unknown.
std::optional<std::string> home_dir();

// Linux: $XDG_CACHE_HOME or ~/.cache, $XDG_DATA_HOME or ~/.local/share, then the application
// name; macOS: ~/Library/Caches/<id> and ~/Library/Application Support/<id>.
std::optional<ProjectDirs> project_dirs_new(const std::string& qualifier,
                                            const std::string& organization,
                                            const std::string& application);

// The pretty diagnostic form of the optional folders, as logged at start-up.
std::string pretty(const std::optional<ProjectDirs>& dirs);

// The system's temporary folder ($TMPDIR, else /tmp).
std::string temp_dir();

}  // namespace varnelo::platform::dirs
