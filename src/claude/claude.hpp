#pragma once
// The gate to the Claude Code CLI `claude`: a one-off request that returns Claude's answer
// text, an interactive session on the console, and the reader that digs a JSON value out of the
// fenced block of an answer.
// Log target: "varnelo::utils::claude".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/json_reader.hpp"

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

}  // namespace varnelo::utils::claude
