/*
 * Tests the claude module: reading claude's JSON output and the fenced JSON inside its answer,
 * building command lines for requests and sessions, running requests, wording failure notes and
 * refusing control characters. The pure functions are checked through tables of cases. FakeClaude
 * gives each test a private root folder: the `claude` in fakes_dir comes first on PATH and reads
 * its answer from rule files there, TMPDIR points into the root, and the tests read back what each
 * call received from the files named claude.N.args and claude.N.stdin. A test writes a rule with
 * answer(), calls a claude function, then inspects call(), stdin_of() and tmp_entries(); ScopedEnv
 * puts the environment back when the fixture is destroyed.
 */
#include "claude/claude.hpp"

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

#include "test_paths.hpp"
#include "test_util.hpp"
#include "texts.hpp"

namespace claude = varnelo::utils::claude;
namespace fs = std::filesystem;
using varnelo::test::ScopedEnv;
using varnelo::test::stop_of;
using varnelo::test::stops_with;

namespace {

using Args = std::vector<std::string>;

// `claude`'s JSON output around an answer text.
std::string output_with(const std::string& answer) { return nlohmann::json{{"result", answer}, {"cost_usd", 0.1}}.dump(); }

// Reads the whole file in binary mode, so the bytes come back unchanged; a file that cannot be
// opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before
// anything reads the file; an existing file is truncated.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The shared fake `claude` first on PATH, recording its calls into a temp folder and answering
// with one rule.
class FakeClaude : public testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the buffer it is given, which is why a writable std::string is
  // passed; an ASSERT failure here stops the test before its body runs.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "claude-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "rules");
    // /usr/bin and /bin stay after fakes_dir so that sh, cat, stat and the other tools the scripts
    // use are still found.
    env_.set("PATH", std::string(varnelo::test::fakes_dir) + ":/usr/bin:/bin");
    env_.set("FAKE_LOG_DIR", (root_ / "log").string());
    env_.set("FAKE_CLAUDE_RULES", (root_ / "rules").string());
    // stdin_of reads the claude.N.stdin file this setting asks for; the interactive session tests
    // unset it.
    env_.set("FAKE_CLAUDE_SAVE_STDIN", "1");
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    // Prompt files are made under TMPDIR, so tmp_entries can show whether a request removed its
    // file.
    env_.set("TMPDIR", tmp_.string());
  }
  // The error_code overload keeps a failed removal from throwing; env_ restores PATH, TMPDIR and
  // the rest only later, when the fixture itself is destroyed.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // What the temporary folder holds (nothing once a request is over).
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_)) names.push_back(entry.path().filename().string());
    return names;
  }

  // Writes rule 1 only, with an empty match file; a later call overwrites all four files, which
  // lets one test loop over several answers. The status is stored as decimal text.
  void answer(const std::string& out, const std::string& err = "", int status = 0) {
    write_file(root_ / "rules/1.match", "");
    write_file(root_ / "rules/1.stdout", out);
    write_file(root_ / "rules/1.stderr", err);
    write_file(root_ / "rules/1.status", std::to_string(status));
  }
  // The arguments of call `n` (1-based).
  Args call(int n) const {
    // A call that never happened leaves no file, so read_file gives an empty text and the result
    // is an empty list.
    const std::string raw = read_file(root_ / "log" / ("claude." + std::to_string(n) + ".args"));
    Args args;
    std::size_t from = 0;
    // Each argument is ended by a NUL, so "a\0b\0" gives {"a", "b"}; any text after the last NUL
    // is dropped.
    for (std::size_t nul = raw.find('\0'); nul != std::string::npos; nul = raw.find('\0', from)) {
      args.push_back(raw.substr(from, nul - from));
      from = nul + 1;
    }
    return args;
  }
  // True once the program has started for call `n`; used to prove a request stopped before claude
  // ran.
  bool called(int n) const { return fs::exists(root_ / "log" / ("claude." + std::to_string(n) + ".args")); }
  std::string stdin_of(int n) const { return read_file(root_ / "log" / ("claude." + std::to_string(n) + ".stdin")); }

  // What `body` writes on standard output.
  template <typename F>
  std::string stdout_of(F&& body) {
    // Nothing must be thrown between CaptureStdout and GetCapturedStdout, or the capture is left
    // open; callers wrap their Stop in stop_of inside `body`.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
  }

  fs::path root_;
  fs::path tmp_;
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
  for (const Case& c : cases) {
    // output_with wraps each answer in the {"result": ...} object claude prints, so the outer
    // reading is exercised as well.
    const auto parsed = claude::claude_parse_fenced_json(output_with(c.answer));
    // ASSERT stops at the first case that fails to parse and prints its name with the parser's
    // reason.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

TEST(ClaudeFencedJson, FailsWithAReasonInsteadOfCrashing) {
  struct Case {
    const char* name;
    std::string output;
    std::string error_part;
  };
  // Each case needs only a piece of the message; a failed parse must come back as an error value,
  // never as a crash or an exception.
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
  for (const Case& c : cases) {
    const auto parsed = claude::claude_parse_fenced_json(c.output);
    ASSERT_FALSE(parsed) << c.name;
    // The whole message is shown on a mismatch so the new wording can be seen.
    EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos) << c.name << ": " << parsed.error().message;
  }
}

TEST(ClaudeOutput, ReadsOnlyTheResultAndAllowsBlanksAfterIt) {
  // The result keeps its leading and trailing blanks and its line break; members other than result
  // are ignored, and blank lines after the object are allowed.
  const auto read = claude::claude_read_output(R"({"type":"result","result":" two\nlines ","usage":{"x":[1]}})"
                                               "\n  \n");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->result, " two\nlines ");
  // A repeated result member is refused rather than one of the two being picked.
  EXPECT_FALSE(claude::claude_read_output(R"({"result":"a","result":"b"})"));
}

TEST(ClaudeFence, FindsTheLastFence) {
  EXPECT_EQ(claude::claude_find_last_fence("no fence here"), std::nullopt);
  EXPECT_EQ(claude::claude_find_last_fence(""), std::nullopt);
  // Two backticks are not a fence, so a text shorter than three characters finds none.
  EXPECT_EQ(claude::claude_find_last_fence("``"), std::nullopt);
  // "a```b```c": the first fence starts at index 1 and the last at 5, and 5 is returned.
  EXPECT_EQ(claude::claude_find_last_fence("a```b```c"), std::optional<std::size_t>(5));
  EXPECT_EQ(claude::claude_find_last_fence("```"), std::optional<std::size_t>(0));
}

TEST(ClaudeFence, StripsLineFeedsOnly) {
  // Only '\n' goes; '\r' stays, so "a\r\nb\r\n" gives "a\rb\r".
  EXPECT_EQ(claude::claude_strip_newlines("a\r\nb\r\n"), "a\rb\r");
  EXPECT_EQ(claude::claude_strip_newlines("\n{\n  \"a\": 1\n}\n"), "{  \"a\": 1}");
  EXPECT_EQ(claude::claude_strip_newlines("no breaks"), "no breaks");
}

// ---- command lines ------------------------------------------------------------------------------

TEST(ClaudeStart, EachRequestGetsItsOwnCommandLine) {
  namespace process = varnelo::platform::process;
  using HandOver = claude::ClaudeHandOver;
  // Prompt and working directory stay fixed so the loop can check them for every case; only the
  // four fields that change the command line vary.
  const auto request = [](HandOver hand_over, std::optional<std::string> instruction,
                          std::optional<std::string> mcp, bool through_shell) {
    return claude::ClaudeRequest{.prompt = "the prompt",
                                 .hand_over = hand_over,
                                 .instruction = std::move(instruction),
                                 .mcp_config_path = std::move(mcp),
                                 .working_directory = "/base dir",
                                 .through_shell = through_shell};
  };
  struct Case {
    const char* caller;
    claude::ClaudeRequest request;
    std::string program;
    Args args;
  };
  // Through the shell a text that needs it is single-quoted and each quote inside becomes '\'':
  // "don't" gives 'don'\''t', while a plain "i" stays bare. The prompt-file form puts
  // --output-format json before -p and the instruction; the pipe form puts -p first.
  const std::vector<Case> cases = {
      {"one-off request", request(HandOver::prompt_file, "don't \"run\" $(x)\nline two", std::nullopt, true), "sh",
       {"-c", "claude --model sonnet --output-format json -p 'don'\\''t \"run\" $(x)\nline two'"}},
      {"one-off request with an MCP configuration", request(HandOver::prompt_file, "i", "/m c/it's.json", true), "sh",
       {"-c", "claude --model sonnet --output-format json '--mcp-config=/m c/it'\\''s.json' -p i"}},
      {"commit message", request(HandOver::pipe, std::nullopt, std::nullopt, false), "claude",
       {"--model", "sonnet", "-p", "--output-format", "json"}},
      {"PR template", request(HandOver::pipe, std::nullopt, std::nullopt, true), "sh",
       {"-c", "claude --model sonnet -p --output-format json"}},
  };
  for (const Case& c : cases) {
    const process::Command command = claude::claude_request_command(c.request);
    EXPECT_EQ(command.program, c.program) << c.caller;
    EXPECT_EQ(command.args, c.args) << c.caller;
    EXPECT_EQ(command.working_directory, "/base dir") << c.caller;
    EXPECT_EQ(command.stdout_mode, process::Stream::capture) << c.caller;
    EXPECT_EQ(command.stderr_mode, process::Stream::capture) << c.caller;
    // A pipe carries the prompt; a prompt file is made only when the request runs.
    const bool pipe = c.request.hand_over == HandOver::pipe;
    EXPECT_EQ(command.stdin_mode, pipe ? process::Stream::capture : process::Stream::inherit) << c.caller;
    EXPECT_EQ(command.input, pipe ? "the prompt" : "") << c.caller;
    // No descriptor is set in the command itself, since the prompt file exists only while the
    // request runs.
    EXPECT_EQ(command.stdin_fd, std::nullopt) << c.caller;
  }
  // The shell text of the pipe request is the same whether or not the request runs through the
  // shell.
  EXPECT_EQ(claude::claude_request_line(request(HandOver::pipe, std::nullopt, std::nullopt, false)),
            "claude --model sonnet -p --output-format json");
}

TEST(ClaudeStart, EachSessionGetsItsOwnCommandLine) {
  namespace process = varnelo::platform::process;
  const std::string prompt = "Implement \"it\"; $(rm -rf x)\nnow";
  struct Case {
    const char* caller;
    claude::ClaudeSession session;
    Args args;
  };
  // The fields are, in order: prompt, extra arguments, MCP configuration path, working directory.
  // The prompt always comes last, as one argument, with no shell quoting because no shell is
  // involved.
  const std::vector<Case> cases = {
      {"interactive session", {prompt, {}, std::nullopt, "/base"}, {prompt}},
      {"interactive session with an MCP configuration", {prompt, {}, "/m c.json", "/base"},
       {"--mcp-config=/m c.json", prompt}},
      {"issues implement", {prompt, {"--permission-mode", "plan"}, std::nullopt, "/base"},
       {"--permission-mode", "plan", prompt}},
  };
  for (const Case& c : cases) {
    const process::Command command = claude::claude_session_command(c.session);
    EXPECT_EQ(command.program, "claude") << c.caller;
    EXPECT_EQ(command.args, c.args) << c.caller;
    EXPECT_EQ(command.working_directory, "/base") << c.caller;
    // All three streams are inherited so the person at the terminal talks to claude directly.
    EXPECT_EQ(command.stdin_mode, process::Stream::inherit) << c.caller;
    EXPECT_EQ(command.stdout_mode, process::Stream::inherit) << c.caller;
    EXPECT_EQ(command.stderr_mode, process::Stream::inherit) << c.caller;
  }
}

// PATH holds only a link to sh: through the shell, sh itself reports that claude is missing and
// the run ends with status 127; without the shell the program cannot be started and the request
// stops with 101.
TEST_F(FakeClaude, AMissingClaudeIsTheShellsReportThroughAShellAndAStopWithoutOne) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/bin/sh", bin / "sh");
  env_.set("PATH", bin.string());
  claude::ClaudeRequest request{.prompt = "p",
                                .hand_over = claude::ClaudeHandOver::pipe,
                                .instruction = std::nullopt,
                                .mcp_config_path = std::nullopt,
                                .working_directory = root_.string(),
                                .through_shell = true};
  // A status from sh is returned as output, not as a stop.
  const varnelo::platform::process::Output output = claude::claude_run_request(request);
  EXPECT_EQ(output.exit_code, std::optional<int>(127));
  EXPECT_NE(output.stderr_bytes.find("claude"), std::string::npos) << output.stderr_bytes;

  request.through_shell = false;
  EXPECT_TRUE(stops_with(stop_of([&] { claude::claude_run_request(request); }), 101, "Failed to run  process: "));
}

// Backquotes and $(...) in the prompt reach claude on standard input as plain text; the file the
// prompt names is never created because no shell expands it.
TEST_F(FakeClaude, APipedRequestSendsThePromptOnStandardInput) {
  answer(output_with("ok"), "warn", 3);
  const std::string prompt = "diff --git a b\n+`$(touch pwned)`\n";
  const varnelo::platform::process::Output output =
      claude::claude_run_request({.prompt = prompt,
                                  .hand_over = claude::ClaudeHandOver::pipe,
                                  .instruction = std::nullopt,
                                  .mcp_config_path = std::nullopt,
                                  .working_directory = root_.string(),
                                  .through_shell = true});
  // The output comes back whatever the status: the caller judges it.
  EXPECT_EQ(output.exit_code, std::optional<int>(3));
  EXPECT_EQ(output.stdout_bytes, output_with("ok"));
  EXPECT_EQ(output.stderr_bytes, "warn");
  EXPECT_EQ(call(1), (Args{"--model", "sonnet", "-p", "--output-format", "json"}));
  EXPECT_EQ(stdin_of(1), prompt);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

// ---- one-off request ----------------------------------------------------------------------------

TEST_F(FakeClaude, OneOffRequestSendsPromptOnStdinAndInstructionAsOneArgument) {
  // The answer's own leading blank and trailing line break must survive.
  answer(output_with(" The answer\nis here.\n"));
  const std::string prompt = "It's \"quoted\", $(touch pwned) `touch pwned2` $HOME\nsecond line\n\n";
  // The instruction, quotes, $(...) and line break included, must reach claude as one argument.
  const std::string instruction = "You are a \"product\" manager; don't run $(this)\nline two";
  const std::string answer_text =
      claude::claude_one_off_request(instruction, prompt, root_.string(), std::nullopt);

  EXPECT_EQ(answer_text, " The answer\nis here.\n");  // unchanged, not trimmed
  EXPECT_EQ(call(1), (Args{"--model", "sonnet", "--output-format", "json", "-p", instruction}));
  EXPECT_EQ(stdin_of(1), prompt);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(root_ / "pwned2"));
}

TEST_F(FakeClaude, OneOffRequestPassesTheMcpConfigurationAsOneArgumentBeforeP) {
  answer(output_with("ok"));
  // A folder name with blanks and single quotes checks that the path stays one argument.
  const std::string config = root_.string() + "/my 'mcp' config.json";
  claude::claude_one_off_request("instr", "prompt", root_.string(), config);
  // The MCP option comes before -p, fused with its value by '=' into a single argument.
  EXPECT_EQ(call(1), (Args{"--model", "sonnet", "--output-format", "json", "--mcp-config=" + config, "-p", "instr"}));
}

TEST_F(FakeClaude, OneOffRequestRunsInTheWorkingDirectory) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // The script drains its standard input first, then answers with the folder it runs in, so the
  // result is the working directory itself, blank included.
  write_file(bin / "claude", "#!/bin/sh\ncat >/dev/null\nprintf '{\"result\":\"%s\"}' \"$(pwd)\"\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  const fs::path work = root_ / "work dir";
  fs::create_directories(work);
  EXPECT_EQ(claude::claude_one_off_request("i", "p", work.string(), std::nullopt), work.string());
}

// stat -L gives the kind and the mode of what fd 0 points to, and readlink of /proc/self/fd/0
// gives its name, which Linux ends with " (deleted)" once the file is unlinked; the test thus
// needs GNU stat and /proc.
TEST_F(FakeClaude, PromptComesFromAPrivateFileWhoseNameIsGoneBeforeClaudeStarts) {
  // The stand-in tells what its standard input is: a regular file of mode 0600 already unlinked.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  write_file(bin / "claude",
             "#!/bin/sh\n"
             "stat -L -c '%F %a' /dev/stdin >\"$FAKE_LOG_DIR/stdin-kind\"\n"
             "readlink /proc/self/fd/0 >\"$FAKE_LOG_DIR/stdin-name\"\n"
             "cat >\"$FAKE_LOG_DIR/stdin-text\"\n"
             "printf '{\"result\":\"ok\"}'\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  // The script writes into FAKE_LOG_DIR without creating it.
  fs::create_directories(root_ / "log");

  // 300 KiB is more than the instruction that OversizeInstructionStopsInsteadOfCrashing shows
  // cannot pass as one argument, so the prompt can only arrive through the file.
  const std::string prompt(300 * 1024, 'x');
  EXPECT_EQ(claude::claude_one_off_request("i", prompt + "secret", root_.string(), std::nullopt), "ok");
  EXPECT_EQ(read_file(root_ / "log" / "stdin-text"), prompt + "secret");
  EXPECT_EQ(read_file(root_ / "log" / "stdin-kind"), "regular file 600\n");
  const std::string name = read_file(root_ / "log" / "stdin-name");
  // The file is made in TMPDIR and named claude_prompt_ plus this process's id and an underscore;
  // rfind at 0 checks the prefix.
  EXPECT_EQ(name.rfind((tmp_ / ("claude_prompt_" + std::to_string(::getpid()) + "_")).string(), 0), 0u) << name;
  EXPECT_NE(name.find(".txt (deleted)"), std::string::npos) << name;
  EXPECT_TRUE(tmp_entries().empty());
}

// A failed run prints "There was an issue:" with standard error, a blank and standard output in
// red, then stops with status 1 and an empty text. For "boom" and no output the red part is "boom
// " with its trailing blank.
TEST_F(FakeClaude, FailedRunPrintsTheIssueAndExitsWithOne) {
  struct Case {
    std::string err, out;
    int status;
    std::string printed;
  };
  const std::string error_json = R"({"type":"result","is_error":true,"result":"Not logged in \u00b7 Please run /login"})";
  // When standard output is JSON its result replaces it; standard error that is not UTF-8 shows as
  // empty; control characters are written as escapes; more than 300 characters are cut to 300 plus
  // an ellipsis.
  const std::vector<Case> cases = {
      {"boom", "", 2, "There was an issue: \x1b[1;31mboom \x1b[1;0m\n"},
      {"bad\n", "partial", 2, "There was an issue: \x1b[1;31mbad\n partial\x1b[1;0m\n"},
      {"\xff\xfe", "out", 2, "There was an issue: \x1b[1;31m out\x1b[1;0m\n"},  // not UTF-8: empty
      // A JSON output is shown by its result; status 0 does not make an error an answer.
      {"", error_json, 1, "There was an issue: \x1b[1;31m Not logged in \u00b7 Please run /login\x1b[1;0m\n"},
      {"", error_json, 0, "There was an issue: \x1b[1;31m Not logged in \u00b7 Please run /login\x1b[1;0m\n"},
      // Claude's words never drive the terminal, and a long text is cut.
      {"\x1b]0;owned\x07", R"({"is_error":true,"result":"\u001b[2J\u009b"})", 0,
       "There was an issue: \x1b[1;31m\\x1b]0;owned\\x07 \\x1b[2J\\u{9b}\x1b[1;0m\n"},
      {std::string(301, 'e'), "", 1, "There was an issue: \x1b[1;31m" + std::string(300, 'e') + "\u2026 \x1b[1;0m\n"},
  };
  for (const Case& c : cases) {
    // Each case rewrites rule 1 before the next run.
    answer(c.out, c.err, c.status);
    std::optional<varnelo::platform::console::Stop> stop;
    const std::string printed = stdout_of(
        [&] { stop = stop_of([&] { claude::claude_one_off_request("i", "p", root_.string(), std::nullopt); }); });
    EXPECT_TRUE(stops_with(stop, 1, "^$"));
    EXPECT_EQ(printed, c.printed);
    // The prompt file must be gone after a failure too.
    EXPECT_TRUE(tmp_entries().empty());
  }
}

TEST(ClaudeFailure, NoteSaysHowTheRunEndedAndClaudesReason) {
  namespace process = varnelo::platform::process;
  // Builds an output that ended with a status and no signal.
  const auto run = [](int status, std::string out, std::string err) {
    return process::Output{.exit_code = status, .signal = std::nullopt, .stdout_bytes = std::move(out),
                           .stderr_bytes = std::move(err)};
  };
  const std::string not_logged_in = R"({"type":"result","is_error":true,"result":" Not logged in \u00b7 Please run /login\n"})";
  struct Case {
    std::string name;
    process::Output output;
    std::optional<std::string> note;
  };
  // A nonzero status is named first, followed by the JSON result, else the trimmed standard
  // output, else the trimmed standard error; with status 0, an is_error result or plain text is
  // still a failure; with status 0 and nothing printed, or a real answer, there is no note.
  const std::vector<Case> cases = {
      {"result of a failed run", run(1, not_logged_in, "ignored\n"),
       "claude ended with exit status: 1: Not logged in \u00b7 Please run /login"},
      {"error reported with status 0", run(0, R"({"is_error":true,"result":"Credit balance is too low"})", ""),
       "claude reported an error: Credit balance is too low"},
      {"plain output", run(1, "Error: Invalid API key\n", "also this"),
       "claude ended with exit status: 1: Error: Invalid API key"},
      {"plain output with status 0", run(0, "Error: Invalid API key", ""), "claude printed: Error: Invalid API key"},
      {"JSON without a result", run(1, R"({"is_error":true})", "boom\n"), "claude ended with exit status: 1: boom"},
      {"standard error only", run(3, "  \n", "\x1b[31mboom\n"), "claude ended with exit status: 3: \\x1b[31mboom"},
      {"silent failure", run(3, "", ""), "claude ended with exit status: 3"},
      {"silent, status 0", run(0, "", ""), std::nullopt},
      {"an answer", run(0, R"({"is_error":false,"result":"no block"})", "warning"), std::nullopt},
      {"an answer without the flag", run(0, R"({"result":"no block"})", ""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claude::claude_failure_note(c.output), c.note) << c.name;

  // A run killed by a signal has no exit status; the signal number alone is named.
  process::Output killed = run(0, "", "");
  killed.exit_code.reset();
  killed.signal = 9;
  EXPECT_EQ(claude::claude_failure_note(killed), "claude ended with signal: 9");
  // An is_error result counts as failed even with status 0.
  EXPECT_TRUE(claude::claude_run_failed(run(0, not_logged_in, "")));
  EXPECT_FALSE(claude::claude_run_failed(run(0, R"({"is_error":false,"result":"x"})", "")));
}

TEST(ClaudeText, ControlCharactersRefusedWhereTheTextGoes) {
  using Use = claude::ClaudeTextUse;
  struct Case {
    std::string text;
    Use use;
    std::optional<std::string> problem;
  };
  // For a line every control character is refused, tab and line feed included; a body accepts tab,
  // line feed and CR LF but not a lone carriage return. C1 characters and the U+202E direction
  // override are refused in both.
  const std::vector<Case> cases = {
      {"Fix the \"login\" page \u00fc \U0001F6A6", Use::line, std::nullopt},
      {"## Body\n\tstep\r\nend", Use::body, std::nullopt},
      {"Fix\x1b]0;t\x07", Use::line, "\"Fix\\x1b]0;t\\x07\" holds a control character (\\x1b)"},
      {"two\nlines", Use::line, "\"two\nlines\" holds a control character (\\x0a)"},
      {"tab\t", Use::line, "\"tab\t\" holds a control character (\\x09)"},
      {"over\rwrite", Use::body, "\"over\\x0dwrite\" holds a control character (\\x0d)"},
      {"body \x1b[8m", Use::body, "\"body \\x1b[8m\" holds a control character (\\x1b)"},
      {"c1 \xc2\x9b", Use::body, "\"c1 \\u{9b}\" holds a control character (\\u{9b})"},
      {"exe\u202Etxt", Use::line, "\"exe\\u{202e}txt\" holds a control character (\\u{202e})"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude::claude_text_problem(c.text, c.use), c.problem) << c.text;
  // A long text is shown cut; the character found is named all the same.
  const auto long_problem = claude::claude_text_problem(std::string(400, 'a') + "\x1b", Use::body);
  // The text is cut at 300 characters plus an ellipsis, but the character named is the one found
  // past the cut.
  EXPECT_EQ(long_problem, "\"" + std::string(300, 'a') + "\u2026\" holds a control character (\\x1b)");
}

TEST_F(FakeClaude, UnreadableAnswerStopsWithAMessage) {
  // Non-JSON, JSON without result, and empty output all stop with 101 instead of giving an answer.
  for (const std::string out : {"not json", R"({"no_result":1})", ""}) {
    answer(out);
    EXPECT_TRUE(stops_with(stop_of([&] { claude::claude_one_off_request("i", "p", root_.string(), std::nullopt); }),
                           101, "Failed to read the answer of claude: "))
        << out;
  }
}

TEST_F(FakeClaude, OversizeInstructionStopsInsteadOfCrashing) {
  answer(output_with("ok"));
  // A single 200 KiB argument is more than Linux accepts for one argument, so starting the program
  // fails with "Argument list too long".
  const std::string instruction(200 * 1024, 'i');
  EXPECT_TRUE(
      stops_with(stop_of([&] { claude::claude_one_off_request(instruction, "p", root_.string(), std::nullopt); }), 101,
                 "Failed to run  process: Argument list too long"));
  // claude never started, and the prompt file made beforehand was still removed.
  EXPECT_FALSE(called(1));
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(FakeClaude, UnwritablePromptFileStops) {
  // The prompt file cannot be created, so the request stops with 101 before any program runs.
  env_.set("TMPDIR", (root_ / "missing").string());  // no folder to put the file in
  EXPECT_TRUE(stops_with(stop_of([&] { claude::claude_one_off_request("i", "p", root_.string(), std::nullopt); }), 101,
                         "Failed to write prompt to tmp file: No such file or directory"));
}

// ---- interactive session ------------------------------------------------------------------------

TEST_F(FakeClaude, InteractiveSessionPassesThePromptAloneOrAfterTheMcpConfiguration) {
  env_.unset("FAKE_CLAUDE_SAVE_STDIN");  // the session shares the test's standard input
  answer("", "", 3);                      // a failed session goes on like a good one
  const std::string prompt = "Implement \"it\"; $(rm -rf x)\nnow";
  const std::string printed =
      stdout_of([&] { claude::claude_interactive_session(prompt, root_.string(), std::nullopt); });
  EXPECT_EQ(call(1), (Args{prompt}));
  EXPECT_EQ(printed, varnelo::test::texts::kWorkIsDone);

  // A second session is logged as call 2; the MCP option comes before the prompt.
  claude::claude_interactive_session(prompt, root_.string(), std::string("/m c.json"));
  EXPECT_EQ(call(2), (Args{"--mcp-config=/m c.json", prompt}));
}

TEST_F(FakeClaude, InteractiveSessionThatCannotStartStops) {
  // No claude can be found, so the session cannot start and stops with 101.
  env_.set("PATH", "/nonexistent");
  EXPECT_TRUE(stops_with(stop_of([&] { claude::claude_interactive_session("p", root_.string(), std::nullopt); }), 101,
                         "Failed to spawn interactive shell: "));
}
