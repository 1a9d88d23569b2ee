// Checks the end-to-end test support itself: the pseudo-terminal driver, the fakes and the
// sandbox, so a failing e2e test points at the program and not at its harness.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pty.hpp"
#include "sandbox.hpp"

namespace varnelo::test {
namespace {

using namespace std::chrono_literals;

// The whole environment of each PtyProcess child: a fixed PATH, the C locale and an xterm
// terminal, with nothing taken from the parent.
std::vector<std::string> plain_env() { return {"PATH=/usr/bin:/bin", "LC_ALL=C", "TERM=xterm"}; }

TEST(Pty, AnswersAPromptAndReportsTheExitStatus) {
  // The script prints a prompt with no line break, reads a line, echoes it and exits 3. One test
  // thus covers the prompt match, typed input and a non-zero exit code.
  PtyProcess child({.argv = {"sh", "-c", "printf 'Name? '; read x; echo \"got $x\"; exit 3"}, .env = plain_env()});
  ASSERT_TRUE(child.wait_for("Name? "));
  // send is checked because it reports whether the keys were written to the terminal.
  ASSERT_TRUE(child.send(std::string("hello") + std::string(key::enter)));
  ASSERT_TRUE(child.wait_for("got hello"));
  ExitStatus status = child.wait_exit();
  EXPECT_EQ(status.code, 3);
  EXPECT_FALSE(status.timed_out);
  // The transcript keeps the raw terminal bytes, so the echoed line ends in \r\n and not in a bare
  // \n.
  EXPECT_NE(child.transcript().find("got hello\r\n"), std::string::npos) << child.transcript();
}

TEST(Pty, MatchesOnlyAfterThePreviousMatchAndAcrossEscapes) {
  // The first line splits "bold" with escape codes, and "A? " is printed twice: once before the
  // read and once after it.
  PtyProcess child({.argv = {"sh", "-c", "printf 'A? \\033[1mbo\\033[0mld\\n'; read x; printf 'A? done\\n'"},
                    .env = plain_env()});
  ASSERT_TRUE(child.wait_for("A? "));
  // "bold" must match even though escapes split it, so matching ignores escape sequences while the
  // transcript keeps them, as the last check shows.
  ASSERT_TRUE(child.wait_for("bold"));
  child.send(key::enter);
  ASSERT_TRUE(child.wait_for("A? "));  // the second prompt, not the first again
  ASSERT_TRUE(child.wait_for("done"));
  EXPECT_EQ(child.wait_exit().code, 0);
  EXPECT_NE(child.transcript().find("\x1b[1m"), std::string::npos);
}

TEST(Pty, FailsFastWithTheTranscriptWhenTheTextNeverComes) {
  // The child prints other text and exits at once, so the wait can end as soon as output stops.
  PtyProcess child({.argv = {"sh", "-c", "echo something else"}, .env = plain_env()});
  auto start = std::chrono::steady_clock::now();
  ::testing::AssertionResult seen = child.wait_for("never printed");
  EXPECT_FALSE(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the child ended: no full timeout
  EXPECT_NE(std::string(seen.message()).find("something else"), std::string::npos) << seen.message();
  EXPECT_NE(std::string(seen.message()).find("never printed"), std::string::npos) << seen.message();
}

TEST(Pty, TimesOutAndKillsAHangingChild) {
  PtyProcess child({.argv = {"sleep", "30"}, .env = plain_env()});
  // The 100 ms wait must fail. wait_exit with 200 ms then ends by killing the child, reporting
  // SIGKILL and timed_out.
  EXPECT_FALSE(child.wait_for("x", 100ms));
  ExitStatus status = child.wait_exit(200ms);
  EXPECT_TRUE(status.timed_out);
  EXPECT_EQ(status.signal, SIGKILL);
}

TEST(Pty, CtrlCInterruptsTheForegroundProgram) {
  // The trap is set before "ready", so the key cannot come too early.
  PtyProcess child({.argv = {"sh", "-c", "trap 'echo interrupted; exit 130' INT; echo ready; while :; do sleep 1; done"},
                    .env = plain_env()});
  ASSERT_TRUE(child.wait_for("ready"));
  // ctrl_c typed on the terminal reaches the foreground shell as SIGINT, which runs the trap and
  // exits 130.
  child.send(key::ctrl_c);
  ExitStatus status = child.wait_exit(5s);
  EXPECT_FALSE(status.timed_out);
  EXPECT_EQ(status.code, 130) << child.transcript();
  // After the child has ended, wait_for can still find text it printed before exiting.
  EXPECT_TRUE(child.wait_for("interrupted"));
}

TEST(Pty, KeepsStandardOutputOnItsOwnPipe) {
  // echo writes to the pipe, while the prompt and the final line go to standard error, which is
  // the terminal. The typed word is read from the terminal and echoed to the pipe.
  PtyProcess child({.argv = {"sh", "-c", "echo out; printf 'ask? ' >&2; read x; echo \"$x\"; echo err >&2"},
                    .env = plain_env(),
                    .stdout_pipe = true});
  ASSERT_TRUE(child.wait_for("ask? "));
  child.send("typed\r");
  EXPECT_EQ(child.wait_exit().code, 0);
  // The pipe holds only the two echoed lines. The terminal's echo of the typed word stays on the
  // screen.
  EXPECT_EQ(child.stdout_text(), "out\ntyped\n");
  std::string screen = child.screen_text();
  EXPECT_NE(screen.find("err"), std::string::npos) << screen;
  // "out" must not reach the screen, which shows that standard output bypasses the terminal.
  EXPECT_EQ(screen.find("out"), std::string::npos) << screen;
}

TEST(Pty, RunsInTheGivenDirectoryWithOnlyTheGivenEnvironment) {
  std::vector<std::string> env = plain_env();
  env.push_back("ONLY_THIS=1");
  // pwd prints first, so standard output must start with the given directory and then list the
  // sorted environment.
  PtyProcess child({.argv = {"sh", "-c", "pwd; env | sort"}, .env = env, .working_directory = "/usr",
                    .stdout_pipe = true});
  EXPECT_EQ(child.wait_exit().code, 0);
  // sh adds a PWD of its own: look for what was given and for what was not.
  std::string out = child.stdout_text();
  EXPECT_EQ(out.rfind("/usr\n", 0), 0u) << out;
  EXPECT_NE(out.find("ONLY_THIS=1\n"), std::string::npos) << out;
  // HOME is absent because the child gets only the variables passed in env.
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
}

TEST(Pty, ReportsAProgramThatCannotStart) {
  // Both an unknown program and a working directory that does not exist make the constructor throw
  // runtime_error.
  EXPECT_THROW(PtyProcess({.argv = {"no-such-program-here"}, .env = plain_env()}), std::runtime_error);
  EXPECT_THROW(PtyProcess({.argv = {"sh"}, .env = plain_env(), .working_directory = "/no/such/dir"}),
               std::runtime_error);
}

TEST(StripAnsi, RemovesEscapeSequencesOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Plain text and UTF-8 bytes pass through unchanged. CSI colour, cursor and mode sequences are
  // removed, as are OSC sequences ended by BEL or by ESC backslash and the short two-character
  // escapes. A sequence cut off at the end of the input is dropped.
  for (const Case& c : std::vector<Case>{
           {"plain\r\n", "plain\r\n"},
           {"\x1b[1;32mgreen\x1b[0m", "green"},
           {"\x1b[2K\r\x1b[1A? Title \x1b[?25l", "\r? Title "},
           {"\x1b]0;title\x07" "after", "after"},
           {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
           {"\x1b(Bx\x1b" "7y", "xy"},
           {"cut\x1b[3", "cut"},
           {"caf\xc3\xa9 \xe2\x9c\x94", "caf\xc3\xa9 \xe2\x9c\x94"},
       }) {
    // PrintToString shows the input with its control bytes visible when a case fails.
    EXPECT_EQ(strip_ansi(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(Sandbox, HasTheHomeConfigAndAnIsolatedEnvironment) {
  // Every sandbox run needs the built program at varnelo_binary.
  EXPECT_TRUE(std::filesystem::exists(varnelo_binary)) << varnelo_binary;
  Sandbox sandbox;
  // A new sandbox writes a settings file with an empty editor, so runs never stop at the first-run
  // editor question.
  EXPECT_EQ(sandbox.read_file(sandbox.home() / ".config" / "quillkit.yaml"), "editor: ''\n");
  // One shell line reports HOME, LC_ALL, TERM, where gh resolves, and USER (or "unset"), so the
  // parent's USER must not leak in.
  CommandResult result = sandbox.run({"sh", "-c", "echo \"$HOME|$LC_ALL|$TERM\"; command -v gh; echo \"${USER-unset}\""});
  ASSERT_EQ(result.status, 0) << result.describe();
  // gh must resolve to the sandbox's bin folder, ahead of any gh elsewhere on PATH.
  EXPECT_EQ(result.out, sandbox.home().string() + "|C|xterm\n" + (sandbox.bin() / "gh").string() + "\nunset\n");

  sandbox.set_env("EXTRA", "a b");
  EXPECT_EQ(sandbox.run({"sh", "-c", "printf %s \"$EXTRA\""}).out, "a b");
  // The second argument of run is fed to the command's standard input.
  EXPECT_EQ(sandbox.run({"sh", "-c", "read x; echo \"[$x]\"; exit 4"}, "typed\n").out, "[typed]\n");
  EXPECT_EQ(sandbox.run({"sh", "-c", "exit 4"}).status, 4);
  // A child killed by a signal reports 128 plus the signal number, as shells do.
  EXPECT_EQ(sandbox.run({"sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
}

TEST(Sandbox, RepositoryPushesToItsBareOrigin) {
  Sandbox sandbox;
  // The default repository is on branch 123-fix-login-page, with one commit by the tester identity
  // and a README.md.
  EXPECT_EQ(sandbox.git({"branch", "--show-current"}), "123-fix-login-page\n");
  EXPECT_EQ(sandbox.git({"log", "--format=%s|%an|%ae"}), "Initial commit|Varnelo Tester|tester@example.com\n");
  EXPECT_TRUE(std::filesystem::exists(sandbox.repo() / "README.md"));

  sandbox.write_file("src/app.txt", "new\n");
  sandbox.git({"add", "."});
  sandbox.git({"commit", "-q", "-m", "Add app"});
  // push -u records the upstream, which @{upstream} reads back next.
  CommandResult push = sandbox.run({"git", "push", "-u", "origin", "HEAD"});
  ASSERT_EQ(push.status, 0) << push.describe();
  EXPECT_EQ(sandbox.git({"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/123-fix-login-page\n");
  // --git-dir reads the bare origin's history directly, so no clone is needed.
  CommandResult remote = sandbox.run({"git", "--git-dir", sandbox.origin().string(), "log", "--format=%s"});
  EXPECT_EQ(remote.out, "Add app\nInitial commit\n") << remote.describe();
}

TEST(Sandbox, BareOptionsGiveAnEmptyRepositoryWithoutRemote) {
  // git_date fixes both the author and committer dates of every commit made in this sandbox.
  Sandbox sandbox({.branch = "main", .initial_commit = false, .origin = false, .git_date = "2024-01-02T03:04:05Z"});
  EXPECT_EQ(sandbox.git({"remote"}), "");
  EXPECT_FALSE(std::filesystem::exists(sandbox.origin()));
  sandbox.write_file("a.txt", "a");
  sandbox.git({"add", "a.txt"});
  sandbox.git({"commit", "-q", "-m", "First"});
  // %aI and %cI both show the fixed date, given in UTC.
  EXPECT_EQ(sandbox.git({"log", "--format=%aI %cI"}), "2024-01-02T03:04:05+00:00 2024-01-02T03:04:05+00:00\n");
  EXPECT_EQ(sandbox.git({"branch", "--show-current"}), "main\n");
}

TEST(Sandbox, RemovesItsFolder) {
  std::filesystem::path root;
  {
    Sandbox sandbox;
    root = sandbox.root();
    EXPECT_TRUE(std::filesystem::is_directory(root / "repo" / ".git"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(Fakes, RecordArgumentsExactlyAndAnswerFromRules) {
  Sandbox sandbox;
  // Rules are tried in the order they were added, so "pr view --json" answers before the broader
  // "pr view" rule; the limited-rule test below relies on the same order.
  sandbox.fake_rule("gh", "pr view --json", "{\"number\": 7}\n", "", 0);
  sandbox.fake_rule("gh", "pr view", "", "no pull requests found for branch\n", 1);
  // Quotes, $(...), line breaks, an empty string, surrounding spaces and a backslash must each
  // come back exactly as passed.
  const std::vector<std::string> tricky = {"pr", "create", "--title", "it's a \"quoted\" $(title)",
                                           "--body", "line 1\nline 2\n\n", "", "  spaced  ", "back\\slash"};
  std::vector<std::string> argv = {"gh"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());

  CommandResult created = sandbox.run(argv);
  EXPECT_EQ(created.status, 0) << created.describe();
  EXPECT_EQ(created.out, "");
  CommandResult json = sandbox.run({"gh", "pr", "view", "--json", "number"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"number\": 7}\n");
  CommandResult missing = sandbox.run({"gh", "pr", "view"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "no pull requests found for branch\n");
  // gh with no arguments is the fourth call and is recorded as an empty list.
  sandbox.run({"gh"});

  auto calls = sandbox.fake_calls("gh");
  ASSERT_EQ(calls.size(), 4u) << sandbox.fake_log("gh");
  EXPECT_EQ(calls[0], tricky);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"pr", "view", "--json", "number"}));
  EXPECT_EQ(calls[3], std::vector<std::string>{});
  // The log starts each call with a "---" line and writes one argument per line.
  EXPECT_EQ(sandbox.fake_log("gh").rfind("---\npr\ncreate\n", 0), 0u);
  // A program that was never run has no recorded calls.
  EXPECT_TRUE(sandbox.fake_calls("claude").empty());
}

TEST(Fakes, LimitedRulesFallThroughAndDelayIsHonoured) {
  Sandbox sandbox;
  // The sixth argument limits this rule to one use. After that, the next matching rule answers.
  sandbox.fake_rule("gh", "pr view", "", "none\n", 1, 1);
  sandbox.fake_rule("gh", "pr view", "https://example.test/pr/1\n");
  EXPECT_EQ(sandbox.run({"gh", "pr", "view"}).status, 1);
  EXPECT_EQ(sandbox.run({"gh", "pr", "view"}).out, "https://example.test/pr/1\n");
  EXPECT_EQ(sandbox.run({"gh", "pr", "view"}).out, "https://example.test/pr/1\n");

  // FAKE_GH_DELAY makes every gh call wait the given number of seconds before answering.
  sandbox.set_env("FAKE_GH_DELAY", "0.3");
  auto start = std::chrono::steady_clock::now();
  sandbox.run({"gh", "auth", "status"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Fakes, ClaudeSavesItsStandardInputUnlessItIsATerminal) {
  Sandbox sandbox;
  sandbox.fake_rule("claude", "-p", "{\"result\": \"ok\"}");
  const std::string prompt = "diff with 'quotes' and `ticks`\nand $(subst)\n";
  sandbox.write_file(sandbox.root() / "tmp" / "prompt.txt", prompt);
  // claude's standard input is a pipe here, so the prompt text is saved and fake_stdin can return
  // it.
  CommandResult piped = sandbox.run(
      {"sh", "-c", "cat \"$TMPDIR/prompt.txt\" | claude --model sonnet --output-format json -p 'say \"hi\"'"});
  EXPECT_EQ(piped.out, "{\"result\": \"ok\"}") << piped.describe();

  // spawn runs under a pseudo-terminal, so standard input is a terminal and nothing is saved.
  PtyProcess interactive = sandbox.spawn({"claude", "--permission-mode", "plan", "work on it"});
  EXPECT_EQ(interactive.wait_exit().code, 0);

  auto calls = sandbox.fake_calls("claude");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--model", "sonnet", "--output-format", "json", "-p", "say \"hi\""}));
  EXPECT_EQ(sandbox.fake_stdin("claude", 0), prompt);
  // The second call reports nullopt because its standard input was a terminal.
  EXPECT_EQ(sandbox.fake_stdin("claude", 1), std::nullopt);
}

TEST(Fakes, ProgramsCanBeReplacedOrRemoved) {
  Sandbox sandbox;
  // xdg-open is among the sandbox's default programs and records its arguments like the others.
  sandbox.run({"xdg-open", "https://example.test/issues/5"});
  EXPECT_EQ(sandbox.fake_calls("xdg-open"), (std::vector<std::vector<std::string>>{{"https://example.test/issues/5"}}));

  // remove_program takes gh off PATH, so command -v finds nothing.
  sandbox.remove_program("gh");
  EXPECT_EQ(sandbox.run({"sh", "-c", "command -v gh || echo none"}).out, "none\n");
  // write_program puts a script of the test's own in gh's place.
  sandbox.write_program("gh", "#!/bin/sh\necho custom \"$1\"\nexit 9\n");
  CommandResult custom = sandbox.run({"gh", "x"});
  EXPECT_EQ(custom.status, 9);
  EXPECT_EQ(custom.out, "custom x\n");
}

}  // namespace
}  // namespace varnelo::test
