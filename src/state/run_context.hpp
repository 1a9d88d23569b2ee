#pragma once
// The start-up values of one run, computed once by main and handed to the commands as one
// const value; the parsed command line reaches them beside it (cli::CommandArgs).
// It writes no log records (a plain value).

#include <optional>
#include <string>

#include "state/gh.hpp"
#include "state/settings.hpp"
#include "platform/dirs.hpp"

namespace varnelo {

struct RunContext {
  std::string base_directory = {};
  std::optional<std::string> github_api_token = {};
  std::string current_branch = {};
  bool detached_head = false;  // HEAD names no branch: current_branch is only "HEAD" then
  std::optional<std::string> mcp_config = {};
  gh::CliState gh = gh::CliState::missing;
  std::optional<platform::dirs::ProjectDirs> project_dirs = {};
  settings::Settings settings = {};  // read once at start-up
};

}  // namespace varnelo
