#pragma once
// Texts of the program that tests in more than one file expect word for word: each stands here
// once, so that a change of wording is made in one place and every comparison stays exact.

#include <string>
#include <string_view>
#include <vector>

namespace varnelo::test::texts {

// The check list ending every PR template, its heading included, for the issue `issue_id`
// (empty when the branch names none), its first item ticked when the template has a
// description; no line break after its last line.
inline std::string pr_checklist(std::string_view issue_id, bool described = true) {
  return std::string("## Good PR check list\n- [") + (described ? "x" : " ") +
         "] \u270D\uFE0F I wrote an easy-to-read, short description at the top, with a good title\n"
         "- [x] \U0001F517 I linked this PR to an issue (which is in progress): fixes #" +
         std::string(issue_id) +
         "\n- [ ] \U0001F4CB I filled out the risk level, how to test, impact, what the PR does"
         "\n- [ ] \U0001F3F7\uFE0F I added the right labels. [api? KOLTApp? someOtherApp?]"
         "\n- [ ] \U0001F978 I assigned myself to the PR and others (as needed)"
         "\n- [ ] \U0001F680 I moved the PR into ready state - it's ready to be reviewed!"
         "\n- [ ] \U0001F916 I enabled auto merge";
}

// The start and the end of the state file of the branch 123-fix-login-page (the sandbox's),
// times masked, when no issue was read for it.
inline const std::string kBranchRecordHead =
    "branch_name: 123-fix-login-page\n"
    "created_at: <time>\n"
    "updated_at: <time>\n";
inline const std::string kNoIssueFields =
    "issue_id: null\n"
    "issue_name: null\n"
    "issue_description: null\n"
    "claude_suggestion: null\n";

// The change types the commit flow offers, in its order.
inline const std::vector<std::string> kCommitTypes = {
    "feat: A new feature",
    "fix: Bug (feature related) or code (linting, typecheck, etc) fixes",
    "test: Adding missing tests or correcting existing tests",
    "refactor: A code change that improves performance or code quality",
    "docs: Documentation only changes",
    "build: Changes that affect the build system or external dependencies (example scopes: gulp, broccoli, npm)",
    "ci: Changes to our CI configuration files and scripts (example scopes: Travis, Circle, BrowserStack, SauceLabs)",
    "revert: Reverts a previous commit",
};

// The fields `gh issue view --json` is asked for.
inline constexpr std::string_view kIssueViewFields =
    "assignees,author,body,closed,closedAt,closedByPullRequestsReferences,comments,createdAt,id,isPinned,"
    "labels,milestone,number,reactionGroups,state,stateReason,title,updatedAt,url";

// The first line of what claude is told to implement an issue, without its line end (a line
// break, or a backslash and an "n" in the session prompt).
inline constexpr std::string_view kImplementIssueLine =
    "Given the following issue description, implement all the changes required to the codebase:";

// What the issue flows print when they have nothing left to do.
inline constexpr std::string_view kWorkIsDone =
    "Work is done. We are working to implement the next automations in the future.\n";

// The end of the instructions printed when no editor is found.
inline constexpr std::string_view kNoEditorTail =
    "\x1b[1;31mNo editor found in the $PATH.\x1b[1;0m\n\nPlease configure your editor to use multi-line text. "
    "You can do this by following the instructions above and rerun the tool afterwards.\n";

// What a sub-command that needs a branch prints on a detached HEAD.
inline constexpr std::string_view kDetachedHead = "Not on a branch (detached HEAD): check out a branch first.\n";

// The statements `progress` stores its rows with, so that seeded rows are stored the same way.
inline constexpr const char* kIssuesUpsert =
    "INSERT INTO issues (date, count) VALUES (?1, ?2)\n             ON CONFLICT(date) DO UPDATE SET count = ?2";
inline constexpr const char* kAwsUpsert =
    "INSERT INTO aws (date, avg_cost, total_cost) VALUES (?1, ?2, ?3)\n"
    "                                 ON CONFLICT(date) DO UPDATE SET avg_cost = ?2, total_cost = ?3";
inline constexpr const char* kPosthogUpsert =
    "INSERT INTO posthog (date, event, unique_users, total_users) VALUES (?1, ?2, ?3, ?4)\n"
    "                                 ON CONFLICT(date, event) DO UPDATE SET unique_users = ?3, total_users = ?4";

}  // namespace varnelo::test::texts
