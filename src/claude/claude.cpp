#include "claude/claude.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/log.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/progress_bars.hpp"
#include "platform/text.hpp"

namespace varnelo::utils::claude {
namespace {

namespace console = platform::console;
namespace json = platform::json;
namespace process = platform::process;
namespace progress = platform::progress_bars;
namespace text = platform::text;

constexpr std::string_view kOpeningFence = "```json\n";
constexpr std::string_view kFence = "```";
constexpr std::array<std::string_view, 1> kOutputKeys = {"result"};

std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::utils::claude"); }

progress::Bar start_spinner() {
  progress::Bar spinner = progress::Bar::spinner();
  spinner.enable_steady_tick(std::chrono::milliseconds(100));
  return spinner;
}

// "--mcp-config=<path>", one argument.
std::string mcp_argument(const std::string& path) { return "--mcp-config=" + path; }

// The line that runs `claude` on the prompt file given as its standard input; every value is
// quoted for the shell.
std::string one_off_line(std::string_view instruction, const std::optional<std::string>& mcp_config_path) {
  std::string line = "claude --model sonnet --output-format json";
  if (mcp_config_path) line += " " + process::shell_quote(mcp_argument(*mcp_config_path));
  line += " -p " + process::shell_quote(instruction);
  return line;
}

// Valid UTF-8 as it is; anything else counts as empty.
std::string utf8_or_empty(const std::string& bytes) { return text::is_valid_utf8(bytes) ? bytes : std::string(); }

}  // namespace

Parsed<ClaudeCliOutput> claude_read_output(std::string_view output) {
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
  const std::optional<std::size_t> end = claude_find_last_fence(answer);
  if (!end || *end < start) return platform::Error{"the answer's \"```json\" block is not closed by \"```\""};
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
  progress::Bar spinner = start_spinner();

  const std::string initial_prompt(prompt);
  log->debug("initial_prompt {}", initial_prompt);
  // A unique private file in the shared folder: no other user can read the prompt or block the
  // name. Its name goes before `claude` starts, so no way out of this run leaves it behind.
  platform::files::TempFile prompt_file;
  int error = prompt_file.create(platform::dirs::temp_dir(), fmt::format("claude_prompt_{}_", ::getpid()), ".txt");
  if (error == 0) {
    log->debug("tmp_file_path {}", prompt_file.path());
    error = prompt_file.write(initial_prompt);
  }
  prompt_file.unlink();
  if (error != 0) {
    spinner.finish();
    console::stop("Failed to write prompt to tmp file", platform::files::os_error_text(error));
  }

  const std::string line = one_off_line(instruction, mcp_config_path);
  log->debug("cmd_arg {}", line);
  process::Command command = process::shell(line);
  command.working_directory = working_directory;
  command.stdin_fd = prompt_file.fd();
  const process::Result result = process::run(command);
  spinner.finish();
  if (!result) console::stop("Failed to run  process", result.error().message);
  const process::Output& output = *result;

  if (!output.success()) {
    out.print("There was an issue: {}{} {}{}\n", console::kRed, utf8_or_empty(output.stderr_bytes),
              utf8_or_empty(output.stdout_bytes), console::kBoldReset);
    out.flush();
    console::exit_with(1);
  }

  auto answer = claude_read_output(output.stdout_bytes);
  if (!answer) console::stop("Failed to read the answer of claude", answer.error().message);
  log->info("done");
  return answer->result;
}

void claude_interactive_session(std::string_view prompt, const std::string& working_directory,
                                const std::optional<std::string>& mcp_config_path) {
  console::BufferedWriter out;
  std::vector<std::string> args;
  if (mcp_config_path) args.push_back(mcp_argument(*mcp_config_path));
  args.emplace_back(prompt);
  process::Command command = process::make("claude", std::move(args));
  command.working_directory = working_directory;
  command.stdin_mode = process::Stream::inherit;
  command.stdout_mode = process::Stream::inherit;
  command.stderr_mode = process::Stream::inherit;

  const process::Result result = process::run_sharing_console(command);
  if (!result) console::stop("Failed to spawn interactive shell", result.error().message);
  // run_sharing_console gives neither an exit code nor a signal only when waiting for the child
  // failed.
  if (!result->exit_code && !result->signal) console::stop("Failed to wait for shell");
  logger()->info("Shell exited with status: {}", platform::log::lazy([&] { return process::describe_status(*result); }));

  out.write("Work is done. We are working to implement the next automations in the future.\n");
  out.flush();
}

}  // namespace varnelo::utils::claude
