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

TEST(TicketWorktree, FindsTheWorktreeWhoseBranchIsTheName) {
  const std::string list =
      "worktree /work/repo\nHEAD 1a2b3c4\nbranch refs/heads/main\n\n"
      "worktree /work/bare\nbare\n\n"
      "worktree /work/detached\nHEAD 5d6e7f8\ndetached\n\n"
      "worktree /work/42-fix-login-sso-flow-x\nHEAD 1a2b3c4\nbranch refs/heads/42-fix-login-sso-flow-x\n\n"
      "worktree /work/my folder/42 x\r\nHEAD 1a2b3c4\r\nbranch refs/heads/42-fix-login-sso-flow\r\n\r\n"
      "worktree /work/later\nHEAD 1a2b3c4\nbranch refs/heads/42-fix-login-sso-flow\n";
  // The path as git gives it, blanks included.
  EXPECT_EQ(ticket::worktree_find(list, "42-fix-login-sso-flow"), "/work/my folder/42 x");
  EXPECT_EQ(ticket::worktree_find(list, "main"), "/work/repo");
  // Exact comparison: no prefix, no case folding; bare and detached worktrees have no branch.
  EXPECT_EQ(ticket::worktree_find(list, "42-fix"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find(list, "MAIN"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find(list, "bare"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find(list, "detached"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find("", "main"), std::nullopt);
  // Only local branches, and only inside a worktree's record; the last line needs no line end.
  EXPECT_EQ(ticket::worktree_find("worktree /a\nbranch refs/remotes/main", "main"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find("worktree /a\n\nbranch refs/heads/main", "main"), std::nullopt);
  EXPECT_EQ(ticket::worktree_find("worktree /only\nbranch refs/heads/x", "x"), "/only");
}

TEST(TicketTexts, ImplementPrompt) {
  EXPECT_EQ(ticket::implement_prompt("Title", "Body"), "Implement the following:\nTitle\nBody");
  EXPECT_EQ(ticket::implement_prompt("", "Body"), "Implement the following:\n\nBody");
}
