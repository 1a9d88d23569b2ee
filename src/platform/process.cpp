/*
 * Runs child programs with posix_spawnp. Each standard stream is inherited, sent to /dev/null or
 * captured through a close-on-exec pipe, and the environment is the parent's, with the `extra_env`
 * entries replacing those of the same name. launch_with opens the pipes and starts the child into
 * a Running::State. finish_state then feeds input and drains output with poll until the pipes
 * close or the deadline passes, and wait_for reaps the child, killing it on timeout. run does both
 * steps at once, run_sharing_console ignores SIGINT and SIGQUIT around the run, and spawn_detached
 * leaves the reaping to a detached thread.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/text.hpp"

// The parent's environment, copied by build_environment.
extern char** environ;

namespace varnelo::platform::process {
namespace {

// A pipe whose ends are closed when it goes out of scope.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  // Both ends are close-on-exec so no child inherits them by accident; a child gets its end only
  // through a dup2 file action, and dup2 clears close-on-exec on the new descriptor.
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
};

// For example "No such file or directory (os error 2)".
std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The program ignores SIGPIPE and SIGXFSZ; children get the default dispositions back, and so
// for `also_default` (the signals ignored while a console child runs).
void reset_signals(SpawnSetup& setup, const std::vector<int>& also_default = {}) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  for (int signal_number : also_default) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t mask;
  sigemptyset(&mask);
  // An empty mask, so the child starts with no blocked signals whatever the spawning thread
  // blocks.
  posix_spawnattr_setsigmask(&setup.attributes, &mask);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// `pipe` is used only for capture: standard input takes the pipe's read end, the output streams
// take its write end.
void redirect_stream(SpawnSetup& setup, Stream mode, int target, Pipe& pipe, bool is_input) {
  switch (mode) {
    case Stream::inherit:
      break;
    case Stream::null:
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", is_input ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stream::capture:
      posix_spawn_file_actions_adddup2(&setup.actions, is_input ? pipe.read_end : pipe.write_end, target);
      break;
  }
}

std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> env;
  // Entries whose name is overridden by `extra_env` are dropped here and the new values are
  // appended after the loop. For example, "PATH=/bin" with extra PATH=/x leaves only "PATH=/x", at
  // the end.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : command.extra_env) {
      // The size test keeps the index in range, and the '=' test stops a name such as PATHX from
      // matching PATH.
      if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : command.extra_env) env.push_back(name + "=" + value);
  return env;
}

// The started child's process id, or why it could not start.
Expected<pid_t> start(const Command& command, Pipe& in, Pipe& out, Pipe& err, const std::vector<int>& also_default = {}) {
  SpawnSetup setup;
  reset_signals(setup, also_default);
  // Standard input comes from the given descriptor first, then the given file, and only otherwise
  // from the stream mode.
  if (command.stdin_fd) {
    posix_spawn_file_actions_adddup2(&setup.actions, *command.stdin_fd, 0);
  } else if (command.stdin_file) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, command.stdin_file->c_str(), O_RDONLY, 0);
  } else {
    redirect_stream(setup, command.stdin_mode, 0, in, true);
  }
  redirect_stream(setup, command.stdout_mode, 1, out, false);
  redirect_stream(setup, command.stderr_mode, 2, err, false);
  if (command.working_directory) {
    // The child changes folder before exec; if it cannot, that shows up as the error from
    // posix_spawnp.
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_directory->c_str());
  }

  // The storage vectors must outlive the spawn call because envp and argv point into their
  // buffers.
  std::vector<std::string> env_storage = build_environment(command);
  std::vector<char*> envp;
  for (auto& item : env_storage) envp.push_back(item.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_storage;
  arg_storage.push_back(command.program);
  arg_storage.insert(arg_storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& item : arg_storage) argv.push_back(item.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                              envp.data());
  // posix_spawnp returns an error number rather than setting errno, so rc is what is reported.
  if (rc == 0) return pid;
  // A folder that cannot be entered fails the start too; say so rather than blame the program.
  struct stat folder {};
  // Checked after the failure: a missing folder, a non-folder or one without search permission
  // explains the error.
  if (command.working_directory &&
      (::stat(command.working_directory->c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
       ::access(command.working_directory->c_str(), X_OK) != 0)) {
    return Error{fmt::format("Cannot enter the working directory {}: {}",
                             text::debug_quote(*command.working_directory), os_error_text(rc))};
  }
  return Error{os_error_text(rc)};
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): -1 without one, 0 once it has passed.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up so a fraction left still waits: 2.4 ms left gives 3. The cap at one minute is why
  // the caller checks the deadline again whenever poll returns 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool passed(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

// What a child writes on a captured stream. The first megabyte goes into the text itself; more
// is gathered in blocks mapped from the system and copied into a text of the final size at the
// end, each block given back once copied. A growing text would hold the old and the new buffer
// at once while it copies, nearly twice the output of a child that answers tens of megabytes.
class Capture {
 public:
  explicit Capture(std::string& text) : text_(text) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    for (const Block& block : blocks_) ::munmap(block.data, kBlockSize);
  }

  // One read from `fd` (what read() gives); `buffer` is scratch space for small outputs.
  ssize_t read_from(int fd, std::span<char> buffer) {
    // Reads go through the scratch buffer while the text is under the inline limit, so the text
    // can pass it by up to one buffer. For example, 1,000,000 bytes plus one 65,536-byte read
    // gives 1,065,536, after which reads go to blocks.
    if (blocks_.empty() && text_.size() < kInlineLimit) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) text_.append(buffer.data(), static_cast<std::size_t>(n));
      return n;
    }
    // A block is mapped when there is none or the last is full; each read goes straight into the
    // block and never asks for more than the block has left.
    if (blocks_.empty() || blocks_.back().used == kBlockSize) {
      void* data = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // A failed mapping throws out of pump rather than dropping output.
      if (data == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back({static_cast<char*>(data), 0});
    }
    Block& block = blocks_.back();
    const ssize_t n = ::read(fd, block.data + block.used, kBlockSize - block.used);
    if (n > 0) block.used += static_cast<std::size_t>(n);
    return n;
  }

  // Moves the blocks into the text.
  void finish() {
    if (blocks_.empty()) return;
    std::size_t total = text_.size();
    for (const Block& block : blocks_) total += block.used;
    // Reserving the exact total makes the final text allocate once.
    text_.reserve(total);
    for (const Block& block : blocks_) {
      text_.append(block.data, block.used);
      ::munmap(block.data, kBlockSize);
    }
    blocks_.clear();
  }

 private:
  static constexpr std::size_t kInlineLimit = 1 << 20;
  static constexpr std::size_t kBlockSize = 1 << 20;
  struct Block {
    char* data;
    std::size_t used;
  };
  std::string& text_;
  std::vector<Block> blocks_;
};

// Feeds standard input and drains both output pipes together, so no pipe fills up. Gives false
// when the deadline passed first (the pipes are then closed).
bool pump(Pipe& in, const std::string& input, Pipe& out, Pipe& err, Output& output,
          const std::optional<Clock::time_point>& deadline) {
  std::size_t written = 0;
  // Empty input closes the child's standard input at once, so it sees end of file immediately.
  if (in.write_end >= 0 && input.empty()) in.close_write();
  // Non-blocking, so a write sends only what the pipe takes and never stalls the draining of the
  // output pipes.
  if (in.write_end >= 0) fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  Capture out_capture(output.stdout_bytes);
  Capture err_capture(output.stderr_bytes);
  char buffer[65536];
  // Each end leaves the poll set once it is closed: input when all is written or writing fails,
  // outputs on end of file or a read error.
  while (in.write_end >= 0 || out.read_end >= 0 || err.read_end >= 0) {
    pollfd fds[3];
    int count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (in.write_end >= 0) { in_index = count; fds[count++] = {in.write_end, POLLOUT, 0}; }
    if (out.read_end >= 0) { out_index = count; fds[count++] = {out.read_end, POLLIN, 0}; }
    if (err.read_end >= 0) { err_index = count; fds[count++] = {err.read_end, POLLIN, 0}; }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // poll returning 0 may only mean the one-minute cap ran out, so the deadline itself is
    // checked. On expiry the pipes are closed and what was captured so far is kept.
    if (ready == 0 && passed(deadline)) {
      in.close_write();
      out.close_read();
      err.close_read();
      out_capture.finish();
      err_capture.finish();
      return false;
    }
    if (in_index >= 0 && fds[in_index].revents) {
      ssize_t n = ::write(in.write_end, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // EAGAIN and EINTR just wait for the next round; any other error, like a child that closed
      // its input, closes the write end.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.close_write();
    }
    // One read per ready stream per round; revents also covers hang-ups, where the read returns
    // any data still buffered and then 0, closing the end.
    auto drain = [&](int index, Pipe& pipe, Capture& sink) {
      if (index < 0 || !fds[index].revents) return;
      const ssize_t n = sink.read_from(pipe.read_end, buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) pipe.close_read();
    };
    drain(out_index, out, out_capture);
    drain(err_index, err, err_capture);
  }
  out_capture.finish();
  err_capture.finish();
  return true;
}

// Waits for the child; one still running at the deadline (or whose deadline passed while its
// pipes were read) is killed and marked as timed out.
void wait_for(pid_t pid, Output& output, const std::optional<Clock::time_point>& deadline, bool expired) {
  int status = 0;
  // With a deadline the child is polled every 10 ms so it can be killed in time; without one the
  // blocking wait below is used.
  while (deadline && !expired) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A waitpid error other than EINTR returns with no exit code or signal recorded.
    if (done < 0 && errno != EINTR) return;
    if (passed(deadline)) {
      expired = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (expired) {
    output.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  // The blocking wait reaps a killed child. When the polling loop already reaped the child,
  // `status` is filled and no second wait is made.
  if (!deadline || expired) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return;
    }
  }
  // A reaped child gives exactly one of an exit code or a terminating signal.
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
}

bool open_pipes(const Command& command, Pipe& in, Pipe& out, Pipe& err) {
  // No input pipe is made when a descriptor or file supplies standard input.
  if (command.stdin_mode == Stream::capture && !command.stdin_file && !command.stdin_fd && !in.open()) return false;
  if (command.stdout_mode == Stream::capture && !out.open()) return false;
  if (command.stderr_mode == Stream::capture && !err.open()) return false;
  return true;
}

}  // namespace

// A started child and the parent's ends of its pipes. A child never waited for is killed and
// reaped with it.
struct Running::State {
  Pipe in, out, err;
  pid_t pid = -1;
  std::optional<Error> start_error;
  std::string input;
  std::optional<Clock::time_point> deadline;
  bool finished = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // pid is set only after a successful start and put back to -1 once finish_state has reaped the
    // child, so only a child never waited for is killed and reaped here.
    if (pid < 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

namespace {

std::unique_ptr<Running::State> launch_with(const Command& command, const std::vector<int>& also_default) {
  auto state = std::make_unique<Running::State>();
  if (!open_pipes(command, state->in, state->out, state->err)) {
    // errno still holds the pipe2 failure; pipes already opened are closed by their destructors.
    state->start_error = Error{os_error_text(errno)};
    return state;
  }
  // The deadline is taken before the start, so the time limit covers spawning too.
  if (command.time_limit) state->deadline = Clock::now() + *command.time_limit;
  Expected<pid_t> started = start(command, state->in, state->out, state->err, also_default);
  // The child holds its own copies; the parent keeps only its ends.
  state->in.close_read();
  // The parent must drop its copies of the children's write ends; otherwise a reader would never
  // see end of file while the parent still holds a writer.
  state->out.close_write();
  state->err.close_write();
  if (!started) {
    state->start_error = std::move(started).error();
    return state;
  }
  state->pid = *started;
  // The input is copied so the Command need not outlive the Running.
  state->input = command.input;
  return state;
}

Result finish_state(Running::State& state) {
  // Marked first, so a second finish is refused even after a start error.
  state.finished = true;
  if (state.start_error) return std::move(*state.start_error);
  Output output;
  const bool finished = pump(state.in, state.input, state.out, state.err, output, state.deadline);
  // A pump that hit the deadline passes `expired`, so the child is killed without further waiting.
  wait_for(state.pid, output, state.deadline, !finished);
  state.pid = -1;
  return output;
}

Result run_with(const Command& command, const std::vector<int>& also_default) {
  return finish_state(*launch_with(command, also_default));
}

// Ignores the terminal's interrupt and quit signals for its lifetime, then puts the previous
// dispositions back. Signals already ignored when it starts stay so, for the child too.
class ConsoleSignalsIgnored {
 public:
  ConsoleSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      // Only signals that were not already ignored go back to their default in the child, so
      // signals ignored before the run stay ignored for the child as well.
      saved_[i].valid = ::sigaction(kSignals[i], &ignore, &saved_[i].action) == 0;
      if (saved_[i].valid && saved_[i].action.sa_handler != SIG_IGN) reset_in_child_.push_back(kSignals[i]);
    }
  }
  ~ConsoleSignalsIgnored() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (saved_[i].valid) ::sigaction(kSignals[i], &saved_[i].action, nullptr);
    }
  }
  ConsoleSignalsIgnored(const ConsoleSignalsIgnored&) = delete;
  ConsoleSignalsIgnored& operator=(const ConsoleSignalsIgnored&) = delete;

  const std::vector<int>& reset_in_child() const { return reset_in_child_; }

 private:
  static constexpr std::array<int, 2> kSignals = {SIGINT, SIGQUIT};
  struct Saved {
    struct sigaction action {};
    bool valid = false;
  };
  std::array<Saved, 2> saved_{};
  std::vector<int> reset_in_child_;
};

}  // namespace

Result run(const Command& command) { return run_with(command, {}); }

Running::Running(std::unique_ptr<State> state) : state_(std::move(state)) {}
Running::Running(Running&&) noexcept = default;
Running& Running::operator=(Running&&) noexcept = default;

Running::~Running() = default;

Result Running::finish() {
  // A moved-from Running has no state and is refused like a finished one.
  if (!state_ || state_->finished) return Error{"the child was already waited for"};
  return finish_state(*state_);
}

Running launch(const Command& command) { return Running(launch_with(command, {})); }

Result run_sharing_console(const Command& command) {
  // The parent ignores terminal interrupts for the run, while the child, which shares the
  // terminal, gets the default action for them.
  ConsoleSignalsIgnored ignored;
  return run_with(command, ignored.reset_in_child());
}

bool spawn_detached(const Command& command) {
  Command detached = command;
  // Captured streams become /dev/null because nobody reads the pipes of a detached child, so `in`,
  // `out` and `err` are never opened.
  if (detached.stdout_mode == Stream::capture) detached.stdout_mode = Stream::null;
  if (detached.stderr_mode == Stream::capture) detached.stderr_mode = Stream::null;
  if (detached.stdin_mode == Stream::capture) detached.stdin_mode = Stream::null;
  Pipe in, out, err;
  Expected<pid_t> started = start(detached, in, out, err);
  if (!started) return false;
  pid_t pid = *started;
  // The detached thread blocks in waitpid so the child is reaped when it ends and does not stay a
  // zombie.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

Command make(std::string program, std::vector<std::string> args) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

Command shell(std::string line) { return make("sh", {"-c", std::move(line)}); }

std::string shell_quote(std::string_view value, Quoting quoting) {
  // With when_needed, a non-empty value made only of the listed characters is kept as it is.
  // Anything else is single-quoted, each ' becoming '\'' (close, escaped quote, reopen): it's
  // gives 'it'\''s', and an empty value gives ''.
  if (quoting == Quoting::when_needed && !value.empty() && value.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./,:@+%^") == std::string_view::npos) {
    return std::string(value);
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string shell_line(const Command& command) {
  // The program name is used as it is; only the arguments are quoted.
  std::string line = command.program;
  for (const auto& arg : command.args) line += " " + shell_quote(arg);
  return line;
}

std::string describe_args(const Command& command) {
  std::string out = text::debug_quote(command.program);
  for (const auto& arg : command.args) out += " " + text::debug_quote(arg);
  return out;
}

std::string describe_status(const Output& output) {
  // The exit code is preferred, then the signal; neither is set when waiting for the child failed.
  if (output.exit_code) return fmt::format("exit status: {}", *output.exit_code);
  if (output.signal) return fmt::format("signal: {}", *output.signal);
  return "unknown status";
}

std::string describe(const Output& output) {
  // The doubled braces are fmt's escapes for literal braces.
  return fmt::format("Output {{ status: {}, stdout: {}, stderr: {} }}", describe_status(output),
                     text::debug_quote(output.stdout_bytes), text::debug_quote(output.stderr_bytes));
}

}  // namespace varnelo::platform::process
