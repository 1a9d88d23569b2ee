/*
 * Checks the commit prompt helpers. The length check counts characters, not bytes, against a
 * 55-character limit and reports the count. The issue id check rejects only the empty string. The
 * type word is the text before the first ": " of a choice. The type list cursor starts on the
 * index of a proposed type.
 */
#include "prompts/prompts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace prompts = varnelo::prompts;

namespace {

// Concatenates piece times times, so a count of zero or less gives the empty string. For example,
// repeat("é", 55) is 110 bytes but 55 characters, which is what separates a character count from a
// byte count.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CommitPrompts, MessageLengthIsCountedInCharacters) {
  struct Case {
    std::string answer;
    std::optional<std::string> error;
  };
  // Cases sit on both sides of the limit: 55 passes and 56 fails, with the actual count in the
  // message. The empty answer passes, so the check sets no minimum length.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {repeat("a", 55), std::nullopt},
      {repeat("a", 56), "Commit message limit is 55 characters. You have 56."},
      {repeat("a", 120), "Commit message limit is 55 characters. You have 120."},
      // 55 characters of two, three and four bytes are well over 55 bytes and still fit.
      {repeat("é", 55), std::nullopt},
      {repeat("€", 55), std::nullopt},
      {repeat("🚦", 55), std::nullopt},
      {repeat("é", 56), "Commit message limit is 55 characters. You have 56."},
      {repeat("🚦", 56), "Commit message limit is 55 characters. You have 56."},
      // Blanks count like any other character.
      {repeat(" ", 56), "Commit message limit is 55 characters. You have 56."},
  };
  for (const auto& c : cases) {
    // Streaming the answer after the expectation names the failing case in the test output.
    EXPECT_EQ(prompts::prompts_validate_message_length(c.answer), c.error) << c.answer;
  }
}

TEST(CommitPrompts, IssueIdMustNotBeEmpty) {
  // Only the empty string is refused; a lone blank or tab counts as an id, so no trimming happens
  // before the check.
  EXPECT_EQ(prompts::prompts_validate_issue_id(""), "An id is required");
  EXPECT_EQ(prompts::prompts_validate_issue_id(" "), std::nullopt);
  EXPECT_EQ(prompts::prompts_validate_issue_id("\t"), std::nullopt);
  EXPECT_EQ(prompts::prompts_validate_issue_id("123"), std::nullopt);
}

TEST(CommitPrompts, TypeWordOfEachOption) {
  const std::vector<std::string> words = {"feat", "fix", "test", "refactor", "docs", "build", "ci", "revert"};
  // ASSERT stops the test before the loop indexes the options if there are not exactly as many
  // options as the eight expected words.
  ASSERT_EQ(prompts::COMMIT_TYPE_OPTIONS.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Each option's type word must match the word at the same position, so the order of
    // COMMIT_TYPE_OPTIONS is fixed by this list.
    EXPECT_EQ(prompts::prompts_type_from_choice(prompts::COMMIT_TYPE_OPTIONS[i]), words[i]);
  }
  // The separator is ": " with its blank. "a:b" has none and comes back whole, "x: y: z" is cut at
  // the first one, giving "x", and ": lead" gives the empty word.
  EXPECT_EQ(prompts::prompts_type_from_choice("no separator"), "no separator");
  EXPECT_EQ(prompts::prompts_type_from_choice("a:b"), "a:b");
  EXPECT_EQ(prompts::prompts_type_from_choice("x: y: z"), "x");
  EXPECT_EQ(prompts::prompts_type_from_choice(": lead"), "");
}

TEST(CommitPrompts, TypeListStartsOnTheProposedType) {
  struct Case {
    std::optional<std::string> proposed;
    std::size_t cursor;
  };
  // Each known type maps to its position among the options, from feat at 0 to revert at 7. An
  // absent proposal or an unknown type such as chore or perf falls back to 0.
  const std::vector<Case> cases = {
      {std::nullopt, 0}, {"feat", 0}, {"fix", 1},   {"test", 2},  {"refactor", 3}, {"docs", 4},
      {"build", 5},      {"ci", 6},   {"revert", 7}, {"chore", 0}, {"style", 0},    {"code", 0},
      {"perf", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompts::prompts_commit_type_cursor(c.proposed), c.cursor) << c.proposed.value_or("<none>");
  }
}

}  // namespace
