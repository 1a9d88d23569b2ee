#pragma once
// The program's command line: every option, flag and sub-command, parsed into one view per
// level of the sub-command tree. Global options are visible at every level of the chosen path.
// It writes no log records.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// What parsing gave: the arguments, or (on help, version or a usage error) the text that goes
// to standard output / standard error and the exit status.
struct ParseOutcome {
  std::optional<ParsedArgs> args;
  int exit_status = 0;
  std::string out;
  std::string err;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Defines the command line and parses the process's arguments. On --help, --version, the help
// sub-command or a usage error it prints and ends the run here (0, or 1 for errors).
ParsedArgs cli_build_and_match(int argc, const char* const* argv);

// Testable form of the above: `argv` includes the program name; `getenv` answers the
// environment variables of the options.
ParseOutcome cli_parse(const std::vector<std::string>& argv, const EnvLookup& getenv);

// The value of `key` at this level, or nothing (also for keys the level does not define).
std::optional<std::string> cli_value_of(const ParsedArgs& args, std::string_view key);

// Whether the flag or option `key` is present at this level.
bool cli_is_present(const ParsedArgs& args, std::string_view key);

// The chosen sub-command's arguments (nullptr when none); its name goes to `name_out` when given.
const ParsedArgs* cli_subcommand(const ParsedArgs& args, std::string* name_out = nullptr);

// Diagnostic form of every level, with the GitHub token and the PostHog key masked.
std::string cli_debug(const ParsedArgs& args);

}  // namespace varnelo::cli
