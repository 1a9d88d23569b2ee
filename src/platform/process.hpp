#pragma once
// Child processes run from an argument vector (never a shell string unless the caller builds
// one with shell_quote), with a working directory and each standard stream inherited,
// captured or closed. Spawned with posix_spawn so no fork happens while ticker threads run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace varnelo::platform::process {

enum class Stream {
  inherit,  // the child shares the parent's stream
  capture,  // a pipe read by the parent (output) / fed from `input` (standard input)
  null,     // closed: /dev/null
};

struct Command {
  std::string program;                         // looked up on PATH when it has no "/"
  std::vector<std::string> args;               // arguments after the program name
  std::optional<std::string> working_directory;
  Stream stdin_mode = Stream::inherit;
  std::string input;                           // written to standard input with Stream::capture
  std::optional<std::string> stdin_file;       // standard input read from this file instead
  std::optional<int> stdin_fd;                 // or from this open descriptor (the caller keeps it)
  Stream stdout_mode = Stream::capture;
  Stream stderr_mode = Stream::capture;
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to the environment
  // When set, a child still running after this long is killed (SIGKILL) and its output marked
  // `timed_out`.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct Output {
  std::optional<int> exit_code;  // absent when the child was ended by a signal
  std::optional<int> signal;     // the signal that ended it
  std::string stdout_bytes;      // captured standard output (empty unless captured)
  std::string stderr_bytes;      // captured standard error (empty unless captured)
  bool timed_out = false;        // killed because it ran past the command's time limit
  bool success() const { return exit_code && *exit_code == 0; }
};

// Either the finished child's output (whatever its exit status) or the reason it could not be
// started, e.g. "No such file or directory (os error 2)".
using Result = Expected<Output>;

// Runs the command and waits for it; both captured pipes are drained together.
Result run(const Command& command);

// A child started without waiting for it, for checks that can run side by side. finish()
// feeds its input, drains its pipes and waits for it, as run() does; a child whose handle is
// dropped unfinished is killed and reaped, so a run that stops early leaves none behind.
class Running {
 public:
  Running(Running&&) noexcept;
  Running& operator=(Running&&) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  // The child's output, or why it could not be started; once only.
  Result finish();

  struct State;

 private:
  friend Running launch(const Command& command);
  explicit Running(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the command (its time limit counts from now) and returns at once.
Running launch(const Command& command);

// Runs a child that shares the console with the user (an editor, an interactive session)
// and waits for it. Meanwhile this process ignores SIGINT and SIGQUIT, so the interrupt and
// quit keys typed at the terminal act on the child only and this process goes on; the child
// starts with their default actions, and ours are restored once it has ended.
Result run_sharing_console(const Command& command);

// Starts the command without waiting for it (streams as given; the child is reaped in the
// background). Returns false when it could not be started.
bool spawn_detached(const Command& command);

// Builds a command for a program and its arguments (streams captured, no working directory).
Command make(std::string program, std::vector<std::string> args = {});

// Builds the command `sh -c <line>`.
Command shell(std::string line);

enum class Quoting {
  when_needed,  // a word of plain characters stays as it is
  always,       // always between single quotes
};

// Quotes a value for a POSIX shell so it stays one word and runs nothing.
std::string shell_quote(std::string_view value, Quoting quoting = Quoting::when_needed);

// The command as a shell would read it (program, then each argument shell-quoted), for logs.
std::string shell_line(const Command& command);

// The argument vector as it is handed over, each piece debug-quoted ("git" "commit" "-m"
// "..."), for logs.
std::string describe_args(const Command& command);

// The shared diagnostic form of a finished child: Output { status: ..., stdout: "...", stderr: "..." }.
std::string describe(const Output& output);

// The exit status part of describe(): "exit status: 1" or "signal: 9".
std::string describe_status(const Output& output);

}  // namespace varnelo::platform::process
