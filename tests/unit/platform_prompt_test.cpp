/*
 * Exercises the prompt functions in two ways. First it calls them directly in the test process,
 * where an empty option list, or a stdin that is not a terminal, makes a prompt fail before it
 * reads any key. Then it runs each prompt in a separate driver program on a pseudo-terminal. Every
 * PromptTerminal test starts the driver with a prompt kind and its arguments, waits for the prompt
 * text on the screen, and sends keys. It then compares the driver's stdout report, which names the
 * answer or failure and then the terminal mode, and checks the screen for what the prompt left
 * drawn.
 */
#include "platform/prompt.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pty.hpp"
#include "test_paths.hpp"
#include "test_util.hpp"

namespace prompt = varnelo::platform::prompt;

namespace {

// Substring check for screen and report text, where other output surrounds the part a test cares
// about.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Standard input replaced by a pipe for the duration of a test.
class PipedStdin {
 public:
  // saved_ holds a duplicate of the real stdin so the destructor can restore it. The pipe's read
  // end is moved onto descriptor 0 and both pipe descriptors are closed, so stdin becomes a pipe
  // with no writer left: it is not a terminal, and any read sees end of input at once.
  PipedStdin() : saved_(::dup(0)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Puts the saved descriptor back on 0 and releases the duplicate; this runs at scope end, so
  // later tests see the original stdin.
  ~PipedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

TEST(PromptRun, FailsWithoutATerminalOrWithoutOptions) {
  // Checked before stdin is replaced, so this result does not depend on the pipe; the full message
  // text is compared as well as the kind.
  const auto empty = prompt::select({"Select projects:", {}, 7, 0, nullptr, ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error.kind, prompt::Failure::no_options);
  EXPECT_EQ(empty.error.message, "Invalid configuration: Available options can not be empty");

  // From here to the end of the test stdin is the pipe, so each prompt kind (confirm, text, select
  // and editor) must report not_a_terminal instead of waiting for input.
  PipedStdin piped;
  EXPECT_EQ(prompt::confirm({"Q?", true, ""}).error.kind, prompt::Failure::not_a_terminal);
  EXPECT_EQ(prompt::text({"Q", std::nullopt, nullptr, ""}).error.kind, prompt::Failure::not_a_terminal);
  EXPECT_EQ(prompt::select({"Q", {"a"}, 7, 0, nullptr, ""}).error.kind, prompt::Failure::not_a_terminal);
  const auto edited = prompt::editor({"Q", std::nullopt, ""});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error.kind, prompt::Failure::not_a_terminal);
  EXPECT_EQ(edited.error.message, "The input device is not a TTY");
}

TEST(PromptRun, DescribesEveryFailure) {
  // error_of builds the error for a failure kind; for io_error the detail passed in is appended
  // after "IO error: ".
  EXPECT_EQ(prompt::error_of(prompt::Failure::cancelled).message, "Operation was canceled by the user");
  EXPECT_EQ(prompt::error_of(prompt::Failure::interrupted).message, "Operation was interrupted by the user");
  EXPECT_EQ(prompt::error_of(prompt::Failure::io_error, "Unexpected end of input").message,
            "IO error: Unexpected end of input");
}

// ---------------------------------------------------------------- on a pseudo-terminal

namespace {

using varnelo::test::PtyOptions;
using varnelo::test::PtyProcess;
using varnelo::test::TempDir;
namespace keys = varnelo::test::key;

// The driver runs one prompt per process, picked by its first argument; its path comes from the
// test binary folder.
const std::string kDriver = std::string(varnelo::test::test_bin_dir) + "/prompt_driver";

class PromptTerminal : public testing::Test {
 protected:
  // Puts the driver path first in argv and gives the child only the listed variables plus a fixed
  // PATH and a TMPDIR inside this test's folder. That way temporary files made by the editor
  // prompt land where the test can inspect them. Only stdout is piped; the screen is read through
  // the pty.
  std::unique_ptr<PtyProcess> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kDriver);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TMPDIR=" + tmp.path().string());
    return std::make_unique<PtyProcess>(PtyOptions{.argv = args, .env = env, .stdout_pipe = true});
  }
  // The driver's report once it has ended.
  static std::string result(PtyProcess& child) {
    // A nonzero exit fails the test and prints the screen for context; stdout is read after the
    // process ended, so the report is complete.
    EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
    return child.stdout_text();
  }
  // Fresh temporary folder per test, since gtest builds a new fixture object for each test.
  TempDir tmp{"prompt-test-"};
};

}  // namespace

TEST_F(PromptTerminal, ConfirmTakesTheDefaultAndLeavesTheAnswerLine) {
  // The third argument is the default; with "yes" the hint shows a capital Y and Enter alone
  // accepts it, and the answer line left on screen begins with "> " instead of "? ".
  auto child = start({"confirm", "Push this branch?", "yes"});
  ASSERT_TRUE(child->wait_for("? Push this branch? (Y/n)"));
  child->send(keys::enter);
  // Every report ends with "terminal: cooked", the mode the driver found the terminal in after the
  // prompt returned.
  EXPECT_EQ(result(*child), "answer: yes\nterminal: cooked\n");
  EXPECT_TRUE(contains(child->screen_text(), "> Push this branch? Yes"));
}

TEST_F(PromptTerminal, ConfirmWithoutDefaultAsksAgain) {
  // With no default, Enter on an empty line brings a hint and asks again instead of answering; the
  // whole word "No" is accepted.
  auto child = start({"confirm", "Update ticket in Github?", "none"});
  ASSERT_TRUE(child->wait_for("(y/n)"));
  child->send(keys::enter);
  ASSERT_TRUE(child->wait_for("Type y or n"));
  child->send("No");
  child->send(keys::enter);
  EXPECT_EQ(result(*child), "answer: no\nterminal: cooked\n");
}

TEST_F(PromptTerminal, TextValidatesAndEscapeCancels) {
  // --required makes an empty submission show a validation message and keep the prompt open;
  // Escape then cancels even with "42" typed, and the typed text is not returned.
  auto child = start({"text", "Select issue ID", "--required"});
  ASSERT_TRUE(child->wait_for("Select issue ID"));
  child->send(keys::enter);
  ASSERT_TRUE(child->wait_for("An id is required"));
  child->send("42");
  child->send(keys::esc);
  EXPECT_EQ(result(*child), "failure: Operation was canceled by the user\nterminal: cooked\n");
}

// A Latin-1 terminal sends "é" as one byte that starts a UTF-8 sequence it never finishes:
// the Enter typed right after it still submits.
TEST_F(PromptTerminal, ALoneLeadByteDoesNotHoldBackEnter) {
  auto child = start({"text", "What is the PR title?"});
  ASSERT_TRUE(child->wait_for("What is the PR title?"));
  // 0xe9 alone is an unfinished UTF-8 lead byte; the answer shows it replaced by U+FFFD (bytes ef
  // bf bd), and the Enter after it still submitted.
  child->send("caf\xe9" + std::string(keys::enter));
  EXPECT_EQ(result(*child), "answer: caf\xef\xbf\xbd\nterminal: cooked\n");
}

TEST_F(PromptTerminal, CtrlCInterruptsWithoutKillingTheProgram) {
  // The third argument is a default, shown in parentheses; Ctrl-C gives the interrupted failure
  // while the driver still exits with code 0 and prints its report, so the process was not ended
  // by the signal.
  auto child = start({"text", "Enter commit message", "fix login"});
  ASSERT_TRUE(child->wait_for("(fix login)"));
  child->send(keys::ctrl_c);
  EXPECT_EQ(result(*child), "failure: Operation was interrupted by the user\nterminal: cooked\n");
}

TEST_F(PromptTerminal, SelectFiltersMovesAndEchoesTheCallersText) {
  {
    // Typing "rev" leaves one matching option; the answer 2 is its index in the full list, not in
    // the filtered one.
    auto child = start({"select", "Select change type", "feat: A new feature", "fix: Bug fixes", "revert: Reverts"});
    ASSERT_TRUE(child->wait_for("↑↓ to move, enter to select, type to filter"));
    child->send("rev");
    child->send(keys::enter);
    EXPECT_EQ(result(*child), "answer: 2\nterminal: cooked\n");
    EXPECT_TRUE(contains(child->screen_text(), "> Select change type revert"));
  }
  {
    auto child = start({"select", "Select risk factor", "High", "Medium", "Low"});
    ASSERT_TRUE(child->wait_for("Select risk factor"));
    // Down, a second key sequence and Up end on index 1, so the middle sequence counted as another
    // Down: 0, then 1, then 2, back to 1.
    child->send(std::string(keys::arrow_down) + "\x1bOB" + std::string(keys::arrow_up));
    child->send(keys::enter);
    EXPECT_EQ(result(*child), "answer: 1\nterminal: cooked\n");
  }
}

TEST_F(PromptTerminal, LoneEscapeCancelsASelect) {
  // A lone Escape with nothing after it cancels; it is not held back as the start of a longer key
  // sequence.
  auto child = start({"select", "Select projects:", "One", "Two"});
  ASSERT_TRUE(child->wait_for("Select projects:"));
  child->send(keys::esc);
  EXPECT_EQ(result(*child), "failure: Operation was canceled by the user\nterminal: cooked\n");
}

TEST_F(PromptTerminal, EditorEditsATemporaryTextFileThatIsRemovedAfterwards) {
  const auto log = tmp.path() / "editor-file";
  // The editor setting carries its own arguments; the file comes as one more argument ($0).
  const std::string visual = "sh -c 'printf %s \"$0\" > \"$EDITOR_LOG\"; printf \" more\" >> \"$0\"'";
  auto child = start({"editor", "Enter additional message", "start"},
                     {"VISUAL=" + visual, "EDITOR=false", "EDITOR_LOG=" + log.string()});
  ASSERT_TRUE(child->wait_for("Enter additional message"));
  child->send(keys::enter);
  EXPECT_EQ(result(*child), "answer: start more\nterminal: cooked\n");
  // The answer line on screen shows "<received>" in place of the edited text.
  EXPECT_TRUE(contains(child->screen_text(), "> Enter additional message <received>"));
  std::ifstream in(log);
  std::string file;
  std::getline(in, file);
  // The logged file must sit in the test's TMPDIR, end in .txt, and no longer exist once the
  // prompt returned.
  EXPECT_EQ(std::filesystem::path(file).parent_path(), tmp.path());
  EXPECT_EQ(std::filesystem::path(file).extension(), ".txt");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// EDITOR as git takes it: a program whose folder holds a blank, escaped with a backslash, and
// an argument of its own; the file comes after it.
TEST_F(PromptTerminal, EditorLineIsReadByTheShell) {
  const auto folder = tmp.path() / "my eds";
  std::filesystem::create_directory(folder);
  const auto log = tmp.path() / "editor-args";
  {
    std::ofstream script(folder / "ed");
    // The script writes each argument on its own line to the log, walks to the last argument with
    // an empty loop, and appends " edited" to that file.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$EDITOR_LOG\"\nfor last; do :; done\nprintf ' edited' >> \"$last\"\n";
  }
  // owner_all gives the owner read, write and execute, enough for the script to be run.
  std::filesystem::permissions(folder / "ed", std::filesystem::perms::owner_all);
  // The backslash escapes the blank in "my eds", so this value only works if a shell splits it; -x
  // is the editor's own argument.
  const std::string editor = tmp.path().string() + "/my\\ eds/ed -x";
  auto child = start({"editor", "Enter additional message", "start"}, {"EDITOR=" + editor, "EDITOR_LOG=" + log.string()});
  // The hint names the program as "ed", not the whole setting line.
  ASSERT_TRUE(child->wait_for("to open ed,"));
  child->send(keys::enter);
  EXPECT_EQ(result(*child), "answer: start edited\nterminal: cooked\n");
  std::ifstream in(log);
  std::string first, file, rest;
  std::getline(in, first);
  std::getline(in, file);
  std::getline(in, rest);
  EXPECT_EQ(first, "-x");
  EXPECT_EQ(std::filesystem::path(file).extension(), ".txt");
  // Exactly two arguments reached the script, -x first and the file second.
  EXPECT_TRUE(rest.empty() && in.eof());
}

TEST_F(PromptTerminal, EditorFailuresAndCancel) {
  {
    // "false" exits with status 1; typing "e" opens the editor here, and the failure quotes the
    // setting and gives that status.
    auto child = start({"editor", "Describe how to manually test this PR"}, {"EDITOR=false"});
    ASSERT_TRUE(child->wait_for("to open false"));
    child->send("e");
    const std::string out = result(*child);
    EXPECT_TRUE(contains(out, "failure: IO error: The editor \"false\" ended with exit status: 1")) << out;
    EXPECT_TRUE(contains(out, "terminal: cooked"));
  }
  // Each setting names a program that does not exist, so the shell returns 127, reported as
  // "command not found". The expected name is the setting in debug-quote form, which doubles the
  // backslash.
  for (const auto& [setting, named] : {std::pair<std::string, std::string>{"/no/such/editor", "\"/no/such/editor\""},
                                       {"/no/such\\ dir/ed -x", "\"/no/such\\\\ dir/ed -x\""}}) {
    auto child = start({"editor", "Q"}, {"EDITOR=" + setting});
    ASSERT_TRUE(child->wait_for("Q"));
    child->send(keys::enter);
    const std::string out = result(*child);
    EXPECT_TRUE(contains(out, "failure: IO error: Failed to start the editor " + named +
                                  ": command not found (exit status: 127)\n")) << out;
  }
  {
    // Escape before the editor opens cancels the prompt.
    auto child = start({"editor", "Q"}, {"EDITOR=true"});
    ASSERT_TRUE(child->wait_for("Q"));
    child->send(keys::esc);
    EXPECT_EQ(result(*child), "failure: Operation was canceled by the user\nterminal: cooked\n");
  }
  // Every editor run above has ended by now, whether it failed or was cancelled, and the folder
  // must be empty, so the temporary file was removed on each of those paths.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // no temporary file left behind
  {
    // An editor that leaves a folder at the file's name gives no text, not an empty one.
    auto child = start({"editor", "Q"}, {"EDITOR=f() { rm -f \"$1\"; mkdir \"$1\"; }; f"});
    ASSERT_TRUE(child->wait_for("Q"));
    child->send(keys::enter);
    const std::string out = result(*child);
    // The shell function replaces the file with a directory; reading it fails and is reported as
    // an IO error instead of an empty answer.
    EXPECT_TRUE(contains(out, "failure: IO error: Reading the edited file failed")) << out;
  }
}

TEST_F(PromptTerminal, ProgressBarsDrawOnTheTerminal) {
  auto child = start({"bars"});
  EXPECT_EQ(result(*child), "done\n");
  const std::string screen = child->screen_text();
  // At 1 of 3, 14 of the 40 cells are filled; the bars at 3/3 and 5/5 are full; elapsed time stays
  // 00:00:00 in a run this short.
  EXPECT_TRUE(contains(screen, "[1/3] 00:00:00 ##############-------------------------- Create issue in Github"));
  EXPECT_TRUE(contains(screen, "[3/3] 00:00:00 ######################################## Created"));
  EXPECT_TRUE(contains(screen, "[5/5] 00:00:00 ######################################## Fetching projects"));
}
