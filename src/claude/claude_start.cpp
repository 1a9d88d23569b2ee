/*
 * Builds and runs the `claude` command in two modes. A request runs non-interactively with
 * arguments from request_arguments and its output captured, while a spinner ticks until
 * process::run returns. The prompt reaches it as captured stdin input, or for prompt_file
 * hand-over through an unlinked temporary file whose descriptor becomes stdin. A session passes
 * its own arguments with the prompt as the last word, and inherits all three console streams. A
 * failure to write the prompt file or to run the process goes to console::stop with the error
 * message.
 */
#include "claude/claude.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/progress_bars.hpp"

namespace varnelo::utils::claude {
namespace {

namespace console = platform::console;
namespace files = platform::files;
namespace process = platform::process;
namespace progress = platform::progress_bars;

constexpr const char* kProgram = "claude";

auto logger() { return platform::log::get("varnelo::utils::claude"); }

// "--mcp-config=<path>", one argument.
std::string mcp_argument(const std::string& path) { return "--mcp-config=" + path; }

// Example: with an instruction and an MCP path this gives --model sonnet --output-format json
// --mcp-config=<path> -p <instruction>. Without an instruction, -p follows the model, and the
// prompt must come by stdin.
std::vector<std::string> request_arguments(const ClaudeRequest& request) {
  std::vector<std::string> args = {"--model", "sonnet"};
  // The two orders `claude` has always been given: "-p" alone asks for a printed answer, "-p"
  // with the instruction comes last.
  if (!request.instruction) args.emplace_back("-p");
  args.insert(args.end(), {"--output-format", "json"});
  if (request.mcp_config_path) args.push_back(mcp_argument(*request.mcp_config_path));
  if (request.instruction) args.insert(args.end(), {"-p", *request.instruction});
  return args;
}

progress::Bar start_spinner() {
  progress::Bar spinner = progress::Bar::spinner();
  // Ticks on its own every 100 ms, so the spinner keeps moving while process::run blocks.
  spinner.enable_steady_tick(std::chrono::milliseconds(100));
  return spinner;
}

// Writes the prompt to a unique private file in the shared folder: no other user can read it or
// block the name. The name goes before `claude` starts, so no way out of the run leaves it
// behind.
files::OsStatus write_prompt_file(const std::string& prompt, files::TempFile& file) {
  files::OsStatus written =
      file.create(platform::dirs::temp_dir(), fmt::format("claude_prompt_{}_", ::getpid()), ".txt");
  if (written) {
    logger()->debug("tmp_file_path {}", file.path());
    written = file.write(prompt);
  }
  // Runs whether creation or writing succeeded or not, so no name is left when claude starts. The
  // file is then reached only through its open descriptor.
  file.unlink();
  return written;
}

}  // namespace

std::string claude_request_line(const ClaudeRequest& request) {
  // The shell form runs this line, built from the same program and arguments as the direct form.
  return process::shell_line(process::make(kProgram, request_arguments(request)));
}

process::Command claude_request_command(const ClaudeRequest& request) {
  process::Command command = request.through_shell ? process::shell(claude_request_line(request))
                                                   : process::make(kProgram, request_arguments(request));
  command.working_directory = request.working_directory;
  // Pipe hand-over sends the prompt as captured stdin input. Prompt_file hand-over sets stdin_fd
  // later, in claude_run_request.
  if (request.hand_over == ClaudeHandOver::pipe) {
    command.stdin_mode = process::Stream::capture;
    command.input = request.prompt;
  }
  return command;
}

process::Output claude_run_request(const ClaudeRequest& request) {
  // Started first, so it is finished explicitly before console::stop and before returning.
  progress::Bar spinner = start_spinner();
  process::Command command = claude_request_command(request);
  files::TempFile prompt_file;
  if (request.hand_over == ClaudeHandOver::prompt_file) {
    if (const files::OsStatus written = write_prompt_file(request.prompt, prompt_file); !written) {
      spinner.finish();
      console::stop("Failed to write prompt to tmp file", written.error().message);
    }
    // prompt_file stays in scope until process::run returns, since its descriptor is claude's
    // stdin.
    command.stdin_fd = prompt_file.fd();
  }
  const process::Result result = process::run(command);
  spinner.finish();
  if (!result) console::stop("Failed to run  process", result.error().message);
  return *result;
}

process::Command claude_session_command(const ClaudeSession& session) {
  std::vector<std::string> args;
  if (session.mcp_config_path) args.push_back(mcp_argument(*session.mcp_config_path));
  args.insert(args.end(), session.arguments.begin(), session.arguments.end());
  // The prompt goes after the session's own arguments. Unlike requests, no model or output format
  // is added.
  args.push_back(session.prompt);
  process::Command command = process::make(kProgram, std::move(args));
  command.working_directory = session.working_directory;
  // Nothing is captured, so the user works with claude directly on the console.
  command.stdin_mode = process::Stream::inherit;
  command.stdout_mode = process::Stream::inherit;
  command.stderr_mode = process::Stream::inherit;
  return command;
}

process::Result claude_run_session(const ClaudeSession& session) {
  return process::run_sharing_console(claude_session_command(session));
}

}  // namespace varnelo::utils::claude
