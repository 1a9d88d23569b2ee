// `issues create` and `issues implement` run as a user runs them: on a terminal, against a
// real git repository, with gh, claude, the editor and the browser opener faked on PATH.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;
using varnelo::test::drive;
using varnelo::test::PtyProcess;
using varnelo::test::Sandbox;
using varnelo::test::Step;
namespace key = varnelo::test::key;

namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kFields = varnelo::test::texts::kIssueViewFields;
constexpr std::string_view kAddress = "https://github.com/acme/tools/issues/7";
constexpr std::string_view kSummary = "Summary: it $(touch pwned) `touch pwned2` \"q\" 'x' ünï\n";

// A sandbox whose editor saves kSummary and whose gh knows the repository acme/tools.
struct CreateWorld {
  Sandbox sandbox;
  CreateWorld() {
    sandbox.write_program("summary-editor", "#!/bin/sh\nprintf '%s' \"$SUMMARY_TEXT\" > \"$1\"\n");
    sandbox.set_env("VISUAL", "summary-editor");
    sandbox.set_env("SUMMARY_TEXT", std::string(kSummary));
  }
  // Tests that need the owner/repo prompt instead register a failing "repo view" rule of their own
  // rather than calling this.
  void repo_view_ok() { sandbox.fake_rule("gh", "repo view", R"({"nameWithOwner": "acme/tools"})" "\n"); }
  void projects(std::string_view json) { sandbox.fake_rule("gh", "project list", json); }
  // The rule matches on the prefix "api repos/", so it answers the milestones request whatever
  // repository name the program builds.
  void milestones(std::string_view json) { sandbox.fake_rule("gh", "api repos/", json); }
  void issue_created() { sandbox.fake_rule("gh", "issue create", std::string(kAddress) + "\n"); }
  // The gh calls after the start-up check, first words joined ("repo view", "issue create").
  std::vector<Args> gh_calls() const {
    // Each gh invocation the fake recorded, as its argument vector, in call order.
    auto calls = sandbox.fake_calls("gh");
    // Only the first entry is checked. An "auth status" call made later in a run stays in the
    // list, and indexes such as calls_starting(...)[0] count from the program's own work.
    if (!calls.empty() && calls[0] == Args{"auth", "status"}) calls.erase(calls.begin());
    return calls;
  }
  // Keeps calls whose leading arguments equal prefix. For example, {"api"} keeps {"api",
  // "repos/acme/tools/milestones"}. The size check runs first, so std::equal never reads past a
  // shorter call.
  std::vector<Args> calls_starting(const Args& prefix) const {
    std::vector<Args> out;
    for (const auto& call : gh_calls()) {
      if (call.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.begin())) out.push_back(call);
    }
    return out;
  }
  // The repository's state file as stored, the times in `keys` masked.
  std::string repo_yaml(const std::vector<std::string_view>& keys = {"created_at", "updated_at"}) const {
    // Each listed key's value becomes "<time>". Passing only {"updated_at"} lets a test require
    // created_at to stay exactly as written.
    return varnelo::test::mask_times(sandbox.read_file(".commit_message/repo.yaml"), keys);
  }
};

// `issues create ARGS` on a terminal with standard output apart. The program is the terminal's
// session leader here, and its end hangs the terminal up, which would end a detached browser
// opener still starting; a user's shell outlives the program, so the hangup is ignored (and
// inherited as ignored) here.
varnelo::test::PtyOptions create_keeping_the_opener(const Sandbox& sandbox, const Args& args) {
  // sh receives the binary as $0 and the rest as "$@". trap '' HUP sets the hangup to ignored, and
  // exec replaces the shell with the program. An ignored signal stays ignored across exec, so the
  // program and the opener it starts both keep it.
  Args argv = {"sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", std::string(varnelo::test::varnelo_binary), "issues",
               "create"};
  // The caller's arguments go after "create", so "--claude" here follows the subcommand.
  argv.insert(argv.end(), args.begin(), args.end());
  return sandbox.pty_options(argv, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// issues create

TEST(IssuesCreate, WithoutClaudeTheTypedTitleAndTheSummaryAreSent) {
  CreateWorld world;
  world.repo_view_ok();
  // The second project has no title and is dropped, so the list is Roadmap, Platform. One arrow
  // down then enter picks Platform, which is the -p value expected below. totalCount says 3 even
  // though only two are shown.
  world.projects(R"({"projects": [{"title": "Roadmap"}, {"id": "no title"}, {"title": "Platform"}], "totalCount": 3})");
  // The milestone with a null title is dropped, leaving v1.0 as the only one offered; it becomes
  // the -m value.
  world.milestones(R"([{"title": null, "number": 1}, {"title": "v1.0"}])");
  world.issue_created();
  // Quotes, a semicolon, both substitution forms, a dash and umlauts must all arrive unchanged as
  // the single -t argument, and no pwned3 file may appear.
  const std::string title = "Fix \"login\"; $(touch pwned3) `x` — Ärger über Öl";

  // Without --claude the title is typed by the user, and no claude call is expected.
  PtyProcess child(create_keeping_the_opener(world.sandbox, {}));
  drive(child, {
                     {"Select projects:", std::string(key::arrow_down) + std::string(key::enter)},
                     {"Select milestones:"},
                     {"What is the PR title?", title + std::string(key::enter)},
                     {"What is the summary of the issue?"},
                     {"Open in browser?"},
                 });
  // The screen is printed on failure so a stuck prompt or an early message can be seen.
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // The untitled project and the milestone without a text title were not offered.
  EXPECT_EQ(child.screen_text().find("no title"), std::string::npos);
  // Across these tests the bar ends at 3/3 without Claude and at 4/4 with it.
  EXPECT_NE(child.screen_text().find("[3/3]"), std::string::npos) << child.screen_text();
  // Prompts are drawn on the terminal, so standard output holds only the result line and a blank
  // line.
  EXPECT_EQ(child.stdout_text(), "Created issue: " + std::string(kAddress) + "\n\n");

  auto created = world.calls_starting({"issue", "create"});
  ASSERT_EQ(created.size(), 1u) << world.sandbox.fake_log("gh");
  // The whole argument vector is compared, so its order matters. Indexes 7 and 11 used by later
  // tests are the values after -m and -t.
  EXPECT_EQ(created[0], (Args{"issue", "create", "-a", "@me", "-p", "Platform", "-m", "v1.0", "-b",
                              std::string(kSummary), "-t", title, "--repo", "acme/tools"}));
  // The --owner here is fixed; it is not taken from the repository name that repo view returned.
  EXPECT_EQ(world.calls_starting({"project", "list"})[0],
            (Args{"project", "list", "--owner", "koltworks", "--format", "json"}));
  // The milestones path is built from the nameWithOwner that repo view printed.
  EXPECT_EQ(world.calls_starting({"api"})[0], (Args{"api", "repos/acme/tools/milestones"}));
  EXPECT_EQ(world.sandbox.fake_calls("claude").size(), 0u);
  // The opener runs detached but on the same terminal: once nothing holds that, it has ended.
  ASSERT_TRUE(child.wait_released());
  // The opener is called once, with the issue address as its only argument.
  EXPECT_EQ(world.sandbox.fake_calls("xdg-open"), (std::vector<Args>{{std::string(kAddress)}}));
  // Neither the summary nor the title ran a command in the repository.
  for (const char* name : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(world.sandbox.repo() / name));

  // Both choices are remembered for the next run.
  EXPECT_EQ(world.repo_yaml(),
            "created_at: <time>\n"
            "updated_at: <time>\n"
            "github_project: Platform\n"
            "github_milestone: v1.0\n");
}

TEST(IssuesCreate, WithClaudeTheBodyAndTitleComeFromClaude) {
  CreateWorld world;
  // Outside a GitHub repository the owner/repo is asked for.
  world.sandbox.fake_rule("gh", "repo view", "", "no git remotes found\n", 1);
  // This project response has no totalCount and is still accepted.
  world.projects(R"({"projects": [{"title": "Roadmap"}]})");
  world.milestones(R"([{"title": "v2"}])");
  world.issue_created();
  // The rule matches the phrase in the body request's prompt argument, as claude[0].back()
  // confirms below. The result wraps the body in START/END markers with chatter around it. The
  // expected -b is "## Body from Claude", which shows that the text between the markers is cut out
  // and that its blank line and the blank before END are dropped.
  world.sandbox.fake_rule("claude", "product manager",
                          R"({"result": "Sure.\n<!-- DESCRIPTION START -->\n\n## Body from Claude\n <!-- DESCRIPTION END -->\nDone."})");
  // The trailing blank survives into -t, so the title is not trimmed the way the body is.
  world.sandbox.fake_rule("claude", "project manager", R"({"result": "Claude's title "})");

  PtyProcess child(create_keeping_the_opener(world.sandbox, {"--claude"}));
  drive(child, {
                   {"Enter the owner/repo (e.g., koltworks/repo-name):", "acme/other repo" + std::string(key::enter)},
                   {"Select projects:"},
                   {"Select milestones:"},
                   {"What is the summary of the issue?"},
                   {"Open in browser?", "n" + std::string(key::enter)},
               });
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // With --claude the title question is never asked.
  EXPECT_EQ(child.screen_text().find("What is the PR title?"), std::string::npos);
  EXPECT_NE(child.screen_text().find("[4/4]"), std::string::npos) << child.screen_text();
  // The Claude notice is printed on standard output before anything else.
  EXPECT_EQ(child.stdout_text(), "Will use Claude to build the title and the issue body\nCreated issue: " +
                                     std::string(kAddress) + "\n\n");

  auto created = world.calls_starting({"issue", "create"});
  ASSERT_EQ(created.size(), 1u) << world.sandbox.fake_log("gh");
  EXPECT_EQ(created[0], (Args{"issue", "create", "-a", "@me", "-p", "Roadmap", "-m", "v2", "-b", "## Body from Claude",
                              "-t", "Claude's title ", "--repo", "acme/other repo"}));
  // The blank in owner/repo stays inside the one argument after "api".
  EXPECT_EQ(world.calls_starting({"api"})[0], (Args{"api", "repos/acme/other repo/milestones"}));

  auto claude = world.sandbox.fake_calls("claude");
  ASSERT_EQ(claude.size(), 2u);
  // The first request carries its instructions as the last argument, and the summary travels on
  // standard input.
  EXPECT_EQ(claude[0].back(),
            "You are a technical product manager. Given the following  GitHub issue text, write the body of the issue");
  // 38 is the length of the expected sentence. value_or("") turns a missing stdin record into a
  // plain mismatch instead of an exception.
  EXPECT_EQ(world.sandbox.fake_stdin("claude", 0).value_or("").substr(0, 38), "We need to write the body of an issue.");
  EXPECT_TRUE(world.sandbox.fake_stdin("claude", 0).value_or("").ends_with("the following:\n\n" + std::string(kSummary)));
  // The title request's standard input is exactly the body cut from the first reply, with no
  // surrounding text.
  EXPECT_EQ(world.sandbox.fake_stdin("claude", 1), "## Body from Claude");
  // Declined: nothing is opened (an opener would hold the terminal until it ended).
  ASSERT_TRUE(child.wait_released());
  // Answering n to the browser question starts no opener.
  EXPECT_EQ(world.sandbox.fake_calls("xdg-open").size(), 0u);
}

// Claude's texts are not trusted: a title with any control character (a line break too) or a
// body with one other than a line break or a tab reaches no issue, the summary is kept in a
// draft, and what Claude said is shown escaped. A request Claude reports as failed, also with
// status 0, ends with Claude's reason rather than becoming the issue's text.
TEST(IssuesCreate, ClaudeTextsWithControlsOrErrorsCreateNoIssue) {
  struct Case {
    std::string name;
    std::string body_output;  // the body request's standard output
    std::string title_output;
    std::string claude_stderr;
    // The exit status of the body request only; the title rule always succeeds.
    int claude_status;
    // The program's expected exit status. Refused texts end with 101 and Claude failures with 1.
    int status;
    // Either the "saved" prefix, which is followed by a path checked separately, or the exact
    // remaining output.
    std::string out;  // after "Will use Claude to build the title and the issue body\n"
    std::string err;
  };
  // Line breaks of both kinds and a tab are what a body may hold.
  const std::string body =
      R"({"result": "<!-- DESCRIPTION START -->\n## Body\r\n\tindented\r\nend\n<!-- DESCRIPTION END -->"})";
  const std::string saved = "The summary is saved in ";
  // A Claude failure is printed between these two escape sequences, with the reason in between.
  const std::string red = "There was an issue: \x1b[1;31m";
  const std::string reset = "\x1b[1;0m\n";
  // In the last case an escape on Claude's standard error appears as the text \x1b, and the reason
  // ends with a line break and a blank before the reset.
  const std::vector<Case> cases = {
      {"title that sets the window title and clears the screen", body,
       R"({"result": "Fix\u001b]0;owned\u0007\u001b[2J login"})", "", 0, 101, saved,
       "Refusing Claude's issue title: \"Fix\\x1b]0;owned\\x07\\x1b[2J login\" holds a control character (\\x1b); "
       "no issue was created\n"},
      {"title ending in a line break", body, R"({"result": "Fix login\n"})", "", 0, 101, saved,
       "Refusing Claude's issue title: \"Fix login\n\" holds a control character (\\x0a); no issue was created\n"},
      {"title with a C1 control", body, R"({"result": "Fix \u009b2J login"})", "", 0, 101, saved,
       "Refusing Claude's issue title: \"Fix \\u{9b}2J login\" holds a control character (\\u{9b}); no issue was "
       "created\n"},
      {"body with hidden text", R"({"result": "## Body\n\u001b[8mhidden"})", "", "", 0, 101, saved,
       "Refusing Claude's issue body: \"## Body\n\\x1b[8mhidden\" holds a control character (\\x1b); no issue was "
       "created\n"},
      {"no credit, status 0", R"({"type": "result", "is_error": true, "result": "Credit balance is too low"})", "", "",
       0, 1, red + " Credit balance is too low" + reset, ""},
      {"not logged in, status 1",
       R"({"type": "result", "is_error": true, "result": "Not logged in \u00b7 Please run /login"})", "", "", 1, 1,
       red + " Not logged in \u00b7 Please run /login" + reset, ""},
      {"escapes on standard error", "", "", "Error: \x1b[2JInvalid API key\n", 1, 1,
       red + "Error: \\x1b[2JInvalid API key\n " + reset, ""},
  };
  // Each case builds a fresh CreateWorld, so no fake log, draft or rule carries over from the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateWorld world;
    world.repo_view_ok();
    world.projects(R"({"projects": [{"title": "Roadmap"}]})");
    world.milestones(R"([{"title": "v2"}])");
    world.issue_created();
    world.sandbox.fake_rule("claude", "product manager", c.body_output, c.claude_stderr, c.claude_status);
    world.sandbox.fake_rule("claude", "project manager", c.title_output);
    auto child = world.sandbox.spawn_varnelo({"--claude", "issues", "create"}, true);
    // Only three prompts are driven, because each case ends before the browser question.
    drive(child, {{"Select projects:"}, {"Select milestones:"}, {"What is the summary of the issue?"}});
    EXPECT_EQ(child.wait_exit().code, c.status) << child.screen_text();
    // No gh call of any "issue" form happens after a refusal or failure.
    EXPECT_TRUE(world.calls_starting({"issue"}).empty()) << world.sandbox.fake_log("gh");

    const std::string out = child.stdout_text();
    const std::string head = "Will use Claude to build the title and the issue body\n";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    const std::string rest = out.substr(head.size());
    if (c.out == saved) {
      // The summary the user wrote is kept where the message says.
      ASSERT_EQ(rest.rfind(saved, 0), 0u) << out;
      // The path sits between the prefix and the final line break. For rest = saved + "d.txt\n",
      // this yields "d.txt", taken relative to the repository.
      const fs::path draft = world.sandbox.repo() / rest.substr(saved.size(), rest.size() - saved.size() - 1);
      // The draft holds the summary exactly as the editor saved it.
      EXPECT_EQ(world.sandbox.read_file(draft), std::string(kSummary));
    } else {
      EXPECT_EQ(rest, c.out);
    }
    // Standard error shares the terminal, whose line ends are "\r\n".
    std::string screen = child.screen_text();
    // Each pass searches again from the start, so every \r\n is turned into \n before the c.err
    // texts, which are written with \n, are searched for.
    for (std::size_t at; (at = screen.find("\r\n")) != std::string::npos;) screen.replace(at, 2, "\n");
    if (!c.err.empty()) {
      EXPECT_NE(screen.find(c.err), std::string::npos) << screen;
    }
    const std::string transcript = child.transcript();
    // These are the raw sequences from Claude's texts, and "\xc2\x9b" is the UTF-8 form of the C1
    // character. None may reach the terminal transcript or standard output unescaped. Each raw is
    // a copy of the literal.
    for (const std::string raw : {"\x1b]0;", "\x1b[2J", "\x1b[8m", "\xc2\x9b"}) {
      EXPECT_EQ(transcript.find(raw), std::string::npos) << transcript;
      EXPECT_EQ(out.find(raw), std::string::npos) << out;
    }
  }
}

TEST(IssuesCreate, RememberedProjectDeclinedAndMilestoneTaken) {
  CreateWorld world;
  // The stored state names a project and a milestone. created_at is a literal date, so the check
  // below can require it unchanged.
  world.sandbox.write_file(".commit_message/repo.yaml",
                           "created_at: 2025-01-02 03:04:05\nupdated_at: 2025-01-02 03:04:05\n"
                           "github_project: Old board\ngithub_milestone: Sprint 9\n");
  world.repo_view_ok();
  // No milestones rule is set; the check after the run confirms the milestone list is never
  // requested.
  world.projects(R"({"projects": [{"title": "New board"}]})");
  world.issue_created();

  auto child = world.sandbox.spawn_varnelo({"issues", "create"}, true);
  // Declining the stored project leads to the project list. The stored milestone is still offered
  // and taken.
  drive(child, {
                   {"Old board project found. Use it?", "n" + std::string(key::enter)},
                   {"Select projects:"},
                   {"Sprint 9 milestone found. Use it?"},
                   {"What is the PR title?", "T" + std::string(key::enter)},
                   {"What is the summary of the issue?"},
                   {"Open in browser?"},
               });
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
  // The milestone was taken as stored: its list was never fetched.
  EXPECT_TRUE(world.calls_starting({"api"}).empty());
  // Index 7 of the issue create arguments is the value after -m: 0 issue, 1 create, 2 -a, 3 @me, 4
  // -p, 5 project, 6 -m, 7 milestone.
  EXPECT_EQ(world.calls_starting({"issue", "create"}).at(0).at(7), "Sprint 9");
  // Only the time of the change is new.
  EXPECT_EQ(world.repo_yaml({"updated_at"}),
            "created_at: 2025-01-02 03:04:05\n"
            "updated_at: <time>\n"
            "github_project: New board\n"
            "github_milestone: Sprint 9\n");
}

TEST(IssuesCreate, RememberedValuesTakenLeaveRepoYamlAlone) {
  CreateWorld world;
  const std::string yaml =
      "created_at: 2025-01-02 03:04:05\nupdated_at: 2025-01-02 03:04:05\ngithub_project: Board\n"
      "github_milestone: M1\n";
  world.sandbox.write_file(".commit_message/repo.yaml", yaml);
  world.repo_view_ok();
  world.issue_created();

  auto child = world.sandbox.spawn_varnelo({"issues", "create"}, true);
  drive(child, {
                   {"Board project found. Use it?", "y" + std::string(key::enter)},
                   {"M1 milestone found. Use it?"},
                   {"What is the PR title?", std::string(key::enter)},
                   {"What is the summary of the issue?"},
                   {"Open in browser?"},
               });
  // Neither project list nor milestones rules exist here, and the checks below confirm neither is
  // called.
  ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
  EXPECT_TRUE(world.calls_starting({"project"}).empty());
  EXPECT_TRUE(world.calls_starting({"api"}).empty());
  // Taking both stored values rewrites nothing, not even updated_at: the file stays
  // byte-identical.
  EXPECT_EQ(world.sandbox.read_file(".commit_message/repo.yaml"), yaml);
  // An empty title is passed as an empty argument.
  EXPECT_EQ(world.calls_starting({"issue", "create"}).at(0).at(11), "");
}

// Runs that end early: what is printed, the status, and that no issue was created.
TEST(IssuesCreate, FailuresEndWithTheirMessageAndStatus) {
  struct Case {
    std::string name;
    std::function<void(CreateWorld&)> setup;
    std::vector<Step> steps;
    int status;
    std::string out;
  };
  // The project is stored and the milestone is null, so these runs confirm the project and then
  // fetch the milestone list.
  const std::string stored_project =
      "created_at: 2025-01-02 03:04:05\nupdated_at: null\ngithub_project: Board\ngithub_milestone: null\n";
  const std::vector<Case> cases = {
      {"project list fails",
       [](CreateWorld& w) { w.sandbox.fake_rule("gh", "project list", "", "HTTP 401\n", 1); },
       {},
       1,
       "There was an error getting projects from Github\n"},
      {"project list not a project response",
       [](CreateWorld& w) { w.projects("42\n"); },
       {},
       1,
       "There was an error parsing projects from Github: invalid type: integer `42`, expected struct "
       "GhProjectResponse at line 1 column 2\n"},
      {"only untitled projects",
       [](CreateWorld& w) { w.projects(R"({"projects": [{"id": "a"}, {"title": null}]})"); },
       {},
       1,
       "There are no projects to choose from\n"},
      {"project choice cancelled",
       [](CreateWorld& w) { w.projects(R"({"projects": [{"title": "P"}]})"); },
       {{"Select projects:", std::string(key::esc)}},
       1,
       "Project selection cancelled\n"},
      {"milestones answered with an object",
       [&](CreateWorld& w) {
         w.sandbox.write_file(".commit_message/repo.yaml", stored_project);
         w.milestones(R"({"message": "Not Found"})");
       },
       {{"Board project found. Use it?"}},
       1,
       "There was an error parsing milestones from Github: invalid type: map, expected a sequence at line 1 column 0\n"},
      {"milestones fail",
       [&](CreateWorld& w) {
         w.sandbox.write_file(".commit_message/repo.yaml", stored_project);
         w.sandbox.fake_rule("gh", "api repos/", "", "HTTP 404\n", 1);
       },
       {{"Board project found. Use it?"}},
       1,
       "There was an error getting milestones from Github\n"},
      {"no milestones",
       [&](CreateWorld& w) {
         // An empty milestone list ends the same way as a cancelled choice, with "Milestone
         // selection cancelled".
         w.sandbox.write_file(".commit_message/repo.yaml", stored_project);
         w.milestones("[]");
       },
       {{"Board project found. Use it?"}},
       1,
       "Milestone selection cancelled\n"},
      {"remembered project question cancelled",
       [&](CreateWorld& w) { w.sandbox.write_file(".commit_message/repo.yaml", stored_project); },
       {{"Board project found. Use it?", std::string(key::ctrl_c)}},
       1,
       ""},
      {"title cancelled",
       [&](CreateWorld& w) {
         w.sandbox.write_file(".commit_message/repo.yaml", stored_project);
         w.milestones(R"([{"title": "M"}])");
       },
       {{"Board project found. Use it?"}, {"Select milestones:"}, {"What is the PR title?", std::string(key::esc)}},
       1,
       "Input cancelled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateWorld world;
    // The repository is answered before each case's own setup adds its rules.
    world.repo_view_ok();
    c.setup(world);
    auto child = world.sandbox.spawn_varnelo({"issues", "create"}, true);
    drive(child, c.steps);
    EXPECT_EQ(child.wait_exit().code, c.status) << child.screen_text();
    EXPECT_EQ(child.stdout_text(), c.out);
    // No case reaches gh issue create.
    EXPECT_TRUE(world.calls_starting({"issue"}).empty());
  }
}

TEST(IssuesCreate, GhIssueCreateFailingShowsItsErrorKeepsTheTextsAndEndsWithOne) {
  CreateWorld world;
  const std::string yaml =
      "created_at: 2025-01-02 03:04:05\nupdated_at: null\ngithub_project: Board\ngithub_milestone: M1\n";
  world.sandbox.write_file(".commit_message/repo.yaml", yaml);
  world.repo_view_ok();
  // gh's error text and status 1 are what the program must pass on.
  world.sandbox.fake_rule("gh", "issue create", "", "could not add to project\n", 1);
  auto child = world.sandbox.spawn_varnelo({"issues", "create"}, true);
  drive(child, {{"Board project found. Use it?"},
                {"M1 milestone found. Use it?"},
                {"What is the PR title?", "T" + std::string(key::enter)},
                {"What is the summary of the issue?"}});
  ASSERT_EQ(child.wait_exit().code, 1) << child.screen_text();
  const std::string out = child.stdout_text();
  // gh's own error line is printed on standard output between the program's message and a blank
  // line.
  const std::string head = "There was an error creating the issue\ncould not add to project\n\n";
  const std::string saved = "The title and the body are saved in ";
  ASSERT_EQ(out.substr(0, head.size() + saved.size()), head + saved) << out;
  // This checks the final line break before it is cut off from the printed path.
  ASSERT_EQ(out.back(), '\n');
  // The path as printed, relative to the folder the program ran in (the repository).
  const fs::path printed = out.substr(head.size() + saved.size(), out.size() - head.size() - saved.size() - 1);
  // canonical resolves "./" or ".." forms in the printed path, so it can be compared with the
  // folder below.
  const fs::path draft = fs::canonical(world.sandbox.repo() / printed);
  EXPECT_EQ(draft.parent_path(), fs::canonical(world.sandbox.repo() / ".commit_message")) << out;
  // The draft is the title, a blank line, then the body and a line break. For title T this is
  // "T\n\n" + kSummary + "\n".
  EXPECT_EQ(world.sandbox.read_file(draft), "T\n\n" + std::string(kSummary) + "\n");
  // Masking with perms::all leaves only the permission bits, which must be read and write for the
  // owner alone.
  EXPECT_EQ(fs::status(draft).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The bar stays where the failed step left it, not drawn complete.
  const std::string screen = child.screen_text();
  EXPECT_EQ(screen.find("[3/3]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Open in browser?"), std::string::npos);
  // The draft is state: it never reaches a commit.
  EXPECT_EQ(world.sandbox.git({"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST(IssuesCreate, UnreadableRepoYamlEndsWithOneMessageAndIsLeftAlone) {
  CreateWorld world;
  // An unclosed flow sequence makes the file unreadable as YAML.
  const std::string broken = "created_at: [unclosed\ngithub_project: Board\n";
  world.sandbox.write_file(".commit_message/repo.yaml", broken);
  world.repo_view_ok();
  // Run without a terminal: the run ends before any prompt.
  auto result = world.sandbox.varnelo({"issues", "create"});
  EXPECT_EQ(result.status, 1) << result.describe();
  // The file is named as "./.commit_message/repo.yaml", relative to where the program ran.
  EXPECT_TRUE(result.out.starts_with("The repository settings file \"./.commit_message/repo.yaml\" cannot be read: "))
      << result.out;
  EXPECT_TRUE(result.out.ends_with("\nFix or delete it, then try again.\n")) << result.out;
  // The broken file is neither rewritten nor removed.
  EXPECT_EQ(world.sandbox.read_file(".commit_message/repo.yaml"), broken);
  EXPECT_TRUE(world.calls_starting({"project"}).empty());
}

// ---------------------------------------------------------------------------------------------
// issues implement

namespace {

// A claude stand-in that also records the folder it was started in.
void claude_recording_cwd(const Sandbox& sandbox) {
  sandbox.write_program("claude",
                        "#!/bin/sh\npwd -P > \"$FAKE_LOG_DIR/claude.cwd\"\nfake_name=claude\nfake_var=CLAUDE\n"
                        ". \"${0%/*}/fake-lib.sh\"\n");
}

}  // namespace

TEST(IssuesImplement, CreatesAWorktreeThenFindsIt) {
  Sandbox sandbox;
  claude_recording_cwd(sandbox);
  sandbox.fake_rule("gh", "issue view", R"({"number": 42, "title": "Fix Login: SSO flow", "body": "Users loop."})");
  // The folder sits beside the repository. From the title "Fix Login: SSO flow", the expected name
  // is "42-" followed by "fix-login-sso-flow".
  const fs::path worktree = sandbox.root() / "42-fix-login-sso-flow";

  auto first = sandbox.varnelo({"issues", "implement", "--issue-id", "42"});
  ASSERT_EQ(first.status, 0) << first.describe();
  // From the repository top the folder is printed relative to it, as "./../"; compare the absolute
  // form in the sub-folder test.
  EXPECT_EQ(first.out,
            "Creating worktree for 42 with fix-login-sso-flow\nCreated worktree\n"
            "Moving to worktree folder \"./../42-fix-login-sso-flow\"\n");
  // README.md shows that the new worktree checked out the repository's files.
  EXPECT_TRUE(fs::exists(worktree / "README.md"));
  EXPECT_NE(sandbox.git({"worktree", "list"}).find("[42-fix-login-sso-flow]"), std::string::npos);

  auto gh = sandbox.fake_calls("gh");
  // Two calls: the start-up check, then issue view.
  ASSERT_EQ(gh.size(), 2u);
  // "--" comes before the id, so an id starting with dashes is not read as an option, as a later
  // test shows.
  EXPECT_EQ(gh[1], (Args{"issue", "view", "--json", std::string(kFields), "--", "42"}));
  auto claude = sandbox.fake_calls("claude");
  ASSERT_EQ(claude.size(), 1u);
  // The prompt is "Implement the following:", then the title and the body, each on its own line,
  // and the session starts in plan mode.
  EXPECT_EQ(claude[0], (Args{"--permission-mode", "plan", "Implement the following:\nFix Login: SSO flow\nUsers loop."}));
  EXPECT_EQ(sandbox.read_file(sandbox.log_dir() / "claude.cwd"), fs::canonical(worktree).string() + "\n");
  // implement writes no state folder into the repository.
  EXPECT_FALSE(fs::exists(sandbox.repo() / ".commit_message"));

  // The second run finds the worktree through `git worktree list`, adds nothing and starts the
  // session in the folder git lists; a tag named like the branch does not hide it.
  sandbox.git({"tag", "42-fix-login-sso-flow"});
  auto second = sandbox.varnelo({"issues", "implement", "--issue-id", "42"});
  ASSERT_EQ(second.status, 0) << second.describe();
  // The second run prints the canonical path that git lists, not the relative one built on the
  // first run.
  const std::string listed = fs::canonical(worktree).string();
  EXPECT_EQ(second.out, "Creating worktree for 42 with fix-login-sso-flow\n"
                        "Worktree for branch '42-fix-login-sso-flow' already exists at: " +
                            listed + "\nMoving to worktree folder \"" + listed + "\"\n");
  // The session starts again, and claude.cwd is overwritten with the same folder.
  EXPECT_EQ(sandbox.fake_calls("claude").size(), 2u);
  EXPECT_EQ(sandbox.read_file(sandbox.log_dir() / "claude.cwd"), listed + "\n");

  // A worktree whose folder was removed by hand: git still lists it; the run says so.
  fs::remove_all(worktree);
  auto gone = sandbox.varnelo({"issues", "implement", "--issue-id", "42"});
  // git still lists the removed folder, so the run ends with status 1 and starts no session.
  EXPECT_EQ(gone.status, 1) << gone.describe();
  EXPECT_NE(gone.out.find("is gone; `git worktree prune` makes git forget it."), std::string::npos) << gone.describe();
  EXPECT_EQ(sandbox.fake_calls("claude").size(), 2u);
}

// From a sub-folder, by the current folder or by -d, the worktree goes where a run from the top
// puts it: beside the working tree, never inside it.
TEST(IssuesImplement, FromASubFolderTheWorktreeGoesBesideTheTop) {
  struct Case {
    std::string name;
    Args args;
    // An empty value means the repository top itself.
    std::string cwd;  // under repo()
  };
  const std::vector<Case> cases = {
      {"current folder", {"issues", "implement", "--issue-id", "42"}, "src/deep"},
      {"-d", {"-d", "src/deep", "issues", "implement", "--issue-id", "42"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    claude_recording_cwd(sandbox);
    // Empty folders are not tracked by git, so the status check below still finds nothing.
    fs::create_directories(sandbox.repo() / "src" / "deep");
    sandbox.fake_rule("gh", "issue view", R"({"number": 42, "title": "Fix Login: SSO flow", "body": "Users loop."})");
    Args argv = {std::string(varnelo::test::varnelo_binary)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Empty standard input, started in the chosen folder.
    auto result = sandbox.run(argv, "", sandbox.repo() / c.cwd);
    ASSERT_EQ(result.status, 0) << result.describe();

    std::string top = sandbox.git({"rev-parse", "--show-toplevel"});
    // pop_back drops the line break git prints after the path.
    top.pop_back();
    // From a sub-folder the printed path starts from the absolute top, not from "./".
    EXPECT_EQ(result.out, "Creating worktree for 42 with fix-login-sso-flow\nCreated worktree\n"
                          "Moving to worktree folder \"" + top + "/../42-fix-login-sso-flow\"\n");
    const fs::path worktree = sandbox.root() / "42-fix-login-sso-flow";
    EXPECT_TRUE(fs::exists(worktree / "README.md"));
    EXPECT_EQ(sandbox.read_file(sandbox.log_dir() / "claude.cwd"), fs::canonical(worktree).string() + "\n");
    // Built from the sub-folder, the name must still not land inside src.
    EXPECT_FALSE(fs::exists(sandbox.repo() / "src" / "42-fix-login-sso-flow"));
    EXPECT_EQ(sandbox.git({"status", "--porcelain", "--untracked-files=all"}), "");

    // The next run from there finds it.
    auto again = sandbox.run(argv, "", sandbox.repo() / c.cwd);
    ASSERT_EQ(again.status, 0) << again.describe();
    EXPECT_NE(again.out.find("Worktree for branch '42-fix-login-sso-flow' already exists at: " +
                             fs::canonical(worktree).string() + "\n"),
              std::string::npos)
        << again.describe();
  }
}

// A plain folder where the worktree should go: git refuses, and no session starts in it.
TEST(IssuesImplement, ALeftoverFolderEndsWithGitsErrorAndNoSession) {
  Sandbox sandbox;
  sandbox.fake_rule("gh", "issue view", R"({"number": 12, "title": "Fix login", "body": "b"})");
  // A plain folder already takes the worktree's name beside the repository.
  sandbox.write_file(sandbox.root() / "12-fix-login" / "notes.txt", "someone else's\n");

  auto result = sandbox.varnelo({"issues", "implement", "--issue-id", "12"});
  EXPECT_EQ(result.status, 1) << result.describe();
  // git's own message reaches standard output, and nothing after it runs.
  EXPECT_NE(result.out.find("fatal: '../12-fix-login' already exists"), std::string::npos) << result.describe();
  EXPECT_EQ(result.out.find("Created worktree"), std::string::npos) << result.describe();
  EXPECT_EQ(result.out.find("Moving to worktree folder"), std::string::npos) << result.describe();
  EXPECT_TRUE(sandbox.fake_calls("claude").empty());
  // The leftover folder's content is kept.
  EXPECT_EQ(sandbox.read_file(sandbox.root() / "12-fix-login" / "notes.txt"), "someone else's\n");
}

TEST(IssuesImplement, OnATerminalTheSessionGetsTheConsole) {
  Sandbox sandbox;
  // No body and a null title give an empty slug, so the folder is "42-".
  sandbox.fake_rule("gh", "issue view", R"({"title": null})");
  sandbox.write_program("claude", "#!/bin/sh\nprintf 'plan? '\nread answer\necho \"claude got $answer\"\n");
  auto child = sandbox.spawn_varnelo({"issues", "implement", "--issue-id", "42"});
  ASSERT_TRUE(child.wait_for("plan? "));
  child.send("ok" + std::string(key::enter));
  ASSERT_TRUE(child.wait_for("claude got ok"));
  // Buffered until the session ends.
  ASSERT_TRUE(child.wait_for("Creating worktree for 42 with \r\nCreated worktree\r\n"));
  ASSERT_TRUE(child.wait_for("Moving to worktree folder \"./../42-\""));
  EXPECT_EQ(child.wait_exit().code, 0);
  EXPECT_TRUE(fs::is_directory(sandbox.root() / "42-"));
}

TEST(IssuesImplement, IdAndTitleWithShellCharactersRunNothing) {
  Sandbox sandbox;
  // A committed file lets the checks tell whether "rm -rf x" ran: the first run's worktree must
  // contain it, and the repository must keep it.
  sandbox.write_file("x/keep.txt", "kept\n");
  sandbox.git({"add", "x/keep.txt"});
  sandbox.git({"commit", "-q", "-m", "keep"});
  sandbox.fake_rule("gh", "issue view", R"({"title": "Ünïcode $(touch pwned) `x`; title", "body": "b"})");

  // A non-ASCII title gives a non-ASCII worktree that git creates.
  auto plain = sandbox.varnelo({"issues", "implement", "--issue-id", "7"});
  ASSERT_EQ(plain.status, 0) << plain.describe();
  // The title yields this folder name: the letters are kept, and the substitution characters and
  // semicolon do not appear.
  EXPECT_TRUE(fs::exists(sandbox.root() / "7-Ünïcode-touch-pwned-x-tit" / "x" / "keep.txt"));

  // The id reaches gh as one argument. Git refuses the branch name with blanks and says so;
  // no session starts.
  const std::string id = "1; rm -rf x";
  auto odd = sandbox.varnelo({"issues", "implement", "--issue-id", id});
  EXPECT_EQ(odd.status, 1) << odd.describe();
  EXPECT_NE(odd.out.find("is not a valid branch name"), std::string::npos) << odd.describe();
  EXPECT_EQ(sandbox.fake_calls("gh").back(), (Args{"issue", "view", "--json", std::string(kFields), "--", id}));
  EXPECT_TRUE(fs::exists(sandbox.repo() / "x" / "keep.txt"));
  EXPECT_FALSE(fs::exists(sandbox.repo() / "pwned"));
  EXPECT_FALSE(fs::exists(sandbox.root() / "pwned"));
  // The one claude call comes from the first run; the odd id started no session.
  EXPECT_EQ(sandbox.fake_calls("claude").size(), 1u);
}

TEST(IssuesImplement, AnIdThatLooksLikeAnOptionStaysTheIssueId) {
  Sandbox sandbox;
  // The rule answers only an id of "--web" placed after "--", the way gh reports an unknown issue.
  sandbox.fake_rule("gh", "-- --web", "", "invalid issue format: \"--web\"\n", 1);
  // The "=" form hands "--web" to --issue-id as its value instead of as a flag.
  auto result = sandbox.varnelo({"issues", "implement", "--issue-id=--web"});
  EXPECT_EQ(result.status, 101) << result.describe();
  EXPECT_NE(result.err.find("invalid issue format"), std::string::npos) << result.describe();
  EXPECT_EQ(sandbox.fake_calls("gh").back(), (Args{"issue", "view", "--json", std::string(kFields), "--", "--web"}));
  EXPECT_TRUE(sandbox.fake_calls("claude").empty());
  EXPECT_TRUE(sandbox.fake_calls("xdg-open").empty());
  // No worktree is made from the option-like id.
  EXPECT_FALSE(fs::exists(sandbox.root() / "--web-"));
}

TEST(IssuesImplement, EndsBeforeAnythingRunsOrWithTheStopMessages) {
  struct Case {
    std::string name;
    Args args;
    std::function<void(Sandbox&)> setup;
    int status;
    std::string out;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"no issue id", {"issues", "implement"}, [](Sandbox&) {}, 1,
       "An issue id is needed: issues implement --issue-id <id>\n", ""},
      {"id with a path separator", {"issues", "implement", "--issue-id", "../../elsewhere"}, [](Sandbox&) {}, 1,
       "The issue id \"../../elsewhere\" cannot name a worktree folder: give the issue number\n", ""},
      {"gh fails",
       {"issues", "implement", "--issue-id", "9"},
       [](Sandbox& s) { s.fake_rule("gh", "issue view", "", "GraphQL: Could not resolve to an issue\n", 1); },
       101, "", "GraphQL: Could not resolve to an issue"},
      {"gh prints no issue object",
       {"issues", "implement", "--issue-id", "9"},
       [](Sandbox& s) { s.fake_rule("gh", "issue view", "\"x\""); },
       101, "", "Could not parse JSON invalid type: string \"x\", expected struct GithubIssue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    c.setup(sandbox);
    auto result = sandbox.varnelo(c.args);
    EXPECT_EQ(result.status, c.status) << result.describe();
    EXPECT_EQ(result.out, c.out);
    EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.describe();
    EXPECT_EQ(sandbox.fake_calls("claude").size(), 0u);
    // The first line break is the last character, so git lists only the main working tree and no
    // worktree was added.
    EXPECT_EQ(sandbox.git({"worktree", "list"}).find('\n'), sandbox.git({"worktree", "list"}).size() - 1);
    if (c.status == 1) {
      // The status-1 cases end before issue view, leaving the start-up check as the only gh call.
      EXPECT_EQ(sandbox.fake_calls("gh").size(), 1u);  // only the start-up check
    }
  }
}
