#pragma once
// The gate to the Claude Code CLI `claude`: every start of the program (claude_start.cpp), a
// one-off request that returns Claude's answer text, an interactive session on the console, and
// the reader that digs a JSON value out of the fenced block of an answer.
// Log target: "varnelo::utils::claude".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/json_reader.hpp"
#include "platform/process.hpp"

namespace varnelo::utils::claude {

// What `claude --output-format json` prints: one JSON object, of which only the text member
// `result` (Claude's whole answer) is read; every other member is ignored.
struct ClaudeCliOutput {
  std::string result;
};

// A value read from Claude's output, or why it could not be read.
template <typename T>
using Parsed = platform::Expected<T>;

// Reads the whole standard output of a run: valid UTF-8, one JSON object (blanks may follow)
// with a text member `result`.
Parsed<ClaudeCliOutput> claude_read_output(std::string_view output);

// Reads the output of a run (see claude_read_output) and gives the JSON value of the fenced
// block of its answer: from the first "```json\n" up to the last "```", every "\n" removed.
// Fails when the output cannot be read, the fences are missing or the slice is not one value.
Parsed<platform::json::Value> claude_parse_fenced_json(std::string_view output);

// The byte position of the last "```" in `text`; nothing when there is none.
std::optional<std::size_t> claude_find_last_fence(std::string_view text);

// `text` with every line feed removed (carriage returns stay).
std::string claude_strip_newlines(std::string_view text);

// Sends `prompt` to `claude` on its standard input, from a private prompt file
// (<temp folder>/claude_prompt_<pid>_XXXXXX.txt, mode 0600) whose name is removed before
// `claude` starts, with `instruction` as the value of "-p",
// run in `working_directory` (with "--mcp-config=<path>" when a configuration path is given),
// and gives the `result` text of its answer unchanged. Never fails: a run that cannot be made
// stops the run (status 101), and `claude` ending with a failure prints "There was an
// issue: ..." and ends it with status 1.
std::string claude_one_off_request(std::string_view instruction, std::string_view prompt,
                                   const std::string& working_directory,
                                   const std::optional<std::string>& mcp_config_path);

// Hands the console to `claude` in `working_directory` with `prompt` as its first message
// (after "--mcp-config=<path>" when a path is given), waits until the user leaves it and
// prints the closing line. A failed session is only logged; a `claude` that cannot be started
// or waited for stops the run (status 101).
void claude_interactive_session(std::string_view prompt, const std::string& working_directory,
                                const std::optional<std::string>& mcp_config_path);

// ---------------------------------------------------------------------------------------------
// Starting `claude` (claude_start.cpp)

// How a request's prompt reaches `claude`'s standard input. Neither puts it in the arguments,
// which every local user can read.
enum class ClaudeHandOver {
  // A private file <temp folder>/claude_prompt_<pid>_XXXXXX.txt (mode 0600) whose name is
  // removed before `claude` starts; the open file is the standard input.
  prompt_file,
  pipe,  // written into a pipe
};

// A request whose answer is read: `claude --model sonnet` with JSON output, output captured.
struct ClaudeRequest {
  std::string prompt;
  ClaudeHandOver hand_over = ClaudeHandOver::pipe;
  // The value of "-p", which then comes last: "--model sonnet --output-format json
  // [--mcp-config=<path>] -p <instruction>". Without one: "--model sonnet -p --output-format
  // json [--mcp-config=<path>]".
  std::optional<std::string> instruction;
  std::optional<std::string> mcp_config_path;
  std::string working_directory;
  // Started as `sh -c <line>`, every value shell-quoted: a missing `claude` is then the shell's
  // status 127 and its words on standard error, not a start that fails.
  bool through_shell = false;
};

// A session that hands the console to `claude`: "[--mcp-config=<path>] <arguments...> <prompt>".
struct ClaudeSession {
  std::string prompt;  // the first message, one argument
  std::vector<std::string> arguments;
  std::optional<std::string> mcp_config_path;
  std::string working_directory;
};

// `claude` and the request's arguments, each quoted for the shell: the line `sh -c` runs, and
// the line the logs show.
std::string claude_request_line(const ClaudeRequest& request);

// The request's command; with ClaudeHandOver::prompt_file its standard input is left to
// claude_run_request, which makes the file.
platform::process::Command claude_request_command(const ClaudeRequest& request);

// Runs the request under a spinner on standard error and gives its output whatever its exit
// status. A prompt file that cannot be written stops the run ("Failed to write prompt to tmp
// file", 101), so does a `claude` (or `sh`) that cannot be started ("Failed to run  process").
platform::process::Output claude_run_request(const ClaudeRequest& request);

// The session's command: standard input, output and error inherited.
platform::process::Command claude_session_command(const ClaudeSession& session);

// Runs the session sharing the console (this process ignores the interrupt keys meanwhile) and
// waits for it; the caller judges a start that fails and the exit status.
platform::process::Result claude_run_session(const ClaudeSession& session);

// ---------------------------------------------------------------------------------------------
// A run that went wrong, in Claude's own words (claude_failure.cpp)

// How many characters of Claude's own words a message shows.
inline constexpr std::size_t kClaudeShownChars = 300;

// True when Claude's JSON output says `"is_error": true`: Claude Code reports a missing login
// or an empty credit balance so, ending with status 1 or 0, its reason in `result`.
bool claude_reported_error(const platform::process::Output& output);

// True when a run failed: a status other than 0, or an output that reports an error.
bool claude_run_failed(const platform::process::Output& output);

// `text` as a message shows Claude's words: cut to kClaudeShownChars characters ("…" marks the
// cut) and escaped, so no control character reaches the terminal.
std::string claude_shown(std::string_view text);

// What a run printed on standard output, shown as claude_shown does: the `result` of its JSON
// output, else the output itself (not UTF-8: empty).
std::string claude_shown_output(const platform::process::Output& output);

// Standard error shown the same way (not UTF-8: empty).
std::string claude_shown_error(const platform::process::Output& output);

// Claude's reason for a run that went wrong, shown as claude_shown does: the `result` of its
// JSON output, else its plain (not JSON) output, else its standard error, the first that is not
// blank, trimmed; nothing when all are blank.
std::optional<std::string> claude_failure_reason(const platform::process::Output& output);

// For a run that gave nothing usable: how it ended and Claude's reason: "claude ended with
// exit status: 1: Not logged in · Please run /login", "claude reported an error: Credit balance
// is too low", "claude printed: Error: Invalid API key" (status 0, no JSON). Nothing for a run
// that ended with status 0 and a JSON answer that reports no error, or that said nothing at all
// with status 0.
std::optional<std::string> claude_failure_note(const platform::process::Output& output);

// ---------------------------------------------------------------------------------------------
// Where Claude's text may go (claude_text.cpp)

// A one-line value (a commit type or subject, an issue title) takes no control character at
// all; a body also takes line breaks ("\n", "\r\n") and tabs.
enum class ClaudeTextUse { line, body };

// Why `text` from Claude cannot be used as `use`, naming its first control character: the text
// shown in quotes, then "holds a control character (\x1b)"; nothing when it can be used. A
// control character (C0, DEL, C1, the bidirectional controls) would change a commit, an issue
// or the terminal that shows it.
std::optional<std::string> claude_text_problem(std::string_view text, ClaudeTextUse use);

}  // namespace varnelo::utils::claude
