/*
 * Drives the `claude` command line: reads its JSON output, pulls a fenced JSON value out of
 * Claude's answer, runs one-off requests and hands the console over for interactive sessions.
 * claude_read_output is the common reader; claude_parse_fenced_json and claude_one_off_request
 * both get the `result` text through it. claude_one_off_request runs a request fed from a prompt
 * file through the shell and ends the program when the run failed or its output cannot be read.
 * claude_interactive_session stops the run only when `claude` cannot be started or waited for.
 */
#include "claude/claude.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace varnelo::utils::claude {
namespace {

namespace console = platform::console;
namespace json = platform::json;
namespace process = platform::process;
namespace text = platform::text;

constexpr std::string_view kOpeningFence = "```json\n";
constexpr std::string_view kFence = "```";
constexpr std::array<std::string_view, 1> kOutputKeys = {"result"};

std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::utils::claude"); }

}  // namespace

Parsed<ClaudeCliOutput> claude_read_output(std::string_view output) {
  // UTF-8 is checked before parsing, so such a stream fails with this message rather than a parser
  // error.
  if (!text::is_valid_utf8(output)) return platform::Error{"stream did not contain valid UTF-8"};
  std::optional<std::string> result;
  const json::RecordShape shape{"ClaudeCliOutput", kOutputKeys};
  auto status = json::json_from_str(output, [&](json::Reader& reader) {
    return reader.read_record(shape, [&](json::Reader& field, std::size_t) -> json::Status {
      auto value = field.read_string();
      if (!value) return value.error();
      result = std::move(value).value();
      return platform::Done{};
    });
  });
  if (!status) return platform::Error{status.error().message};
  // A well-formed object without `result` still fails here, because `result` is set only inside
  // the field callback.
  if (!result) return platform::Error{"missing field `result`"};
  return ClaudeCliOutput{std::move(*result)};
}

Parsed<json::Value> claude_parse_fenced_json(std::string_view output) {
  auto read = claude_read_output(output);
  if (!read) return platform::Error{read.error().message};
  const std::string& answer = read->result;
  const std::size_t opening = answer.find(kOpeningFence);
  if (opening == std::string::npos) return platform::Error{"the answer holds no \"```json\" block"};
  // From the opening fence's line break; the line break goes with the others below.
  const std::size_t start = opening + 7;
  // The closing fence is the answer's last "```". For "```json\n{}\n```" the slice is "\n{}\n",
  // which stripping turns into "{}".
  const std::optional<std::size_t> end = claude_find_last_fence(answer);
  // When no fence follows the opening one, the last "```" is the opening fence itself, which lies
  // before `start`, so the block counts as unclosed.
  if (!end || *end < start) return platform::Error{"the answer's \"```json\" block is not closed by \"```\""};
  // Every line feed is removed, even inside strings. JSON allows no raw line feed within a string,
  // so only whitespace between tokens is lost.
  const std::string slice = claude_strip_newlines(std::string_view(answer).substr(start, *end - start));
  auto value = json::parse(slice);
  if (!value) return platform::Error{value.error().message};
  return std::move(value).value();
}

std::optional<std::size_t> claude_find_last_fence(std::string_view text) {
  const std::size_t position = text.rfind(kFence);
  if (position == std::string_view::npos) return std::nullopt;
  return position;
}

std::string claude_strip_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\n') out += c;
  }
  return out;
}

std::string claude_one_off_request(std::string_view instruction, std::string_view prompt,
                                   const std::string& working_directory,
                                   const std::optional<std::string>& mcp_config_path) {
  auto log = logger();
  log->debug("Start claude one off request");
  console::BufferedWriter out;

  // Going through the shell turns a missing `claude` into status 127 with the shell's words on
  // standard error, which claude_run_failed then catches below.
  const ClaudeRequest request{.prompt = std::string(prompt),
                              .hand_over = ClaudeHandOver::prompt_file,
                              .instruction = std::string(instruction),
                              .mcp_config_path = mcp_config_path,
                              .working_directory = working_directory,
                              .through_shell = true};
  log->debug("initial_prompt {}", request.prompt);
  log->debug("cmd_arg {}", platform::log::lazy([&] { return claude_request_line(request); }));
  const process::Output output = claude_run_request(request);

  // An answer that reports an error ("Credit balance is too low", with status 0) is no answer:
  // it would become an issue's text. Claude's words are shown escaped, a JSON output by its
  // result.
  if (claude_run_failed(output)) {
    out.print("There was an issue: {}{} {}{}\n", console::kRed, claude_shown_error(output),
              claude_shown_output(output), console::kBoldReset);
    // The message is flushed before exit_with ends the run.
    out.flush();
    console::exit_with(1);
  }

  auto answer = claude_read_output(output.stdout_bytes);
  if (!answer) {
    // The note adds how the run ended and Claude's reason to the read error, when there is one.
    const std::optional<std::string> note = claude_failure_note(output);
    console::stop("Failed to read the answer of claude",
                  note ? fmt::format("{} ({})", answer.error().message, *note) : answer.error().message);
  }
  log->info("done");
  return answer->result;
}

void claude_interactive_session(std::string_view prompt, const std::string& working_directory,
                                const std::optional<std::string>& mcp_config_path) {
  console::BufferedWriter out;
  const process::Result result = claude_run_session({.prompt = std::string(prompt),
                                                      .arguments = {},
                                                      .mcp_config_path = mcp_config_path,
                                                      .working_directory = working_directory});
  // A start that fails stops the run; a session that only ends badly is logged below and does not.
  if (!result) console::stop("Failed to spawn interactive shell", result.error().message);
  // run_sharing_console gives neither an exit code nor a signal only when waiting for the child
  // failed.
  if (!result->exit_code && !result->signal) console::stop("Failed to wait for shell");
  logger()->info("Shell exited with status: {}", platform::log::lazy([&] { return process::describe_status(*result); }));

  // Printed whatever the session's exit status was.
  out.write("Work is done. We are working to implement the next automations in the future.\n");
  out.flush();
}

}  // namespace varnelo::utils::claude
