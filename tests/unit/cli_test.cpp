/*
 * Tests the command-line parser and the command table through their public helpers. cli_parse
 * takes the words, program name first, plus an environment lookup, and returns a ParseOutcome:
 * parsed levels on success, or printed text with an exit status for help, version and usage
 * errors. Parsed levels nest one per chosen sub-command; tests walk them with cli_subcommand and
 * query them with cli_value_of and cli_is_present. cli_find_command and cli_commands expose the
 * dispatch table, and cli_debug renders the parsed tree with the token and key masked. Most tests
 * are case tables checked in a loop, with SCOPED_TRACE naming the failing command line.
 */
#include "cli.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/settings.hpp"

namespace {

using varnelo::cli::cli_debug;
using varnelo::cli::cli_is_present;
using varnelo::cli::cli_parse;
using varnelo::cli::cli_subcommand;
using varnelo::cli::cli_value_of;
using varnelo::cli::ParsedArgs;
using varnelo::cli::ParseOutcome;

using Env = std::map<std::string, std::string>;

// Puts the program name in front and turns the map into the lookup cli_parse takes; a name missing
// from the map reads as unset, while one mapped to "" is passed on as empty text, which the
// empty-variable cases rely on.
ParseOutcome parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "varnelo");
  return cli_parse(args, [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Follows the chosen sub-commands by name; nullptr when the path was not chosen.
const ParsedArgs* level_at(const ParsedArgs& top, const std::vector<std::string>& path) {
  // Starts at the top level, so an empty path returns the top itself.
  const ParsedArgs* level = &top;
  for (const std::string& name : path) {
    std::string chosen;
    // Each step takes the sub-command chosen at the current level and requires its name to match:
    // for {"branch", "commit"} both the branch and the commit level must have been chosen, else
    // nullptr.
    level = cli_subcommand(*level, &chosen);
    if (level == nullptr || chosen != name) return nullptr;
  }
  return level;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  // Joins with single blanks for trace labels; {"branch", "commit"} gives "branch commit".
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// One check at one level; present is what cli_is_present must say, which can be false while a
// value exists, as for the "." directory default.
struct Expect {
  std::vector<std::string> level;
  std::string key;
  // nullopt means cli_value_of must give no value at all.
  std::optional<std::string> value;
  bool present;
};

// A command line, the environment it runs with, and the checks on its parsed result.
struct AcceptCase {
  std::vector<std::string> args;
  Env env;
  std::vector<Expect> expects;
};

// Level paths shared by the cases; the empty one names the top level.
const std::vector<std::string> kTop{};
const std::vector<std::string> kBranch{"branch"};
const std::vector<std::string> kCommit{"branch", "commit"};
const std::vector<std::string> kProgress{"progress"};

TEST(CliParse, AcceptedCommandLinesGiveValuesAndPresence) {
  const std::vector<AcceptCase> cases = {
      // The base directory only before the first sub-command; "." by default, not present.
      {{"-d", "repo", "branch", "commit"}, {}, {{kTop, "directory", "repo", true}}},
      {{"branch", "commit"}, {}, {{kTop, "directory", ".", false}}},
      {{"--directory=repo"}, {}, {{kTop, "directory", "repo", true}}},
      {{"-d", "a", "-d", "b"}, {}, {{kTop, "directory", "b", true}}},
      // Global flags before, between or after the sub-commands reach every level of the path.
      {{"--ci-mode", "-n", "branch", "commit"},
       {},
       {{kTop, "ci_mode", std::nullopt, true},
        {kBranch, "ci_mode", std::nullopt, true},
        {kCommit, "ci_mode", std::nullopt, true},
        {kCommit, "no_verify", std::nullopt, true},
        {kTop, "no_verify", std::nullopt, true}}},
      {{"branch", "commit", "--ci-mode", "-n"},
       {},
       {{kTop, "ci_mode", std::nullopt, true},
        {kTop, "no_verify", std::nullopt, true},
        {kCommit, "ci_mode", std::nullopt, true},
        {kCommit, "no_verify", std::nullopt, true}}},
      {{"branch", "--claude", "commit"},
       {},
       {{kTop, "claude", std::nullopt, true}, {kCommit, "claude", std::nullopt, true}}},
      {{"branch", "commit"},
       {},
       {{kCommit, "ci_mode", std::nullopt, false}, {kCommit, "no_verify", std::nullopt, false}}},
      // A global given at two levels: the later one wins everywhere.
      {{"--mcp-config", "a.json", "branch", "commit", "--mcp-config", "b.json"},
       {},
       {{kTop, "mcp_config", "b.json", true}, {kCommit, "mcp_config", "b.json", true}}},
      // Environment variables: used when the option is absent, the option wins, empty is unset.
      {{}, {{"GITHUB_API_TOKEN", "env-token"}}, {{kTop, "github_api_token", "env-token", true}}},
      {{"--github-api-token", "cli-token"},
       {{"GITHUB_API_TOKEN", "env-token"}},
       {{kTop, "github_api_token", "cli-token", true}}},
      {{}, {{"GITHUB_API_TOKEN", ""}}, {{kTop, "github_api_token", std::nullopt, false}}},
      {{}, {{"QUILLKIT_CONFIG_DIRECTORY", "/cfg"}}, {{kTop, "config_directory", "/cfg", true}}},
      {{"-c", "/mine"},
       {{"QUILLKIT_CONFIG_DIRECTORY", "/cfg"}},
       {{kTop, "config_directory", "/mine", true}}},
      // Non-global options are not visible below the top level.
      {{"-c", "/mine", "branch"}, {}, {{kBranch, "config_directory", std::nullopt, false}}},
      // Progress: default, variable and option for the projects; PostHog values after the
      // sub-command or from the environment reach the top level.
      {{"progress"}, {}, {{kProgress, "projects", "1,2,3", false}}},
      {{"progress"}, {{"VARNELO_PROGRESS_PROJECTS", "4,5"}}, {{kProgress, "projects", "4,5", true}}},
      // Set but empty, the variable still gives its value (one empty project), not the default.
      {{"progress"}, {{"VARNELO_PROGRESS_PROJECTS", ""}}, {{kProgress, "projects", "", true}}},
      {{"progress", "--projects", "9"},
       {{"VARNELO_PROGRESS_PROJECTS", "4,5"}},
       {{kProgress, "projects", "9", true}}},
      {{"progress", "--posthog-api-key", "key", "--posthog-project-id", "42"},
       {},
       {{kTop, "posthog_api_key", "key", true}, {kTop, "posthog_project_id", "42", true}}},
      {{"progress"},
       {{"POSTHOG_API_KEY", "env-key"}},
       {{kTop, "posthog_api_key", "env-key", true}, {kProgress, "posthog_api_key", "env-key", true}}},
      // Sub-command arguments, attached values and flags that take no value.
      {{"branch", "create", "--push-branch", "--title", "T"},
       {},
       {{{"branch", "create"}, "push", std::nullopt, true},
        {{"branch", "create"}, "title", "T", true}}},
      {{"branch", "commit", "-mfix it", "--scope=api", "-p", "ABC"},
       {},
       {{kCommit, "message", "fix it", true},
        {kCommit, "scope", "api", true},
        {kCommit, "prefix", "ABC", true},
        {kCommit, "type", std::nullopt, false}}},
      {{"branch", "commit", "-m", "first", "-m", "second"}, {}, {{kCommit, "message", "second", true}}},
      {{"issues", "implement"}, {}, {{{"issues", "implement"}, "issue_id", std::nullopt, false}}},
      {{"issues", "implement", "--issue-id", "12"},
       {},
       {{{"issues", "implement"}, "issue_id", "12", true}}},
      {{"branch", "update_pr"}, {}, {{{"branch", "update_pr"}, "claude", std::nullopt, false}}},
      {{"branch", "update-pr"}, {}, {{{"branch", "update-pr"}, "claude", std::nullopt, false}}},
      // The ticket command: its issue id, and globals after it.
      {{"ticket", "issue", "--issue-id", "12"}, {}, {{{"ticket", "issue"}, "issue_id", "12", true}}},
      {{"ticket", "issue", "--issue-id=1; touch x"},
       {},
       {{{"ticket", "issue"}, "issue_id", "1; touch x", true}}},
      {{"ticket", "issue"}, {}, {{{"ticket", "issue"}, "issue_id", std::nullopt, false}}},
      {{"ticket", "issues", "--mcp-config", "m.json"},
       {},
       {{kTop, "mcp_config", "m.json", true}, {{"ticket", "issues"}, "mcp_config", "m.json", true}}},
      {{"--github-api-token", "t", "ticket", "spaces"}, {}, {{kTop, "github_api_token", "t", true}}},
      {{"ticket", "update_pr"}, {}, {{{"ticket", "update_pr"}, "claude", std::nullopt, false}}},
      {{"ticket"}, {}, {{{"ticket"}, "claude", std::nullopt, false}}},
      // Names no level defines are absent.
      {{}, {}, {{kTop, "editor", std::nullopt, false}}},
      {{"issues", "create"},
       {},
       {{{"issues", "create"}, "title", std::nullopt, false},
        {{"issues", "create"}, "project", std::nullopt, false},
        {{"issues", "create"}, "milestone", std::nullopt, false}}},
  };
  // Every accepted line must print nothing and keep status 0 before its checks are looked at.
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome outcome = parse(c.args, c.env);
    ASSERT_TRUE(outcome.args.has_value()) << outcome.err;
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    for (const Expect& e : c.expects) {
      SCOPED_TRACE(joined(e.level) + " / " + e.key);
      // A missing level means the sub-command path itself was not parsed as expected.
      const ParsedArgs* level = level_at(*outcome.args, e.level);
      ASSERT_NE(level, nullptr);
      EXPECT_EQ(cli_value_of(*level, e.key), e.value);
      EXPECT_EQ(cli_is_present(*level, e.key), e.present);
    }
  }
}

TEST(CliParse, SubcommandLookup) {
  // No words: parsing succeeds and the top level has no chosen sub-command.
  ParseOutcome none = parse({});
  ASSERT_TRUE(none.args);
  std::string name = "unchanged";
  EXPECT_EQ(cli_subcommand(*none.args, &name), nullptr);
  // Without a sub-command the name pointer is left untouched.
  EXPECT_EQ(name, "unchanged");

  ParseOutcome issues = parse({"issues"});
  ASSERT_TRUE(issues.args);
  const ParsedArgs* level = cli_subcommand(*issues.args, &name);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(name, "issues");
  // The name pointer may be omitted; issues alone chooses nothing below it.
  EXPECT_EQ(cli_subcommand(*level), nullptr);
}

// The dispatcher runs the entry whose path the parsed words spell, compared whole and exactly;
// a group has no handler (it says "No subcommand found") unless, as `ticket`, it has its own.
TEST(CommandTable, PathsAreComparedWholeAndExactly) {
  // Near misses that must find nothing: a different case, a hyphen where ticket uses an
  // underscore, a trailing blank, an extra letter, a command under the wrong group, and the empty
  // path.
  for (const std::string path : {"", "Issue", "ticket Issue", "ticket update-pr", "ticket issues ", "ticket spaces2",
                                 "branch ticket", "branch push", "progres"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(varnelo::cli::cli_find_command(path), nullptr);
  }
  // Groups are in the table but carry no handler.
  for (const std::string path : {"issues", "branch"}) {
    const auto* group = varnelo::cli::cli_find_command(path);
    ASSERT_NE(group, nullptr) << path;
    EXPECT_EQ(group->handler, nullptr) << path;
  }
  // Entries with handlers, including ticket itself and both spellings under branch.
  for (const std::string path : {"ticket", "ticket update_pr", "branch update_pr", "branch update-pr", "usage"}) {
    const auto* entry = varnelo::cli::cli_find_command(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_NE(entry->handler, nullptr) << path;
  }
}

// The command line is built from the table: every entry's words parse, and reach exactly the
// level of that entry.
TEST(CommandTable, EveryPathParsesToItsOwnLevel) {
  // Every entry's path, split into words, must parse and lead exactly to its own level.
  for (const varnelo::cli::CommandEntry& entry : varnelo::cli::cli_commands()) {
    SCOPED_TRACE(entry.path);
    std::vector<std::string> words;
    // Splits on single blanks, running while start is at most the size so the last word is taken:
    // "branch commit" gives "branch" (blank at 6), then "commit" (no blank, cut at 13), and start
    // 14 ends the loop.
    for (std::size_t start = 0; start <= entry.path.size();) {
      const std::size_t blank = std::min(entry.path.find(' ', start), entry.path.size());
      words.push_back(entry.path.substr(start, blank - start));
      start = blank + 1;
    }
    ParseOutcome parsed = parse(words);
    ASSERT_TRUE(parsed.args) << parsed.err;
    const ParsedArgs* level = level_at(*parsed.args, words);
    ASSERT_NE(level, nullptr);
    // The reached level chose nothing further, so the path stopped where the entry says.
    EXPECT_EQ(cli_subcommand(*level), nullptr);
  }
}

// Expected status plus text parts each stream must contain.
struct PrintCase {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;  // empty list: nothing on standard output
  std::vector<std::string> err_has;  // empty list: nothing on standard error
};

TEST(CliParse, HelpVersionAndUsageErrorsEndWithTheirStatus) {
  // The token's help line is built from the settings constant, so the test follows it.
  const std::string token_help = std::string("A Github fine grained personal access token. See ") +
                                 varnelo::settings::kGithubTokenDocsUrl + " \n";
  const std::vector<PrintCase> cases = {
      {{"-h"},
       0,
       {"Usage: varnelo [OPTIONS] [SUBCOMMAND]", "-d,--directory <directory>",
        "Optional directory to start from", token_help,
        " You might require organization approval before being able to use it.\n",
        "-n,--no-verify", "Manage issues", "Get app and feature usage report"},
       {}},
      {{"branch", "--help"},
       0,
       {"Usage: varnelo branch [OPTIONS] [SUBCOMMAND]",
        "Will require setting the pager to cat: `gh config set pager cat`", "update_pr",
        "Create a commit from the stashed files.", "--ci-mode"},
       {}},
      {{"branch", "commit", "-h"}, 0, {"Usage: varnelo branch commit [OPTIONS]", "-s,--scope <type>"}, {}},
      {{"-V"}, 0, {"Quillmark 1.0\n"}, {}},
      {{"--version"}, 0, {"Quillmark 1.0\n"}, {}},
      {{"--bogus"}, 1, {}, {"--bogus", "Run with --help"}},
      {{"-d"}, 1, {}, {"--directory"}},
      {{"branch", "commit", "-m"}, 1, {}, {"--message"}},
      {{"branch", "push"}, 1, {}, {"push", "Usage: varnelo branch"}},
      {{"branch", "ticket"}, 1, {}, {"ticket"}},
      {{"branch", "commit", "-d", "repo"}, 1, {}, {"-d"}},
      {{"branch", "commit", "--github-api-token", "t"}, 1, {}, {"--github-api-token"}},
      {{"branch", "-V"}, 1, {}, {"-V"}},
      {{"branch", "commit", "extra"}, 1, {}, {"extra"}},
      {{"issues", "create", "implement"}, 1, {}, {"implement"}},
      {{"branch", "usage"}, 1, {}, {"usage"}},
      {{"--ci-mode=false"}, 1, {}, {"ci-mode"}},
      {{"help", "nope"}, 1, {}, {"nope"}},
      {{"ticket", "--help"},
       0,
       {"Usage: varnelo ticket [OPTIONS] [SUBCOMMAND]", "issue", "issues", "spaces", "update_pr"},
       {}},
      {{"ticket", "issue", "-h"}, 0, {"--issue-id"}, {}},
      {{"ticket", "update-pr"}, 1, {}, {"update-pr"}},
      {{"ticket", "Issue"}, 1, {}, {"Issue"}},
      {{"ticket", "issues", "--issue-id", "1"}, 1, {}, {"--issue-id"}},
      {{"ticket", "spaces", "--github-api-token", "t"}, 1, {}, {"--github-api-token"}},
  };
  // None of these produce parsed arguments; the outcome is only printed text and a status.
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome outcome = parse(c.args);
    EXPECT_FALSE(outcome.args.has_value());
    EXPECT_EQ(outcome.exit_status, c.status);
    // An empty list demands an empty stream; otherwise only the listed parts are checked, not the
    // whole text.
    if (c.out_has.empty()) {
      EXPECT_EQ(outcome.out, "");
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(outcome.err, "");
    }
    for (const std::string& text : c.out_has) EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    for (const std::string& text : c.err_has) EXPECT_NE(outcome.err.find(text), std::string::npos) << text;
  }
}

TEST(CliParse, HelpSubcommandPrintsTheHelpOfItsLevelOrOfTheNamedOne) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"help"}, {"--help"}},
      {{"branch", "help"}, {"branch", "--help"}},
      {{"issues", "help"}, {"issues", "--help"}},
      {{"help", "branch", "commit"}, {"branch", "commit", "--help"}},
      {{"issues", "help", "implement"}, {"issues", "implement", "--help"}},
  };
  // Each help sub-command form is run beside the equivalent --help form, and the outputs must
  // match exactly.
  for (const auto& [help_args, flag_args] : cases) {
    SCOPED_TRACE(joined(help_args));
    ParseOutcome by_subcommand = parse(help_args);
    ParseOutcome by_flag = parse(flag_args);
    EXPECT_FALSE(by_subcommand.args.has_value());
    EXPECT_EQ(by_subcommand.exit_status, 0);
    EXPECT_EQ(by_subcommand.err, "");
    // Non-empty, so two empty outputs cannot pass the comparison.
    EXPECT_FALSE(by_subcommand.out.empty());
    EXPECT_EQ(by_subcommand.out, by_flag.out);
  }
}

TEST(CliParse, ProgramNameInUsageIsTheBinaryName) {
  // The program is given as a full path and no environment lookup is passed.
  ParseOutcome outcome = cli_parse({"/opt/tools/varnelo", "-h"}, nullptr);
  // rfind with position 0 tests that the output starts with the text, showing only the base name
  // of the program is used.
  EXPECT_EQ(outcome.out.rfind("Usage: varnelo [OPTIONS]", 0), 0u) << outcome.out;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Restarts one character past each match, so overlapping matches count: "aaa" holds "aa" twice.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CliDebug, MasksTokenAndKeyAtEveryLevel) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    // Checked to show that masking leaves ordinary values visible.
    std::string visible;     // a value that is not secret and must show
    // The key is global, so every level on the chosen path holds a copy: top, branch and commit
    // give 3, top and progress give 2.
    std::size_t key_levels;  // levels that hold the PostHog key (a global)
  };
  const std::vector<Case> cases = {
      {{"--github-api-token", "tok-secret", "branch", "commit", "--posthog-api-key", "key-secret",
        "-m", "visible message"},
       {},
       "\"commit\", ParsedArgs { values: {\"message\": \"visible message\"",
       3},
      {{"progress", "--projects", "7"},
       {{"GITHUB_API_TOKEN", "tok-secret"}, {"POSTHOG_API_KEY", "key-secret"}},
       "\"progress\", ParsedArgs { values: {\"posthog_api_key\": ***, \"projects\": \"7\"}",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome outcome = parse(c.args, c.env);
    ASSERT_TRUE(outcome.args);
    std::string text = cli_debug(*outcome.args);
    // Neither secret may appear anywhere, whether it came from an option or from the environment.
    EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("key-secret"), std::string::npos) << text;
    // The token shows masked exactly once, at the top level only.
    EXPECT_EQ(occurrences(text, "\"github_api_token\": ***"), 1u) << text;
    EXPECT_EQ(occurrences(text, "\"posthog_api_key\": ***"), c.key_levels) << text;
    EXPECT_NE(text.find(c.visible), std::string::npos) << text;
  }
}

}  // namespace

// A run without words is read without the command-line definition: its result must be the one a
// definition gives, down to presence and defaults.
TEST(CliParse, NoWordsGiveTheDefinedDefaultsAndEnvironment) {
  const Env env = {{"QUILLKIT_CONFIG_DIRECTORY", "/cfg"}, {"GITHUB_API_TOKEN", "t"}, {"POSTHOG_API_KEY", "k"},
                   {"POSTHOG_PROJECT_ID", "42"}, {"VARNELO_PROGRESS_PROJECTS", "4"}};
  // With no words the result must match what the definition gives: the variables' values with
  // presence, the directory default without it.
  ParseOutcome none = parse({}, env);
  ASSERT_TRUE(none.args);
  // VARNELO_PROGRESS_PROJECTS is absent here because progress was not chosen, so its level does
  // not exist.
  EXPECT_EQ(cli_debug(*none.args),
            "ParsedArgs { values: {\"config_directory\": \"/cfg\", \"directory\": \".\", \"github_api_token\": ***, "
            "\"posthog_api_key\": ***, \"posthog_project_id\": \"42\"}, present: {\"config_directory\", "
            "\"github_api_token\", \"posthog_api_key\", \"posthog_project_id\"}, subcommand: None }");
  ParseOutcome bare = parse({});
  ASSERT_TRUE(bare.args);
  // Without any environment only the directory default remains, and nothing is present.
  EXPECT_EQ(cli_debug(*bare.args), "ParsedArgs { values: {\"directory\": \".\"}, present: {}, subcommand: None }");
}

TEST(CliParse, UsageErrorsMaskSecretsAndListWordsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // the error line as printed
  };
  // The stray words are listed in the order given, with secrets masked whether separate or
  // attached with "=", and even a bare word that equals a secret value.
  const std::vector<Case> cases = {
      {{"usage", "--github-api-token", "ghp_SECRET"},
       "The following arguments were not expected: --github-api-token ***"},
      {{"usage", "--github-api-token=ghp_SECRET", "b", "a"},
       "The following arguments were not expected: --github-api-token=*** b a"},
      {{"--posthog-api-key", "phc_KEY", "branch", "commit", "--github-api-token", "ghp_SECRET", "x"},
       "The following arguments were not expected: --github-api-token *** x"},
      {{"branch", "commit", "stray"}, "The following argument was not expected: stray"},
      {{"ticket", "spaces", "--posthog-api-key=phc_KEY", "--github-api-token=ghp_SECRET", "phc_KEY"},
       "The following arguments were not expected: --github-api-token=*** ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome outcome = parse(c.args);
    EXPECT_EQ(outcome.exit_status, 1);
    // Neither secret may appear anywhere in the error text.
    EXPECT_EQ(outcome.err.find("ghp_SECRET"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("phc_KEY"), std::string::npos) << outcome.err;
    if (!c.first_line.empty()) {
      // Only the first line is compared; the usage lines follow it.
      EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.first_line);
    }
  }
}

TEST(CliParse, ValuesThatAreNotUtf8AreUsageErrors) {
  // Each value ends in a cut or invalid byte sequence, and the error must name the option, not
  // show the value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"branch", "commit", "-m", "bad\xff"}, "--message"},
      {{"-d", "dir\xc3"}, "--directory"},
      {{"issues", "implement", "--issue-id", "4\xe2\x82"}, "--issue-id"},
      {{"branch", "commit", "--mcp-config=\xff"}, "--mcp-config"},
  };
  for (const auto& [args, name] : cases) {
    SCOPED_TRACE(joined(args));
    ParseOutcome outcome = parse(args);
    EXPECT_FALSE(outcome.args.has_value());
    EXPECT_EQ(outcome.exit_status, 1);
    // rfind at position 0 checks that the error text starts with this line.
    EXPECT_EQ(outcome.err.rfind("The value of " + name + " is not valid UTF-8\n", 0), 0u) << outcome.err;
  }
  // The environment's fallbacks are read the same way; the value itself is never shown.
  ParseOutcome from_env = parse({"usage"}, {{"GITHUB_API_TOKEN", "zq\xff"}});
  EXPECT_EQ(from_env.exit_status, 1);
  EXPECT_NE(from_env.err.find("--github-api-token is not valid UTF-8"), std::string::npos) << from_env.err;
  // The value's valid leading characters must not leak into the message either.
  EXPECT_EQ(from_env.err.find("zq"), std::string::npos);
  // So without any words: the same error and usage line as with a sub-command's.
  ParseOutcome no_words = parse({}, {{"POSTHOG_PROJECT_ID", "7\xc3"}});
  EXPECT_EQ(no_words.exit_status, 1);
  EXPECT_EQ(no_words.err, "The value of --posthog-project-id is not valid UTF-8\nUsage: varnelo [OPTIONS] [SUBCOMMAND]\n"
                          "Run with --help for more information.\n");
  // Valid UTF-8 beyond ASCII passes.
  EXPECT_TRUE(parse({"branch", "commit", "-m", "Grüße 🚦"}).args.has_value());
}
