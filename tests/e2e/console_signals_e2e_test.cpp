// Signals and the terminal: an interactive child that shares the console gets the keyboard's
// signals while varnelo waits for it, a fatal signal at a question leaves the terminal as it
// was, and a question that could not be seen is not waited for.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.hpp"

namespace fs = std::filesystem;
using varnelo::test::Sandbox;
namespace key = varnelo::test::key;

namespace {

// The process whose parent is `parent`, looked up in /proc; absent when there is none yet.
std::optional<pid_t> child_of(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (command) state ppid ...": the command may hold blanks, so read after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

}  // namespace

TEST(ConsoleSignals, CtrlCInTheClaudeSessionEndsTheSessionOnly) {
  Sandbox sandbox;
  sandbox.fake_rule("gh", "issue view", R"({"title": "Fix login", "body": "b"})");
  // No trap: the session ends the way Ctrl-C ends a program that leaves SIGINT alone, which
  // it can only do when it did not inherit an ignored SIGINT.
  sandbox.write_program("claude", "#!/bin/sh\nprintf 'plan? '\nread answer\necho \"claude got $answer\"\n");
  auto child = sandbox.spawn_varnelo({"issues", "implement", "--issue-id", "42"});
  ASSERT_TRUE(child.wait_for("plan? "));
  child.send(key::ctrl_c);
  ASSERT_TRUE(child.wait_for("Moving to worktree folder \"./../42-fix-login\""));
  const auto exit = child.wait_exit();
  EXPECT_EQ(exit.code, 0) << child.screen_text();
  EXPECT_EQ(exit.signal, std::nullopt);
  EXPECT_EQ(child.screen_text().find("claude got"), std::string::npos);
}

TEST(ConsoleSignals, FatalSignalAtAQuestionLeavesTheTerminalAsItWas) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Sandbox sandbox;
    // gh knows no repository, so the first question asks for it.
    auto child = sandbox.spawn({"sh", "-c",
                                "stty -g > before.txt; \"$0\" issues create; echo \"status=$?\"; stty -g > after.txt",
                                std::string(varnelo::test::varnelo_binary)});
    ASSERT_TRUE(child.wait_for("Enter the owner/repo"));
    std::optional<pid_t> varnelo;
    for (int i = 0; i < 100 && !varnelo; ++i) {
      varnelo = child_of(child.pid());
      if (!varnelo) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(varnelo);
    ASSERT_EQ(::kill(*varnelo, signal_number), 0);
    ASSERT_TRUE(child.wait_for("status=" + std::to_string(128 + signal_number)));
    ASSERT_EQ(child.wait_exit().code, 0) << child.screen_text();
    const std::string before = sandbox.read_file("before.txt");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(sandbox.read_file("after.txt"), before);
  }
}

TEST(ConsoleSignals, QuestionWithStandardErrorInAFileIsNotWaitedFor) {
  Sandbox sandbox;
  auto child = sandbox.spawn({"sh", "-c", "\"$0\" issues create 2> err.txt; echo \"status=$?\"",
                              std::string(varnelo::test::varnelo_binary)});
  ASSERT_TRUE(child.wait_for("Input cancelled\r\nstatus=1", std::chrono::seconds(20)));
  EXPECT_EQ(child.wait_exit().code, 0);
  EXPECT_EQ(sandbox.read_file("err.txt").find("Enter the owner/repo"), std::string::npos);
}
