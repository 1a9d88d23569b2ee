// `branch commit` and `branch create-pr-template` run as a user runs them: on a terminal, in a
// real repository with a bare origin and real hooks, with gh, claude and the editor faked.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox.hpp"
#include "state/storage.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;
namespace storage = varnelo::storage;
using varnelo::test::drive;
using varnelo::test::PtyProcess;
using varnelo::test::Sandbox;
using varnelo::test::SandboxOptions;
using varnelo::test::see;
using varnelo::test::Step;
namespace key = varnelo::test::key;

namespace {

using Args = std::vector<std::string>;

// Branch the CommitE2e sandbox works on, as the state file path and the upstream checks spell it.
// The tests expect issue id 123 and message name "fix login page" from it.
constexpr std::string_view kBranch = "123-fix-login-page";
// Text that would run something or change meaning if any shell read it.
constexpr std::string_view kHostile = "it's \"quoted\" $(touch pwned) `touch pwned2` * ?\nsecond line";

// Held as std::string so that "n" + kEnter concatenates into one answer.
const std::string kEnter(key::enter);

// The four questions of the PR template answered by hand: the editor saves its text three
// times and the first risk factor is taken.
const std::vector<Step> kManualTemplate = {
    {"Write a description for your PR and explain why it's important"},
    {"Select risk factor"},
    {"Describe why this risk factor was selected"},
    {"Describe how to manually test this PR"},
};

// The template four answers give (the risk as its heading shows it), ending in the check list
// that names the issue.
std::string answered_template(std::string_view description, std::string_view risk, std::string_view why,
                              std::string_view steps, std::string_view issue_id) {
  // Starts with a line break, then joins the four answers under fixed headings. Description "D",
  // why "R" and steps "S" give "\nD\n\n# … This is a <risk> risk PR\n\nR\n\n## … How to manually
  // test this PR\nS\n\n", followed by the check list naming the issue.
  return "\n" + std::string(description) + "\n\n# \U0001F6A6 This is a " + std::string(risk) + " risk PR\n\n" +
         std::string(why) + "\n\n## \U0001F9EA How to manually test this PR\n" + std::string(steps) + "\n\n" +
         varnelo::test::texts::pr_checklist(issue_id);
}

// A template as the state file holds it: a block whose lines are indented by two spaces, empty
// lines left empty, without a final line break.
std::string template_yaml(const std::string& text) {
  // "|-" is a YAML block that drops the final line break. For "a\n\nb" the loop yields "  a\n",
  // then "\n" for the empty line, then "  b\n".
  std::string out = "pr_template: |-\n";
  std::size_t start = 0;
  // `<=` visits the piece after the last line break too, and min clamps npos to the size. For that
  // reason a text ending in "\n" adds one more empty line.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) out += "  " + text.substr(start, end - start);
    out += "\n";
    start = end + 1;
  }
  return out;
}

// The start and the end of this branch's state file (its times masked) when no issue was read.
const std::string& kStateHead = varnelo::test::texts::kBranchRecordHead;
// Both come from shared test texts, so every state file check here uses the same header and issue
// fields.
const std::string& kNoIssue = varnelo::test::texts::kNoIssueFields;
// The manual template of the test's editor text for issue 123, as the state file holds it.
const std::string kManualTemplateYaml =
    template_yaml(answered_template(kHostile, "\U0001F6A8HIGH\U0001F6A8", kHostile, kHostile, "123"));
// The template of Claude's answers "D", "Low", "R" and "S" for `issue_id`, as the state file holds it.
std::string claude_template_yaml(const std::string& issue_id) {
  // Claude's risk "Low" appears here in the heading form that the LOW risk takes, not as the word
  // Claude sent.
  return template_yaml(answered_template("D", "\U0001F44DLOW\U0001F44D", "R", "S", issue_id));
}

// `claude --output-format json` around an answer text.
std::string claude_output(const std::string& answer) {
  // The compact JSON line that the varnelo run reads from claude's standard output, with the
  // answer in `result`.
  return nlohmann::json{{"type", "result"}, {"result", answer}}.dump() + "\n";
}

// A fenced answer with prose around it, as Claude tends to write it.
std::string commit_answer(const std::string& message, const std::string& type) {
  // dump(2) indents the object over several lines inside the fence. commit_labels is present but
  // never checked here.
  const std::string object = nlohmann::json{{"commit_message", message}, {"commit_type", type},
                                            {"commit_labels", {"web"}}}
                                 .dump(2);
  // The prose before and after the fence means the parser has to find the ```json block inside
  // free text.
  return "Here is the summary:\n```json\n" + object + "\n```\nLet me know if you need more.";
}

// Each test gets a fresh Sandbox with the repository, its bare origin and the fake programs. The
// constructor sets up the editor and gh before any test body runs.
class CommitE2e : public testing::Test {
 protected:
  CommitE2e() {
    // The fake editor writes EDITOR_TEXT into the file named by its first argument. printf '%s'
    // adds no line break, and the quotes keep the script itself from expanding the hostile text.
    sandbox_.write_program("fake-editor", "#!/bin/sh\nprintf '%s' \"$EDITOR_TEXT\" > \"$1\"\n");
    sandbox_.set_env("EDITOR", (sandbox_.bin() / "fake-editor").string());
    // VISUAL is cleared so that EDITOR is the editor chosen. AMissingEditorIsNamedWhereItWasNeeded
    // sets VISUAL and sees it take over.
    sandbox_.unset_env("VISUAL");
    set_editor_text(kHostile);
    // Lets the start-up gh login check pass. gh_calls drops this call again.
    sandbox_.fake_rule("gh", "auth status", "github.com\n  \u2713 Logged in to github.com account tester (keyring)\n");
  }

  void set_editor_text(std::string_view text) { sandbox_.set_env("EDITOR_TEXT", std::string(text)); }

  // Writes the file and stages it, so the run has a staged change to commit.
  void stage(const std::string& path, std::string_view content) {
    sandbox_.write_file(path, content);
    sandbox_.git({"add", path});
  }

  // The template the manual answers give with the editor text of the test.
  std::string manual_template(std::string_view issue_id) const {
    // The same answers as kManualTemplateYaml, but unquoted, for comparing the body sent to gh.
    const std::string text(kHostile);
    return answered_template(text, "\U0001F6A8HIGH\U0001F6A8", text, text, issue_id);
  }

  // The branch's state file as stored, its times masked.
  std::string state_text() const {
    // Masking the times makes the created and updated stamps comparable to kStateHead.
    return varnelo::test::mask_times(sandbox_.read_file(".commit_message/" + std::string(kBranch) + ".yaml"));
  }

  // The subject and body of the last commit.
  std::string last_commit() const { return sandbox_.git({"log", "-1", "--format=%B"}); }

  // The gh calls after the start-up check.
  std::vector<Args> gh_calls() const {
    std::vector<Args> calls;
    for (auto& call : sandbox_.fake_calls("gh")) {
      // Skips only "auth status" calls. Every other gh call stays, in the order gh received them.
      if (call.size() >= 2 && call[0] == "auth" && call[1] == "status") continue;
      calls.push_back(call);
    }
    return calls;
  }

  // kHostile's $(touch pwned) and backticks would create these files in the repository if any
  // shell ever evaluated the text.
  void expect_nothing_ran() const {
    EXPECT_FALSE(fs::exists(sandbox_.repo() / "pwned"));
    EXPECT_FALSE(fs::exists(sandbox_.repo() / "pwned2"));
  }

  Sandbox sandbox_;
};

TEST_F(CommitE2e, NewBranchProposalCommitsPushesWithUpstreamAndStoresTemplate) {
  // The staged path under src/ with a new branch leads to the "feat" type seen below.
  stage("src/app.ts", "export const x = 1;\n");
  auto child = sandbox_.spawn_varnelo({"branch", "commit"});
  drive(child, {see("- Issue id is 123"),
                see("We have enough information to propose the following commit message:"),
                {"Do you want to accept the proposed message?"},
                see("Proposed commit is feat: fix login page [ZEV] #123"),
                {"Commit feat: fix login page [ZEV] #123?"},
                {"Push this branch?"},
                {"Do you want to push and set the current branch as upstream on origin?"},
                {"Do you want to build a PR template? (Y/n)"}});
  // Each editor question gets kHostile, and the risk question takes its first entry;
  // kManualTemplateYaml shows that entry as HIGH.
  drive(child, kManualTemplate);
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();

  const std::string screen = child.screen_text();
  EXPECT_NE(screen.find("- Message name is fix login page"), std::string::npos) << screen;
  EXPECT_NE(screen.find("- Team prefix is ZEV"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Setting upstream and pushing..."), std::string::npos) << screen;

  // %B gives the subject and body followed by a line break. With no body this is the subject plus
  // "\n\n".
  EXPECT_EQ(last_commit(), "feat: fix login page [ZEV] #123\n\n");
  // The first push set origin/<branch> as the upstream, and origin now holds HEAD.
  EXPECT_EQ(sandbox_.git({"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/123-fix-login-page\n");
  EXPECT_EQ(sandbox_.git({"rev-parse", "HEAD"}), sandbox_.git({"rev-parse", "origin/123-fix-login-page"}));
  // A push that had to set the upstream is not followed by a pull-request lookup.
  EXPECT_TRUE(gh_calls().empty()) << sandbox_.fake_log("gh");
  EXPECT_EQ(screen.find("there is no PR created"), std::string::npos);

  // additional_message is an empty list when no extra message was asked for, and the stored
  // template is the one just answered.
  EXPECT_EQ(state_text(), kStateHead + kManualTemplateYaml +
                              "commit_message: 'feat: fix login page [ZEV] #123'\n"
                              "additional_message: []\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
  expect_nothing_ran();
}

TEST_F(CommitE2e, SecondCommitPushesAndCreatesPullRequestWithTheStoredTemplate) {
  stage("src/app.ts", "export const x = 1;\n");
  // A first commit pushed with -u, so this run finds an upstream and goes straight to the
  // pull-request lookup.
  sandbox_.git({"commit", "-q", "-m", "first"});
  sandbox_.git({"push", "-q", "-u", "origin", std::string(kBranch)});
  const std::string stored_template = "## Stored\n" + std::string(kHostile) + "\n";
  storage::storage_save_branch_config(kBranch, sandbox_.repo().string(),
                                      {.pr_template = stored_template, .last_commit_exit_code = 0});
  // pr view fails with status 1, which tells the run that no pull request exists yet.
  sandbox_.fake_rule("gh", "pr view", "no pull requests found for branch \"123-fix-login-page\"\n", "", 1);
  stage("src/app.ts", "export const x = 2;\n");

  auto child = sandbox_.spawn_varnelo({"branch", "commit"});
  drive(child, {{"Do you want to accept the proposed message?"},
                {"Commit refactor: fix login page [ZEV] #123?"},
                see("There is a PR template available."),
                {"Push this branch?"},
                {"The branch was pushed but there is no PR created. Do you want to create it?"},
                // The branch had a state file: Enter means no.
                {"Do you want to build a PR template? (y/N)"}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();

  EXPECT_EQ(last_commit(), "refactor: fix login page [ZEV] #123\n\n");
  EXPECT_EQ(sandbox_.git({"rev-parse", "HEAD"}), sandbox_.git({"rev-parse", "origin/123-fix-login-page"}));
  // The stored template, hostile text and all, reaches gh as a single --body argument. The title
  // is the new commit's subject.
  const std::vector<Args> expected = {
      {"pr", "view"},
      {"pr", "create", "-a", "@me", "--body", stored_template, "-t", "refactor: fix login page [ZEV] #123"}};
  EXPECT_EQ(gh_calls(), expected) << sandbox_.fake_log("gh");
  // The stored template ends in a line break, so the block is "|" and keeps it, unlike the "|-" of
  // template_yaml.
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: |\n"
                              "  ## Stored\n"
                              "  it's \"quoted\" $(touch pwned) `touch pwned2` * ?\n"
                              "  second line\n"
                              "commit_message: 'refactor: fix login page [ZEV] #123'\n"
                              "additional_message: []\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
  // The stored template was used, so none of its questions were asked.
  EXPECT_EQ(child.screen_text().find("Write a description for your PR"), std::string::npos);
  expect_nothing_ran();
}

TEST_F(CommitE2e, FailedHookThenSecondRunRepeatsTheStoredCommit) {
  // The hook fails every commit with a message on standard error. owner_all makes it executable,
  // so git runs it.
  sandbox_.write_file(".git/hooks/pre-commit", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  fs::permissions(sandbox_.repo() / ".git/hooks/pre-commit", fs::perms::owner_all);
  stage("src/app.ts", "export const x = 1;\n");
  set_editor_text("line one\nline two");

  {
    auto child = sandbox_.spawn_varnelo({"branch", "commit"});
    // Refusing the proposal leads through the manual questions. The later steps accept their
    // defaults, and the additional message comes from the editor text "line one\nline two".
    drive(child, {{"Do you want to accept the proposed message?", "n" + kEnter},
                  {"Select issue ID"},
                  {"Select team prefix"},
                  {"Select change type"},
                  {"Enter commit message"},
                  {"Do you want to add an additional message?", "y" + kEnter},
                  {"Enter additional message"},
                  {"Commit feat: fix login page [ZEV] #123?"}});
    ASSERT_TRUE(child.wait_for("hook says no"));
    ASSERT_TRUE(child.wait_for("Commit failed. Please fix the issue before commiting."));
    EXPECT_EQ(child.wait_exit().code, 1);
  }
  // The failed attempt is still recorded: the message, each editor line as its own entry, and exit
  // code 1.
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: null\n"
                              "commit_message: 'feat: fix login page [ZEV] #123'\n"
                              "additional_message:\n"
                              "- line one\n"
                              "- line two\n"
                              "last_commit_exit_code: 1\n" +
                              kNoIssue);

  fs::remove(sandbox_.repo() / ".git/hooks/pre-commit");
  // Standard output goes to a pipe, so its exact bytes, colour codes included, can be checked
  // apart from the screen.
  auto child = sandbox_.spawn_varnelo({"branch", "commit"}, /*stdout_pipe=*/true);
  drive(child, {{"Commit this PR?"}, {"Push this branch?", "n" + kEnter}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  const std::string out = child.stdout_text();
  // rfind with position 0 tests that the output starts with the failed-commit block, which opens
  // with an ANSI colour sequence.
  EXPECT_EQ(out.rfind("\x1b[1;33mFound a failed commit:\n\nfeat: fix login page [ZEV] #123\nline one\nline two\n\n", 0),
            0u)
      << out;
  // The repeated commit ends the run: no header, no PR-template question.
  EXPECT_EQ(child.screen_text().find("Do you want to build a PR template?"), std::string::npos);
  EXPECT_EQ(out.find("Commit utility"), std::string::npos) << out;
  // Each additional line is its own paragraph: subject, blank line, "line one", blank line, "line
  // two".
  EXPECT_EQ(last_commit(), "feat: fix login page [ZEV] #123\n\nline one\n\nline two\n\n");
  // The repeated commit succeeded, so only the exit code changes, from 1 to 0.
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: null\n"
                              "commit_message: 'feat: fix login page [ZEV] #123'\n"
                              "additional_message:\n"
                              "- line one\n"
                              "- line two\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
}

TEST_F(CommitE2e, RecordWithoutMessageOffersNothing) {
  // A save that gave no message leaves exit code 1 behind without any commit.
  storage::storage_save_branch_config(kBranch, sandbox_.repo().string(), {.pr_template = "T"});
  // The stored record has a template but a null message and exit code 1, the shape a save without
  // a message leaves.
  ASSERT_EQ(state_text(), kStateHead +
                              "pr_template: T\n"
                              "commit_message: null\n"
                              "additional_message: null\n"
                              "last_commit_exit_code: 1\n" +
                              kNoIssue);
  stage("src/app.ts", "export const x = 1;\n");
  auto child = sandbox_.spawn_varnelo({"branch", "commit"});
  drive(child, {{"Do you want to accept the proposed message?"},
                see("Proposed commit is refactor: fix login page [ZEV] #123"),
                {"Commit refactor: fix login page [ZEV] #123?", "n" + kEnter},
                // Declining the commit still leads to the PR-template question.
                {"Do you want to build a PR template? (y/N)"}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // A null message is not offered as a failed commit, so the run takes the normal proposal path.
  EXPECT_EQ(child.screen_text().find("Found a failed commit"), std::string::npos);
  EXPECT_EQ(child.screen_text().find("Commit this PR?"), std::string::npos);
  // Only the sandbox's initial commit exists, so nothing was committed.
  EXPECT_EQ(last_commit(), "Initial commit\n\n");
}

TEST_F(CommitE2e, ManualPathAppendsScopeAndMessage) {
  stage("src/app.ts", "export const x = 1;\n");
  set_editor_text("extra $(touch pwned)\n");
  // --scope and --message change the result: the message name becomes "x", and the final subject
  // gains "(api)x" after the issue id.
  auto child = sandbox_.spawn_varnelo({"branch", "commit", "--scope", "api", "--message", "x"});
  drive(child, {see("- Message name is x"),
                see("feat: x [ZEV] #123"),
                {"Do you want to accept the proposed message?", "n" + kEnter},
                {"Select issue ID", "7" + kEnter},
                {"Select team prefix"},
                {"Select change type", "fix" + kEnter},
                {"Enter commit message", "typo" + kEnter},
                {"Do you want to add an additional message?", "y" + kEnter},
                {"Enter additional message"},
                {"Commit fix: typo [ZEV] #7(api)x?"},
                {"Push this branch?", "n" + kEnter},
                {"Do you want to build a PR template? (Y/n)", "n" + kEnter}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // The editor text ends in a line break: its last piece is an empty line.
  EXPECT_EQ(last_commit(), "fix: typo [ZEV] #7(api)x\n\nextra $(touch pwned)\n\n");
  // The trailing line break of the editor text becomes an empty entry, stored as ''.
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: null\n"
                              "commit_message: 'fix: typo [ZEV] #7(api)x'\n"
                              "additional_message:\n"
                              "- extra $(touch pwned)\n"
                              "- ''\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
  expect_nothing_ran();
}

TEST_F(CommitE2e, FailedQuestionsEndWithStatusOne) {
  stage("src/app.ts", "export const x = 1;\n");
  {
    auto child = sandbox_.spawn_varnelo({"branch", "commit"});
    // Esc at a yes/no question ends the run with status 1 and no commit.
    drive(child, {{"Do you want to accept the proposed message?", std::string(key::esc)}});
    ASSERT_TRUE(child.wait_for("Did not understand your input."));
    EXPECT_EQ(child.wait_exit().code, 1);
  }
  {
    auto child = sandbox_.spawn_varnelo({"branch", "commit"});
    drive(child, {{"Do you want to accept the proposed message?", "n" + kEnter},
                  {"Select issue ID"},
                  {"Select team prefix", std::string(key::ctrl_c)}});
    ASSERT_TRUE(child.wait_for("An error happened when selecting the team, try again."));
    EXPECT_EQ(child.wait_exit().code, 1);
  }
  {
    auto child = sandbox_.spawn_varnelo({"branch", "commit"});
    drive(child, {{"Do you want to accept the proposed message?"},
                  {"Commit feat: fix login page [ZEV] #123?", "n" + kEnter},
                  {"Do you want to build a PR template?", std::string(key::esc)}});
    ASSERT_TRUE(child.wait_for("Did not understand your input."));
    EXPECT_EQ(child.wait_exit().code, 1);
  }
  // None of the three failed runs committed anything.
  EXPECT_EQ(last_commit(), "Initial commit\n\n");
}

TEST(CommitE2eBranch, WithoutIssueIdGoesStraightToTheQuestions) {
  // "+wip" gives no issue id, so there is no proposal to accept and the manual questions come
  // first.
  Sandbox sandbox(SandboxOptions{.branch = "+wip"});
  sandbox.fake_rule("gh", "auth status", "Logged in to github.com account tester\n");
  sandbox.write_file("docs/a.md", "x\n");
  sandbox.git({"add", "docs/a.md"});
  auto child = sandbox.spawn_varnelo({"branch", "commit"});
  drive(child, {see("- No issue id found"),
                see("- Message name is +wip"),
                {"Select issue ID", "9" + kEnter},
                {"Select team prefix", "WEB" + kEnter},
                // The list starts on the proposed type.
                {"Select change type"},
                {"Enter commit message"},
                {"Do you want to add an additional message?"},
                {"Commit docs: +wip [WEB] #9?"},
                {"Push this branch?", "n" + kEnter},
                {"Do you want to build a PR template?", "n" + kEnter}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  EXPECT_EQ(child.screen_text().find("Do you want to accept the proposed message?"), std::string::npos);
  // %s is the subject only. "docs" comes from the staged .md file, 9 and WEB from the answers
  // typed.
  EXPECT_EQ(sandbox.git({"log", "-1", "--format=%s"}), "docs: +wip [WEB] #9\n");
}

TEST_F(CommitE2e, ClaudePathSendsTheStagedDiffAndCommitsItsAnswer) {
  stage("src/app.ts", std::string(kHostile) + "\n");
  // The part before the z's is 47 characters long, so the cut to 50 keeps it plus three z's.
  const std::string long_message = "Fix \"login\" $(touch pwned) `touch pwned2` it's " + std::string(40, 'z');
  sandbox_.fake_rule("claude", "", claude_output(commit_answer(long_message, "fix")));
  const std::string diff = sandbox_.git({"--no-pager", "diff", "--cached"});

  // --claude skips the header and the accept question, as the checks below show.
  auto child = sandbox_.spawn_varnelo({"branch", "commit", "--claude"});
  // The message part is cut to 50 characters; the type is used whole.
  const std::string expected = "fix: " + long_message.substr(0, 50) + " [ZEV] #123";
  drive(child, {see("Will build a commit message using Claude"),
                see("Proposed commit is " + expected),
                {"Commit " + expected + "?"},
                {"Push this branch?", "n" + kEnter},
                {"Do you want to build a PR template? We will use Claude Code to build it", "n" + kEnter}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  EXPECT_EQ(child.screen_text().find("Commit utility"), std::string::npos);
  EXPECT_EQ(child.screen_text().find("Do you want to accept"), std::string::npos);

  const auto calls = sandbox_.fake_calls("claude");
  ASSERT_EQ(calls.size(), 1u) << sandbox_.fake_log("claude");
  // Fixed arguments: the prompt is not passed on the command line.
  EXPECT_EQ(calls[0], (Args{"--model", "sonnet", "-p", "--output-format", "json"}));
  // The prompt comes on standard input and carries the staged diff byte for byte.
  const std::string prompt = sandbox_.fake_stdin("claude", 0).value_or("");
  EXPECT_EQ(prompt.find("We have done several changes to this repository."), 0u);
  // The prompt holds git's cached diff unchanged, including the hostile lines staged above.
  EXPECT_NE(prompt.find("The changes are the following: " + diff + "\nPlease analyze this info"), std::string::npos)
      << prompt;

  EXPECT_EQ(last_commit(), expected + "\n\n");
  expect_nothing_ran();
}

TEST_F(CommitE2e, ClaudeAnswersThatCannotBeUsedStop) {
  struct Case {
    std::string name;
    std::string stdout_text;
    int status;
    std::string message;
  };
  // Two fenced blocks are refused rather than choosing one.
  const std::string two_blocks =
      "```json\n{\"commit_message\": \"a\", \"commit_type\": \"fix\"}\n```\nor\n```json\n"
      "{\"commit_message\": \"b\", \"commit_type\": \"feat\"}\n```";
  // Each case gives claude's standard output, its exit status and a piece that the error text must
  // contain.
  const std::vector<Case> cases = {
      {"two fenced blocks", claude_output(two_blocks), 0, "Should return JSON: "},
      {"no fence", claude_output("{\"commit_message\": \"a\", \"commit_type\": \"fix\"}"), 0, "```json"},
      {"missing member", claude_output("```json\n{\"commit_type\": \"fix\"}\n```"), 0, "`commit_message`"},
      {"invalid JSON", "this is not json\n", 0, "Should return JSON: "},
      {"no result", "{\"type\": \"result\"}\n", 0, "result"},
      {"silent failure", "", 3, "claude ended with exit status: 3"},
  };
  stage("src/app.ts", "export const x = 1;\n");
  // One answer per run, in the order of the cases.
  for (const auto& c : cases) sandbox_.fake_rule("claude", "", c.stdout_text, "", c.status, 1);
  for (const auto& c : cases) {
    auto result = sandbox_.varnelo({"branch", "commit", "--claude"});
    // Every unusable answer ends the run with status 101 and names "Should return JSON", whatever
    // the cause.
    EXPECT_EQ(result.status, 101) << c.name << "\n" << result.describe();
    EXPECT_NE(result.err.find("Should return JSON"), std::string::npos) << c.name << "\n" << result.describe();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << "\n" << result.describe();
    // Each refused answer leaves the history untouched.
    EXPECT_EQ(last_commit(), "Initial commit\n\n") << c.name;
  }
}

// What Claude Code prints when it fails: one JSON object flagged as an error, its reason in
// `result`.
std::string claude_error_output(const std::string& reason) {
  // is_error is true even though subtype says success. The run has to read the flag, not the
  // subtype.
  return nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", reason}}.dump() +
         "\n";
}

// The staged diff is not trusted, so neither is the answer Claude makes of it: a control
// character in the type or the subject, or an answer Claude itself flags as an error, stops the
// run before anything is shown, asked or committed, also in ci mode where nothing is asked;
// Claude's own reason is named, escaped.
TEST_F(CommitE2e, ClaudeAnswersWithControlsOrErrorsAreRefusedWithClaudesReason) {
  struct Case {
    std::string name;
    std::string stdout_text;
    std::string stderr_text;
    int status;
    std::string err;
  };
  // The pieces that the expected error texts below are built from.
  const std::string refused = "Refusing Claude's answer: ";
  const std::string kept = "; nothing was committed\n";
  const std::string no_block = "Should return JSON: the answer holds no \"```json\" block (";
  // 407 characters. Together with the ten raw characters of the title sequence before it, the
  // expected text keeps 300 raw characters: the sequence escaped and the first 290 of these, then
  // an ellipsis.
  const std::string long_reason = "Error: " + std::string(400, 'e');
  const std::vector<Case> cases = {
      {"title and clear screen in the message",
       claude_output(commit_answer("Fix\x1b]0;owned\x07\x1b[2J login", "fix")), "", 0,
       refused + "its commit_message \"Fix\\x1b]0;owned\\x07\\x1b[2J login\" holds a control character (\\x1b)" + kept},
      {"hidden text in the type", claude_output(commit_answer("Fix login", "\x1b[8mfeat")), "", 0,
       refused + "its commit_type \"\\x1b[8mfeat\" holds a control character (\\x1b)" + kept},
      {"C1 control sequence introducer", claude_output(commit_answer("Fix \xc2\x9b" "2J login", "fix")), "", 0,
       refused + "its commit_message \"Fix \\u{9b}2J login\" holds a control character (\\u{9b})" + kept},
      {"right-to-left override", claude_output(commit_answer("Fix \u202Enigol", "fix")), "", 0,
       refused + "its commit_message \"Fix \\u{202e}nigol\" holds a control character (\\u{202e})" + kept},
      {"line break in the subject", claude_output(commit_answer("Fix login\nSigned-off-by: x", "fix")), "", 0,
       refused + "its commit_message \"Fix login\nSigned-off-by: x\" holds a control character (\\x0a)" + kept},
      {"tab in the type", claude_output(commit_answer("Fix login", "fix\t")), "", 0,
       refused + "its commit_type \"fix\t\" holds a control character (\\x09)" + kept},
      {"not logged in", claude_error_output("Not logged in \u00b7 Please run /login"), "", 1,
       no_block + "claude ended with exit status: 1: Not logged in \u00b7 Please run /login)\n"},
      {"no credit, status 0", claude_error_output("Credit balance is too low"), "", 0,
       no_block + "claude reported an error: Credit balance is too low)\n"},
      {"an error flagged on a usable block", claude_error_output(commit_answer("Fix login", "fix")), "", 0,
       "Should return JSON: the answer reports an error (claude reported an error: " +
           commit_answer("Fix login", "fix") + ")\n"},
      {"plain text error", "Error: Invalid API key\n", "", 1,
       "Should return JSON: expected value at line 1 column 1 (claude ended with exit status: 1: Error: Invalid API "
       "key)\n"},
      {"standard error only", "", "fatal: \x1b[31mquota\x1b[0m\n", 2,
       "Should return JSON: EOF while parsing a value at line 1 column 0 (claude ended with exit status: 2: fatal: "
       "\\x1b[31mquota\\x1b[0m)\n"},
      {"escaped and cut reason", claude_error_output("\x1b]0;owned\x07" + long_reason), "", 1,
       no_block + "claude ended with exit status: 1: \\x1b]0;owned\\x07" + long_reason.substr(0, 290) +
           "\u2026)\n"},
  };
  stage("src/app.ts", "export const x = 1;\n");
  // Each rule also carries the case's standard error text, and each is used for one run, in order.
  for (const auto& c : cases) sandbox_.fake_rule("claude", "", c.stdout_text, c.stderr_text, c.status, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // --ci-mode comes before the subcommand, and this run has no terminal.
    auto result = sandbox_.varnelo({"--ci-mode", "branch", "commit", "--claude"});
    EXPECT_EQ(result.status, 101) << result.describe();
    EXPECT_EQ(result.err, c.err) << result.describe();
    // Only the announcement reaches standard output: nothing was proposed or asked before the
    // refusal.
    EXPECT_EQ(result.out, "Will build a commit message using Claude\n");
    // No raw escape byte reaches standard error in any case.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(last_commit(), "Initial commit\n\n");
  }
}

// On a terminal the refused answer never reaches the screen raw, and no question is asked.
TEST_F(CommitE2e, ClaudeAnswerWithControlsNeverReachesTheTerminal) {
  stage("src/app.ts", "export const x = 1;\n");
  // Both fields hold control sequences. The type is the one named in the refusal below.
  sandbox_.fake_rule("claude", "", claude_output(commit_answer("Fix\x1b]0;owned\x07\x1b[2J", "\x1b[8mfix")));
  auto child = sandbox_.spawn_varnelo({"branch", "commit", "--claude"});
  ASSERT_TRUE(child.wait_for("Refusing Claude's answer: its commit_type \"\\x1b[8mfix\""));
  EXPECT_EQ(child.wait_exit().code, 101) << child.screen_text();
  const std::string transcript = child.transcript();
  // The full byte transcript, not only the rendered screen, must lack each raw sequence.
  for (const std::string raw : {"\x1b]0;", "\x1b[2J", "\x1b[8m"}) {
    EXPECT_EQ(transcript.find(raw), std::string::npos) << transcript;
  }
  // No commit question was ever shown.
  EXPECT_EQ(child.screen_text().find("Commit "), std::string::npos) << child.screen_text();
  EXPECT_EQ(last_commit(), "Initial commit\n\n");
}

TEST_F(CommitE2e, LargeDiffReachesClaudeOnStandardInputForTheMessageAndTheTemplate) {
  // main at the first commit, so the template's diff against it holds the big file too.
  sandbox_.git({"branch", "main"});
  // 307,200 characters, too big to pass as a single command-line argument.
  const std::string big = "const secret = \"" + std::string(300 * 1024, 's') + "\";\n";
  stage("src/big.ts", big);
  const std::string template_answer = "```json\n" +
                                      nlohmann::json{{"pr_description", "D"},
                                                     {"pr_risk_factor", "Low"},
                                                     {"pr_risk_factor_description", "R"},
                                                     {"pr_test_steps", "S"}}
                                          .dump() +
                                      "\n```";
  // Two rules, each used once and in order: the commit answer first, then the template answer.
  sandbox_.fake_rule("claude", "", claude_output(commit_answer("Add the big table", "feat")), "", 0, 1);
  sandbox_.fake_rule("claude", "", claude_output(template_answer), "", 0, 1);

  auto child = sandbox_.spawn_varnelo({"branch", "commit", "--claude"});
  drive(child, {{"Commit feat: Add the big table [ZEV] #123?"},
                {"Push this branch?", "n" + kEnter},
                {"Do you want to build a PR template? We will use Claude Code to build it"}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();

  const auto calls = sandbox_.fake_calls("claude");
  ASSERT_EQ(calls.size(), 2u) << sandbox_.fake_log("claude");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], (Args{"--model", "sonnet", "-p", "--output-format", "json"}));
    const std::string prompt = sandbox_.fake_stdin("claude", i).value_or("");
    // Both the message call and the template call got the whole file on standard input.
    EXPECT_NE(prompt.find(big), std::string::npos) << "call " << i << " got " << prompt.size() << " bytes";
  }
  EXPECT_EQ(last_commit(), "feat: Add the big table [ZEV] #123\n\n");
  EXPECT_EQ(state_text(), kStateHead + claude_template_yaml("123") +
                              "commit_message: 'feat: Add the big table [ZEV] #123'\n"
                              "additional_message: []\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
  // Nothing of the diff stays behind in the temporary folder.
  EXPECT_TRUE(fs::is_empty(sandbox_.root() / "tmp"));
}

TEST_F(CommitE2e, ClaudeMissingStops) {
  stage("src/app.ts", "export const x = 1;\n");
  // With no claude program the run stops with status 101 before committing.
  sandbox_.remove_program("claude");
  auto result = sandbox_.varnelo({"branch", "commit", "--claude"});
  EXPECT_EQ(result.status, 101) << result.describe();
  EXPECT_NE(result.err.find("Failed to run  process: "), std::string::npos) << result.describe();
}

TEST_F(CommitE2e, StagedNamesAreReadAsGitStoresThem) {
  struct Case {
    std::string path;
    std::string type;
  };
  // Each path holds a non-ASCII letter or a line break. Its folder or extension must still give
  // the proposed type: .md gives docs, .github gives ci.
  const std::vector<Case> cases = {
      {"docs/guide-\u00fcber.md", "docs"},
      {".github/w\u00f6rk.yml", "ci"},
      {"notes/line\nbreak.md", "docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    stage(c.path, "text\n");
    auto child = sandbox_.spawn_varnelo({"branch", "commit"});
    ASSERT_TRUE(child.wait_for(c.type + ": fix login page [ZEV] #123"));
    ASSERT_TRUE(child.wait_for("Do you want to accept the proposed message?"));
    // Esc ends the run at the accept question. The file is then unstaged so the next case sees
    // only its own path.
    child.send(std::string(key::esc));
    EXPECT_EQ(child.wait_exit().code, 1);
    sandbox_.git({"rm", "-q", "--cached", c.path});
  }
}

TEST_F(CommitE2e, CiModeAsksOnlyTheCommitQuestion) {
  stage("src/app.ts", "export const x = 1;\n");
  auto child = sandbox_.spawn_varnelo({"branch", "commit", "--ci-mode"});
  drive(child, {{"Commit feat: fix login page [ZEV] #123?"}});
  // No stored template: it is built without asking (its own questions still come).
  drive(child, kManualTemplate);
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  const std::string screen = child.screen_text();
  // In ci mode none of these questions may appear, yet the push with upstream still happened.
  for (const char* question :
       {"Do you want to accept the proposed message?", "Push this branch?",
        "Do you want to push and set the current branch as upstream on origin?", "Do you want to build a PR template?"}) {
    EXPECT_EQ(screen.find(question), std::string::npos) << question << "\n" << screen;
  }
  EXPECT_EQ(last_commit(), "feat: fix login page [ZEV] #123\n\n");
  EXPECT_EQ(sandbox_.git({"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/123-fix-login-page\n");
  EXPECT_EQ(state_text(), kStateHead + kManualTemplateYaml +
                              "commit_message: 'feat: fix login page [ZEV] #123'\n"
                              "additional_message: []\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
}

TEST_F(CommitE2e, CiModeWithStoredTemplateStillAsksForANewOne) {
  stage("src/app.ts", "export const x = 1;\n");
  sandbox_.git({"commit", "-q", "-m", "first"});
  sandbox_.git({"push", "-q", "-u", "origin", std::string(kBranch)});
  storage::storage_save_branch_config(kBranch, sandbox_.repo().string(),
                                      {.pr_template = "old", .last_commit_exit_code = 0});
  // pr view succeeds, so the pull request already exists and none is created.
  sandbox_.fake_rule("gh", "pr view", "an open pull request\n", "", 0);
  stage("src/app.ts", "export const x = 2;\n");
  auto child = sandbox_.spawn_varnelo({"branch", "commit", "--ci-mode"});
  drive(child, {{"Commit refactor: fix login page [ZEV] #123?"},
                see("The PR for this branch already exists"),
                {"Do you want to build a PR template? (y/N)"}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: old\n"
                              "commit_message: 'refactor: fix login page [ZEV] #123'\n"
                              "additional_message: []\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
}

// A tag with the branch's name changes nothing: the branch is read from git's state.
TEST(CommitE2eMain, ProtectedBranchIsRefused) {
  // Both protected names are tried with and without a same-named tag. Each must be refused with
  // status 1 before anything changes.
  for (const std::string branch : {"main", "production"}) {
    for (const bool tagged : {false, true}) {
      SCOPED_TRACE(branch + (tagged ? " tagged" : ""));
      Sandbox sandbox(SandboxOptions{.branch = branch});
      if (tagged) sandbox.git({"tag", branch});
      sandbox.write_file("src/app.ts", "x\n");
      sandbox.git({"add", "src/app.ts"});
      const std::string head = sandbox.git({"rev-parse", "HEAD"});
      auto result = sandbox.varnelo({"branch", "commit", "--ci-mode"});
      EXPECT_EQ(result.status, 1) << result.describe();
      EXPECT_EQ(result.out, "Branch is " + branch + ", refusing to continue.\n");
      // HEAD is unchanged, origin has no heads, and no state folder was created.
      EXPECT_EQ(sandbox.git({"rev-parse", "HEAD"}), head);
      EXPECT_EQ(sandbox.run({"git", "ls-remote", "--heads", "origin"}).out, "");
      EXPECT_FALSE(fs::exists(sandbox.repo() / ".commit_message"));
    }
  }
}

// On a branch "8-rel" beside a tag "8-rel" the issue id, the state file and the upstream are
// the branch's.
TEST_F(CommitE2e, ATagNamedLikeTheBranchIsNotTheBranch) {
  sandbox_.git({"checkout", "-q", "-b", "8-rel"});
  // A tag with the branch's name makes "8-rel" ambiguous as a revision. The checks below require
  // the branch to win each time.
  sandbox_.git({"tag", "8-rel"});
  stage("src/app.ts", "export const x = 1;\n");
  auto first = sandbox_.spawn_varnelo({"branch", "commit", "--ci-mode"});
  drive(first, {{"Commit feat: rel [ZEV] #8?"}});
  drive(first, kManualTemplate);
  EXPECT_EQ(first.wait_exit().code, 0) << first.screen_text();
  EXPECT_NE(first.screen_text().find("Setting upstream and pushing..."), std::string::npos) << first.screen_text();
  EXPECT_EQ(last_commit(), "feat: rel [ZEV] #8\n\n");
  // The upstream merges refs/heads/8-rel, not the tag.
  EXPECT_EQ(sandbox_.git({"config", "branch.8-rel.merge"}), "refs/heads/8-rel\n");
  EXPECT_EQ(sandbox_.git({"rev-parse", "refs/remotes/origin/8-rel"}), sandbox_.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(varnelo::test::mask_times(sandbox_.read_file(".commit_message/8-rel.yaml")).rfind("branch_name: 8-rel\n", 0),
            0u);
  std::vector<std::string> state_files;
  for (const auto& entry : fs::directory_iterator(sandbox_.repo() / ".commit_message")) {
    state_files.push_back(entry.path().filename().string());
  }
  // directory_iterator has no set order, so the names are sorted before comparing.
  std::sort(state_files.begin(), state_files.end());
  EXPECT_EQ(state_files, (std::vector<std::string>{".gitignore", "8-rel.yaml"}));

  // The next commit finds the upstream and pushes to it.
  sandbox_.fake_rule("gh", "pr view", "an open pull request\n");
  stage("src/app.ts", "export const x = 2;\n");
  auto second = sandbox_.spawn_varnelo({"branch", "commit", "--ci-mode"});
  // The second run finds the upstream set by the first and pushes with no set-upstream step.
  drive(second, {{"Commit refactor: rel [ZEV] #8?"}, {"Do you want to build a PR template? (y/N)"}});
  EXPECT_EQ(second.wait_exit().code, 0) << second.screen_text();
  EXPECT_EQ(second.screen_text().find("has no upstream branch"), std::string::npos) << second.screen_text();
  EXPECT_EQ(sandbox_.git({"rev-parse", "refs/remotes/origin/8-rel"}), sandbox_.git({"rev-parse", "HEAD"}));
  // The first 40 characters of the ls-remote line are the hexadecimal commit id.
  EXPECT_EQ(sandbox_.run({"git", "ls-remote", "origin", "refs/heads/8-rel"}).out.substr(0, 40),
            sandbox_.git({"rev-parse", "HEAD"}).substr(0, 40));
}

TEST_F(CommitE2e, CreatePrTemplateAnsweredNoStoresItOnly) {
  auto child = sandbox_.spawn_varnelo({"branch", "create-pr-template"});
  drive(child, kManualTemplate);
  drive(child, {{"Update ticket in Github?", "n" + kEnter}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // create-pr-template stores the template without any commit, so the message is null and the exit
  // code is 1.
  EXPECT_EQ(state_text(), kStateHead + kManualTemplateYaml +
                              "commit_message: null\n"
                              "additional_message: null\n"
                              "last_commit_exit_code: 1\n" +
                              kNoIssue);
  EXPECT_TRUE(gh_calls().empty()) << sandbox_.fake_log("gh");
}

TEST_F(CommitE2e, CreatePrTemplateAnsweredYesSendsTheBodyAsOneArgument) {
  // pr view --json number returns 42, which the run then uses in pr edit.
  sandbox_.fake_rule("gh", "pr view --json number", "{\"number\": 42}\n");
  auto child = sandbox_.spawn_varnelo({"branch", "create-pr-template"});
  drive(child, kManualTemplate);
  // No default: Enter alone is not an answer.
  drive(child, {{"Update ticket in Github?", kEnter + "y" + kEnter}});
  ASSERT_TRUE(child.wait_for("Pull request #42 updated successfully"));
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  const std::string body = manual_template("123");
  // The body goes to gh as one argument, with the hostile text kept whole.
  const std::vector<Args> expected = {{"pr", "view", "--json", "number"}, {"pr", "edit", "42", "--body", body}};
  EXPECT_EQ(gh_calls(), expected) << sandbox_.fake_log("gh");
  EXPECT_EQ(state_text(), kStateHead + kManualTemplateYaml +
                              "commit_message: null\n"
                              "additional_message: null\n"
                              "last_commit_exit_code: 1\n" +
                              kNoIssue);
  expect_nothing_ran();
}

TEST_F(CommitE2e, CreatePrTemplateCancelledKeepsTheTemplate) {
  auto child = sandbox_.spawn_varnelo({"branch", "create-pr-template"});
  drive(child, kManualTemplate);
  drive(child, {{"Update ticket in Github?", std::string(key::esc)}});
  // Esc at the update question is a cancel: status 1, but the template was stored before the
  // question.
  ASSERT_TRUE(child.wait_for("Input cancelled"));
  EXPECT_EQ(child.wait_exit().code, 1);
  EXPECT_EQ(state_text(), kStateHead + kManualTemplateYaml +
                              "commit_message: null\n"
                              "additional_message: null\n"
                              "last_commit_exit_code: 1\n" +
                              kNoIssue);
  EXPECT_TRUE(gh_calls().empty());
}

TEST_F(CommitE2e, TemplateBuiltWithoutAnyAnswerNeverReplacesTheStoredOne) {
  // The stored template ends in a line break, which the "|" block of the final check shows.
  storage::storage_save_branch_config(kBranch, sandbox_.repo().string(),
                                      {.pr_template = "## Why\nHand-written, keep me.\n"});
  const fs::path file = sandbox_.repo() / ".commit_message" / (std::string(kBranch) + ".yaml");
  const std::string before = sandbox_.read_file(file);
  const std::string kept = "No answers were given; the stored PR template is kept.";
  {
    // No terminal: every question fails.
    auto result = sandbox_.varnelo({"branch", "create-pr-template"});
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_NE(result.out.find(kept), std::string::npos) << result.describe();
    // The stored file stays byte for byte as it was.
    EXPECT_EQ(sandbox_.read_file(file), before);
  }
  {
    // All four questions cancelled on a terminal.
    auto child = sandbox_.spawn_varnelo({"branch", "create-pr-template"});
    for (const auto& step : kManualTemplate) {
      ASSERT_TRUE(child.wait_for(step.wait));
      child.send(std::string(key::esc));
    }
    ASSERT_TRUE(child.wait_for(kept));
    EXPECT_EQ(child.wait_exit().code, 1);
    // With no answers, the update question is never reached.
    EXPECT_EQ(child.screen_text().find("Update ticket in Github?"), std::string::npos);
    EXPECT_EQ(sandbox_.read_file(file), before);
  }
  {
    // The same at the end of `branch commit`, after a good commit: the run did what it was
    // asked, so it ends with 0.
    stage("src/app.ts", "export const x = 1;\n");
    auto child = sandbox_.spawn_varnelo({"branch", "commit"});
    drive(child, {{"Do you want to accept the proposed message?"},
                  {"Commit refactor: fix login page [ZEV] #123?"},
                  {"Push this branch?"},
                  {"Do you want to push and set the current branch as upstream on origin?"},
                  {"Do you want to build a PR template?", "y" + kEnter}});
    for (const auto& step : kManualTemplate) {
      ASSERT_TRUE(child.wait_for(step.wait));
      child.send(std::string(key::esc));
    }
    ASSERT_TRUE(child.wait_for(kept));
    // The commit succeeded, so the empty template alone does not fail the run.
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  // The commit was recorded but the hand-written template survived all three runs.
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: |\n"
                              "  ## Why\n"
                              "  Hand-written, keep me.\n"
                              "commit_message: 'refactor: fix login page [ZEV] #123'\n"
                              "additional_message: []\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
  EXPECT_TRUE(gh_calls().empty());
  {
    // One answer is enough: the test steps alone replace the stored template.
    set_editor_text("Open /login");
    auto child = sandbox_.spawn_varnelo({"branch", "create-pr-template"});
    // Cancels all but the last question. Only the test steps are answered, with "Open /login".
    for (std::size_t i = 0; i + 1 < kManualTemplate.size(); ++i) {
      ASSERT_TRUE(child.wait_for(kManualTemplate[i].wait));
      child.send(std::string(key::esc));
    }
    drive(child, {kManualTemplate.back(), {"Update ticket in Github?", "n" + kEnter}});
    EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
    const std::string stored = sandbox_.read_file(file);
    EXPECT_EQ(stored.find("Hand-written"), std::string::npos) << stored;
    // The answer is stored as an indented line of the template block.
    EXPECT_NE(stored.find("\n  Open /login\n"), std::string::npos) << stored;
  }
}

// Not refused on a protected branch; "main" is all word characters, so it is its own issue id.
TEST(CommitE2eMain, CreatePrTemplateWithClaudeRunsOnMain) {
  Sandbox sandbox(SandboxOptions{.branch = "main"});
  const std::string answer = "```json\n" +
                             nlohmann::json{{"pr_description", "D"},
                                            {"pr_risk_factor", "Low"},
                                            {"pr_risk_factor_description", "R"},
                                            {"pr_test_steps", "S"}}
                                 .dump() +
                             "\n```";
  sandbox.fake_rule("claude", "", claude_output(answer));
  // The global --claude flag goes before the subcommand, and claude answers for all four
  // questions.
  auto child = sandbox.spawn_varnelo({"--claude", "branch", "create-pr-template"});
  drive(child, {{"Update ticket in Github?", "n" + kEnter}});
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  EXPECT_EQ(sandbox.fake_calls("claude").size(), 1u);
  // The whole file: branch name and two masked times, then the template with issue id "main", no
  // message and exit code 1.
  EXPECT_EQ(varnelo::test::mask_times(sandbox.read_file(".commit_message/main.yaml")),
            "branch_name: main\n"
            "created_at: <time>\n"
            "updated_at: <time>\n" +
                claude_template_yaml("main") +
                "commit_message: null\n"
                "additional_message: null\n"
                "last_commit_exit_code: 1\n" +
                kNoIssue);
}

TEST_F(CommitE2e, TwoRunsWithAddAllBetweenThemNeverCommitTheState) {
  stage("src/app.ts", "export const x = 1;\n");
  auto first = sandbox_.spawn_varnelo({"branch", "commit"});
  drive(first, {{"Do you want to accept the proposed message?"},
                {"Commit feat: fix login page [ZEV] #123?"},
                {"Push this branch?", "n" + kEnter},
                {"Do you want to build a PR template?", "n" + kEnter}});
  ASSERT_EQ(first.wait_exit().code, 0) << first.screen_text();

  sandbox_.write_file("src/app.ts", "export const x = 2;\n");
  // add -A stages everything not ignored. Only src/app.ts is staged, so the state folder stays out
  // of git.
  sandbox_.git({"add", "-A"});
  EXPECT_EQ(sandbox_.git({"diff", "--cached", "--name-only"}), "src/app.ts\n");
  auto second = sandbox_.spawn_varnelo({"branch", "commit"});
  drive(second, {{"Do you want to accept the proposed message?"},
                 {"Commit refactor: fix login page [ZEV] #123?"},
                 {"Push this branch?", "n" + kEnter},
                 {"Do you want to build a PR template?", "n" + kEnter}});
  ASSERT_EQ(second.wait_exit().code, 0) << second.screen_text();

  // The state file exists on disk but was never tracked by either commit.
  EXPECT_EQ(sandbox_.git({"ls-files", "--", ".commit_message"}), "");
  // An empty --format prints only names, newest commit first: the two runs' src/app.ts, then the
  // initial README.md.
  EXPECT_EQ(sandbox_.git({"log", "--format=", "--name-only"}), "src/app.ts\nsrc/app.ts\nREADME.md\n");
  EXPECT_TRUE(fs::exists(sandbox_.repo() / ".commit_message" / (std::string(kBranch) + ".yaml")));
}

// A template stored by another run while this one waits at its question is not overwritten
// by what this run read at its start.
TEST_F(CommitE2e, ATemplateStoredWhileTheCommitWaitsSurvives) {
  stage("src/app.ts", "export const x = 1;\n");
  auto child = sandbox_.spawn_varnelo({"branch", "commit"});
  drive(child, {{"Do you want to accept the proposed message?"}});
  ASSERT_TRUE(child.wait_for("Commit feat: fix login page [ZEV] #123?"));
  // Another writer saves a template while this run waits at its commit question.
  storage::storage_save_branch_config(kBranch, sandbox_.repo().string(), {.pr_template = "written meanwhile"});
  child.send(kEnter);
  drive(child, {{"Push this branch?", "n" + kEnter}, {"Do you want to build a PR template?", "n" + kEnter}});
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // The run's own save keeps the template written meanwhile and updates only its commit fields.
  EXPECT_EQ(state_text(), kStateHead +
                              "pr_template: written meanwhile\n"
                              "commit_message: 'feat: fix login page [ZEV] #123'\n"
                              "additional_message: []\n"
                              "last_commit_exit_code: 0\n" +
                              kNoIssue);
}

TEST_F(CommitE2e, AStoredMessageIsShownWithItsControlSequencesEscaped) {
  storage::storage_save_branch_config(
      kBranch, sandbox_.repo().string(),
      {.commit_message = "feat: shown\x1b[8mhidden [ZEV] #123", .additional_message = std::vector<std::string>{"\x1b]0;t\x07"},
       .last_commit_exit_code = 1});
  auto child = sandbox_.spawn_varnelo({"branch", "commit"});
  // The stored failed commit is offered again with its control sequences in message and additional
  // line.
  ASSERT_TRUE(child.wait_for("Commit this PR?"));
  child.send(std::string(key::esc));
  EXPECT_EQ(child.wait_exit().code, 1);
  const std::string shown = child.transcript();
  // The escaped form is what reaches the terminal. The pseudo-terminal turns each line break into
  // "\r\n".
  EXPECT_NE(shown.find("feat: shown\\x1b[8mhidden [ZEV] #123\r\n\\x1b]0;t\\x07\r\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1b[8m"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1b]0;"), std::string::npos) << shown;
}

// A tracked file where the state folder belongs: the run names it before its first question,
// as nothing it would commit could be recorded.
TEST_F(CommitE2e, AStateFolderThatIsATrackedFileStopsBeforeAnyQuestion) {
  // A committed file named .commit_message blocks the state folder.
  sandbox_.write_file(".commit_message", "team notes\n");
  sandbox_.git({"add", ".commit_message"});
  sandbox_.git({"commit", "-q", "-m", "notes"});
  stage("src/app.ts", "export const x = 1;\n");
  auto child = sandbox_.spawn_varnelo({"branch", "commit"});
  // The reason names the path and the system error before any question is asked.
  ASSERT_TRUE(child.wait_for(
      "The branch state cannot be saved, so nothing was committed: \"./.commit_message\": Not a directory (os error 20)"));
  EXPECT_EQ(child.wait_exit().code, 101);
  EXPECT_EQ(child.screen_text().find("Do you want"), std::string::npos) << child.screen_text();
  // Two commits, the initial one and "notes": the staged change was not committed, and the file is
  // unchanged.
  EXPECT_EQ(sandbox_.git({"rev-list", "--count", "HEAD"}), "2\n");
  EXPECT_EQ(sandbox_.read_file(".commit_message"), "team notes\n");
}

TEST_F(CommitE2e, CiModeWithoutATerminalSaysWhyNothingWasCommitted) {
  stage("src/app.ts", "export const x = 1;\n");
  auto result = sandbox_.varnelo({"branch", "commit", "--ci-mode"});
  EXPECT_EQ(result.status, 1) << result.describe();
  // The proposal is still printed before the run finds there is no terminal to confirm on.
  EXPECT_NE(result.out.find("Proposed commit is feat: fix login page [ZEV] #123\n"), std::string::npos);
  EXPECT_NE(result.out.find("No terminal to confirm the commit on: nothing was committed.\n"), std::string::npos)
      << result.describe();
  // Only the initial commit exists.
  EXPECT_EQ(sandbox_.git({"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(CommitE2e, AMissingEditorIsNamedWhereItWasNeeded) {
  // VISUAL takes priority over the fake EDITOR, so the missing program is what the run tries to
  // start.
  sandbox_.set_env("VISUAL", "/nonexistent/editor");
  const std::string failure = "IO error: Failed to start the editor \"/nonexistent/editor\"";
  {
    // The additional message of the commit: the run ends with the reason, nothing committed.
    stage("src/app.ts", "export const x = 1;\n");
    auto child = sandbox_.spawn_varnelo({"branch", "commit"});
    drive(child, {{"Do you want to accept the proposed message?", "n" + kEnter},
                  {"Select issue ID"},
                  {"Select team prefix"},
                  {"Select change type"},
                  {"Enter commit message"},
                  {"Do you want to add an additional message?", "y" + kEnter},
                  {"Enter additional message"}});
    ASSERT_TRUE(child.wait_for(failure));
    // The failed editor ends the commit run with status 1 before anything is committed.
    EXPECT_EQ(child.wait_exit().code, 1);
    EXPECT_EQ(sandbox_.git({"rev-list", "--count", "HEAD"}), "1\n");
  }
  {
    // The PR template: each editor question says why its answer stays empty.
    auto child = sandbox_.spawn_varnelo({"branch", "create-pr-template"});
    drive(child, {{"Write a description for your PR and explain why it's important"}});
    ASSERT_TRUE(child.wait_for(failure));
    // The risk question itself does not need the editor. The next editor question fails the same
    // way.
    drive(child, {{"Select risk factor"}, {"Describe why this risk factor was selected"}});
    ASSERT_TRUE(child.wait_for(failure));
    drive(child, {{"Describe how to manually test this PR"}});
    ASSERT_TRUE(child.wait_for(failure));
    drive(child, {{"Update ticket in Github?", "n" + kEnter}});
    EXPECT_EQ(child.wait_exit().code, 0);
    const std::string stored = state_text();
    // The unanswered questions fall back to the first risk factor and to a "Because..." text, and
    // the template is still stored.
    EXPECT_NE(stored.find("This is a 🚨HIGH🚨 risk PR"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Because..."), std::string::npos) << stored;
  }
}

// The template Claude writes is built from the branch's own changes since it left the base.
TEST(CommitE2ePrDiff, TheDiffHoldsOnlyTheBranchsOwnChanges) {
  const std::string answer = "```json\n" +
                             nlohmann::json{{"pr_description", "D"},
                                            {"pr_risk_factor", "Low"},
                                            {"pr_risk_factor_description", "R"},
                                            {"pr_test_steps", "S"}}
                                 .dump() +
                             "\n```";
  // Runs create-pr-template with one Claude answer and returns the prompt that claude read.
  const auto run_template = [&](Sandbox& sandbox) {
    sandbox.fake_rule("claude", "", claude_output(answer));
    auto child = sandbox.spawn_varnelo({"--claude", "branch", "create-pr-template"});
    drive(child, {{"Update ticket in Github?", "n" + kEnter}});
    EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
    return sandbox.fake_stdin("claude", 0).value_or("");
  };
  {
    // main moved on after the branch left it: its new file is not the branch's change.
    Sandbox sandbox(SandboxOptions{.branch = "main"});
    // The branch leaves main at the initial commit and adds feature.txt. main then gains
    // billing.txt.
    sandbox.git({"checkout", "-q", "-b", "42-x"});
    sandbox.write_file("feature.txt", "feature\n");
    sandbox.git({"add", "feature.txt"});
    sandbox.git({"commit", "-q", "-m", "feature"});
    sandbox.git({"checkout", "-q", "main"});
    sandbox.write_file("billing.txt", "a colleague's work\n");
    sandbox.git({"add", "billing.txt"});
    sandbox.git({"commit", "-q", "-m", "billing"});
    sandbox.git({"checkout", "-q", "42-x"});
    const std::string prompt = run_template(sandbox);
    EXPECT_NE(prompt.find("+++ b/feature.txt"), std::string::npos) << prompt;
    // Only changes since the branch left main are sent, not main's later commit.
    EXPECT_EQ(prompt.find("billing.txt"), std::string::npos) << prompt;
  }
  {
    // Tags named like the branches stand for neither: the diff is still the branch's own.
    Sandbox sandbox(SandboxOptions{.branch = "main"});
    sandbox.git({"checkout", "-q", "-b", "42-x"});
    sandbox.git({"tag", "42-x"});
    sandbox.write_file("feature.txt", "feature\n");
    sandbox.git({"add", "feature.txt"});
    sandbox.git({"commit", "-q", "-m", "feature"});
    // Tags "42-x" and "main" both point at the branch's new commit. The diff must still compare
    // the branches.
    sandbox.git({"tag", "main"});
    const std::string prompt = run_template(sandbox);
    EXPECT_NE(prompt.find("+++ b/feature.txt"), std::string::npos) << prompt;
  }
  {
    // A repository whose default branch is master: origin/HEAD names it.
    Sandbox sandbox(SandboxOptions{.branch = "master"});
    sandbox.git({"push", "-q", "origin", "master"});
    // origin/HEAD names master, the base used when no main branch exists.
    sandbox.git({"remote", "set-head", "origin", "master"});
    sandbox.git({"checkout", "-q", "-b", "7-x"});
    sandbox.write_file("seven.txt", "seven\n");
    sandbox.git({"add", "seven.txt"});
    sandbox.git({"commit", "-q", "-m", "seven"});
    const std::string prompt = run_template(sandbox);
    EXPECT_NE(prompt.find("+++ b/seven.txt"), std::string::npos) << prompt;
  }
  {
    // No main and no origin/HEAD: nothing to compare with ends the run and nothing is stored.
    Sandbox sandbox(SandboxOptions{.branch = "master"});
    auto result = sandbox.varnelo({"--claude", "branch", "create-pr-template"});
    EXPECT_EQ(result.status, 101) << result.describe();
    // With no base found, git diff fails, the run stops with status 101, claude is never called
    // and nothing is stored.
    EXPECT_EQ(result.err.rfind("Failed to run git diff: ", 0), 0u) << result.describe();
    EXPECT_TRUE(sandbox.fake_calls("claude").empty());
    EXPECT_FALSE(fs::exists(sandbox.repo() / ".commit_message" / "master.yaml"));
  }
}

}  // namespace
