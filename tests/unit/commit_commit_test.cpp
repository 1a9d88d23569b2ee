/*
 * Checks the commit step's helpers by calling each with fixed input and comparing exact text:
 * offering a failed commit again, the message name and header, manual messages with scope and
 * extra lines, the Claude prompt, reading Claude's JSON output, and vetting its answer. Expected
 * strings include the ANSI colour sequences, so a change of wording or colour shows up here.
 */
#include "commit/commit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace commit = varnelo::commit;
using varnelo::storage::BranchYamlConfig;

namespace {

using Lines = std::vector<std::string>;

// `claude --output-format json` around an answer text.
std::string output_with(const std::string& answer) {
  // Wraps an answer the way the CLI's JSON output does; the reader takes the answer from "result",
  // and an object without it fails as shown in UnusableAnswersSayWhy.
  return nlohmann::json{{"type", "result"}, {"result", answer}, {"cost_usd", 0.1}}.dump();
}

// An offer needs both a stored message and an exit code other than zero; negative codes and codes
// above 128 count too, while a missing code or missing message never does.
TEST(CommitFailedOffer, OfferedOnlyForAStoredMessageWithANonZeroCode) {
  struct Case {
    std::optional<int> code;
    std::optional<std::string> message;
    bool offered;
  };
  const std::vector<Case> cases = {
      {1, "feat: login [ZEV] #12", true},
      {128 + 9, "feat: login [ZEV] #12", true},
      {-1, "x", true},
      {0, "feat: login [ZEV] #12", false},
      {std::nullopt, "feat: login [ZEV] #12", false},
      // A record created by a save that gave no message carries code 1 without any commit.
      {1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    BranchYamlConfig record;
    record.branch_name = "12-login";
    record.last_commit_exit_code = c.code;
    record.commit_message = c.message;
    EXPECT_EQ(commit::commit_has_failed_commit(record), c.offered)
        << (c.code ? std::to_string(*c.code) : "none") << " " << c.message.value_or("<none>");
  }
}

// The heading opens in bold yellow without a reset, then comes a blank line, the message and each
// extra line, each ending in a newline.
TEST(CommitFailedOffer, TextShowsMessageAndLines) {
  EXPECT_EQ(commit::commit_failed_offer_text("feat: login [ZEV] #12", {"a", "b"}),
            "\x1b[1;33mFound a failed commit:\n\nfeat: login [ZEV] #12\na\nb\n");
  EXPECT_EQ(commit::commit_failed_offer_text("m", {}), "\x1b[1;33mFound a failed commit:\n\nm\n");
}

// An option is used whole, even at 80 characters, while a name taken from the branch is cut to 55
// bytes, just as branch_message_name cuts it.
TEST(CommitMessageName, OptionWholeBranchNameCut) {
  EXPECT_EQ(commit::commit_message_name(std::nullopt, "123-fix-login-page"), "fix login page");
  EXPECT_EQ(commit::commit_message_name("Add login", "123-x"), "Add login");
  const std::string long_option(80, 'o');
  EXPECT_EQ(commit::commit_message_name(long_option, "123-x"), long_option);
  const std::string name = commit::commit_message_name(std::nullopt, "1-" + std::string(80, 'w'));
  EXPECT_EQ(name, std::string(55, 'w'));
  EXPECT_EQ(commit::commit_message_name(std::nullopt, "-wip"), "wip");
}

// Known facts print in bold; an empty issue id or message name is replaced by a red "No ... found"
// line.
TEST(CommitHeader, ShowsFactsOrWhatIsMissing) {
  EXPECT_EQ(commit::commit_header("/r", "123-fix-login-page", "ZEV", "123", "fix login page"),
            "\n\x1b[1;1mCommit utility\x1b[0m\n"
            "- Working in directory \x1b[1;1m/r\x1b[0m\n"
            "- Git branch is \x1b[1;1m123-fix-login-page\x1b[0m\n"
            "- Team prefix is \x1b[1;1mZEV\x1b[0m\n"
            "- Issue id is \x1b[1;1m123\x1b[0m\n"
            "- Message name is \x1b[1;1mfix login page\x1b[0m\n");
  EXPECT_EQ(commit::commit_header(".", "-", "ZEV", "", ""),
            "\n\x1b[1;1mCommit utility\x1b[0m\n"
            "- Working in directory \x1b[1;1m.\x1b[0m\n"
            "- Git branch is \x1b[1;1m-\x1b[0m\n"
            "- Team prefix is \x1b[1;1mZEV\x1b[0m\n"
            "\x1b[1;31m- No issue id found\x1b[0m\n"
            "\x1b[1;31m- No message name found\x1b[0m\n");
}

// The base reads "type: message [team] #id"; the scope goes in parentheses straight after the id,
// and the extra text follows as given with no separator added.
TEST(CommitManualMessage, ScopeThenMessageAppended) {
  const std::string base = commit::commit_format_message("fix", "typo", "ZEV", "7");
  EXPECT_EQ(base, "fix: typo [ZEV] #7");
  EXPECT_EQ(commit::commit_append_options(base, std::nullopt, std::nullopt), "fix: typo [ZEV] #7");
  EXPECT_EQ(commit::commit_append_options(base, "api", std::nullopt), "fix: typo [ZEV] #7(api)");
  EXPECT_EQ(commit::commit_append_options(base, "api", "x"), "fix: typo [ZEV] #7(api)x");
  EXPECT_EQ(commit::commit_append_options(base, std::nullopt, " more"), "fix: typo [ZEV] #7 more");
}

// Text is split on "\n" only and no piece is dropped, so n newlines give n+1 lines, and a "\r"
// before a newline stays in its line.
TEST(CommitManualMessage, ExtraLinesKeepEveryPiece) {
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"line one\nline two\n", {"line one", "line two", ""}},
      {"one", {"one"}},
      {"", {""}},
      {"\n\n", {"", "", ""}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(commit::commit_split_extra_lines(text), lines) << text;
}

// Extra lines follow a blank line in bold green, each with a trailing newline; with none, the
// message comes back unchanged.
TEST(CommitManualMessage, DisplayShowsExtraLinesInGreen) {
  EXPECT_EQ(commit::commit_display_text("fix: a [ZEV] #1", {}), "fix: a [ZEV] #1");
  EXPECT_EQ(commit::commit_display_text("fix: a [ZEV] #1", {"x", ""}), "fix: a [ZEV] #1\x1b[1;32m\n\nx\n\x1b[1;0m");
}

// The diff holds quotes, a command substitution, backticks and a tab, so finding it unchanged
// between the fixed head and tail shows it is inserted without escaping.
TEST(CommitClaude, PromptIsTheDiffBetweenTheTwoPieces) {
  const std::string diff = "+echo \"$(rm -rf x)\" `id` it's\n+\tdone\n";
  const std::string prompt = commit::commit_claude_prompt(diff);
  const std::string head =
      "We have done several changes to this repository. You are a technical writer in charge of documenting the "
      "changes and writing the changes to a document.\nThe changes are the following: ";
  ASSERT_EQ(prompt.substr(0, head.size()), head);
  EXPECT_EQ(prompt.substr(head.size(), diff.size()), diff);
  const std::string tail = prompt.substr(head.size() + diff.size());
  // rfind with start 0 can only match at position 0, which makes this a starts-with check.
  EXPECT_EQ(tail.rfind("\nPlease analyze this info and return a json object with the following structure: "
                      "commit_message: string, commit_type: string, commit_labels: string[],\nThe expected values "
                      "are the following.\n",
                      0),
            0u);
  EXPECT_NE(tail.find("\n**commit_message**\nshould be a string under 50 characters"), std::string::npos);
  EXPECT_NE(tail.find("npm, ci: Changes to our CI configuration files and scripts example scopes: Travis, Circle, "
                      "BrowserStack, SauceLabs, revert: Reverts a previous commit,\n**commit_labels**\n"),
            std::string::npos);
  const std::string end = "ci: files related to deployments.\nOnly output the result, do not commit the message";
  EXPECT_EQ(tail.substr(tail.size() - end.size()), end);
}

// The JSON is read from the ```json fenced block wherever it sits in the text, and member order
// does not matter.
TEST(CommitClaude, AnswerReadFromTheFencedBlock) {
  const std::vector<std::string> answers = {
      "```json\n{\"commit_message\": \"Fix login\", \"commit_type\": \"fix\", \"commit_labels\": []}\n```",
      "Here is the result:\n```json\n{\n  \"commit_type\": \"fix\",\n  \"commit_message\": \"Fix login\"\n}\n```\n"
      "Hope this helps!",
      // Extra members and labels of any shape are ignored.
      "```json\n{\"commit_message\": \"Fix login\", \"commit_type\": \"fix\", \"commit_labels\": 3, \"x\": null}\n```",
  };
  for (const auto& text : answers) {
    const auto read = commit::commit_read_claude_answer(output_with(text));
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    EXPECT_EQ(read->commit_message, "Fix login");
    EXPECT_EQ(read->commit_type, "fix");
  }
}

// Each row pairs bad output with a fragment expected in the error: outer JSON that fails to parse,
// a missing result, no fenced block, two fenced blocks, a non-object, missing or mistyped fields,
// and invalid UTF-8.
TEST(CommitClaude, UnusableAnswersSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF"},
      {"not json", "expected"},
      {"{\"type\": \"result\"}", "result"},
      {output_with("{\"commit_message\": \"x\", \"commit_type\": \"fix\"}"), "```json"},
      {output_with("```json\n{\"commit_message\": \"a\", \"commit_type\": \"fix\"}\n```\nor\n```json\n"
                   "{\"commit_message\": \"b\", \"commit_type\": \"feat\"}\n```"),
       "line 1"},
      {output_with("```json\n[\"fix\"]\n```"), "not an object"},
      {output_with("```json\n{\"commit_type\": \"fix\"}\n```"), "`commit_message`"},
      {output_with("```json\n{\"commit_message\": \"x\", \"commit_type\": 7}\n```"), "`commit_type`"},
      {output_with("```json\n{\"commit_message\": null, \"commit_type\": \"fix\"}\n```"), "`commit_message`"},
      {std::string("{\"result\": \"\xff\"}"), "UTF-8"},
  };
  for (const auto& [output, hint] : cases) {
    const auto read = commit::commit_read_claude_answer(output);
    EXPECT_FALSE(read.has_value()) << output;
    EXPECT_NE(read.error().message.find(hint), std::string::npos) << output << " -> " << read.error().message;
  }
}

// The message keeps 50 characters, not bytes: 60 "é" are 120 bytes and come back as 50 "é" in 100
// bytes.
TEST(CommitClaude, MessageCutToFiftyCharacters) {
  const std::string eighty(80, 'm');
  EXPECT_EQ(commit::commit_message_from_answer({eighty, "feat"}, "ZEV", "123"),
            "feat: " + std::string(50, 'm') + " [ZEV] #123");
  // Characters, not bytes: "é" is two bytes.
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\u00e9";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "\u00e9";
  EXPECT_EQ(commit::commit_message_from_answer({accented, "fix"}, "ZEV", "1"), "fix: " + fifty + " [ZEV] #1");
  // Without an issue id the message ends in " #"; the type is used whole.
  EXPECT_EQ(commit::commit_message_from_answer({"Fix it", "fix(api)"}, "ZEV", ""), "fix(api): Fix it [ZEV] #");
}

// Fifty "m" then a newline passes because the newline is character 51, while forty-nine "m" then a
// newline fails because it is character 50.
TEST(CommitClaude, ControlsAreJudgedInWhatTheCommitTakes) {
  // Only the first 50 characters of the message reach the commit; the type is taken whole.
  const std::string fifty(50, 'm');
  EXPECT_EQ(commit::commit_claude_answer_problem({"Fix login", "fix"}), std::nullopt);
  EXPECT_EQ(commit::commit_claude_answer_problem({fifty + "\n\x1b[2J", "fix"}), std::nullopt);
  EXPECT_EQ(commit::commit_claude_answer_problem({std::string(49, 'm') + "\n", "fix"}),
            "its commit_message \"" + std::string(49, 'm') + "\n\" holds a control character (\\x0a)");
  EXPECT_EQ(commit::commit_claude_answer_problem({"Fix login", std::string(60, 'f') + "\x1b"}),
            "its commit_type \"" + std::string(60, 'f') + "\\x1b\" holds a control character (\\x1b)");
}

// The question names Claude Code only when the flag is true.
TEST(CommitPrTemplate, QuestionMentionsClaudeWhenUsed) {
  EXPECT_EQ(commit::commit_pr_template_question(false), "Do you want to build a PR template?");
  EXPECT_EQ(commit::commit_pr_template_question(true),
            "Do you want to build a PR template? We will use Claude Code to build it");
}

}  // namespace
