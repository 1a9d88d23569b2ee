/*
 * Tests fuzzy filtering for prompts. fuzzy_score accepts a query whose characters appear in order
 * in the option, ignoring case even for non-ASCII letters. It scores consecutive, word-start,
 * camel-case and earlier matches higher. filter_options returns the indices of matching options,
 * best first and in list order among equal scores. FilterIndex is checked for giving the same
 * lower-case text and bonuses through its ASCII and Unicode paths.
 */
#include "platform/prompt_filter.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "texts.hpp"

namespace prompt = varnelo::platform::prompt;

using varnelo::test::texts::kCommitTypes;

TEST(PromptFuzzy, MatchesCaseInsensitiveSubsequences) {
  EXPECT_TRUE(prompt::detail::fuzzy_score("FEAT", "feat: A new feature"));
  EXPECT_TRUE(prompt::detail::fuzzy_score("fnf", "feat: A new feature"));
  EXPECT_TRUE(prompt::detail::fuzzy_score("ÉT", "été"));
  EXPECT_FALSE(prompt::detail::fuzzy_score("xyz", "feat: A new feature"));
  EXPECT_FALSE(prompt::detail::fuzzy_score("tf", "ft"));
  EXPECT_FALSE(prompt::detail::fuzzy_score("long", "lon"));
  // An empty query matches anything, with a score of 0.
  EXPECT_EQ(prompt::detail::fuzzy_score("", "anything"), 0);
}

TEST(PromptFuzzy, RanksTighterAndWordStartMatchesFirst) {
  using prompt::detail::fuzzy_score;
  EXPECT_GT(*fuzzy_score("ab", "xabx"), *fuzzy_score("ab", "xaxb"));    // consecutive
  EXPECT_GT(*fuzzy_score("b", "a b"), *fuzzy_score("b", "ab"));         // word start
  EXPECT_GT(*fuzzy_score("b", "aBc"), *fuzzy_score("b", "abc"));        // camel case
  EXPECT_GT(*fuzzy_score("ab", "ab"), *fuzzy_score("ab", "xxxxab"));     // earlier
}

TEST(PromptFuzzy, FiltersBestFirstWithTiesInListOrder) {
  using prompt::detail::filter_options;
  EXPECT_EQ(filter_options(kCommitTypes, "rev").front(), 7u);
  EXPECT_EQ(filter_options(kCommitTypes, "ci").front(), 6u);
  EXPECT_EQ(filter_options(kCommitTypes, "docs").front(), 4u);
  EXPECT_EQ(filter_options(kCommitTypes, "test").front(), 2u);
  EXPECT_EQ(filter_options({"High", "Medium", "Low", "Trivial"}, "med"), (std::vector<std::size_t>{1}));
  // The two equal "b" options come back in their list order, 0 then 2.
  EXPECT_EQ(filter_options({"b", "a", "b"}, "b"), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(filter_options({"x", "y"}, ""), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(filter_options(kCommitTypes, "qqq").empty());
}

// Plain ASCII options are indexed without ICU: every pair of neighbouring ASCII bytes must give
// the lower case and bonus the Unicode path gives (an option with one character beyond ASCII
// at its end takes that path).
TEST(PromptFilter, AsciiOptionsAreIndexedAsTheUnicodePathIndexesThem) {
  // Each option strings together the pairs (first, second) for every second byte from 1 to 127, so
  // the loop covers every ordered pair of nonzero ASCII bytes, control characters included.
  for (int first = 1; first < 128; ++first) {
    std::string option;
    for (int second = 1; second < 128; ++second) {
      option += static_cast<char>(first);
      option += static_cast<char>(second);
    }
    SCOPED_TRACE(first);
    const prompt::detail::FilterIndex ascii({option});
    // The trailing é adds exactly one entry, so the ASCII index must equal the first part of the
    // Unicode one.
    const prompt::detail::FilterIndex unicode({option + "\xc3\xa9"});
    ASSERT_EQ(ascii.lower.size() + 1, unicode.lower.size());
    EXPECT_TRUE(std::equal(ascii.lower.begin(), ascii.lower.end(), unicode.lower.begin()));
    EXPECT_TRUE(std::equal(ascii.bonus.begin(), ascii.bonus.end(), unicode.bonus.begin()));
  }
}
