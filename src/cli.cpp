#include "cli.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "commit/commit.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"
#include "reports/progress.hpp"
#include "reports/progress_output.hpp"
#include "state/settings.hpp"
#include "ticket/ticket.hpp"

namespace varnelo::cli {
namespace {

constexpr const char* kTitle = "Quillmark";
constexpr const char* kVersion = "1.0";
constexpr const char* kDefaultProgramName = "varnelo";
constexpr const char* kMask = "***";
constexpr const char* kHelpSubcommandText = "Print this message or the help of the given subcommand(s)";

// The command line as CLI11 is given it, built from the command table: one level per group or
// command. CLI11 only knows the names; keys, environment variables and defaults are applied by
// us, so the environment can be injected in tests.
struct CommandDef {
  std::string name;
  std::string description;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
};

ArgDef option(std::string key, std::string names, std::string help, std::string value_name = {},
              std::string env = {}, std::string default_value = {}) {
  return ArgDef{std::move(key), std::move(names), false, std::move(value_name), std::move(env),
                std::move(default_value), std::move(help)};
}

ArgDef flag(std::string key, std::string names, std::string help) {
  return ArgDef{std::move(key), std::move(names), true, {}, {}, {}, std::move(help)};
}

std::string github_token_help() {
  return std::string("A Github fine grained personal access token. See ") +
         settings::kGithubTokenDocsUrl +
         " \n You might require organization approval before being able to use it.";
}

// Accepted at every level, before or after any sub-command.
const std::vector<ArgDef>& global_args() {
  static const std::vector<ArgDef> args = {
      option("posthog_api_key", "--posthog-api-key", "PostHog API key for analytics queries", {},
             "POSTHOG_API_KEY"),
      option("posthog_project_id", "--posthog-project-id", "PostHog project ID for analytics queries",
             {}, "POSTHOG_PROJECT_ID"),
      flag("claude", "--claude",
           "Pass this flag if you want to use Claude Code to help running the commands"),
      option("mcp_config", "--mcp-config", "string with the path to the mcp config, if available"),
      flag("ci_mode", "--ci-mode", "Auto accept most prompts, except potentially destructive ones."),
      flag("no_verify", "-n,--no-verify", "Skip git pre-commit and pre-push hooks"),
  };
  return args;
}

// The top level's own arguments, accepted only before the first sub-command.
std::vector<ArgDef> top_args() {
  return {
      option("directory", "-d,--directory", "Optional directory to start from", "directory", {}, "."),
      option("config_directory", "-c", "Config directory to store the tools global information.", {},
             "QUILLKIT_CONFIG_DIRECTORY"),
      option("github_api_token", "--github-api-token", github_token_help(), {}, "GITHUB_API_TOKEN"),
  };
}

// The level named `name` among `parent`'s sub-commands, added at the end when missing.
CommandDef& child_level(CommandDef& parent, std::string_view name) {
  for (CommandDef& sub : parent.subcommands) {
    if (sub.name == name) return sub;
  }
  parent.subcommands.push_back(CommandDef{std::string(name), "", {}, {}});
  return parent.subcommands.back();
}

const CommandDef& command_tree() {
  static const CommandDef tree = [] {
    CommandDef top;
    top.args = top_args();
    for (const CommandEntry& entry : cli_commands()) {
      CommandDef* level = &top;
      std::string_view rest = entry.path;
      for (std::size_t blank = rest.find(' '); blank != std::string_view::npos; blank = rest.find(' ')) {
        level = &child_level(*level, rest.substr(0, blank));
        rest.remove_prefix(blank + 1);
      }
      CommandDef& own = child_level(*level, rest);
      own.description = entry.description;
      own.args = entry.args;
    }
    return top;
  }();
  return tree;
}

// An argument as defined on one CLI11 level.
struct Bound {
  const ArgDef* def;
  CLI::Option* opt;
};

// One level of the defined command line, mirroring the CLI11 sub-command tree. A level's
// arguments and sub-commands are defined when the parse enters it (or its help is asked for),
// so a run pays only for the levels on its path.
struct Level {
  const CommandDef* def = nullptr;
  CLI::App* app = nullptr;
  bool defined = false;
  std::vector<Bound> own;
  std::vector<Bound> globals;  // same order as global_args() at every level
  std::vector<std::unique_ptr<Level>> children;
  CLI::App* help = nullptr;  // the `help` sub-command, on levels that have sub-commands
  std::vector<std::string> help_words;
};

std::string upper(std::string_view key) {
  std::string out(key);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string value_label(const ArgDef& def) {
  return "<" + (def.value_name.empty() ? upper(def.key) : def.value_name) + ">";
}

// What the help shows after an option's names: value name, default and environment variable.
std::string option_text(const ArgDef& def) {
  std::string text = value_label(def);
  if (!def.default_value.empty()) text += " [default: " + def.default_value + "]";
  if (!def.env.empty()) text += " [env: " + def.env + "]";
  return text;
}

CLI::Option* add_arg(CLI::App& app, const ArgDef& def) {
  if (def.flag) {
    CLI::Option* opt = app.add_flag(def.names, def.help);
    // A flag takes no value: `--ci-mode=false` must not count as the flag being given.
    opt->disable_flag_override();
    return opt;
  }
  CLI::Option* opt = app.add_option(def.names, CLI::callback_t{}, def.help);
  opt->expected(1);
  opt->type_name(value_label(def));  // names the value in "1 required ... missing"
  // Given twice, the later one wins, as with global options given at two levels.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  opt->option_text(option_text(def));
  return opt;
}

void define_level(Level& level) {
  if (level.defined) return;
  level.defined = true;
  CLI::App& app = *level.app;
  const CommandDef& def = *level.def;
  for (const ArgDef& arg : def.args) level.own.push_back({&arg, add_arg(app, arg)});
  for (const ArgDef& arg : global_args()) level.globals.push_back({&arg, add_arg(app, arg)});
  if (def.subcommands.empty()) return;
  // One sub-command at most; an undefined word after it is then a usage error.
  app.require_subcommand(0, 1);
  for (const CommandDef& sub : def.subcommands) {
    auto child = std::make_unique<Level>();
    child->def = &sub;
    child->app = app.add_subcommand(sub.name, sub.description);
    // CLI11 calls this on entering the sub-command, before it reads the sub-command's words.
    child->app->preparse_callback([level = child.get()](std::size_t) { define_level(*level); });
    level.children.push_back(std::move(child));
  }
  level.help = app.add_subcommand("help", kHelpSubcommandText);
  level.help->add_option("subcommand", level.help_words, "The subcommand whose help to print")
      ->type_name("<SUBCOMMAND>");
}

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return kDefaultProgramName;
  const std::string& path = argv.front();
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? kDefaultProgramName : name;
}

// The selected sub-command of a level, if any (one at most).
CLI::App* selected(const CLI::App* app) {
  auto subs = app->get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

// Error text, the usage line of the deepest level reached, and the hint.
std::string failure_text(const CLI::App& top, const std::string& message) {
  const CLI::App* level = &top;
  std::string name = top.get_name();
  while (const CLI::App* sub = selected(level)) {
    name += " " + sub->get_name();
    level = sub;
  }
  std::string text = message + "\n";
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(top.get_formatter());
  if (formatter) text += formatter->make_usage(level, name);
  text += "Run with --help for more information.\n";
  return text;
}

// ---- Secrets and UTF-8 in usage errors ----

constexpr std::string_view kSecretOptions[] = {"--github-api-token", "--posthog-api-key"};

bool is_secret_option(std::string_view word) {
  return std::find(std::begin(kSecretOptions), std::end(kSecretOptions), word) != std::end(kSecretOptions);
}

// A command-line word as a usage error may show it: the value of a secret option is masked,
// given as the next word or after "=".
std::string shown_word(const std::vector<std::string>& argv, std::size_t index) {
  const std::string& word = argv[index];
  if (index > 1 && is_secret_option(argv[index - 1])) return kMask;
  for (std::string_view option : kSecretOptions) {
    if (word.size() > option.size() && word.compare(0, option.size(), option) == 0 && word[option.size()] == '=') {
      return std::string(option) + "=" + kMask;
    }
  }
  return word;
}

// Every secret value given on the command line.
std::vector<std::string> secret_values(const std::vector<std::string>& argv) {
  std::vector<std::string> values;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string shown = shown_word(argv, i);
    if (shown == kMask) {
      values.push_back(argv[i]);
    } else if (shown != argv[i]) {
      values.push_back(argv[i].substr(argv[i].find('=') + 1));
    }
  }
  return values;
}

// Replaces every occurrence of a secret value in a message (longest first).
std::string mask_secrets(std::string message, const std::vector<std::string>& argv) {
  std::vector<std::string> values = secret_values(argv);
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& value : values) {
    if (value.empty()) continue;
    for (std::size_t at = message.find(value); at != std::string::npos; at = message.find(value, at + 3)) {
      message.replace(at, value.size(), kMask);
    }
  }
  return message;
}

// CLI11 gathers unexpected words level by level; the message lists them in command-line order
// (each word placed at the latest unused position that holds it), secrets masked.
std::string extras_message(const CLI::App& top, const std::vector<std::string>& argv) {
  std::vector<bool> used(argv.size(), false);
  std::vector<std::size_t> positions;
  for (const std::string& word : top.remaining(true)) {
    for (std::size_t i = argv.size(); i-- > 1;) {
      if (!used[i] && argv[i] == word) {
        used[i] = true;
        positions.push_back(i);
        break;
      }
    }
  }
  std::sort(positions.begin(), positions.end());
  const std::vector<std::string> secrets = secret_values(argv);
  std::string words;
  for (std::size_t i : positions) {
    // A stray word that repeats a secret value is masked as well.
    const bool repeats_secret = std::find(secrets.begin(), secrets.end(), argv[i]) != secrets.end();
    words += (words.empty() ? "" : " ") + (repeats_secret ? std::string(kMask) : shown_word(argv, i));
  }
  return std::string(positions.size() > 1 ? "The following arguments were not expected: "
                                          : "The following argument was not expected: ") +
         words;
}

// The option's name as the user types it: its long form when it has one.
std::string display_name(const ArgDef& def) {
  const std::size_t comma = def.names.rfind(',');
  return comma == std::string::npos ? def.names : def.names.substr(comma + 1);
}

const ArgDef* find_def(const CommandDef& def, std::string_view key) {
  for (const ArgDef& arg : def.args) {
    if (arg.key == key) return &arg;
  }
  for (const CommandDef& sub : def.subcommands) {
    if (const ArgDef* found = find_def(sub, key)) return found;
  }
  return nullptr;
}

// The first value (options and environment fallbacks, every level) that is not UTF-8.
std::optional<std::string> non_utf8_option(const ParsedArgs& args) {
  for (const auto& [key, value] : args.values) {
    if (platform::text::is_valid_utf8(value)) continue;
    const ArgDef* def = find_def(command_tree(), key);
    if (def == nullptr) {
      for (const ArgDef& arg : global_args()) {
        if (arg.key == key) def = &arg;
      }
    }
    return def ? display_name(*def) : key;
  }
  if (args.subcommand) return non_utf8_option(*args.subcommand);
  return std::nullopt;
}

// The child level whose CLI11 level is `app`, if any (the help sub-command has none).
Level* child_of(const Level* level, const CLI::App* app) {
  if (level == nullptr) return nullptr;
  for (const auto& child : level->children) {
    if (child->app == app) return child.get();
  }
  return nullptr;
}

// The help sub-command: help of its own level, or of the sub-command path it names.
ParseOutcome help_outcome(const CLI::App& top, const std::vector<const CLI::App*>& path, Level* level,
                          const std::vector<std::string>& words) {
  const CLI::App* target = path.back();
  std::string name;
  for (const CLI::App* app : path) name += (name.empty() ? "" : " ") + app->get_name();
  for (const std::string& word : words) {
    auto found = target->get_subcommands(
        [&word](const CLI::App* sub) { return !sub->get_name().empty() && sub->get_name() == word; });
    if (found.empty()) {
      ParseOutcome outcome;
      outcome.exit_status = 1;
      outcome.err = "The subcommand " + platform::text::debug_quote(word) + " was not found\n" +
                    "Run with --help for more information.\n";
      return outcome;
    }
    target = found.front();
    name += " " + word;
    // A level named here was not entered by the parse: its arguments are defined for its help.
    level = child_of(level, target);
    if (level != nullptr) define_level(*level);
  }
  ParseOutcome outcome;
  outcome.out = top.get_formatter()->make_help(target, name, CLI::AppFormatMode::Normal);
  return outcome;
}

// Value and presence of one argument, taken from the CLI11 levels that define it.
struct Resolved {
  std::optional<std::string> value;
  bool present = false;
};

Resolved resolve(const ArgDef& def, const std::vector<CLI::Option*>& occurrences,
                 const platform::env::Lookup& getenv) {
  Resolved r;
  // The levels come in command-line order, so the deepest occurrence is the last given.
  for (CLI::Option* opt : occurrences) {
    if (opt->count() == 0) continue;
    r.present = true;
    if (!def.flag && !opt->results().empty()) r.value = opt->results().back();
  }
  if (r.present) return r;
  if (!def.env.empty() && getenv) {
    std::optional<std::string> env_value = getenv(def.env);
    // A set variable gives its value; an empty one counts as unset only for an option without
    // a default, where it would otherwise give an empty text in place of no value.
    if (env_value && (!env_value->empty() || !def.default_value.empty())) {
      r.present = true;
      if (!def.flag) r.value = *env_value;
      return r;
    }
  }
  if (!def.default_value.empty()) r.value = def.default_value;
  return r;
}

void apply(ParsedArgs& args, const std::string& key, const Resolved& r) {
  if (r.value) args.values[key] = *r.value;
  if (r.present) args.present.insert(key);
}

ParseOutcome collect(const std::vector<Level*>& path, const platform::env::Lookup& getenv) {
  std::vector<ParsedArgs> levels(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    for (const Bound& b : path[i]->own) apply(levels[i], b.def->key, resolve(*b.def, {b.opt}, getenv));
  }
  const auto& globals = global_args();
  for (std::size_t g = 0; g < globals.size(); ++g) {
    std::vector<CLI::Option*> occurrences;
    for (const Level* level : path) occurrences.push_back(level->globals[g].opt);
    Resolved r = resolve(globals[g], occurrences, getenv);
    for (ParsedArgs& args : levels) apply(args, globals[g].key, r);
  }
  // Link the levels from the deepest up.
  for (std::size_t i = path.size(); i-- > 1;) {
    levels[i - 1].subcommand_name = path[i]->def->name;
    levels[i - 1].subcommand = std::make_shared<ParsedArgs>(std::move(levels[i]));
  }
  ParseOutcome outcome;
  outcome.args = std::move(levels.front());
  return outcome;
}

void write_stream(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}


}  // namespace

const std::vector<CommandEntry>& cli_commands() {
  static const std::vector<CommandEntry> table = [] {
    const std::string pager_note = "Will require setting the pager to cat: `gh config set pager cat`";
    const std::string update_pr = "Update PR in Github with the info stored locally";
    return std::vector<CommandEntry>{
        {"issues", "Manage issues", {}, kNeedsNothing, nullptr},
        {"issues create", "Create a new issue", {}, kNeedsNothing, ticket::issues_create_command},
        {"issues implement",
         "implement an existing issue",
         {option("issue_id", "--issue-id", "Start implementing a new issue")},
         kNeedsNothing,
         ticket::issues_implement_command},
        {"branch", pager_note, {}, kNeedsNothing, nullptr},
        {"branch create-pr-template", "", {}, kNeedsBranch, ticket::branch_create_pr_template_command},
        {"branch show-pr-template", "", {}, kNeedsBranch, ticket::branch_show_pr_template_command},
        {"branch update-pr", update_pr, {}, kNeedsBranch | kNeedsGh, ticket::branch_update_pr_command},
        {"branch update_pr", update_pr, {}, kNeedsBranch | kNeedsGh, ticket::branch_update_pr_command},
        {"branch create",
         "Create a new PR",
         {option("title", "--title", "prefill the pr title"),
          flag("push", "--push-branch", "Push the branch to the origin")},
         kNeedsBranch | kNeedsUnprotected | kNeedsGh,
         ticket::branch_create_command},
        {"branch commit",
         "Create a commit from the stashed files.",
         {option("type", "-t,--type", "Type of PR"), option("scope", "-s,--scope", "Scope of changes", "type"),
          option("message", "-m,--message", "Commit message", "message"),
          option("prefix", "-p,--prefix", "Issue prefix", "prefix")},
         kNeedsBranch | kNeedsUnprotected,
         commit::branch_commit_command},
        {"progress",
         pager_note,
         {option("projects", "--projects", "Comma-separated list of projects to check for progress", {},
                 "VARNELO_PROGRESS_PROJECTS", "1,2,3"),
          flag("slack_formatting", "--slack-formatting", "Format progress output for slack")},
         kNeedsNothing,
         progress::progress_command},
        {"usage", "Get app and feature usage report", {}, kNeedsNothing, progress_output::usage_command},
        // Given alone, `ticket` runs its handler, which does nothing.
        {"ticket", "Work on GitHub issues and on the current branch's PR", {}, kNeedsNothing, ticket::ticket_command},
        {"ticket issue",
         "Prepare an issue with Claude and start implementing it",
         {option("issue_id", "--issue-id", "The number of the issue to implement")},
         kNeedsNothing,
         ticket::ticket_issue_command},
        {"ticket issues", "Pick one of your GitHub issues and start implementing it", {}, kNeedsNothing,
         ticket::ticket_issues_command},
        {"ticket spaces", "Refresh the saved list of your GitHub repositories", {}, kNeedsNothing,
         ticket::ticket_spaces_command},
        {"ticket update_pr", update_pr, {}, kNeedsBranch | kNeedsGh, ticket::ticket_update_pr_command},
    };
  }();
  return table;
}

const CommandEntry* cli_find_command(std::string_view path) {
  for (const CommandEntry& entry : cli_commands()) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

namespace {

// `--version` alone: the text CLI11 would print, without defining the command line.
bool asks_version_only(const std::vector<std::string>& argv) {
  return argv.size() == 2 && (argv[1] == "--version" || argv[1] == "-V");
}

// No words at all: the top level's environment fallbacks and defaults, as the full parse gives
// them. Nothing when a value is refused (the full parse then reports it).
std::optional<ParsedArgs> parse_no_words(const platform::env::Lookup& getenv) {
  ParsedArgs args;
  for (const ArgDef& def : command_tree().args) apply(args, def.key, resolve(def, {}, getenv));
  for (const ArgDef& def : global_args()) apply(args, def.key, resolve(def, {}, getenv));
  if (non_utf8_option(args)) return std::nullopt;
  return args;
}

}  // namespace

ParseOutcome cli_parse(const std::vector<std::string>& argv, const platform::env::Lookup& getenv) {
  // The most frequent runs need no command-line definition at all.
  if (asks_version_only(argv)) {
    ParseOutcome outcome;
    outcome.out = std::string(kTitle) + " " + kVersion + "\n";
    return outcome;
  }
  if (argv.size() <= 1) {
    if (auto args = parse_no_words(getenv)) {
      ParseOutcome outcome;
      outcome.args = std::move(*args);
      return outcome;
    }
  }
  CLI::App app{"", program_name(argv)};
  app.set_version_flag("-V,--version", std::string(kTitle) + " " + kVersion);
  app.failure_message([&argv](const CLI::App* top, const CLI::Error& e) {
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    // Unexpected words are masked one by one; any other message has every secret value cut out.
    return failure_text(*top, extras ? extras_message(*top, argv) : mask_secrets(e.what(), argv));
  });
  Level top;
  top.def = &command_tree();
  top.app = &app;
  define_level(top);

  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    int code = app.exit(e, out, err);
    ParseOutcome outcome;
    outcome.exit_status = code == 0 ? 0 : 1;
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  std::vector<Level*> path{&top};
  std::vector<const CLI::App*> apps{&app};
  for (;;) {
    Level* level = path.back();
    CLI::App* sub = selected(level->app);
    if (sub == nullptr) break;
    if (sub == level->help) return help_outcome(app, apps, level, level->help_words);
    auto child = std::find_if(level->children.begin(), level->children.end(),
                              [sub](const std::unique_ptr<Level>& c) { return c->app == sub; });
    if (child == level->children.end()) break;
    path.push_back(child->get());
    apps.push_back(sub);
  }
  ParseOutcome outcome = collect(path, getenv);
  // Values go into file names, git arguments, stored records and messages: one that is not
  // UTF-8 is refused here, before any command runs.
  if (const auto name = non_utf8_option(*outcome.args)) {
    ParseOutcome refused;
    refused.exit_status = 1;
    refused.err = failure_text(app, "The value of " + *name + " is not valid UTF-8");
    return refused;
  }
  return outcome;
}

ParsedArgs cli_build_and_match(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = cli_parse(args, platform::env::process_lookup);
  if (outcome.args) return std::move(*outcome.args);
  write_stream(stdout, outcome.out);
  write_stream(stderr, outcome.err);
  platform::console::exit_with(outcome.exit_status);
}

}  // namespace varnelo::cli
