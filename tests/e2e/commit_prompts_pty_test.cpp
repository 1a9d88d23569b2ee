// The questions of the commit flow answered through a pseudo-terminal, by way of a small
// driver that asks one question and prints the answer as "RESULT: ...".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty.hpp"
#include "sandbox.hpp"

namespace varnelo::test {
namespace {

const std::string kDriver = std::string(varnelo::test::test_bin_dir) + "/commit_prompts_driver";

// Returns the key as a std::string so it can be joined to literals with `+`, as in "7" + enter()
// and std::string(56, 'm') + enter().
std::string enter() { return std::string(key::enter); }

// Each TEST_F gets a fresh fixture, so each test gets its own sandbox. A test can change the
// sandbox's environment or files before calling ask.
class CommitPrompts : public testing::Test {
 protected:
  // Puts the driver path in front of the arguments, so the first argument names the question
  // (select-type, commit-message, issue-id, confirm-commit, additional, propose-type) and the rest
  // are its inputs. `args` is taken by value, so the insert leaves the caller's list alone.
  PtyProcess ask(std::vector<std::string> args) {
    args.insert(args.begin(), kDriver);
    return sandbox_.spawn(args);
  }
  Sandbox sandbox_;
};

TEST_F(CommitPrompts, TypeListStartsOnProposalAndEchoesTheTypeWord) {
  {
    // A proposed type with no key but Enter is taken as it stands: proposing "refactor" gives
    // RESULT "refactor".
    auto child = ask({"select-type", "refactor"});
    ASSERT_TRUE(child.wait_for("Select change type"));
    child.send(enter());
    ASSERT_TRUE(child.wait_for("RESULT: \"refactor\""));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  for (const char* proposed : {"chore", ""}) {
    auto child = proposed[0] ? ask({"select-type", proposed}) : ask({"select-type"});
    ASSERT_TRUE(child.wait_for("Select change type"));
    child.send(enter());
    // `<< proposed` labels a failure with the case that produced it.
    ASSERT_TRUE(child.wait_for("RESULT: \"feat\"")) << proposed;
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    // "revert" lies below the first page; filtering reaches it, and "build" echoes alone.
    auto child = ask({"select-type"});
    ASSERT_TRUE(child.wait_for("Select change type"));
    // Typed letters filter the list. After Enter, the question line shows only the chosen word, as
    // "> Select change type build".
    child.send("build");
    child.send(enter());
    ASSERT_TRUE(child.wait_for("> Select change type build"));
    ASSERT_TRUE(child.wait_for("RESULT: \"build\""));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
}

TEST_F(CommitPrompts, TypeListEscPrintsNoticeAndEndsWith1) {
  auto child = ask({"select-type"});
  ASSERT_TRUE(child.wait_for("Select change type"));
  child.send(key::esc);
  ASSERT_TRUE(child.wait_for("An error happened when selecting the change type, try again."));
  EXPECT_EQ(child.wait_exit().code, 1);
  EXPECT_EQ(child.screen_text().find("RESULT"), std::string::npos);
}

TEST_F(CommitPrompts, CommitMessageLimitAndDefault) {
  {
    // The default comes from the argument "42-add-user-login-": the leading "42-" and the trailing
    // dash are gone, and the inner dashes become blanks, giving "add user login".
    auto child = ask({"commit-message", "42-add-user-login-"});
    ASSERT_TRUE(child.wait_for("Enter commit message"));
    ASSERT_TRUE(child.wait_for("add user login"));  // the default is shown
    child.send(enter());
    ASSERT_TRUE(child.wait_for("RESULT: \"add user login\""));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    auto child = ask({"commit-message", "9"});
    ASSERT_TRUE(child.wait_for("Enter commit message"));
    // 56 characters is one over the limit of 55, and the notice names both numbers. The prompt
    // stays open, so the same child takes the correction.
    child.send(std::string(56, 'm') + enter());
    ASSERT_TRUE(child.wait_for("Commit message limit is 55 characters. You have 56."));
    child.send("\x7f" + enter());  // one backspace: 55 characters are accepted
    ASSERT_TRUE(child.wait_for("RESULT: \"" + std::string(55, 'm') + "\""));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    auto child = ask({"commit-message", "9-x"});
    ASSERT_TRUE(child.wait_for("Enter commit message"));
    // Esc at the message prompt gives its own notice and exit status 1.
    child.send(key::esc);
    ASSERT_TRUE(child.wait_for("An error happened when selecting the commit message, try again."));
    EXPECT_EQ(child.wait_exit().code, 1);
  }
}

TEST_F(CommitPrompts, IssueIdIsRequired) {
  {
    auto child = ask({"issue-id", ""});
    ASSERT_TRUE(child.wait_for("Select issue ID"));
    // With an empty proposal, Enter is refused with "An id is required" and the prompt stays open
    // until "7" is typed.
    child.send(enter());
    ASSERT_TRUE(child.wait_for("An id is required"));
    child.send("7" + enter());
    ASSERT_TRUE(child.wait_for("RESULT: \"7\""));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    auto child = ask({"issue-id", "12"});
    ASSERT_TRUE(child.wait_for("Select issue ID"));
    // A proposed id is accepted by Enter alone.
    child.send(enter());
    ASSERT_TRUE(child.wait_for("RESULT: \"12\""));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    auto child = ask({"issue-id", "12"});
    ASSERT_TRUE(child.wait_for("Select issue ID"));
    // Ctrl-C is handled like Esc here: a notice and exit status 1.
    child.send(key::ctrl_c);
    ASSERT_TRUE(child.wait_for("An error happened when selecting the issue id, try again."));
    EXPECT_EQ(child.wait_exit().code, 1);
  }
}

TEST_F(CommitPrompts, ConfirmCommitDefaultsToYes) {
  {
    auto child = ask({"confirm-commit"});
    ASSERT_TRUE(child.wait_for("Commit this PR?"));
    // With no message given, the question reads "Commit this PR?" and Enter answers yes.
    child.send(enter());
    ASSERT_TRUE(child.wait_for("RESULT: true"));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    auto child = ask({"confirm-commit", "feat: x [ZEV] #1"});
    ASSERT_TRUE(child.wait_for("Commit feat: x [ZEV] #1?"));
    // wait_for matched the plain text, while the transcript keeps the raw bytes, so this line
    // checks that the message is wrapped in a bold-green escape and a reset.
    EXPECT_NE(child.transcript().find("Commit \x1b[1;32mfeat: x [ZEV] #1\x1b[0;0m?"), std::string::npos)
        << child.transcript();
    child.send("n" + enter());
    ASSERT_TRUE(child.wait_for("RESULT: false"));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    // A message holding terminal controls is shown escaped, never obeyed.
    auto child = ask({"confirm-commit", "fix: a\x1b]0;t\x07\x1b[2J [ZEV] #1"});
    // The control bytes show on screen as literal backslash-x text.
    ASSERT_TRUE(child.wait_for("Commit fix: a\\x1b]0;t\\x07\\x1b[2J [ZEV] #1?"));
    // The transcript is searched rather than the screen because a sequence that is obeyed leaves
    // no visible text behind.
    EXPECT_EQ(child.transcript().find("\x1b]0;"), std::string::npos) << child.transcript();
    EXPECT_EQ(child.transcript().find("\x1b[2J"), std::string::npos) << child.transcript();
    child.send("n" + enter());
    ASSERT_TRUE(child.wait_for("RESULT: false"));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    auto child = ask({"confirm-commit"});
    ASSERT_TRUE(child.wait_for("Commit this PR?"));
    child.send(key::esc);
    // Esc at the confirmation ends with status 1 and no RESULT line.
    EXPECT_EQ(child.wait_exit().code, 1);
    EXPECT_EQ(child.screen_text().find("RESULT"), std::string::npos);
  }
}

TEST_F(CommitPrompts, AdditionalMessageFromTheEditor) {
  // The editor writes two lines, each ended by a line break; the text comes back whole.
  sandbox_.write_program("fake-editor", "#!/bin/sh\nprintf 'line one\\nline two\\n' > \"$1\"\n");
  // EDITOR points at the fake script, and VISUAL is removed so that only EDITOR names the editor
  // for the child.
  sandbox_.set_env("EDITOR", (sandbox_.bin() / "fake-editor").string());
  sandbox_.unset_env("VISUAL");
  {
    auto child = ask({"additional"});
    ASSERT_TRUE(child.wait_for("Do you want to add an additional message?"));
    child.send(enter());  // default no: the editor is not opened
    ASSERT_TRUE(child.wait_for("RESULT: None"));
    EXPECT_EQ(child.wait_exit().code, 0);
    // With the default "no", the editor prompt never appears.
    EXPECT_EQ(child.screen_text().find("Enter additional message"), std::string::npos);
  }
  {
    auto child = ask({"additional"});
    ASSERT_TRUE(child.wait_for("Do you want to add an additional message?"));
    child.send("y" + enter());
    ASSERT_TRUE(child.wait_for("Enter additional message"));
    // Enter at "Enter additional message" runs the fake editor. Both lines come back with their
    // final line break, so the text is not trimmed.
    child.send(enter());
    ASSERT_TRUE(child.wait_for("RESULT: Some(\"line one\\nline two\\n\")"));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
}

TEST_F(CommitPrompts, NothingStagedAsksAndDefaultsToStop) {
  // The repository path goes to propose-type as its first input, followed by "existing" or "new".
  const std::string repo = sandbox_.repo().string();
  {
    auto child = ask({"propose-type", repo, "existing"});
    ASSERT_TRUE(child.wait_for("No staged files were found, nothing will be added. Do you wish to continue?"));
    // The default answer is to stop: Enter ends with status 0 and no RESULT line, so stopping is
    // not an error.
    child.send(enter());
    EXPECT_EQ(child.wait_exit().code, 0);
    EXPECT_EQ(child.screen_text().find("RESULT"), std::string::npos);
  }
  {
    auto child = ask({"propose-type", repo, "existing"});
    ASSERT_TRUE(child.wait_for("Do you wish to continue?"));
    child.send("y" + enter());
    // Answering "y" lets the driver go on and print "None 0".
    ASSERT_TRUE(child.wait_for("RESULT: None 0"));
    EXPECT_EQ(child.wait_exit().code, 0);
  }
  {
    // With something staged nothing is asked.
    sandbox_.write_file("src/app.ts", "x\n");
    sandbox_.git({"add", "src/app.ts"});
    auto child = ask({"propose-type", repo, "new"});
    ASSERT_TRUE(child.wait_for("RESULT: Some(\"feat\") 1"));
    EXPECT_EQ(child.wait_exit().code, 0);
    EXPECT_EQ(child.screen_text().find("Do you wish to continue?"), std::string::npos);
  }
}

}  // namespace
}  // namespace varnelo::test
