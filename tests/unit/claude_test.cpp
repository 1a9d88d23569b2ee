/*
 * Tests the claude helpers in two layers: pure parsing of the command's JSON output and of the
 * ```json block inside its answer, and process behaviour driven through a fake `claude`
 * executable. The FakeClaude fixture gives each test its own temp folder and puts the fakes
 * directory first on PATH. The fake answers from files in a rules folder and logs each call's
 * arguments and standard input as numbered files in a log folder. ScopedEnv restores every touched
 * variable when the fixture is destroyed. Death tests run in forked children, so each child
 * records its pid first and TearDown removes the prompt files named after those pids.
 */
#include "utils/claude.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace claude = varnelo::utils::claude;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// `claude`'s JSON output around an answer text.
std::string output_with(const std::string& answer) { return nlohmann::json{{"result", answer}, {"cost_usd", 0.1}}.dump(); }

// Reads the file as raw bytes; a file that cannot be opened yields empty text, which TearDown
// relies on when no death test wrote child-pids.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  // Truncates and replaces the file; the temporary stream closes at the end of the statement, so
  // the bytes are on disk before the fake is run.
  std::ofstream(path, std::ios::binary) << content;
}

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // Remembers the value from before the test first, so the destructor can put it back.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Removal is remembered like a change, so a variable unset for one test exists again afterwards.
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Each remembered name goes back to its state before the first change: re-set when it had a
  // value, removed when it did not exist.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const std::string& name) {
    // Only the first call per name records; a second set of the same name must not replace the
    // original value with the intermediate one.
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    // nullopt marks a variable that did not exist, as opposed to one set to empty text, so the
    // destructor can tell unsetenv from setenv.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // Original values keyed by variable name, filled once per name.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The shared fake `claude` first on PATH, recording its calls into a temp folder and answering
// with one rule.
class FakeClaude : public testing::Test {
 protected:
  // Builds the per-test folder, points the fake at it, and removes any prompt file left at this
  // process's path so each test starts without one.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "claude-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so pattern becomes the name of the
    // folder it created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "rules");
    // Fakes first, then only the system folders, so `claude` resolves to the fake while ordinary
    // tools still resolve.
    env_.set("PATH", std::string(VARNELO_FAKES_DIR) + ":/usr/bin:/bin");
    env_.set("FAKE_LOG_DIR", (root_ / "log").string());
    env_.set("FAKE_CLAUDE_RULES", (root_ / "rules").string());
    // With this set, the fake saves each call's standard input beside its arguments, which
    // stdin_of reads.
    env_.set("FAKE_CLAUDE_SAVE_STDIN", "1");
    ::unlink(claude::claude_prompt_file_path().c_str());
  }
  void TearDown() override {
    std::error_code ignored;
    // Death-test children have prompt files of their own, named after their process ids.
    std::istringstream pids(read_file(root_ / "child-pids"));
    // Each whitespace-separated pid names a prompt file a death-test child left behind; without
    // child-pids the stream is empty and the loop does nothing.
    for (std::string pid; pids >> pid;) fs::remove_all("/tmp/claude_prompt_" + pid + ".txt", ignored);
    fs::remove_all(root_, ignored);
    // The parent's own prompt file, written by the requests this test made in-process.
    fs::remove_all(claude::claude_prompt_file_path(), ignored);
  }

  // Writes the single rule: an empty match file plus the output, error text and exit status the
  // fake returns. Calling it again overwrites all four files, which the case loops rely on.
  void answer(const std::string& out, const std::string& err = "", int status = 0) {
    write_file(root_ / "rules/1.match", "");
    write_file(root_ / "rules/1.stdout", out);
    write_file(root_ / "rules/1.stderr", err);
    write_file(root_ / "rules/1.status", std::to_string(status));
  }
  // The arguments of call `n` (1-based).
  Args call(int n) const {
    // The log holds each argument followed by a NUL byte; a missing log reads as empty text and
    // gives no arguments.
    const std::string raw = read_file(root_ / "log" / ("claude." + std::to_string(n) + ".args"));
    Args args;
    std::size_t from = 0;
    // Cuts at every NUL: "-p\0x\0" gives {"-p", "x"}; bytes after the last NUL would be dropped.
    for (std::size_t nul = raw.find('\0'); nul != std::string::npos; nul = raw.find('\0', from)) {
      args.push_back(raw.substr(from, nul - from));
      from = nul + 1;
    }
    return args;
  }
  // True once the fake has logged call n, so a test can prove a call never reached it.
  bool called(int n) const { return fs::exists(root_ / "log" / ("claude." + std::to_string(n) + ".args")); }
  std::string stdin_of(int n) const { return read_file(root_ / "log" / ("claude." + std::to_string(n) + ".stdin")); }

  // What `body` writes on standard output.
  template <typename F>
  std::string stdout_of(F&& body) {
    // gtest redirects standard output until GetCapturedStdout returns the text and restores it.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
  }
  // For death tests: standard output of the dying child goes to this file.
  fs::path child_stdout() const { return root_ / "child-stdout"; }
  // First step of every death-test child: note its process id for the clean-up.
  void in_child() const { std::ofstream(root_ / "child-pids", std::ios::app) << ::getpid() << "\n"; }
  // Points descriptor 1 at child_stdout, so what the dying child prints survives for the parent to
  // read after EXPECT_EXIT; O_TRUNC empties it for each case of a loop.
  void redirect_stdout_to_file() const {
    const int fd = ::open(child_stdout().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }

  // Per-test temp folder holding rules, log, child-pids and child-stdout; TearDown removes it.
  fs::path root_;
  // Restores PATH and the fake's variables when the fixture object is destroyed, after TearDown.
  ScopedEnv env_;
};

}  // namespace

// ---- fenced JSON ------------------------------------------------------------------------------

TEST(ClaudeFencedJson, CutsTheBlockOutOfTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"text before and after", "Here you go:\n```json\n{\n  \"commit_message\": \"Fix login\",\n  \"n\": 2\n}\n```\nBye.",
       {{"commit_message", "Fix login"}, {"n", 2}}},
      {"fence only", "```json\n{\"a\":\"b\"}\n```", {{"a", "b"}}},
      {"closing fence on the same line", "```json\n[1,2]```", {1, 2}},
      // Every line feed goes, even inside a text value; the blanks of the indentation stay.
      {"line feeds inside a text", "```json\n{\"a\": \"x\ny\"}\n```", {{"a", "xy"}}},
  };
  // Each answer is wrapped in the command's JSON envelope first, so the block is cut out of the
  // result member as it would be in real output.
  for (const Case& c : cases) {
    const auto parsed = claude::claude_parse_fenced_json(output_with(c.answer));
    // The error text is printed on failure, so a broken case shows the parser's reason.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error;
    EXPECT_EQ(*parsed.value, c.expected) << c.name;
  }
}

TEST(ClaudeFencedJson, FailsWithAReasonInsteadOfCrashing) {
  struct Case {
    const char* name;
    std::string output;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"two fenced blocks", output_with("```json\n{\"a\":1}\n```\nand\n```json\n{\"b\":2}\n```"), "trailing characters"},
      {"no fence", output_with("{\"a\":1}"), "holds no \"```json\" block"},
      {"fence without json tag", output_with("```\n{\"a\":1}\n```"), "holds no \"```json\" block"},
      {"not closed", output_with("```json\n{\"a\":1}"), "not closed"},
      {"empty block", output_with("```json\n```"), "EOF while parsing a value"},
      {"output not JSON", "Error: rate limited", "expected value at line 1 column 1"},
      {"output empty", "", "EOF while parsing a value"},
      {"no result member", R"({"is_error":true})", "missing field `result`"},
      {"result not a text", R"({"result":3})", "invalid type"},
      {"two values", R"({"result":"a"} {"result":"b"})", "trailing characters"},
      {"output not UTF-8", "{\"result\":\"\xff\"}", "valid UTF-8"},
  };
  // Each case must fail without crashing; only a part of the error text is matched, since the rest
  // depends on position details.
  for (const Case& c : cases) {
    const auto parsed = claude::claude_parse_fenced_json(c.output);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << c.name << ": " << parsed.error;
  }
}

TEST(ClaudeOutput, ReadsOnlyTheResultAndAllowsBlanksAfterIt) {
  // Blank lines after the object are accepted, unknown members such as usage are ignored, and the
  // result keeps its spaces and line feed exactly.
  const auto read = claude::claude_read_output(R"({"type":"result","result":" two\nlines ","usage":{"x":[1]}})"
                                               "\n  \n");
  ASSERT_TRUE(read) << read.error;
  EXPECT_EQ(read.value->result, " two\nlines ");
  // A result member given twice is rejected instead of one copy being picked.
  EXPECT_FALSE(claude::claude_read_output(R"({"result":"a","result":"b"})"));
}

// Returns the start of the last run of three backticks: in "a```b```c" the runs start at 1 and 5,
// so 5; two backticks alone do not count.
TEST(ClaudeFence, FindsTheLastFence) {
  EXPECT_EQ(claude::claude_find_last_fence("no fence here"), std::nullopt);
  EXPECT_EQ(claude::claude_find_last_fence(""), std::nullopt);
  EXPECT_EQ(claude::claude_find_last_fence("``"), std::nullopt);
  EXPECT_EQ(claude::claude_find_last_fence("a```b```c"), std::optional<std::size_t>(5));
  EXPECT_EQ(claude::claude_find_last_fence("```"), std::optional<std::size_t>(0));
}

// Only line feeds are removed: "a\r\nb\r\n" keeps both carriage returns, and indentation blanks
// stay.
TEST(ClaudeFence, StripsLineFeedsOnly) {
  EXPECT_EQ(claude::claude_strip_newlines("a\r\nb\r\n"), "a\rb\r");
  EXPECT_EQ(claude::claude_strip_newlines("\n{\n  \"a\": 1\n}\n"), "{  \"a\": 1}");
  EXPECT_EQ(claude::claude_strip_newlines("no breaks"), "no breaks");
}

// ---- one-off request ----------------------------------------------------------------------------

TEST_F(FakeClaude, OneOffRequestSendsPromptOnStdinAndInstructionAsOneArgument) {
  answer(output_with(" The answer\nis here.\n"));
  // The prompt holds quotes, $(...), backticks and $HOME; the pwned checks show no shell
  // interpreted them.
  const std::string prompt = "It's \"quoted\", $(touch pwned) `touch pwned2` $HOME\nsecond line\n\n";
  const std::string instruction = "You are a \"product\" manager; don't run $(this)\nline two";
  const std::string answer_text =
      claude::claude_one_off_request(instruction, prompt, root_.string(), std::nullopt);

  // The result text comes back byte for byte, with its leading blank and final line feed.
  EXPECT_EQ(answer_text, " The answer\nis here.\n");  // unchanged, not trimmed
  // Fixed argument order, with the whole multi-line instruction as the single argument after -p
  // and the prompt going only through standard input.
  EXPECT_EQ(call(1), (Args{"--model", "sonnet", "--output-format", "json", "-p", instruction}));
  EXPECT_EQ(stdin_of(1), prompt);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(root_ / "pwned2"));
}

TEST_F(FakeClaude, OneOffRequestPassesTheMcpConfigurationAsOneArgumentBeforeP) {
  answer(output_with("ok"));
  // A path with blanks and single quotes, to show it is passed without any shell quoting.
  const std::string config = root_.string() + "/my 'mcp' config.json";
  claude::claude_one_off_request("instr", "prompt", root_.string(), config);
  EXPECT_EQ(call(1), (Args{"--model", "sonnet", "--output-format", "json", "--mcp-config=" + config, "-p", "instr"}));
}

TEST_F(FakeClaude, OneOffRequestRunsInTheWorkingDirectory) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // The script consumes standard input, then prints its working directory as the result, so the
  // answer shows where the process ran.
  write_file(bin / "claude", "#!/bin/sh\ncat >/dev/null\nprintf '{\"result\":\"%s\"}' \"$(pwd)\"\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  const fs::path work = root_ / "work dir";
  fs::create_directories(work);
  // The folder name has a blank in it, which must not split the path.
  EXPECT_EQ(claude::claude_one_off_request("i", "p", work.string(), std::nullopt), work.string());
}

TEST_F(FakeClaude, PromptFileIsPrivateAndAPlantedLinkIsNotFollowed) {
  answer(output_with("ok"));
  const std::string prompt_file = claude::claude_prompt_file_path();
  // The prompt file is named after the process id, which is why death-test children get their own
  // files.
  EXPECT_EQ(prompt_file, "/tmp/claude_prompt_" + std::to_string(::getpid()) + ".txt");
  const fs::path victim = root_ / "victim";
  write_file(victim, "precious");
  // A symbolic link already at the prompt path; writing the prompt must replace the link, not
  // write through it.
  fs::create_symlink(victim, prompt_file);

  claude::claude_one_off_request("i", "secret prompt", root_.string(), std::nullopt);

  // The link target is untouched, and the path now holds a regular file readable only by the owner
  // (mode 0600) with the prompt in it.
  EXPECT_EQ(read_file(victim), "precious");
  struct stat info {};
  ASSERT_EQ(::lstat(prompt_file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(prompt_file), "secret prompt");

  // A second request overwrites it; no temporary file is left beside it.
  claude::claude_one_off_request("i", "second", root_.string(), std::nullopt);
  // The second prompt replaced the first entirely rather than being appended.
  EXPECT_EQ(read_file(prompt_file), "second");
  // No entry in /tmp may keep a ".claude_prompt_<pid>" name after the requests.
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    EXPECT_EQ(entry.path().filename().string().find(".claude_prompt_" + std::to_string(::getpid())),
              std::string::npos)
        << entry.path();
  }
}

TEST_F(FakeClaude, LargePromptTravelsThroughTheFile) {
  answer(output_with("ok"));
  // 300 KiB is 307200 bytes, all of which must reach the fake's standard input through the file.
  const std::string prompt(300 * 1024, 'x');
  claude::claude_one_off_request("i", prompt, root_.string(), std::nullopt);
  EXPECT_EQ(stdin_of(1), prompt);
}

TEST_F(FakeClaude, FailedRunPrintsTheIssueAndExitsWithOne) {
  struct Case {
    // Error text and output the fake gives, and the exact line the child must print.
    std::string err, out, printed;
  };
  const std::vector<Case> cases = {
      {"boom", "", "There was an issue: \x1b[1;31mboom \x1b[1;0m\n"},
      {"bad\n", "partial", "There was an issue: \x1b[1;31mbad\n partial\x1b[1;0m\n"},
      {"\xff\xfe", "out", "There was an issue: \x1b[1;31m out\x1b[1;0m\n"},  // not UTF-8: empty
  };
  for (const Case& c : cases) {
    // Exit status 2 makes the run a failure; each case rewrites the rule before its child forks.
    answer(c.out, c.err, 2);
    EXPECT_EXIT(
        {
          in_child();
          redirect_stdout_to_file();
          claude::claude_one_off_request("i", "p", root_.string(), std::nullopt);
        },
        testing::ExitedWithCode(1), "");
    // Read after the child exited, from the file redirect_stdout_to_file pointed its standard
    // output at.
    EXPECT_EQ(read_file(child_stdout()), c.printed);
  }
}

TEST_F(FakeClaude, UnreadableAnswerStopsWithAMessage) {
  // Not JSON, JSON without result, and empty output each must end the child with status 101 and
  // the message on standard error.
  for (const std::string out : {"not json", R"({"no_result":1})", ""}) {
    answer(out);
    EXPECT_EXIT((in_child(), claude::claude_one_off_request("i", "p", root_.string(), std::nullopt)),
                testing::ExitedWithCode(101), "Failed to read the answer of claude: ")
        << out;
  }
}

TEST_F(FakeClaude, OversizeInstructionStopsInsteadOfCrashing) {
  answer(output_with("ok"));
  // A single 204800-byte argument makes starting the process fail with E2BIG, so the run stops
  // before the fake is reached.
  const std::string instruction(200 * 1024, 'i');
  EXPECT_EXIT((in_child(), claude::claude_one_off_request(instruction, "p", root_.string(), std::nullopt)),
              testing::ExitedWithCode(101), "Failed to run  process: Argument list too long");
  // No call was logged, which shows the fake never ran.
  EXPECT_FALSE(called(1));
}

TEST_F(FakeClaude, UnwritablePromptFileStops) {
  // The folder is made inside the child, so it sits at the child's pid-named path, and TearDown
  // finds it through child-pids.
  EXPECT_EXIT(
      {
        in_child();
        fs::create_directories(claude::claude_prompt_file_path());  // a folder where the file goes
        claude::claude_one_off_request("i", "p", root_.string(), std::nullopt);
      },
      testing::ExitedWithCode(101), "Failed to write prompt to tmp file: Is a directory");
}

// ---- interactive session ------------------------------------------------------------------------

TEST_F(FakeClaude, InteractiveSessionPassesThePromptAloneOrAfterTheMcpConfiguration) {
  // An interactive session reads the test's own standard input, so the fake must not try to save
  // it.
  env_.unset("FAKE_CLAUDE_SAVE_STDIN");  // the session shares the test's standard input
  answer("", "", 3);                      // a failed session goes on like a good one
  const std::string prompt = "Implement \"it\"; $(rm -rf x)\nnow";
  const std::string printed =
      stdout_of([&] { claude::claude_interactive_session(prompt, root_.string(), std::nullopt); });
  // Without a configuration the prompt is the only argument, unquoted and in one piece.
  EXPECT_EQ(call(1), (Args{prompt}));
  // The closing line is printed even though the fake exited with status 3.
  EXPECT_EQ(printed, "Work is done. We are working to implement the next automations in the future.\n");

  claude::claude_interactive_session(prompt, root_.string(), std::string("/m c.json"));
  // With a configuration, it comes first as one --mcp-config= argument and the prompt stays last.
  EXPECT_EQ(call(2), (Args{"--mcp-config=/m c.json", prompt}));
}

TEST_F(FakeClaude, InteractiveSessionThatCannotStartStops) {
  // No folder on PATH holds `claude`, so starting the session fails and the process exits with
  // 101.
  env_.set("PATH", "/nonexistent");
  EXPECT_EXIT(claude::claude_interactive_session("p", root_.string(), std::nullopt), testing::ExitedWithCode(101),
              "Failed to spawn interactive shell: ");
}
