/*
 * Tests a process module that runs a child and gathers its stdout, stderr, exit code or killing
 * signal. run() waits for the result, while launch() starts a child and finish() later waits for
 * it and judges it the same way. Commands come from make(), which takes a program and literal
 * arguments, or from shell(), which takes a script. They can set stdin mode, input text or file,
 * working directory, extra environment and a time limit. Start failures come back as errors rather
 * than exit codes, and shell_quote and describe format values for a shell and for display.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace process = varnelo::platform::process;

namespace {

// A start failure is recorded as a test failure, but an empty Output is still returned so the
// caller's own checks run.
process::Output run_ok(process::Command command) {
  auto result = process::run(command);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return result.value_or(process::Output{});
}

}  // namespace

TEST(Process, CapturesBothStreamsAndExitCode) {
  auto out = run_ok(process::shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(out.stdout_bytes, "out");
  EXPECT_EQ(out.stderr_bytes, "err");
  ASSERT_TRUE(out.exit_code);
  EXPECT_EQ(*out.exit_code, 3);
  EXPECT_FALSE(out.success());
}

TEST(Process, StartFailureIsNotAnExitCode) {
  auto command = process::make("varnelo-no-such-program");
  auto result = process::run(command);
  EXPECT_FALSE(result.has_value());
  // The message carries the system error text for the failed start.
  EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos) << result.error().message;
}

TEST(Process, MissingWorkingDirectoryIsAStartFailure) {
  auto command = process::make("true");
  command.working_directory = "/no/such/dir";
  EXPECT_FALSE(process::run(command).has_value());
}

TEST(Process, SignalLeavesExitCodeAbsent) {
  // The shell kills itself, so there is no exit status and the signal number is reported instead.
  auto out = run_ok(process::shell("kill -9 $$"));
  EXPECT_FALSE(out.exit_code);
  ASSERT_TRUE(out.signal);
  EXPECT_EQ(*out.signal, SIGKILL);
}

TEST(Process, LargeOutputOnBothPipesDoesNotBlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  auto out = run_ok(process::shell(
      "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
      "echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done"));
  // Each stdout line is 70 digits plus a newline and each stderr line is 60 letters plus one, each
  // written 2000 times.
  EXPECT_EQ(out.stdout_bytes.size(), 2000u * 71);
  EXPECT_EQ(out.stderr_bytes.size(), 2000u * 61);
}

TEST(Process, OutputBeyondAMegabyteArrivesWholeAndInOrder) {
  // Past the part read straight into the text: what follows is gathered in blocks first.
  std::string expected;
  // seq -f '%07g' prints the same zero-padded lines, and eight runs give 2,560,000 bytes.
  for (int i = 0; i < 40000; ++i) expected += fmt::format("{:07}\n", i);  // 320,000 bytes
  auto out = run_ok(process::shell("i=0; while [ $i -lt 8 ]; do seq -f '%07g' 0 39999; i=$((i+1)); done; echo end >&2"));
  std::string all;
  for (int i = 0; i < 8; ++i) all += expected;
  EXPECT_EQ(out.stdout_bytes.size(), all.size());
  // EXPECT_TRUE on == keeps a failure from printing both multi-megabyte texts.
  EXPECT_TRUE(out.stdout_bytes == all);
  EXPECT_EQ(out.stderr_bytes, "end\n");
}

TEST(Process, StandardInputFedFromTextAndFile) {
  auto command = process::make("cat");
  command.stdin_mode = process::Stream::capture;
  // cat echoes what it reads, so getting all 200000 bytes back needs writing the input and reading
  // the output to overlap.
  command.input = std::string(200000, 'x');
  EXPECT_EQ(run_ok(command).stdout_bytes.size(), 200000u);

  auto from_file = process::make("cat");
  from_file.stdin_file = "/etc/hostname";
  EXPECT_FALSE(run_ok(from_file).stdout_bytes.empty());
}

TEST(Process, NullStdinGivesEndOfFile) {
  process::Command command = process::shell("cat; echo done");
  command.stdin_mode = process::Stream::null;
  EXPECT_EQ(run_ok(command).stdout_bytes, "done\n");
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  process::Command command = process::shell("pwd; echo \"$VARNELO_TEST_VALUE\"");
  command.working_directory = "/";
  command.extra_env = {{"VARNELO_TEST_VALUE", "a b"}};
  EXPECT_EQ(run_ok(command).stdout_bytes, "/\na b\n");
}

TEST(Process, ChildGetsDefaultSigpipe) {
  // An ignored signal stays ignored across exec, so the child inherits this unless it is reset for
  // the child. The default is restored at the end.
  std::signal(SIGPIPE, SIG_IGN);
  // `yes` dies of SIGPIPE once head has read its line; with SIGPIPE ignored it would loop on EPIPE.
  auto out = run_ok(process::shell("yes | head -n 1"));
  EXPECT_EQ(out.stdout_bytes, "y\n");
  std::signal(SIGPIPE, SIG_DFL);
}

TEST(Process, ArgumentsArriveUnchanged) {
  // Shell metacharacters, quotes, a newline, an option-like word and an empty string must each
  // reach printf literally as one argument.
  const std::vector<std::string> values = {"$(touch /tmp/varnelo-pwned)", "`id`", "a'b\"c", "line\nbreak", "-n", ""};
  auto command = process::make("printf", {"[%s]"});
  command.args.insert(command.args.end(), values.begin(), values.end());
  EXPECT_EQ(run_ok(command).stdout_bytes, "[$(touch /tmp/varnelo-pwned)][`id`][a'b\"c][line\nbreak][-n][]");
}

TEST(ShellQuote, EveryValueStaysOneWordAndRunsNothing) {
  const std::vector<std::string> values = {"plain", "with blank", "it's", "$(echo no)", "`echo no`", "a\nb",
                                           "", "-x", "~", "*", "a=b", "\\", "\"q\"", "ümlaut"};
  for (const auto& value : values) {
    // The quoted value is pasted into a script run by a shell, so ~, * and a=b would otherwise
    // expand or glob.
    auto out = run_ok(process::shell("printf '[%s]' " + process::shell_quote(value)));
    EXPECT_EQ(out.stdout_bytes, "[" + value + "]") << value;
  }
}

TEST(Process, DescribeGivesTheStatusAndQuotedStreams) {
  process::Output out;
  out.exit_code = 1;
  out.stdout_bytes = "a\"\n";
  // Streams are shown as escaped, quoted strings, so the quote and newline appear as \" and \n.
  EXPECT_EQ(process::describe(out), "Output { status: exit status: 1, stdout: \"a\\\"\\n\", stderr: \"\" }");
}

// Two children started side by side both run while neither is waited for, and each is then
// judged as run() would; a start failure waits for finish() to be told.
TEST(Launch, ChildrenRunSideBySideAndFinishLikeRun) {
  // The folder name includes the process id, so concurrent test runs do not share marks.
  const std::string folder = ::testing::TempDir() + "launch_side_by_side_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Each waits for the other's mark, so they finish only if both run at once.
  auto first = process::launch(process::shell("touch " + folder + "/a; while [ ! -e " + folder + "/b ]; do sleep 0.01; done; printf one; exit 4"));
  auto second = process::launch(process::shell("touch " + folder + "/b; while [ ! -e " + folder + "/a ]; do sleep 0.01; done; printf two >&2"));
  // The failed start is not reported here; the handle's finish() carries the error.
  auto missing = process::launch(process::make("varnelo-no-such-program"));
  auto one = first.finish();
  auto two = second.finish();
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(one->stdout_bytes, "one");
  EXPECT_EQ(one->exit_code, 4);
  EXPECT_EQ(two->stderr_bytes, "two");
  EXPECT_TRUE(two->success());
  auto failed = missing.finish();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("No such file or directory"), std::string::npos);
  // finish() works once per child, and a second call returns an error.
  EXPECT_FALSE(first.finish().has_value()) << "a child is waited for once";
  std::filesystem::remove_all(folder);
}

// A handle dropped before finish() leaves no child running and no zombie behind.
TEST(Launch, ADroppedChildIsKilledAndReaped) {
  const std::string pid_file = ::testing::TempDir() + "launch_dropped_" + std::to_string(::getpid());
  pid_t child = -1;
  {
    auto running = process::launch(process::shell("echo $$ > " + pid_file + "; exec sleep 30"));
    // Polls up to 500 times at 10 ms for the child to write its pid. exec keeps that pid for
    // sleep.
    for (int i = 0; i < 500 && child <= 0; ++i) {
      std::ifstream in(pid_file);
      if (!(in >> child)) {
        child = -1;
        ::usleep(10'000);
      }
    }
    ASSERT_GT(child, 0);
  }
  // Signal 0 only tests whether the process exists. A zombie would still answer, so ESRCH shows
  // the child was both killed and reaped when the handle left scope.
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  std::remove(pid_file.c_str());
}

// The time limit counts from the start, so time spent before finish() counts too.
TEST(Launch, TheTimeLimitCountsFromTheStart) {
  // The child would sleep for 5 s. The 200 ms limit has already passed when finish() is called
  // after 300 ms, so finish() must report the timeout promptly.
  auto command = process::shell("sleep 5");
  command.time_limit = std::chrono::milliseconds(200);
  auto running = process::launch(command);
  ::usleep(300'000);
  const auto started = std::chrono::steady_clock::now();
  auto result = running.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}
