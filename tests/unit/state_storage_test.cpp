/*
 * Tests the storage layer: converting the branch, repo, github and global records to and from
 * YAML, the reversible mapping from branch names to file names, the merge rules that build each
 * saved record from the stored one, and loading and saving against real temporary folders. Cases
 * where the code under test stops the process, prints, or reads environment variables run their
 * body in a forked child through run_child. The parent can then compare the exit status and both
 * output streams without ending the test binary. The file helpers read and write exact bytes, so a
 * test can plant a damaged file and later prove a failed save left it unchanged.
 */
#include "state/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;
namespace storage = varnelo::storage;
using storage::BranchConfigValues;
using storage::BranchYamlConfig;
using storage::GithubSpace;
using storage::GithubYamlConfig;
using storage::RepoYamlConfig;
using varnelo::test::stop_of;
using varnelo::test::stops_with;
using varnelo::test::TempDir;

namespace {

// Returns the file's bytes with no newline translation. A missing file gives an empty string,
// because the unopened stream yields nothing to copy.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Creates any missing parent folders first, so a test can plant a file inside .commit_message
// before the code under test has made that folder. The temporary stream is flushed and closed at
// the end of the statement.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `body` in a child process with standard output captured and standard input from
// /dev/null; gives the exit status and what it printed (standard error separately).
struct ChildResult {
  // Stays -1 only before run_child fills it. Afterwards it holds the child's exit code, or 128
  // plus the signal number when a signal ended the child.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads from the descriptor's current position until end of file or a read error, then closes it.
// The caller must rewind first, because the child's writes left the shared offset at the end.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
  ::close(fd);
  return text;
}

// Flushing every stdio stream before the fork keeps text that is still buffered from being written
// twice, once by each process.
ChildResult run_child(const std::function<void()>& body) {
  fflush(nullptr);
  // mkstemp overwrites the trailing X characters in place, so the arrays must be writable. They
  // then hold the generated names used by the unlink calls at the end.
  char out_name[] = "/tmp/storage_test_out.XXXXXX";
  char err_name[] = "/tmp/storage_test_err.XXXXXX";
  // Capturing into files rather than pipes means a child that prints a lot cannot block on a full
  // pipe while the parent sits in waitpid.
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard input becomes /dev/null, so code that would prompt finds no terminal and no input
    // instead of waiting on the test's own terminal.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The status stays 0 when the body returns normally. An exception other than Stop is not
    // caught here, so it ends the child abnormally and shows up through the signal branch below.
    int status = 0;
    try {
      body();
    } catch (const varnelo::platform::console::Stop& stop) {
      status = varnelo::platform::console::report(stop);  // as main ends a stopped run
    }
    // _exit below skips stdio flushing and static destructors, so this flush is what moves
    // buffered output into the capture files.
    fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult result;
  // For example, an exit(101) gives 101, and a child ended by signal 6 gives 134.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  // Both reads follow the rewinds above; without them the shared offsets would still sit at the
  // end and drain would return empty strings.
  result.out = drain(out_fd);
  result.err = drain(err_fd);
  ::unlink(out_name);
  ::unlink(err_name);
  return result;
}

// Fills every field with a value that is awkward for YAML. These include plain words a reader
// could take as a boolean, number or null ("yes", "off", "123", "~", ""), text containing ": " or
// starting with "#", leading blanks, embedded and carriage-return line breaks, non-ASCII
// characters and a negative exit code. A round trip succeeds only if the writer quotes or blocks
// each one.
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
  // The text is attached to every failure message, so a wrong quoting choice can be seen directly.
  auto text = storage::branch_config_to_yaml(record);
  ASSERT_TRUE(text.ok()) << text.error().message;
  auto back = storage::branch_config_from_yaml(text.value());
  ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text.value();
  EXPECT_EQ(back.value(), record) << text.value();
  // Every key, in declaration order.
  std::vector<std::string> keys;
  std::istringstream lines(text.value());
  for (std::string line; std::getline(lines, line);) {
    // Only lines that start at column 0 and are not list items count as top-level keys. Indented
    // block-scalar lines and "- " items are skipped, so for example "additional_message:" followed
    // by "- off" contributes only additional_message.
    if (!line.empty() && line[0] != ' ' && line[0] != '-') keys.push_back(line.substr(0, line.find(':')));
  }
  // The writer emits every field, including absent ones, in the order the record declares them.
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
  // Absent optionals are written as the word null rather than left out, and the time stamp stays
  // an unquoted scalar.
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
  // Reading the null-filled text gives back the same record, so a written null reads as absent.
  EXPECT_EQ(storage::branch_config_from_yaml(text.value()).value(), record);

  // An empty list is kept apart from no list: it is written as [] and read back as a present but
  // empty vector.
  record.additional_message = std::vector<std::string>{};
  text = storage::branch_config_to_yaml(record);
  EXPECT_NE(text.value().find("additional_message: []\n"), std::string::npos);
  auto back = storage::branch_config_from_yaml(text.value());
  ASSERT_TRUE(back.value().additional_message.has_value());
  EXPECT_TRUE(back.value().additional_message->empty());
}

TEST(StorageRecords, RepoGithubAndGlobalRecordsRoundTrip) {
  // Positional order is created_at, updated_at, github_project, github_milestone, as the merge
  // test below confirms. The project contains ": " and a non-ASCII character, and the milestone
  // "on" must stay a string.
  const RepoYamlConfig repo{"2025-03-07 14:05:09", std::nullopt, "Team 🚦: Board", "on"};
  auto repo_text = storage::repo_config_to_yaml(repo);
  ASSERT_TRUE(repo_text.ok());
  EXPECT_EQ(storage::repo_config_from_yaml(repo_text.value()).value(), repo) << repo_text.value();

  GithubYamlConfig github;
  github.created_at = "2025-03-07 14:05:09";
  github.updated_at = "2025-03-07 14:05:10";
  // The largest int64 and a negative id, a name "true" that must stay a string, an empty
  // description and a multi-line indented one exercise the space record's quoting.
  github.github_spaces = std::vector<GithubSpace>{
      {INT64_MAX, "varnelo", "ferrow/varnelo", "https://github.com/ferrow/varnelo", ""},
      {-3, "true", "ferrow/true", "https://github.com/ferrow/true", "Multi-line\n  description 🧪\n"}};
  auto github_text = storage::github_config_to_yaml(github);
  ASSERT_TRUE(github_text.ok());
  auto github_back = storage::github_config_from_yaml(github_text.value());
  ASSERT_TRUE(github_back.ok()) << github_back.error().message << "\n" << github_text.value();
  EXPECT_EQ(github_back.value(), github) << github_text.value();

  // An empty space list must come back present and empty, just as additional_message does.
  github.github_spaces = std::vector<GithubSpace>{};
  EXPECT_EQ(storage::github_config_from_yaml(storage::github_config_to_yaml(github).value()).value(), github);

  // The global record holds only editor. An empty string is written quoted as '' so it reads back
  // as a string, while an absent editor is written as null.
  EXPECT_EQ(storage::global_config_to_yaml({std::string()}).value(), "editor: ''\n");
  EXPECT_EQ(storage::global_config_to_yaml({std::nullopt}).value(), "editor: null\n");
}

// Each message gives the field path, the problem, and a one-based line and column. The path uses
// [index] for list items and .name for nested fields. A missing field points at the start of the
// mapping, and a bad value points at the value itself: "last_commit_exit_code: " is 23 characters,
// so its value starts at column 24.
TEST(StorageRecords, ReadingErrors) {
  const std::string base = "branch_name: x\ncreated_at: now\n";
  // 2147483648 is one past the largest 32-bit signed value, so it is rejected rather than wrapped.
  // The 10000 brackets under the undeclared key notes still fail, so skipping unknown keys does
  // not bypass the depth limit. "notes: " takes 7 columns, which puts column 135 at the 128th
  // bracket. Empty input is an EOF error, and a second document after --- is rejected, not
  // ignored.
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
  // ASSERT ends the test at the first input that unexpectedly parses, before error() is read from
  // a successful result.
  for (const auto& [input, expected] : branch_cases) {
    auto result = storage::branch_config_from_yaml(input);
    ASSERT_FALSE(result.ok()) << input;
    EXPECT_EQ(result.error().message, expected) << input;
  }

  // Every GithubSpace field is required, including description, and a list item must itself be a
  // mapping. 9223372036854775808 is one past the largest int64, and its error path reaches into
  // the item as github_spaces[0].id.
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
  // created_at is required in the repo record as well.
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
  // ~, an empty value, NULL, Null and an explicit !!null tag all read as absent.
  EXPECT_FALSE(branch.value().updated_at);
  EXPECT_FALSE(branch.value().pr_template);
  EXPECT_FALSE(branch.value().commit_message);
  EXPECT_FALSE(branch.value().issue_id);
  EXPECT_FALSE(branch.value().additional_message);
  // A quoted 'null' is a string and stays the four letters.
  EXPECT_EQ(branch.value().issue_name, "null");
  EXPECT_EQ(branch.value().last_commit_exit_code, -1);

  // A null list reads as absent, not as an empty list.
  auto github = storage::github_config_from_yaml("github_spaces: null\ncreated_at: now\n");
  ASSERT_TRUE(github.ok());
  EXPECT_FALSE(github.value().github_spaces);

  // An empty document is a mapping without keys.
  EXPECT_EQ(storage::repo_config_from_yaml("---\n").error().message, "missing field `created_at` at line 2 column 1");
}

TEST(StorageRecords, DiagnosticForm) {
  // debug renders a record on one line as Name { field: value, ... }. Absent values show as None
  // and present optionals as Some(...). Strings appear in double quotes with inner quotes
  // backslash-escaped, and the required strings appear without Some.
  BranchYamlConfig record;
  record.branch_name = "main";
  record.created_at = "now";
  record.additional_message = std::vector<std::string>{"a\"b"};
  record.last_commit_exit_code = 1;
  EXPECT_EQ(storage::debug(record),
            "BranchYamlConfig { branch_name: \"main\", created_at: \"now\", updated_at: None, pr_template: None, "
            "commit_message: None, additional_message: Some([\"a\\\"b\"]), last_commit_exit_code: Some(1), "
            "issue_id: None, issue_name: None, issue_description: None, claude_suggestion: None }");
}

// ---------------------------------------------------------------------------------------------
// Branch file names

TEST(StorageFileNames, EncodingIsReversibleAndKeepsPlainNames) {
  // Branch names become file names by percent-encoding with uppercase hex. Path separators, '%',
  // the characters <>:"|?* and control bytes are encoded, while other bytes, including non-ASCII
  // UTF-8, are kept. A name that would equal repo or github gets its first letter encoded so it
  // cannot clash with those files, but repository, which only starts the same, is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main", "main.yaml"},
      {"123-fix-login-page", "123-fix-login-page.yaml"},
      {"feature/x", "feature%2Fx.yaml"},
      {"a/b/c", "a%2Fb%2Fc.yaml"},
      {"back\\slash", "back%5Cslash.yaml"},
      {"100%", "100%25.yaml"},
      {"odd<>:\"|?*", "odd%3C%3E%3A%22%7C%3F%2A.yaml"},
      {"ctl\x01", "ctl%01.yaml"},
      {"émoji-🚦", "émoji-🚦.yaml"},
      {"repo", "%72epo.yaml"},
      {"github", "%67ithub.yaml"},
      {"repository", "repository.yaml"},
  };
  for (const auto& [branch, file] : cases) {
    EXPECT_EQ(storage::storage_branch_file_name(branch), file);
    EXPECT_EQ(storage::storage_branch_from_file_name(file), branch) << file;
  }
  // Decoding accepts only what the encoder would write. It rejects the reserved file names, other
  // extensions, a bare extension, lowercase hex, a cut-off escape, non-hex digits, an escape of a
  // character that needs none, and a raw '/'.
  for (const std::string bad : {"repo.yaml", "github.yaml", "x.txt", "x", ".yaml", "a%2fb.yaml", "a%2.yaml",
                                "a%ZZb.yaml", "a%41.yaml", "a/b.yaml"}) {
    EXPECT_EQ(storage::storage_branch_from_file_name(bad), std::nullopt) << bad;
  }
  // Branch files live in the .commit_message folder under the given base folder.
  EXPECT_EQ(storage::storage_branch_file_path("feature/x", "/w"), "/w/.commit_message/feature%2Fx.yaml");
}

// ---------------------------------------------------------------------------------------------
// Merge rules

TEST(StorageMerge, BranchSaves) {
  // First save with only a template.
  BranchYamlConfig first = storage::merge_branch_config(std::nullopt, "b", {.pr_template = "T"}, "S1");
  // With no stored record, both stamps take the save's stamp. The exit code defaults to 1 when the
  // save gives none.
  EXPECT_EQ(first.branch_name, "b");
  EXPECT_EQ(first.created_at, "S1");
  EXPECT_EQ(first.updated_at, "S1");
  EXPECT_EQ(first.pr_template, "T");
  EXPECT_EQ(first.last_commit_exit_code, 1);
  EXPECT_FALSE(first.commit_message);
  EXPECT_FALSE(first.additional_message);

  // Second save with only a message: the template stays, created_at stays, updated_at moves.
  BranchYamlConfig second = storage::merge_branch_config(first, "b", {.commit_message = "m"}, "S2");
  EXPECT_EQ(second.pr_template, "T");
  EXPECT_EQ(second.commit_message, "m");
  EXPECT_EQ(second.created_at, "S1");
  EXPECT_EQ(second.updated_at, "S2");

  // The issue's fields stay through a later save that does not name them.
  BranchYamlConfig issue = storage::merge_branch_config(
      second, "b", {.issue_id = "7", .issue_name = "N", .issue_description = "D", .claude_suggestion = "C"}, "S2");
  BranchYamlConfig later = storage::merge_branch_config(issue, "b", {.commit_message = "m2"}, "S3");
  EXPECT_EQ(later.issue_id, "7");
  EXPECT_EQ(later.issue_name, "N");
  EXPECT_EQ(later.issue_description, "D");
  EXPECT_EQ(later.claude_suggestion, "C");
  EXPECT_EQ(later.commit_message, "m2");

  // Lists are replaced whole (an empty one too) or kept.
  BranchYamlConfig lines =
      storage::merge_branch_config(second, "b", {.additional_message = std::vector<std::string>{"a", "b"}}, "S3");
  // An empty set of values only moves updated_at and keeps every stored field.
  BranchYamlConfig kept = storage::merge_branch_config(lines, "b", {}, "S4");
  EXPECT_EQ(kept.additional_message, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kept.updated_at, "S4");
  BranchYamlConfig emptied =
      storage::merge_branch_config(kept, "b", {.additional_message = std::vector<std::string>{}}, "S5");
  ASSERT_TRUE(emptied.additional_message);
  EXPECT_TRUE(emptied.additional_message->empty());

  // Exit code 0 after a failed commit.
  BranchYamlConfig failed = storage::merge_branch_config(emptied, "b", {.last_commit_exit_code = 1}, "S6");
  // A given 0 replaces the stored 1, so 0 counts as a value and not as "not given".
  EXPECT_EQ(storage::merge_branch_config(failed, "b", {.last_commit_exit_code = 0}, "S7").last_commit_exit_code, 0);

  // The stored branch name wins over the one of the save.
  EXPECT_EQ(storage::merge_branch_config(failed, "other", {}, "S8").branch_name, "b");

  // A new file given a code stores that code.
  EXPECT_EQ(storage::merge_branch_config(std::nullopt, "b", {.last_commit_exit_code = 0}, "S").last_commit_exit_code,
            0);
}

TEST(StorageMerge, RepoAndGithubSaves) {
  // Absent arguments keep what is stored, and only updated_at follows each save. A new record gets
  // created_at equal to its first stamp.
  RepoYamlConfig repo = storage::merge_repo_config(std::nullopt, std::nullopt, std::nullopt, "S1");
  EXPECT_EQ(repo, (RepoYamlConfig{"S1", "S1", std::nullopt, std::nullopt}));
  repo = storage::merge_repo_config(repo, "P", std::nullopt, "S2");
  repo = storage::merge_repo_config(repo, std::nullopt, "M", "S3");
  EXPECT_EQ(repo, (RepoYamlConfig{"S1", "S3", "P", "M"}));

  GithubYamlConfig github = storage::merge_github_config(std::nullopt, std::nullopt, "S1");
  // GithubYamlConfig's positional order is github_spaces, created_at, updated_at.
  EXPECT_EQ(github, (GithubYamlConfig{std::nullopt, "S1", "S1"}));
  const std::vector<GithubSpace> spaces{{1, "a", "o/a", "u", ""}};
  github = storage::merge_github_config(github, spaces, "S2");
  github = storage::merge_github_config(github, std::nullopt, "S3");
  EXPECT_EQ(github, (GithubYamlConfig{spaces, "S1", "S3"}));
}

// ---------------------------------------------------------------------------------------------
// Operations on real files

TEST(StorageFiles, BranchSaveCreatesUpdatesAndLoads) {
  // Each test gets its own fresh folder, and str() is the base folder passed to the storage
  // functions.
  TempDir base("storage_test.");
  EXPECT_EQ(storage::storage_load_branch_config("feature/x", base.str()), std::nullopt);
  EXPECT_FALSE(fs::exists(base.path() / ".commit_message"));  // loaders create nothing

  // Unlike the loaders, the is-new check creates the .commit_message folder.
  EXPECT_TRUE(storage::storage_branch_config_is_new("feature/x", base.str()));
  EXPECT_TRUE(fs::is_directory(base.path() / ".commit_message"));

  storage::storage_save_branch_config("feature/x", base.str(), {.pr_template = "## T\n🚦\n"});
  const fs::path file = base.path() / ".commit_message" / "feature%2Fx.yaml";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(storage::storage_branch_config_is_new("feature/x", base.str()));
  auto first = storage::storage_load_branch_config("feature/x", base.str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->branch_name, "feature/x");
  EXPECT_EQ(first->created_at, first->updated_at);
  // 19 characters is the length of the "YYYY-MM-DD HH:MM:SS" stamps used in the fixtures.
  EXPECT_EQ(first->created_at.size(), 19u);
  EXPECT_EQ(first->pr_template, "## T\n🚦\n");
  // A newly created file gets exit code 1 even though the save did not give one.
  EXPECT_EQ(first->last_commit_exit_code, 1);
  EXPECT_FALSE(first->commit_message);

  // An older file: the next save moves updated_at, keeps created_at and drops unknown keys.
  write(file,
        "branch_name: feature/x\ncreated_at: 2020-01-01 00:00:00\nupdated_at: 2020-01-01 00:00:00\n"
        "pr_template: kept\nnotes: {a: 1}\n");
  storage::storage_save_branch_config("feature/x", base.str(), {.commit_message = "feat: x"});
  auto second = storage::storage_load_branch_config("feature/x", base.str());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, "2020-01-01 00:00:00");
  EXPECT_NE(second->updated_at, "2020-01-01 00:00:00");
  EXPECT_EQ(second->pr_template, "kept");
  EXPECT_EQ(second->commit_message, "feat: x");
  // The exit code stays absent here, because the default of 1 applies only when the file is first
  // created.
  EXPECT_FALSE(second->last_commit_exit_code);
  // The file is rewritten from the merged record, so the undeclared notes key is gone.
  EXPECT_EQ(read(file).find("notes"), std::string::npos);

  // Nothing but the branch file and the folder's ignore file is left (no temporary files).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base.path() / ".commit_message")) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes the comparison independent of directory listing order. .gitignore appears
  // because saving creates it in the folder.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "feature%2Fx.yaml"}));
}

TEST(StorageFiles, RepoAndGithubFiles) {
  TempDir base("storage_test.");
  // A missing repo.yaml is created with both stamps and no project or milestone.
  auto repo = storage::storage_load_repo_config(base.str());
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->updated_at, repo->created_at);
  EXPECT_FALSE(repo->github_project);
  // The second load reads the file the first load created, so it returns the same stamps.
  EXPECT_EQ(storage::storage_load_repo_config(base.str()), repo);
  storage::storage_save_repo_config(base.str(), "Board", std::nullopt);
  // Saving only the milestone keeps the project from the earlier save. The saver returns the
  // record it wrote, which must equal what a later load gives.
  auto saved = storage::storage_save_repo_config(base.str(), std::nullopt, "M1");
  EXPECT_EQ(saved.github_project, "Board");
  EXPECT_EQ(saved.github_milestone, "M1");
  EXPECT_EQ(storage::storage_load_repo_config(base.str()), saved);

  // No github.yaml: nothing, and nothing is created.
  EXPECT_EQ(storage::storage_load_github_config(base.str()), std::nullopt);
  EXPECT_FALSE(fs::exists(base.path() / ".commit_message" / "github.yaml"));
  storage::storage_save_github_spaces(base.str(), std::vector<GithubSpace>{{7, "a", "o/a", "u", "d"}});
  // Saving with no spaces keeps the stored list, so id 7 is still there afterwards.
  storage::storage_save_github_spaces(base.str(), std::nullopt);
  auto github = storage::storage_load_github_config(base.str());
  ASSERT_TRUE(github);
  ASSERT_TRUE(github->github_spaces);
  EXPECT_EQ(github->github_spaces->at(0).id, 7);

  // A damaged repo.yaml makes the loader give nothing rather than stop. The same holds for a
  // github.yaml that is not valid YAML.
  write(base.path() / ".commit_message" / "repo.yaml", "- not a record\n");
  EXPECT_EQ(storage::storage_load_repo_config(base.str()), std::nullopt);
  write(base.path() / ".commit_message" / "github.yaml", "github_spaces: [\n");
  EXPECT_EQ(storage::storage_load_github_config(base.str()), std::nullopt);
}

TEST(StorageBadFile, LoadersGiveNothingAndSaversStopLeavingTheFileAsItWas) {
  // Ten thousand nested brackets go past the depth limit that ReadingErrors shows.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']') + "\n";
  const std::vector<std::string> branch_contents = {
      "branch_name: [unclosed\n",                                          // not YAML
      "branch_name: x\ncreated_at: now\nbranch_name: y\n",                 // duplicate key
      "branch_name: x\ncreated_at: [now]\n",                               // wrong type
      "branch_name: x\ncreated_at: now\nlast_commit_exit_code: 4294967296\n",  // out of range
      "- branch_name: x\n- created_at: now\n",                             // sequence at the top
      deep,                                                                // too deep
      "\xff\xfe garbage",                                                   // not UTF-8
  };
  // For each damaged file the loader gives nothing, and the saver stops with status 101 and a
  // parse error before writing, so the bytes on disk stay identical.
  for (const std::string& content : branch_contents) {
    TempDir base("storage_test.");
    const fs::path file = base.path() / ".commit_message" / "b.yaml";
    write(file, content);
    EXPECT_EQ(storage::storage_load_branch_config("b", base.str()), std::nullopt);
    // A file that exists counts as not new even when it cannot be parsed.
    EXPECT_FALSE(storage::storage_branch_config_is_new("b", base.str()));
    EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_branch_config("b", base.str(), {.pr_template = "x"}); }),
                           101, "^Failed to parse YAML: "));
    EXPECT_EQ(read(file), content);
  }

  const std::vector<std::string> repo_contents = {"created_at: a\ncreated_at: b\n", deep};
  for (const std::string& content : repo_contents) {
    TempDir base("storage_test.");
    const fs::path file = base.path() / ".commit_message" / "repo.yaml";
    write(file, content);
    EXPECT_EQ(storage::storage_load_repo_config(base.str()), std::nullopt);
    EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_repo_config(base.str(), "p", std::nullopt); }), 101,
                           "^Failed to parse YAML: "));
    EXPECT_EQ(read(file), content);
  }

  // The first case has an id one past the largest int64; the second has a sequence where a mapping
  // belongs.
  const std::vector<std::string> github_contents = {
      "github_spaces:\n- id: 9223372036854775808\n  name: a\n  full_name: b\n  url: u\n  description: ''\n"
      "created_at: now\n",
      "- created_at: now\n"};
  for (const std::string& content : github_contents) {
    TempDir base("storage_test.");
    const fs::path file = base.path() / ".commit_message" / "github.yaml";
    write(file, content);
    EXPECT_EQ(storage::storage_load_github_config(base.str()), std::nullopt);
    EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_github_spaces(base.str(), std::nullopt); }), 101,
                           "^Failed to parse YAML: "));
    EXPECT_EQ(read(file), content);
  }
}

TEST(StorageBadFile, UnusableFolderStopsClearly) {
  TempDir base("storage_test.");
  // `.commit_message` is a file: nothing can be created inside it.
  write(base.path() / ".commit_message", "");
  // Saving creates .gitignore first, so that is the path named in the error. The message gives the
  // path in quotes followed by the system's error text.
  EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_branch_config("b", base.str(), {}); }), 101,
                         "^Failed to create file: \".*/\\.commit_message/\\.gitignore\": Not a directory \\(os error 20\\)"));
  EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_repo_config(base.str(), std::nullopt, std::nullopt); }),
                         101, "^Failed to create file: "));
  // Loading through the unusable folder gives nothing instead of stopping.
  EXPECT_EQ(storage::storage_load_branch_config("b", base.str()), std::nullopt);

  // A base directory that cannot hold `.commit_message` at all.
  TempDir other("storage_test.");
  write(other.path() / "plain-file", "");
  // The is-new check has to create the folder, so it stops when the base is a plain file.
  EXPECT_TRUE(
      stops_with(stop_of([&] { storage::storage_branch_config_is_new("b", (other.path() / "plain-file").string()); }),
                 101, "^Failed to create directory: "));

  // A branch file that exists but cannot be read.
  TempDir third("storage_test.");
  // A directory named b.yaml exists but is not a regular file, so opening it for the save must
  // stop with that reason.
  fs::create_directories(third.path() / ".commit_message" / "b.yaml");
  EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_branch_config("b", third.str(), {}); }), 101,
                         "^Failed to open file: \".*b.yaml\": it is not a regular file"));
}

TEST(StorageBadFile, ReadOnlyFolderStopsAndKeepsTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir base("storage_test.");
  storage::storage_save_branch_config("b", base.str(), {.commit_message = "m"});
  const fs::path folder = base.path() / ".commit_message";
  const std::string before = read(folder / "b.yaml");
  // Read and execute without write let the folder be listed and b.yaml read, but no file can be
  // created in it. The save must therefore stop and leave b.yaml as it was.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(
      stops_with(stop_of([&] { storage::storage_save_branch_config("b", base.str(), {.commit_message = "n"}); }), 101,
                 "^Failed to create file: \".*/b\\.yaml\": Permission denied"));
  EXPECT_EQ(read(folder / "b.yaml"), before);
}

// ---------------------------------------------------------------------------------------------
// show-pr-template and the global settings file

TEST(StorageCommands, ShowPrTemplateAnswers) {
  // Each of the three normal answers exits 0: no file, a file without a template, or the template
  // itself.
  TempDir base("storage_test.");
  auto none = run_child([&] { storage::storage_show_pr_template("b", base.str()); });
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No previous file found.\n");

  storage::storage_save_branch_config("b", base.str(), {.commit_message = "m"});
  auto no_template = run_child([&] { storage::storage_show_pr_template("b", base.str()); });
  EXPECT_EQ(no_template.status, 0);
  EXPECT_EQ(no_template.out, "No saved commit template found\n");

  // This save adds a template while keeping the stored message.
  storage::storage_save_branch_config("b", base.str(), {.pr_template = "## T\n🚦 ok"});
  auto shown = run_child([&] { storage::storage_show_pr_template("b", base.str()); });
  EXPECT_EQ(shown.status, 0);
  // A newline is added after a template that does not end with one.
  EXPECT_EQ(shown.out, "## T\n🚦 ok\n");

  // A broken file stops with status 101, prints nothing to standard output and puts the parse
  // error on standard error.
  write(base.path() / ".commit_message" / "b.yaml", "pr_template: [\n");
  auto broken = run_child([&] { storage::storage_show_pr_template("b", base.str()); });
  EXPECT_EQ(broken.status, 101);
  EXPECT_EQ(broken.out, "");
  // rfind starting at position 0 returns 0 only when err begins with the text, so this is a prefix
  // check.
  EXPECT_EQ(broken.err.rfind("Failed to parse YAML: ", 0), 0u) << broken.err;
}

TEST(StorageCommands, GlobalConfigFirstRunWithoutEditor) {
  TempDir root("storage_test.");
  auto run = run_child([&] {
    ::unsetenv("EDITOR");
    storage::storage_init_global_config(root.str());
  });
  EXPECT_EQ(run.status, 0);
  // The \x1b[...m sequences are terminal colour codes, so the comparison includes them exactly.
  EXPECT_EQ(run.out.rfind("\n\x1b[1;33mIn order to use multi-line text, we need the $EDITOR in the $PATH.\x1b[1;0m\n\n"
                          "If you want to use VSCode, do the following:\n1. Open \x1b[1;32mVSCode\x1b[1;0m;\n",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("`Shell Command: Install \u2018code\u2019 command in PATH`"), std::string::npos);
  EXPECT_NE(run.out.find("add \x1b[1;32m`export EDITOR=\"code\"`\x1b[1;0m\n\n"), std::string::npos);
  // The output must end exactly with the shared closing text.
  const std::string tail(varnelo::test::texts::kNoEditorTail);
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  // The first run creates the .config folder under the given root but does not write the settings
  // file.
  EXPECT_TRUE(fs::is_directory(root.path() / ".config"));
  EXPECT_FALSE(fs::exists(root.path() / ".config" / "quillkit.yaml"));

  // With an editor but no terminal to ask on: status 1, still no file.
  auto no_terminal = run_child([&] {
    ::setenv("EDITOR", "vim", 1);
    storage::storage_init_global_config(root.str());
  });
  // With an editor set the flow goes on to ask a question. Standard input is /dev/null, so it ends
  // with status 1 and writes no file.
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_NE(no_terminal.out.find("Found an editor in the $PATH: vim\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root.path() / ".config" / "quillkit.yaml"));

  // Once the file exists nothing is asked or printed.
  write(root.path() / ".config" / "quillkit.yaml", "editor: ''\n");
  auto later = run_child([&] {
    ::unsetenv("EDITOR");
    storage::storage_init_global_config(root.str());
  });
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.out, "");
}

TEST(StorageCommands, GlobalConfigRoot) {
  TempDir home("storage_test.");
  write(home.path() / ".config" / "quillkit.yaml", "editor: ''\n");
  // An empty -c uses the profile folder.
  auto from_home = run_child([&] {
    ::setenv("HOME", home.str().c_str(), 1);
    // An empty root falls back to HOME. HOME is changed only in the child, so the test process's
    // environment stays as it was.
    storage::storage_init_global_config("");
  });
  EXPECT_EQ(from_home.status, 0);
  EXPECT_EQ(from_home.out, "");

  // A root folder that does not exist stops with 101 and the home-directory message on standard
  // error.
  auto missing = run_child([&] { storage::storage_init_global_config(home.str() + "/nowhere"); });
  EXPECT_EQ(missing.status, 101);
  EXPECT_EQ(missing.err,
            "User home directory not found. Please set the environment variable HOME or run the command in a "
            "directory with a HOME environment variable set.\n");
}
