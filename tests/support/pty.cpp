/*
 * Runs a program on a pseudo-terminal for end-to-end tests and collects what it prints. The
 * constructor resolves the program on the child's PATH, forks with forkpty and learns through a
 * close-on-exec status pipe whether chdir and execve worked. All reading goes through pump, which
 * polls the terminal master and the optional stdout pipe and appends to transcript_ and stdout_;
 * wait_for, send, wait_exit and the text getters call it, so output only accumulates while one of
 * them runs. reap stores the exit status once in exit_, and wait_for keeps match_end_ so
 * successive waits move forward through the output.
 */
#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace varnelo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output is still collected after the child ended, for a grandchild that keeps the
// terminal or the pipe open.
constexpr milliseconds drain_limit{2'000};
// Slice of waiting between two looks at whether the child has ended.
constexpr milliseconds exit_poll_slice{10};

// CSI parameter and intermediate bytes lie below 0x40, so the first byte in 0x40..0x7e closes the
// sequence.
bool is_csi_final(unsigned char c) { return c >= 0x40 && c <= 0x7e; }

// Clamped at zero because poll treats a negative timeout as waiting forever.
milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds{0});
}

// Marks the descriptor -1 after closing, so a second call does nothing and the fd >= 0 checks
// elsewhere see it as gone.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Close-on-exec keeps the descriptor out of later children; non-blocking lets pump read until
// EAGAIN and makes send's write return EAGAIN instead of stalling.
void set_flags(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // The '=' check keeps "PATHX=..." from matching "PATH"; a missing variable and an empty one
    // both give an empty string.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  // stat follows symlinks, so a link to an executable counts, while a directory with the search
  // bit is rejected by S_ISREG.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path execve gets: argv[0] as given when it holds "/", else found on the child's PATH.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = env_value(env, "PATH");
  // An empty or missing PATH falls back to /usr/bin:/bin.
  if (path.empty()) path = "/usr/bin:/bin";
  std::size_t start = 0;
  // The loop runs once more at start == size, so a trailing colon gives an empty last element:
  // "/a:" is searched as "/a" and then "".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty element stands for the current directory, as in shells, so "::" or a leading colon
    // searches ".".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  throw std::runtime_error(fmt::format("cannot run {}: not found on PATH {}", platform::text::debug_quote(name),
                                       platform::text::debug_quote(path)));
}

// Readable form of terminal output for failure messages: "\r\n" as a line end, other control
// characters escaped so they cannot garble the test log.
std::string printable(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // Drops the \r of each \r\n so terminal lines read as plain newlines; a lone \r is escaped
    // below.
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    if (c == '\n' || c == '\t' || c >= 0x20) {
      out.push_back(static_cast<char>(c));
    } else {
      // Other control bytes become \xNN, e.g. a bell byte prints as \x07.
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string describe_exit(const ExitStatus& status) {
  if (status.code) return fmt::format("exited with status {}", *status.code);
  if (status.signal) return fmt::format("was ended by signal {}", *status.signal);
  // Reached when neither code nor signal is set, as after a status lost in reap.
  return "ended";
}

// What the child reports through the status pipe when it cannot start.
struct ChildFailure {
  int stage;  // 1: chdir, 2: execve
  int error;
};

// Writes one fixed-size record and leaves with _exit, so no exit handlers or stdio buffers copied
// from the test process run in the child.
[[noreturn]] void child_fail(int fd, int stage) {
  // errno is taken first, before write can change it.
  ChildFailure failure{stage, errno};
  [[maybe_unused]] auto written = ::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, const char* directory,
                             int stdout_write, int status_write) {
  // Resets every handler and the inherited signal mask, so the program starts with default
  // dispositions whatever the test runner ignored or blocked.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // dup2 leaves the new fd 1 without close-on-exec, so standard output stays on the pipe after
  // execve while the original write end closes.
  if (stdout_write >= 0 && ::dup2(stdout_write, STDOUT_FILENO) < 0) child_fail(status_write, 2);
  if (directory && ::chdir(directory) != 0) child_fail(status_write, 1);
  ::execve(program, argv, envp);
  // execve returns only on failure.
  child_fail(status_write, 2);
}

}  // namespace

// Copies bytes up to each ESC and then skips one whole sequence chosen by the byte after ESC; a
// sequence cut off at the end of the text is dropped.
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out.push_back(text[i++]);
      continue;
    }
    ++i;
    // A lone ESC at the very end is dropped.
    if (i >= text.size()) break;
    char kind = text[i++];
    if (kind == '[') {
      while (i < text.size() && !is_csi_final(static_cast<unsigned char>(text[i]))) ++i;
      // Skips the final byte; if the text ended inside the sequence, i passes the end and the
      // outer loop stops.
      ++i;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // String sequences end with BEL or ST (ESC \).
      while (i < text.size() && text[i] != '\x07' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) ++i;
      i += (i < text.size() && text[i] == '\x1b') ? 2 : 1;
    } else {
      // ESC, optional intermediate bytes, one final byte (ESC ( B, ESC 7, ESC =).
      if (kind >= 0x20 && kind <= 0x2f) {
        while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2f) ++i;
        // Consumes the final byte after the intermediates, e.g. the B of ESC ( B; in ESC 7 the
        // byte after ESC is already the final one.
        ++i;
      }
    }
  }
  return out;
}

// argv and envp below point into the strings of options_, so they stay valid only because options_
// is set first and not changed before the fork.
PtyProcess::PtyProcess(PtyOptions options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw std::runtime_error("PtyProcess: empty argv");
  // Resolved in the parent so a missing program throws with a clear message before anything is
  // forked.
  std::string program = resolve_program(options_.argv[0], options_.env);

  std::vector<char*> argv;
  for (auto& arg : options_.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : options_.env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // A null directory tells the child to skip chdir.
  const char* directory = options_.working_directory.empty() ? nullptr : options_.working_directory.c_str();

  int stdout_pipe[2] = {-1, -1};
  // The status pipe's write end closes on a successful execve, giving the parent end of file; a
  // failure record arrives instead when chdir or execve fails.
  if (options_.stdout_pipe && ::pipe2(stdout_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(fmt::format("PtyProcess: pipe: {}", std::strerror(errno)));
  }
  int status_pipe[2] = {-1, -1};
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    close_fd(stdout_pipe[0]);
    close_fd(stdout_pipe[1]);
    throw std::runtime_error(fmt::format("PtyProcess: pipe: {}", std::strerror(errno)));
  }

  struct winsize size {};
  size.ws_row = options_.rows;
  size.ws_col = options_.columns;
  // forkpty makes the child a session leader with the new terminal as its controlling terminal,
  // sized rows by columns (40 by 120 by default).
  pid_ = ::forkpty(&master_fd_, nullptr, nullptr, &size);
  // Only in the child, and exec_child never returns.
  if (pid_ == 0) exec_child(program.c_str(), argv.data(), envp.data(), directory, stdout_pipe[1], status_pipe[1]);

  // Saved before close can change errno.
  int fork_error = errno;
  close_fd(stdout_pipe[1]);
  // The parent drops its write ends; otherwise the read below would never see end of file.
  close_fd(status_pipe[1]);
  stdout_fd_ = stdout_pipe[0];
  if (pid_ < 0) {
    close_fd(stdout_fd_);
    close_fd(status_pipe[0]);
    throw std::runtime_error(fmt::format("PtyProcess: forkpty: {}", std::strerror(fork_error)));
  }
  set_flags(master_fd_);
  if (stdout_fd_ >= 0) set_flags(stdout_fd_);

  // The status pipe closes on a successful execve; a record on it says what failed.
  ChildFailure failure{};
  ssize_t got;
  do {
    // Blocks until the child writes a failure record or execve closes the pipe and read returns 0.
    got = ::read(status_pipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close_fd(status_pipe[0]);
  // Only a full record counts as a failure.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // The failed child has already called _exit, so the blocking reap returns quickly and leaves
    // no zombie.
    reap(true);
    close_fd(master_fd_);
    close_fd(stdout_fd_);
    throw std::runtime_error(failure.stage == 1
        ? fmt::format("cannot change to directory {}: {}", platform::text::debug_quote(options_.working_directory),
                      std::strerror(failure.error))
        : fmt::format("cannot run {}: {}", platform::text::debug_quote(program), std::strerror(failure.error)));
  }
}

PtyProcess::~PtyProcess() {
  // forkpty made the child a group leader, so -pid_ reaches everything it started; the child then
  // gets its own kill and is reaped.
  if (pid_ > 0 && !exit_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_fd(master_fd_);
  close_fd(stdout_fd_);
}

// Each ready descriptor is read until EAGAIN, so one call takes everything buffered; one that
// reaches end of file or an error is closed and left out of later calls.
void PtyProcess::pump(milliseconds wait) {
  pollfd fds[2];
  std::string* sinks[2];
  int* owners[2];
  nfds_t count = 0;
  for (auto [fd, sink] : {std::pair{&master_fd_, &transcript_}, std::pair{&stdout_fd_, &stdout_}}) {
    if (*fd < 0) continue;
    fds[count] = pollfd{*fd, POLLIN, 0};
    sinks[count] = sink;
    owners[count] = fd;
    ++count;
  }
  // With both closed there is nothing to wait on, so it returns at once instead of sleeping.
  if (count == 0) return;
  // A timeout or poll error (EINTR included) just returns; callers loop on their own deadlines.
  if (::poll(fds, count, static_cast<int>(wait.count())) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(*owners[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // End of file, or EIO once no process has the terminal open any more.
      close_fd(*owners[i]);
      break;
    }
  }
}

// With block false it returns false while the child runs; exit_ is filled once and every later
// call returns true at once.
bool PtyProcess::reap(bool block) {
  if (exit_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == ECHILD) {
    exit_ = ExitStatus{};  // reaped elsewhere: the status is lost
    return true;
  }
  if (got != pid_) return false;
  ExitStatus result;
  // waitpid without WUNTRACED only reports ends, so one of code and signal gets set.
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  exit_ = result;
  return true;
}

// Keeps reading after the end for up to drain_limit, so output written just before exit, or by
// descendants still holding the terminal or the pipe, reaches the transcript.
void PtyProcess::drain_after_exit() {
  auto deadline = Clock::now() + drain_limit;
  while ((master_fd_ >= 0 || stdout_fd_ >= 0) && Clock::now() < deadline) pump(remaining(deadline));
}

std::string PtyProcess::describe_state() {
  std::string state;
  // reap(false) may record the exit here as a side effect.
  if (reap(false)) {
    state = "the child " + describe_exit(*exit_);
  } else if (master_fd_ < 0) {
    state = "the child closed the terminal";
  } else {
    state = "the child is still running";
  }
  state += fmt::format("\n--- terminal output (escapes stripped) ---\n{}\n--- end ---", printable(strip_ansi(transcript_)));
  if (options_.stdout_pipe) state += fmt::format("\n--- standard output ---\n{}\n--- end ---", printable(stdout_));
  return state;
}

::testing::AssertionResult PtyProcess::wait_for(std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // A zero wait first takes what is already pending without blocking.
  pump(milliseconds{0});
  while (true) {
    std::string stripped = strip_ansi(transcript_);
    // match_end_ is an offset into the stripped text: after matching "Name? " at 10 it becomes 16,
    // so the same prompt must show again at 16 or later to match a second time.
    std::size_t found = stripped.find(text, match_end_);
    if (found != std::string::npos) {
      match_end_ = found + text.size();
      return ::testing::AssertionSuccess();
    }
    // A closed terminal brings no more output, so the wait fails at once instead of running to the
    // deadline.
    if (master_fd_ < 0 || Clock::now() >= deadline) break;
    pump(remaining(deadline));
  }
  return ::testing::AssertionFailure() << "did not see " << platform::text::debug_quote(text) << " within "
                                       << timeout.count() << " ms; " << describe_state();
}

// Writes in pieces because the master is non-blocking; returns false once the terminal is closed,
// on another write error, or when the child has taken no input for default_timeout.
bool PtyProcess::send(std::string_view keys) {
  auto deadline = Clock::now() + default_timeout;
  std::size_t done = 0;
  while (done < keys.size()) {
    if (master_fd_ < 0) return false;
    ssize_t n = ::write(master_fd_, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      // The child is not reading; keep taking its output so it can get to that.
      pump(milliseconds{10});
    } else {
      return false;
    }
  }
  return true;
}

std::string PtyProcess::transcript() {
  pump(milliseconds{0});
  return transcript_;
}

std::string PtyProcess::screen_text() { return strip_ansi(transcript()); }

std::string PtyProcess::stdout_text() {
  pump(milliseconds{0});
  return stdout_;
}

ExitStatus PtyProcess::wait_exit(milliseconds timeout) {
  if (exit_) return *exit_;
  auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    // After the timeout the group and the child get SIGKILL, the blocking reap fills exit_ with
    // that signal, and timed_out marks it.
    if (Clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      reap(true);
      exit_->timed_out = true;
      break;
    }
    // Keep reading while waiting: a child blocked on a full terminal buffer never ends.
    pump(std::min(exit_poll_slice, remaining(deadline)));
  }
  // Also runs after a timeout, so the transcript holds what was printed before the kill.
  drain_after_exit();
  return *exit_;
}

bool PtyProcess::wait_released(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // wait_exit gets the same timeout plus its own drain of up to drain_limit; the loop below only
  // uses what is left of the shared deadline.
  wait_exit(timeout);
  while ((master_fd_ >= 0 || stdout_fd_ >= 0) && Clock::now() < deadline) pump(remaining(deadline));
  return master_fd_ < 0 && stdout_fd_ < 0;
}

// Empty keys make drive send nothing for this step.
Step see(std::string text) { return Step{std::move(text), ""}; }

void drive(PtyProcess& child, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    auto shown = child.wait_for(step.wait);
    // ASSERT_TRUE returns from drive on failure, so later steps are not tried.
    ASSERT_TRUE(shown) << "waiting for " << step.wait;
    if (!step.keys.empty()) child.send(step.keys);
  }
}

}  // namespace varnelo::test
