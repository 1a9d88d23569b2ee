// The pure pieces of the ticket command: branch names and slugs, the stored-file filter, the
// REST issue list with its checks in order, the option labels and the prompts.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "platform/json_reader.hpp"
#include "texts.hpp"
#include "ticket/ticket.hpp"

namespace {

using varnelo::ticket::BranchFile;
using varnelo::ticket::GithubIssueSummary;
namespace ticket = varnelo::ticket;

struct NameCase {
  std::string id;
  std::string title;
  std::string branch;
};

TEST(TicketBranchName, IdDashAndTheSlugOfTheLowerCasedTitle) {
  const std::string sixty(60, 'A');
  const std::string fifty(50, 'a');
  const std::vector<NameCase> cases = {
      {"42", "Fix: Login page (part 2)", "42-fix-login-page-part-2"},
      // Blanks are not merged, hyphens kept, nothing trimmed.
      {"7", "two  blanks", "7-two--blanks"},
      {"7", " -lead- trail ", "7---lead--trail-"},
      {"7", "tab\there\u00a0nbsp", "7-tab-here-nbsp"},
      {"1", sixty, "1-" + fifty},
      // Dropped characters do not count towards the 50.
      {"1", std::string(49, 'x') + "!!!\U0001F680yz", "1-" + std::string(49, 'x') + "y"},
      // Full Unicode lower-casing; letters and digits of every script stay.
      {"3", "Élan ÇA Über", "3-élan-ça-über"},
      {"3", "ΟΔΟΣ", "3-οδος"},
      {"3", "Ärger №٣", "3-ärger-٣"},
      {"9", "", "9-"},
      {"9", "?!.,", "9-"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ticket::ticket_branch_name(c.id, c.title), c.branch);
  }
}

TEST(TicketSlugAppend, AppendsToTheGivenTextWithinTheRemainingCount) {
  std::string out = "12-";
  ticket::ticket_slug_append("ab cd", 3, out);
  EXPECT_EQ(out, "12-ab-");
  ticket::ticket_slug_append("ef", 0, out);
  EXPECT_EQ(out, "12-ab-");
  // The text is taken as given: upper case is the caller's to lower.
  ticket::ticket_slug_append("Gé\xff!", 5, out);
  EXPECT_EQ(out, "12-ab-Gé");
}

struct FilterCase {
  std::string file_name;
  std::string issue_id;
  std::optional<std::string> branch;
};

TEST(TicketBranchFileFilter, KeepsBranchFilesOfExactlyThatId) {
  const std::vector<FilterCase> cases = {
      {"12-fix-login.yaml", "12", "12-fix-login"},
      {"12.yaml", "12", "12"},
      {"12-.yaml", "12", "12-"},
      // A longer id with the same start belongs to another issue.
      {"123-report.yaml", "12", std::nullopt},
      {"42-fix-login-page-part-2.yaml", "4", std::nullopt},
      {"12_fix.yaml", "12", std::nullopt},
      // The id ends where a commit on the branch would end it.
      {"12.5.yaml", "12", "12.5"},
      {"56%2Fsub.yaml", "56", "56/sub"},
      {"56%2Fsub.yaml", "56%2Fsub", std::nullopt},
      {"feature%2F56-x.yaml", "56", std::nullopt},
      {"feature%2F56-x.yaml", "feature", "feature/56-x"},
      {"1.yaml", "12", std::nullopt},
      {"11-other.yaml", "12", std::nullopt},
      {"x12-fix.yaml", "12", std::nullopt},
      {"12-fix.yml", "12", std::nullopt},
      {"12-fix.yaml.bak", "12", std::nullopt},
      {"12-fix", "12", std::nullopt},
      // The names of the repository and spaces records belong to no branch.
      {"repo.yaml", "re", std::nullopt},
      {"github.yaml", "git", std::nullopt},
      // Encoded names are read back through the storage mapping.
      {"12-feature%2Flogin.yaml", "12", "12-feature/login"},
      {"%72epo.yaml", "repo", "repo"},
      {"12-%zz.yaml", "12", std::nullopt},
      // Names that are not UTF-8, as listed or once decoded.
      {"12-\xff.yaml", "12", std::nullopt},
      {"12-%FF.yaml", "12", std::nullopt},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.file_name + " / " + c.issue_id);
    const std::filesystem::path path = std::filesystem::path("base/.commit_message") / c.file_name;
    const std::optional<BranchFile> kept = ticket::ticket_branch_file_filter(path, c.issue_id);
    if (!c.branch) {
      EXPECT_FALSE(kept.has_value());
      continue;
    }
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->branch, *c.branch);
    EXPECT_EQ(kept->path, "base/.commit_message/" + c.file_name);
  }
}

struct IssueListCase {
  std::string reply;
  std::string error;  // empty: the reply is read
  std::vector<GithubIssueSummary> issues = {};
};

TEST(TicketIssuesFromJson, ChecksEveryElementInOrder) {
  const std::vector<IssueListCase> cases = {
      {R"({"id": 1, "title": "t"})", "Response is not an array"},
      {R"(null)", "Response is not an array"},
      {R"([5])", "Issue missing id"},
      {R"([{"title": 5}])", "Issue missing id"},  // the id is checked before the title
      {R"([{"id": "12", "title": "t"}])", "Issue id is not an integer"},
      {R"([{"id": 12.5, "title": "t"}])", "Issue id is not an integer"},
      {R"([{"id": 1e2, "title": "t"}])", "Issue id is not an integer"},
      {R"([{"id": null, "title": "t"}])", "Issue id is not an integer"},
      {R"([{"id": 9223372036854775808, "title": "t"}])", "Issue id is not an integer"},
      {R"([{"id": 1}])", "Issue missing title"},
      {R"([{"id": 1, "title": null}])", "Issue title is not a string"},
      {R"([{"id": 1, "title": ["t"]}])", "Issue title is not a string"},
      // The first failing element ends the reading, whatever came before it.
      {R"([{"id": 1, "title": "ok"}, {"id": 2, "title": 3}])", "Issue title is not a string"},
      {R"([])", "", {}},
      {R"([{"id": 9223372036854775807, "title": "max", "body": "b", "repository": {"name": "tools"}},
           {"id": -5, "title": "neg", "body": null, "repository": "tools"},
           {"id": 3, "title": "bare", "repository": {"name": 7}},
           {"id": 4, "title": "", "body": 1, "repository": null}])",
       "",
       {{"max", "b", "tools", 9223372036854775807},
        {"neg", "", "", -5},
        {"bare", "", "", 3},
        {"", "", "", 4}}},
  };
  for (const IssueListCase& c : cases) {
    SCOPED_TRACE(c.reply);
    auto value = varnelo::platform::json::parse(c.reply);
    ASSERT_TRUE(value) << value.error().message;
    const ticket::IssueListResult result = ticket::ticket_issues_from_json(value.value());
    if (!c.error.empty()) {
      EXPECT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, c.issues);
  }
}

TEST(TicketIssueOptionLabels, IdRepositoryAndTitle) {
  const std::vector<GithubIssueSummary> issues = {{"Fix login", "body", "tools", 12}, {"No repo", "", "", -3}};
  EXPECT_EQ(ticket::ticket_issue_option_labels(issues),
            (std::vector<std::string>{"12 - tools - Fix login", "-3 -  - No repo"}));
  EXPECT_TRUE(ticket::ticket_issue_option_labels({}).empty());
}

TEST(TicketPrompts, TheExactTexts) {
  EXPECT_EQ(ticket::issue_extend_prompt.size(), 296u);
  EXPECT_TRUE(ticket::issue_extend_prompt.ends_with(".\n\n\n\n\n\""));
  // The session prompt of `issue` joins its pieces with backslash-n and holds no line break
  // of its own.
  const std::string prompt = ticket::ticket_issue_session_prompt("the body", "the hint");
  const std::string line(varnelo::test::texts::kImplementIssueLine);
  EXPECT_EQ(prompt, line + "\\nthe body\\nthe hint");
  EXPECT_EQ(ticket::implement_issue_prompt, line + "\n");
}

}  // namespace
