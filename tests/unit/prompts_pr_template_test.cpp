/*
 * Checks how a PR description is built. The markdown is built from up to four answers and an issue
 * id, and the prompt wraps a diff for Claude. When no terminal is available, every question keeps
 * its default. The PrTemplateClaude fixture applies a sandbox's fake programs and environment to
 * this process, commits a branch, and runs the builder against a fake claude that records its
 * arguments and standard input. The last test drives the questions on a pseudo-terminal through a
 * separate driver program and a fake editor.
 */
#include "prompts/prompts.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pty.hpp"
#include "sandbox.hpp"
#include "test_util.hpp"
#include "texts.hpp"

namespace prompts = varnelo::prompts;
namespace fs = std::filesystem;
using varnelo::test::ScopedEnv;
using varnelo::test::stop_of;
using varnelo::test::stops_with;

namespace {

using Args = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads the whole file in binary mode, so the bytes come back with line endings unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

using varnelo::test::texts::pr_checklist;

// The fixed start of every prompt, up to the point where the diff is inserted, including the
// trailing indentation that follows it.
const std::string kPromptHead =
    "We have done several changes to this repository.You are a technical writer in charge of documenting the "
    "changes and writing the changes to a document.\nThe changes are the following:\n                ";

}  // namespace

// ---- markdown -----------------------------------------------------------------------------------

TEST(PrTemplateMarkdown, AllAnswersAbsentGivesTheDefaults) {
  // With every answer absent, the description becomes "...Because..." and there is no risk
  // heading. The default steps "1." follow the test heading with no line break between them, and
  // the checklist is built with described set to false.
  EXPECT_EQ(prompts::prompts_pr_template_markdown({}, "123"),
            "...Because...\n"
            "\n## \U0001F9EA How to manually test this PR1.\n\n" +
                pr_checklist("123", /*described=*/false));
}

TEST(PrTemplateMarkdown, AllAnswersPresentAreInsertedUnchanged) {
  // The answers hold markdown, leading blanks, backticks and shell-like text. Each must appear
  // byte for byte, with the description wrapped in line breaks.
  const prompts::PrTemplateAnswer answer{" Fixes *login*\n", "Trivial", "Only a typo.", "1. Open `/login`\n2. $(look)"};
  EXPECT_EQ(prompts::prompts_pr_template_markdown(answer, "42"),
            "\n Fixes *login*\n\n"
            "\n# \U0001F6A6 This is a \u2705TRIVIAL\u2705 risk PR\n"
            "\nOnly a typo.\n"
            "\n## \U0001F9EA How to manually test this PR\n1. Open `/login`\n2. $(look)\n\n" +
                pr_checklist("42"));
}

TEST(PrTemplateMarkdown, RiskHeadingOnlyForAnExactName) {
  // Only the four exact capitalized names have a label. Another letter case, the empty name or a
  // trailing blank gives none.
  const std::map<std::string, std::optional<std::string>> labels = {
      {"High", "\U0001F6A8HIGH\U0001F6A8"},     {"Medium", "\u26A0\uFE0FMEDIUM\u26A0\uFE0F"},
      {"Low", "\U0001F44DLOW\U0001F44D"},       {"Trivial", "\u2705TRIVIAL\u2705"},
      {"high", std::nullopt},                   {"HIGH", std::nullopt},
      {"", std::nullopt},                       {"Low ", std::nullopt},
  };
  for (const auto& [name, label] : labels) {
    const auto found = prompts::prompts_risk_factor_label(name);
    // Turns whatever prompts_risk_factor_label returns into an optional string so it can be
    // compared with the table entry.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, label) << name;
    // With no description, the markdown starts with "...". The risk heading sits between it and
    // the reason only for a labelled name; otherwise the reason follows directly.
    const std::string md = prompts::prompts_pr_template_markdown({std::nullopt, name, "why", "steps"}, "1");
    const std::string heading = label ? "\n# \U0001F6A6 This is a " + *label + " risk PR\n" : "";
    // rfind(text, 0) == 0 is a starts-with check: it is true only when text matches at position 0.
    EXPECT_EQ(md.rfind("..." + heading + "\nwhy\n\n## \U0001F9EA How to manually test this PR\nsteps\n", 0), 0u) << md;
  }
}

TEST(PrTemplateMarkdown, EmptyIssueIdEndsTheLinkLineWithTheHash) {
  // An empty issue id still yields the full undescribed checklist; its link line simply has
  // nothing after the hash.
  EXPECT_TRUE(contains(prompts::prompts_pr_template_markdown({}, ""), pr_checklist("", /*described=*/false)));
}

TEST(PrTemplatePrompt, WrapsTheDiffWithoutItsTrailingLineBreaks) {
  // The trailing "\r\n\n\n" is stripped, but the line break inside the diff stays. The diff is
  // then followed by one line break, the indentation and the instructions.
  const std::string with_diff = prompts::prompts_pr_template_claude_prompt("diff --git a b\n+x\r\n\n\n");
  ASSERT_EQ(with_diff.rfind(kPromptHead + "diff --git a b\n+x\n                Based on these changes", 0), 0u)
      << with_diff;
  const std::string bare = prompts::prompts_pr_template_claude_prompt("");
  // With an empty diff, the first 198 characters are the head part and the other 1246 are the
  // instructions compared below.
  EXPECT_EQ(bare.size(), 198u + 1246u);
  // Choices in the prompt are separated by two blanks, both for the risk factors and for the
  // scopes.
  EXPECT_TRUE(contains(bare, "should be one of High  Medium  Low  Trivial; choose"));
  EXPECT_TRUE(contains(bare, "an array of options from web  api  ci; select"));
  EXPECT_EQ(bare.substr(198),
            "\n                Based on these changes, give me the following:\n"
            "                pr_description should be a short summary of the changes. Write a paragraph with the "
            "main changes and if needed a bullet list with the main changes.\n"
            "                pr_risk_factor: should be one of High  Medium  Low  Trivial; choose an option based on "
            "how complex the changes were, the potential to break CI/CD deployments, and changes to user "
            "experiences.\n"
            "                pr_risk_factor_description: based on the selected risk factor describe why the option "
            "was selected,\n"
            "                pr_test_steps: describe how to manually test this PR and what we should be aware of; "
            "ideally mention commands to run, curl requests, etc. Add each step as a new line\n"
            "                pr_scopes: an array of options from web  api  ci; select all applicable based on the "
            "changes: were they done to the backend code, the frontend code or the deployment process.\n"
            "                Return the response as a json object with the following structure:\n"
            "                    pr_description: string,\n"
            "                    pr_risk_factor: string,\n"
            "                    pr_risk_factor_description: string,\n"
            "                    pr_test_steps: string,\n"
            "                    pr_scopes: [],\n"
            "                ");
}

// ---- without a terminal ---------------------------------------------------------------------------

TEST(PrTemplateManual, QuestionsThatCannotBeAskedLeaveTheDefaults) {
  // Keeps a copy of standard input and puts /dev/null in its place, so the questions see no
  // terminal. The copy is put back right after the build so later tests get the real input again.
  const int saved = ::dup(0);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, 0);
  ::close(null_fd);
  const std::string md = prompts::prompts_build_pr_template("7", false, ".", "feature");
  ::dup2(saved, 0);
  ::close(saved);
  // Unanswerable questions give exactly the markdown for all-absent answers.
  EXPECT_EQ(md, prompts::prompts_pr_template_markdown({}, "7"));
  EXPECT_EQ(md.rfind("...Because...\n\n## \U0001F9EA How to manually test this PR1.\n", 0), 0u);
  // The unticked checklist item must still be present.
  EXPECT_TRUE(contains(md, "\n- [ ] \u270D\uFE0F I wrote"));
}

// ---- with Claude ----------------------------------------------------------------------------------

namespace {

// A repository with a branch "feature" one commit ahead of "main", the fakes first on PATH and
// the sandbox's TMPDIR, all applied to this process so the builder can run in it.
class PrTemplateClaude : public testing::Test {
 protected:
  // The sandbox repository starts on branch main; SetUp adds feature on top of it.
  PrTemplateClaude() : sandbox_(varnelo::test::SandboxOptions{.branch = "main"}) {}

  // Applies only PATH, TMPDIR, LC_ALL, HOME and the FAKE_ and GIT_ prefixed variables, through
  // env_, so the builder running in this process finds the fake claude and the sandbox's temporary
  // folder.
  void SetUp() override {
    for (const std::string& entry : sandbox_.env()) {
      // For an entry without '=', find gives npos. The name is then the whole entry, and
      // substr(npos + 1) wraps to substr(0), so the value is also the whole entry.
      const std::size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (name == "PATH" || name == "TMPDIR" || name == "LC_ALL" || name == "HOME" || name.rfind("FAKE_", 0) == 0 ||
          name.rfind("GIT_", 0) == 0) {
        env_.set(name, entry.substr(eq + 1));
      }
    }
    sandbox_.git({"checkout", "-q", "-b", "feature"});
    // Quotes, backticks and a command substitution put shell-special text into the diff. The tests
    // check that this text reaches claude's standard input unchanged.
    sandbox_.write_file("src/login.js", "const q = \"it's\"; `$(rm -rf /)`\n");
    sandbox_.git({"add", "."});
    sandbox_.git({"commit", "-q", "-m", "Fix login"});
    // diff_ is the exact diff the builder is expected to wrap into the prompt.
    diff_ = sandbox_.git({"--no-pager", "diff", "main..feature"});
  }

  fs::path tmp_dir() const { return sandbox_.root() / "tmp"; }
  // Lists the names in the sandbox's temporary folder, so a test can check that the builder left
  // no file behind.
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_dir())) names.push_back(entry.path().filename().string());
    return names;
  }

  std::string build(const std::string& issue_id = "123") {
    // Passes true, the sandbox repository as the base directory and feature as the branch compared
    // with main.
    return prompts::prompts_build_pr_template(issue_id, true, sandbox_.repo().string(), "feature");
  }

  // `claude`'s output around an answer.
  static std::string output_with(const std::string& answer) { return nlohmann::json{{"result", answer}}.dump(); }
  // Embeds the members in a ```json block with chatter before and after it, so the builder must
  // find the block inside free text.
  static std::string fenced(const nlohmann::json& members) {
    return "Sure! Here is the summary:\n```json\n" + members.dump(2) + "\n```\nLet me know if you need more.";
  }

  varnelo::test::Sandbox sandbox_;
  ScopedEnv env_;
  std::string diff_;
};

// A complete answer; pr_scopes is not among the four answers used by prompts_pr_template_markdown.
const nlohmann::json kAnswer = {{"pr_description", "Fixes the login page."},
                                {"pr_risk_factor", "Low"},
                                {"pr_risk_factor_description", "Small change."},
                                {"pr_test_steps", "1. Open /login"},
                                {"pr_scopes", {"web"}}};

}  // namespace

TEST_F(PrTemplateClaude, AsksClaudeAboutTheBranchDiffAndBuildsTheTemplate) {
  sandbox_.fake_rule("claude", "", output_with(fenced(kAnswer)));
  testing::internal::CaptureStdout();
  const std::string md = build();
  // On success, this single line is all that goes to standard output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Asking Claude for help. This will take some time.\n");

  // The four text members, in this order, become the markdown answers; the risk factor Low gets
  // its label heading.
  EXPECT_EQ(md, prompts::prompts_pr_template_markdown(
                    {"Fixes the login page.", "Low", "Small change.", "1. Open /login"}, "123"));
  EXPECT_TRUE(contains(md, "\n# \U0001F6A6 This is a \U0001F44DLOW\U0001F44D risk PR\n")) << md;

  ASSERT_TRUE(contains(diff_, "+const q = \"it's\"; `$(rm -rf /)`\n")) << diff_;
  // The prompt travels on standard input, byte for byte; the arguments hold none of it.
  const auto calls = sandbox_.fake_calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  // The arguments are exactly these five, so no part of the prompt or diff is passed on the
  // command line.
  EXPECT_EQ(calls[0], (Args{"--model", "sonnet", "-p", "--output-format", "json"}));
  // Standard input equals the prompt built from the same diff.
  EXPECT_EQ(sandbox_.fake_stdin("claude", 0), prompts::prompts_pr_template_claude_prompt(diff_));
  EXPECT_TRUE(sandbox_.fake_stdin("claude", 0).value_or("").rfind(kPromptHead + "diff --git", 0) == 0);
  // The diff's temporary file is gone once the run is over.
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(PrTemplateClaude, ClaudeRunsInTheBaseDirectory) {
  // Answers with the folder it runs in as the description.
  nlohmann::json answer = kAnswer;
  // The fake claude below replaces @PWD@ with its own working directory, so the description shows
  // where it ran.
  answer["pr_description"] = "@PWD@";
  const fs::path answer_file = sandbox_.root() / "answer.json";
  std::ofstream(answer_file) << output_with(fenced(answer));
  sandbox_.write_program("claude", "#!/bin/sh\nsed \"s|@PWD@|$(pwd)|\" '" + answer_file.string() + "'\n");
  // The markdown starts with the description line, which must be the repository path.
  EXPECT_EQ(build().rfind("\n" + sandbox_.repo().string() + "\n", 0), 0u);
}

TEST_F(PrTemplateClaude, AFileAtTheOldSharedNameNeitherBlocksNorIsTouched) {
  // Another user's file (here a link) at the name every run once shared.
  const fs::path victim = sandbox_.root() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, tmp_dir() / "git_diff_temp.txt");
  sandbox_.fake_rule("claude", "", output_with(fenced(kAnswer)));
  build();
  EXPECT_EQ(read_file(victim), "precious");
  // The link is the only entry left, so the builder's own temporary file was removed and the link
  // was not.
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{"git_diff_temp.txt"});
}

TEST_F(PrTemplateClaude, FailedRunPrintsTheHintsAndStillReadsTheOutput) {
  nlohmann::json upper = kAnswer;
  upper["pr_risk_factor"] = "LOW";
  // Exit status 1 with a message on standard error, while standard output still holds a valid
  // answer.
  sandbox_.fake_rule("claude", "", output_with(fenced(upper)), "Invalid API key\n", 1);
  testing::internal::CaptureStdout();
  // An empty issue id is accepted here; it only changes the checklist link.
  const std::string md = build("");
  // The red failure banner is followed by standard error, blank lines and two hints.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Asking Claude for help. This will take some time.\n"
            "\x1b[1;31mGetting results from Claude failed\x1b[0;0m\nInvalid API key\n\n\n"
            "- Is `@anthropic-ai/claude-code` installed in the repository you are working with?\n"
            "- Is the key correctly set?\n");
  // An upper-case risk factor has no label, so no heading; the rest is written.
  EXPECT_FALSE(contains(md, "This is a"));
  EXPECT_TRUE(contains(md, "\nFixes the login page.\n\nSmall change.\n\n## \U0001F9EA How to manually test this PR\n"
                           "1. Open /login\n"))
      << md;
}

TEST_F(PrTemplateClaude, AnswerWithoutATemplateStops) {
  nlohmann::json missing = kAnswer;
  missing.erase("pr_test_steps");
  // Each case is an output that holds no usable template: text with no block, a block missing a
  // member, a block that is an array, and empty output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {output_with("I cannot help with that."), "holds no \"```json\" block"},
      {output_with(fenced(missing)), "missing text member `pr_test_steps`"},
      {output_with(fenced({1, 2})), "not an object"},
      {"", "EOF while parsing a value"},  // e.g. claude not installed: nothing on standard output
  };
  for (const auto& [out, reason] : cases) {
    sandbox_.fake_rule("claude", "", out, "", 0, 1);
    // stop_of runs the build and captures how it stopped. stops_with checks status 101 and a
    // pattern in which ".*" allows any text between the fixed prefix and the reason.
    EXPECT_TRUE(
        stops_with(stop_of([&] { build(); }), 101, "Failed to read the PR template from Claude's answer: .*" + reason))
        << reason;
  }
}

// A failed run names Claude's own reason, escaped, where its standard error says nothing; an
// answer Claude flags as an error, or one whose template texts hold a control character other
// than a line break or a tab, makes no template.
TEST_F(PrTemplateClaude, ClaudesReasonIsShownAndUnsafeAnswersStop) {
  struct Case {
    std::string name;
    std::string out, err;
    int status;
    // failed is the text expected after the failure banner; stop is the expected start of the stop
    // message after the fixed prefix.
    std::string failed;  // the text in the failure message; empty: no failure message
    std::string stop;
  };
  // Mimics a claude result object flagged with is_error and carrying the given reason.
  const auto error_json = [](const std::string& reason) {
    return nlohmann::json{{"type", "result"}, {"is_error", true}, {"result", reason}}.dump();
  };
  // A complete answer with one member replaced, wrapped as claude's output.
  const auto answer_with = [](const char* member, const std::string& value) {
    nlohmann::json answer = kAnswer;
    answer[member] = value;
    return output_with(fenced(answer));
  };
  const std::string no_block = "the answer holds no \"```json\" block (";
  // A flagged result stops the build even with exit status 0, or when it holds a valid block.
  // Escape bytes from standard error are printed as \x1b and \x07 text. A template text holding
  // ESC, the C1 byte 0x9b or a lone carriage return stops with the control character named.
  const std::vector<Case> cases = {
      {"not logged in", error_json("Not logged in \u00b7 Please run /login"), "", 1,
       "Not logged in \u00b7 Please run /login",
       no_block + "claude ended with exit status: 1: Not logged in \u00b7 Please run /login)"},
      {"no credit, status 0", error_json("Credit balance is too low"), "", 0, "Credit balance is too low",
       no_block + "claude reported an error: Credit balance is too low)"},
      {"a flagged answer", error_json(fenced(kAnswer)), "", 0, "Sure! Here is the summary:\n```json",
       "the answer reports an error (claude reported an error: Sure!"},
      {"escapes on standard error", "", "Error: \x1b]0;owned\x07Invalid API key\n", 1,
       "Error: \\x1b]0;owned\\x07Invalid API key\n", "EOF while parsing"},
      {"description that clears the screen", answer_with("pr_description", "Fix\x1b[2J"), "", 0, "",
       "its pr_description \"Fix\\x1b[2J\" holds a control character (\\x1b)"},
      {"reason with a C1 control", answer_with("pr_risk_factor_description", "Small \xc2\x9b" "8m"), "", 0, "",
       "its pr_risk_factor_description \"Small \\u{9b}8m\" holds a control character (\\u{9b})"},
      {"steps with a lone carriage return", answer_with("pr_test_steps", "1. Open\r2. Log in"), "", 0, "",
       "its pr_test_steps \"1. Open\\x0d2. Log in\" holds a control character (\\x0d)"},
  };
  const std::string head = "Asking Claude for help. This will take some time.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_.fake_rule("claude", "", c.out, c.err, c.status, 1);
    testing::internal::CaptureStdout();
    const auto stop = stop_of([&] { build(); });
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->status, 101);
    const std::string prefix = "Failed to read the PR template from Claude's answer: ";
    EXPECT_EQ(stop->text.rfind(prefix + c.stop, 0), 0u) << stop->text;
    // An empty failed means no failure banner: only the head line may be printed.
    if (c.failed.empty()) {
      EXPECT_EQ(printed, head);
    } else {
      EXPECT_EQ(printed.rfind(head + "\x1b[1;31mGetting results from Claude failed\x1b[0;0m\n" + c.failed, 0), 0u)
          << printed;
      EXPECT_TRUE(contains(printed, "\n\n- Is `@anthropic-ai/claude-code` installed")) << printed;
    }
    // Neither the stop text nor the printed output may carry a raw ESC, or the ESC ] sequence
    // start that standard error held in one case.
    EXPECT_EQ(stop->text.find('\x1b'), std::string::npos) << stop->text;
    EXPECT_EQ(printed.find("\x1b]"), std::string::npos) << printed;
  }
}

TEST_F(PrTemplateClaude, DiffPastTheArgumentLimitReachesClaude) {
  // A 300 KiB line makes the diff larger than a single command-line argument may be on Linux. The
  // prompt must still arrive whole on standard input, and the temporary file must be removed.
  sandbox_.write_file("big.txt", std::string(300 * 1024, 'a') + "\n");
  sandbox_.git({"add", "."});
  sandbox_.git({"commit", "-q", "-m", "Big"});
  const std::string diff = sandbox_.git({"--no-pager", "diff", "main..feature"});
  sandbox_.fake_rule("claude", "", output_with(fenced(kAnswer)));
  build();
  EXPECT_EQ(sandbox_.fake_stdin("claude", 0), prompts::prompts_pr_template_claude_prompt(diff));
  EXPECT_TRUE(tmp_entries().empty());
}

// ---- the questions on a terminal ------------------------------------------------------------------

TEST(PrTemplateTerminal, AnswersComeFromTheQuestionsAndTheEditorsStartTexts) {
  varnelo::test::Sandbox sandbox;
  // Writes a description into an empty file and saves the others unchanged.
  sandbox.write_program("fake-editor", "#!/bin/sh\n[ -s \"$1\" ] || printf 'Fix the login page' >\"$1\"\n");
  sandbox.set_env("EDITOR", (sandbox.bin() / "fake-editor").string());
  auto child = sandbox.spawn({std::string(varnelo::test::test_bin_dir) + "/pr_template_driver", "77"}, true);
  namespace key = varnelo::test::key;
  // Enter after each question saves the editor's text: the empty description gets the fake
  // editor's line, and the other two keep their start texts.
  ASSERT_TRUE(child.wait_for("Write a description for your PR and explain why it's important"));
  child.send(key::enter);
  ASSERT_TRUE(child.wait_for("Select risk factor"));
  ASSERT_TRUE(child.wait_for("Trivial"));
  // Three downward arrows from the first entry select Trivial, the fourth risk factor.
  child.send(std::string(key::arrow_down) + std::string(key::arrow_down) + std::string(key::arrow_down));
  child.send(key::enter);
  ASSERT_TRUE(child.wait_for("Describe why this risk factor was selected"));
  child.send(key::enter);
  ASSERT_TRUE(child.wait_for("Describe how to manually test this PR"));
  child.send(key::enter);
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // The driver prints the markdown between "template:" and "--end--". The reason and test steps
  // are the editors' start texts, and the checklist counts as described.
  EXPECT_EQ(child.stdout_text(),
            "template:\n"
            "\nFix the login page\n"
            "\n# \U0001F6A6 This is a \u2705TRIVIAL\u2705 risk PR\n"
            "\nDescribe why this risk factor was selected..\n"
            "\n## \U0001F9EA How to manually test this PR\n"
            "Create a simple, bullet pointed list, step by step on how to test. Make sure you call out the need for "
            "any extra config/services. Make it EASY for the person reviewing your PR\n\n" +
                pr_checklist("77") + "\n--end--\n");
}
