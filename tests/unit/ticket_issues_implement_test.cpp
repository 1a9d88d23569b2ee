// The pure pieces of issues implement: slugs, worktree names and paths, the worktree list scan
// and the prompt sent to claude.

#include "ticket/ticket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace ticket = varnelo::ticket;
namespace json = varnelo::platform::json;

TEST(TicketSlug, TitlesToSlugs) {
  struct Case {
    std::string title;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"Fix Login: SSO flow", "fix-login-sso-flow"},
      {"Implement the new login screen for team members", "implement-the-new-login-s"},
      {"Fix  two spaces", "fix--two-spaces"},
      {" leading", "-leading"},
      {"trailing\t", "trailing-"},
      // Only ASCII letters are lowered; other letters and digits stay as they are.
      {"Ärger über Öl", "Ärger-über-Öl"},
      {"Ω 3² ⅷ", "Ω-3²-ⅷ"},
      // Shell characters and punctuation are dropped, so the slug can never run anything.
      {"a;b|c$(d)`e`'f\"g/h\\i..j", "abcdefghij"},
      // Every Unicode space becomes "-", line breaks and no-break spaces included.
      {"a\u00a0b\nc\u2003d", "a-b-c-d"},
      {"", ""},
      // The limit counts characters, not bytes.
      {std::string(30, 'x') + "ää", std::string(25, 'x')},
      {"ääääääääääääääääääääääääääää", "äääääääääääääääääääääääää"},
  };
  for (const auto& c : cases) {
    std::string slug;
    ticket::slug_push_title_chars(c.title, 25, slug);
    EXPECT_EQ(slug, c.slug) << c.title;
  }
}

TEST(TicketSlug, AppendsToTheGivenTextAndCountsOnlyWhatItAppends) {
  std::string name = "42-";
  ticket::slug_push_title_chars("Implement the new login screen for team members", 25, name);
  EXPECT_EQ(name, "42-implement-the-new-login-s");
  std::string small;
  ticket::slug_push_title_chars("abc def", 0, small);
  EXPECT_EQ(small, "");
}

TEST(TicketWorktree, PathIsBesideTheBaseDirectory) {
  EXPECT_EQ(ticket::worktree_path(".", "42-fix-login-sso-flow"), "./../42-fix-login-sso-flow");
  EXPECT_EQ(ticket::worktree_path("/work/repo", "42-"), "/work/repo/../42-");
}

TEST(TicketWorktree, FindsTheLineWhoseBranchIsTheName) {
  const std::string list =
      "/work/repo                     1a2b3c4 [main]\n"
      "/work/bare                     (bare)\n"
      "/work/detached                 5d6e7f8 (detached HEAD)\n"
      "/work/42-fix-login-sso-flow-x  1a2b3c4 [42-fix-login-sso-flow-x]\n"
      "  /work/42-fix-login-sso-flow  1a2b3c4 [42-fix-login-sso-flow]\r\n"
      "/work/later                    1a2b3c4 [42-fix-login-sso-flow]";
  EXPECT_EQ(ticket::worktree_find(list, "42-fix-login-sso-flow"), "/work/42-fix-login-sso-flow");
  EXPECT_EQ(ticket::worktree_find(list, "main"), "/work/repo");
  // Exact comparison: no prefix, no case folding; lines without brackets never match.
  EXPECT_EQ(ticket::worktree_find(list, "42-fix"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find(list, "MAIN"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find(list, "bare"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find("", "main"), std::nullopt);
  // An opening bracket without a closing one after it is skipped, as is a "]" before "[".
  EXPECT_EQ(ticket::worktree_find("/a x [main\n/b ] [", "main"), std::nullopt);
  // The last line needs no line end.
  EXPECT_EQ(ticket::worktree_find("/only 123 [x]", "x"), "/only");
  // The branch text between the first "[" and the first "]" after it.
  EXPECT_EQ(ticket::worktree_find("/p 1 [a] [b]", "a"), "/p");
  EXPECT_EQ(ticket::worktree_find("/p 1 [a] [b]", "b"), std::nullopt);
}

TEST(TicketTexts, ImplementPrompt) {
  EXPECT_EQ(ticket::implement_prompt("Title", "Body"), "Implement the following:\nTitle\nBody");
  EXPECT_EQ(ticket::implement_prompt("", "Body"), "Implement the following:\n\nBody");
}
