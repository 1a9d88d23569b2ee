// The pure pieces of the issue flows: slugs, worktree names and paths, the worktree list scan,
// the body markers and the texts sent to claude and gh.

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

TEST(TicketBody, MarkerExtraction) {
  struct Case {
    std::string answer;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Here it is:\n<!-- DESCRIPTION START -->\n  The body\n\n<!-- DESCRIPTION END -->\nbye", "The body"},
      // Without an end marker after the start, or without a start marker: the whole answer.
      {"  text <!-- DESCRIPTION START --> body  \n", "  text <!-- DESCRIPTION START --> body  \n"},
      {"  body <!-- DESCRIPTION END --> rest ", "  body <!-- DESCRIPTION END --> rest "},
      {"<!-- DESCRIPTION END --> a <!-- DESCRIPTION START --> b", "<!-- DESCRIPTION END --> a <!-- DESCRIPTION START --> b"},
      {"", ""},
      // Two start markers: from the first up to the first end after it.
      {"<!-- DESCRIPTION START -->a <!-- DESCRIPTION START --> b<!-- DESCRIPTION END -->x<!-- DESCRIPTION END -->",
       "a <!-- DESCRIPTION START --> b"},
      {"<!-- DESCRIPTION START --><!-- DESCRIPTION END -->", ""},
      {"<!-- DESCRIPTION START -->\u00a0über\u3000<!-- DESCRIPTION END -->", "über"},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket::issue_body_from_answer(c.answer), c.body) << c.answer;
}

TEST(TicketTexts, FixedTextsKeepTheirLengths) {
  EXPECT_EQ(ticket::issue_body_instructions.size(), 1192u);
  EXPECT_EQ(ticket::issue_body_system_text.size(), 104u);
  EXPECT_EQ(ticket::issue_title_system_text.size(), 131u);
  EXPECT_EQ(ticket::issue_body_start_marker.size(), 26u);
  EXPECT_EQ(ticket::issue_body_end_marker.size(), 24u);
  // The summary follows one empty line after the instructions.
  const std::string prompt = ticket::issue_body_prompt("Fix it");
  EXPECT_TRUE(prompt.starts_with(ticket::issue_body_instructions));
  EXPECT_TRUE(prompt.ends_with("is the following:\n\nFix it")) << prompt;
}

TEST(TicketTexts, ImplementPrompt) {
  EXPECT_EQ(ticket::implement_prompt("Title", "Body"), "Implement the following:\nTitle\nBody");
  EXPECT_EQ(ticket::implement_prompt("", "Body"), "Implement the following:\n\nBody");
}

TEST(TicketPickers, MilestoneTitlesKeepOnlyTextTitles) {
  const std::vector<json::Value> milestones = {
      json::Value::parse(R"({"title": null, "number": 1})"),
      json::Value::parse(R"({"title": "v1.0"})"),
      json::Value::parse(R"({"title": 3})"),
      json::Value::parse(R"("title")"),
      json::Value::parse(R"(["title"])"),
      json::Value::parse(R"({"name": "x"})"),
      json::Value::parse(R"({"title": "Sprint 2 – ü"})"),
  };
  EXPECT_EQ(ticket::ticket_milestone_titles(milestones), (std::vector<std::string>{"v1.0", "Sprint 2 – ü"}));
}

TEST(TicketProgress, StepBarStyle) {
  namespace progress = varnelo::platform::progress;
  progress::State state;
  state.position = 1;
  state.length = 4;
  state.elapsed = std::chrono::milliseconds(3'723'000);
  state.message = "Create issue in Github";
  EXPECT_EQ(progress::render(ticket::step_bar_style(), state),
            "[1/4] 01:02:03 \x1b[36m" + std::string(11, '#') + "\x1b[0m\x1b[34m" + std::string(29, '-') +
                "\x1b[0m Create issue in Github");
}
