#pragma once
// The program's command line: the command table (every command's words, options, help,
// preconditions and handler) and its parse into one view per level of the sub-command tree.
// Global options are visible at every level of the chosen path.
// It writes no log records.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "state/parsed_args.hpp"

namespace varnelo {
struct RunContext;
}

namespace varnelo::cli {

// What parsing gave: the arguments, or (on help, version or a usage error) the text that goes
// to standard output / standard error and the exit status.
struct ParseOutcome {
  std::optional<ParsedArgs> args;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Runs one command and gives the process's exit status; a run that ends early throws a
// console::Stop instead.
using Handler = int (*)(const RunContext& context, const CommandArgs& args);

// What a command needs before its handler runs. The dispatcher checks them in this order, and
// a command that fails one ends with its message and status 1.
enum Needs : unsigned {
  kNeedsNothing = 0,
  kNeedsBranch = 1u << 0,       // a checked-out branch: a detached HEAD is refused
  kNeedsUnprotected = 1u << 1,  // not one of the protected branches (main, production)
  kNeedsGh = 1u << 2,           // gh installed and logged in
};

// One argument of a command (or of the top level).
struct ArgDef {
  std::string key;
  std::string names;       // CLI11 name list, e.g. "-d,--directory"
  bool flag = false;
  std::string value_name;  // shown in the help; empty: the key in upper case
  std::string env;         // empty: no environment variable
  std::string default_value;
  std::string help;
};

// One entry of the command table: the words below the program name, the help text and
// arguments of its level, what it needs and what runs it. A group ("branch") comes before its
// commands, which the help lists in the table's order; given alone, a group without a handler
// says "No subcommand found".
struct CommandEntry {
  std::string path;
  std::string description;
  std::vector<ArgDef> args;
  unsigned needs = kNeedsNothing;
  Handler handler = nullptr;
};

// The command table, groups before their commands.
const std::vector<CommandEntry>& cli_commands();

// The entry whose path is `path` exactly, or nullptr.
const CommandEntry* cli_find_command(std::string_view path);

// Defines the command line and parses the process's arguments. On --help, --version, the help
// sub-command or a usage error it prints and ends the run here (0, or 1 for errors).
ParsedArgs cli_build_and_match(int argc, const char* const* argv);

// Testable form of the above: `argv` includes the program name; `getenv` answers the
// environment variables of the options.
ParseOutcome cli_parse(const std::vector<std::string>& argv, const platform::env::Lookup& getenv);

}  // namespace varnelo::cli
