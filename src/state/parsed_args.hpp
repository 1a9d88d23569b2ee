#pragma once
// The parsed command line as the commands read it: one plain value per level of the
// sub-command tree (cli.cpp defines the line and fills it), and the readers of a level. It sits
// at the bottom of the product so that every module can take its arguments without including
// the command table above it.
// It writes no log records.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace varnelo::cli {

// One level of the parsed command line.
struct ParsedArgs {
  // key -> value for options that have one: from the command line, else from the option's
  // environment variable (set and non-empty), else from its default.
  std::map<std::string, std::string> values;
  // Keys of the flags and options given at this level, reaching it as a global, or supplied by
  // their environment variable. A default alone does not make an option present.
  std::set<std::string> present;
  std::string subcommand_name;              // empty when none was chosen
  std::shared_ptr<ParsedArgs> subcommand;  // the chosen sub-command's arguments
};

// The parsed levels a command's handler reads: the top level (the PostHog settings), the level
// of the group the command sits in (the top level when it sits in none: the ticket operations
// log their group's arguments) and the command's own.
struct CommandArgs {
  const ParsedArgs& top;
  const ParsedArgs& group;
  const ParsedArgs& own;
};

// The value of `key` at this level, or nothing (also for keys the level does not define).
std::optional<std::string> cli_value_of(const ParsedArgs& args, std::string_view key);

// Whether the flag or option `key` is present at this level.
bool cli_is_present(const ParsedArgs& args, std::string_view key);

// The chosen sub-command's arguments (nullptr when none); its name goes to `name_out` when given.
const ParsedArgs* cli_subcommand(const ParsedArgs& args, std::string* name_out = nullptr);

// Diagnostic form of every level, with the GitHub token and the PostHog key masked.
std::string cli_debug(const ParsedArgs& args);

}  // namespace varnelo::cli
