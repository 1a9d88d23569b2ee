/*
 * Tests converting the branch, repo, github and global records to and from YAML without touching
 * any files. Round trips with awkward strings check that the writer quotes or blocks what a reader
 * would misread. The error cases fix the exact message text, including the field path and line and
 * column. The lenient cases check that undeclared keys are skipped and that nulls of any spelling
 * read as absent.
 */
#include "state/storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage = varnelo::storage;
using storage::BranchConfigValues;
using storage::BranchYamlConfig;
using storage::GithubSpace;
using storage::GithubYamlConfig;
using storage::RepoYamlConfig;

namespace {

// Fills every field with a value that is awkward for YAML: words that could read as a boolean,
// number or null, text with ": " or a leading "#", leading blanks, embedded and carriage-return
// breaks, non-ASCII characters and a negative exit code.
BranchYamlConfig full_branch_record() {
  BranchYamlConfig c;
  c.branch_name = "123-fix/login";
  c.created_at = "2025-03-07 14:05:09";
  c.updated_at = "2025-03-08 09:00:00";
  c.pr_template = "## Description\n\n🚦 Risk level: low\n\n## How to test\n- [ ] 🧪 run it\n";
  c.commit_message = "yes";
  c.additional_message = std::vector<std::string>{"off", "123", "~", "", "key: value", "# not a comment",
                                                  "  leading blanks", "line one\nline two", "🔗 link"};
  c.last_commit_exit_code = -1;
  c.issue_id = "123";
  c.issue_name = "Fix: login #2";
  c.issue_description = "no final break\n  indented";
  c.claude_suggestion = "\r\ncarriage returns\r\n";
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

TEST(StorageRecords, BranchRecordRoundTripsTrickyTexts) {
  const BranchYamlConfig record = full_branch_record();
  auto text = storage::branch_config_to_yaml(record);
  ASSERT_TRUE(text.ok()) << text.error().message;
  auto back = storage::branch_config_from_yaml(text.value());
  ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text.value();
  // The text is attached to the failure message, so a wrong quoting choice is visible.
  EXPECT_EQ(back.value(), record) << text.value();
  // Every key, in declaration order.
  std::vector<std::string> keys;
  std::istringstream lines(text.value());
  for (std::string line; std::getline(lines, line);) {
    // Top-level keys are the lines that start at column 0 and are not "- " items. Indented
    // block-scalar lines are skipped, which leaves one entry per field in written order.
    if (!line.empty() && line[0] != ' ' && line[0] != '-') keys.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"branch_name", "created_at", "updated_at", "pr_template",
                                            "commit_message", "additional_message", "last_commit_exit_code",
                                            "issue_id", "issue_name", "issue_description", "claude_suggestion"}));
}

TEST(StorageRecords, AbsentFieldsAreWrittenAsNullAndEmptyListsAsEmptySequences) {
  BranchYamlConfig record;
  record.branch_name = "main";
  record.created_at = "2025-03-07 14:05:09";
  auto text = storage::branch_config_to_yaml(record);
  ASSERT_TRUE(text.ok());
  // Absent optionals are written as null rather than omitted, and the stamp stays unquoted.
  EXPECT_EQ(text.value(),
            "branch_name: main\n"
            "created_at: 2025-03-07 14:05:09\n"
            "updated_at: null\n"
            "pr_template: null\n"
            "commit_message: null\n"
            "additional_message: null\n"
            "last_commit_exit_code: null\n"
            "issue_id: null\n"
            "issue_name: null\n"
            "issue_description: null\n"
            "claude_suggestion: null\n");
  EXPECT_EQ(storage::branch_config_from_yaml(text.value()).value(), record);

  // An empty list is written as [] and reads back as present and empty, unlike an absent list.
  record.additional_message = std::vector<std::string>{};
  text = storage::branch_config_to_yaml(record);
  EXPECT_NE(text.value().find("additional_message: []\n"), std::string::npos);
  auto back = storage::branch_config_from_yaml(text.value());
  ASSERT_TRUE(back.value().additional_message.has_value());
  EXPECT_TRUE(back.value().additional_message->empty());
}

TEST(StorageRecords, RepoGithubAndGlobalRecordsRoundTrip) {
  // Positional order is created_at, updated_at, github_project, github_milestone. The milestone
  // "on" must stay a string.
  const RepoYamlConfig repo{"2025-03-07 14:05:09", std::nullopt, "Team 🚦: Board", "on"};
  auto repo_text = storage::repo_config_to_yaml(repo);
  ASSERT_TRUE(repo_text.ok());
  EXPECT_EQ(storage::repo_config_from_yaml(repo_text.value()).value(), repo) << repo_text.value();

  GithubYamlConfig github;
  github.created_at = "2025-03-07 14:05:09";
  github.updated_at = "2025-03-07 14:05:10";
  // The largest int64, a negative id, the name "true" and a multi-line indented description test
  // the space record's quoting.
  github.github_spaces = std::vector<GithubSpace>{
      {INT64_MAX, "varnelo", "ferrow/varnelo", "https://github.com/ferrow/varnelo", ""},
      {-3, "true", "ferrow/true", "https://github.com/ferrow/true", "Multi-line\n  description 🧪\n"}};
  auto github_text = storage::github_config_to_yaml(github);
  ASSERT_TRUE(github_text.ok());
  auto github_back = storage::github_config_from_yaml(github_text.value());
  ASSERT_TRUE(github_back.ok()) << github_back.error().message << "\n" << github_text.value();
  EXPECT_EQ(github_back.value(), github) << github_text.value();

  github.github_spaces = std::vector<GithubSpace>{};
  EXPECT_EQ(storage::github_config_from_yaml(storage::github_config_to_yaml(github).value()).value(), github);

  // An empty editor is quoted as '' so it reads back as a string, while an absent editor is
  // written as null.
  EXPECT_EQ(storage::global_config_to_yaml({std::string()}).value(), "editor: ''\n");
  EXPECT_EQ(storage::global_config_to_yaml({std::nullopt}).value(), "editor: null\n");
}

TEST(StorageRecords, ReadingErrors) {
  const std::string base = "branch_name: x\ncreated_at: now\n";
  // Columns are one-based and point at the offending value: "last_commit_exit_code: " is 23
  // characters, so its value is at column 24. 2147483648 is one past the largest 32-bit signed
  // value. The deep brackets fail at column 135, which is the 128th bracket after the 7 columns of
  // "notes: ".
  const std::vector<std::pair<std::string, std::string>> branch_cases = {
      {"updated_at: x\n", "missing field `branch_name` at line 1 column 1"},
      {"branch_name: x\n", "missing field `created_at` at line 1 column 1"},
      {base + "branch_name: y\n", "duplicate field `branch_name` at line 3 column 1"},
      {base + "last_commit_exit_code: 2147483648\n",
       "last_commit_exit_code: invalid value: integer `2147483648`, expected i32 at line 3 column 24"},
      {base + "last_commit_exit_code: one\n",
       "last_commit_exit_code: invalid type: string \"one\", expected i32 at line 3 column 24"},
      {base + "additional_message: text\n",
       "additional_message: invalid type: string \"text\", expected a sequence at line 3 column 21"},
      {base + "additional_message: [[nested]]\n",
       "additional_message[0]: invalid type: sequence, expected a string at line 3 column 22"},
      {base + "pr_template: {a: b}\n", "pr_template: invalid type: map, expected a string at line 3 column 14"},
      {"- branch_name: x\n", "invalid type: sequence, expected struct BranchYamlConfig at line 1 column 1"},
      {"just text\n", "invalid type: string \"just text\", expected struct BranchYamlConfig at line 1 column 1"},
      {"", "EOF while parsing a value"},
      {base + "---\n" + base, "deserializing from YAML containing more than one document is not supported"},
      {"notes: " + std::string(10000, '[') + std::string(10000, ']') + "\n" + base,
       "recursion limit exceeded at line 1 column 135"},
  };
  for (const auto& [input, expected] : branch_cases) {
    auto result = storage::branch_config_from_yaml(input);
    // ASSERT ends the test at the first input that unexpectedly parses, before error() is read.
    ASSERT_FALSE(result.ok()) << input;
    EXPECT_EQ(result.error().message, expected) << input;
  }

  // Every GithubSpace field is required, and the error path reaches into the item, as in
  // github_spaces[0].id.
  const std::vector<std::pair<std::string, std::string>> github_cases = {
      {"github_spaces:\n- id: 1\n  name: a\n  full_name: b/a\n  url: u\ncreated_at: now\n",
       "github_spaces[0]: missing field `description` at line 2 column 3"},
      {"github_spaces:\n- 5\ncreated_at: now\n",
       "github_spaces[0]: invalid type: integer `5`, expected struct GithubSpace at line 2 column 3"},
      {"github_spaces:\n- id: 9223372036854775808\n  name: a\n  full_name: b\n  url: u\n  description: ''\n"
       "created_at: now\n",
       "github_spaces[0].id: invalid value: integer `9223372036854775808`, expected i64 at line 2 column 7"},
      {"github_spaces: []\n", "missing field `created_at` at line 1 column 1"},
  };
  for (const auto& [input, expected] : github_cases) {
    auto result = storage::github_config_from_yaml(input);
    ASSERT_FALSE(result.ok()) << input;
    EXPECT_EQ(result.error().message, expected) << input;
  }
  EXPECT_EQ(storage::repo_config_from_yaml("github_project: x\n").error().message,
            "missing field `created_at` at line 1 column 1");
}

TEST(StorageRecords, LenientReads) {
  // Undeclared keys of any shape are skipped; nulls of every spelling are absent.
  auto branch = storage::branch_config_from_yaml(
      "notes:\n  deep: [1, {a: [b]}]\nbranch_name: x\ncreated_at: now\nupdated_at: ~\npr_template:\n"
      "commit_message: NULL\nissue_id: !!null ''\nissue_name: 'null'\nlast_commit_exit_code: -1\n"
      "additional_message: Null\n");
  ASSERT_TRUE(branch.ok()) << branch.error().message;
  // ~, an empty value, NULL, Null and !!null all read as absent.
  EXPECT_FALSE(branch.value().updated_at);
  EXPECT_FALSE(branch.value().pr_template);
  EXPECT_FALSE(branch.value().commit_message);
  EXPECT_FALSE(branch.value().issue_id);
  EXPECT_FALSE(branch.value().additional_message);
  // A quoted 'null' stays a string.
  EXPECT_EQ(branch.value().issue_name, "null");
  EXPECT_EQ(branch.value().last_commit_exit_code, -1);

  auto github = storage::github_config_from_yaml("github_spaces: null\ncreated_at: now\n");
  ASSERT_TRUE(github.ok());
  // A null list is absent, not empty.
  EXPECT_FALSE(github.value().github_spaces);

  // An empty document is a mapping without keys.
  EXPECT_EQ(storage::repo_config_from_yaml("---\n").error().message, "missing field `created_at` at line 2 column 1");
}

