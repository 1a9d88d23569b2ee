#pragma once
// Expect-style driver for end-to-end tests: runs a program on a pseudo-terminal (it is the
// session leader and the terminal is its controlling terminal), types keys into it and reads
// everything it prints. All reading happens in the calling thread, inside the waiting calls.
//
//   varnelo::test::PtyProcess child({.argv = {"sh", "-c", "read x; echo got $x"}, .env = env});
//   ASSERT_TRUE(child.wait_for("Name? "));
//   child.send("hello" + std::string(varnelo::test::key::enter));
//   EXPECT_EQ(child.wait_exit().code, 0);

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::test {

// Keys as a terminal sends them.
namespace key {
inline constexpr std::string_view enter = "\r";
inline constexpr std::string_view esc = "\x1b";
inline constexpr std::string_view ctrl_c = "\x03";
inline constexpr std::string_view arrow_up = "\x1b[A";
inline constexpr std::string_view arrow_down = "\x1b[B";
}  // namespace key

inline constexpr std::chrono::milliseconds default_timeout{10'000};

// Removes ANSI escape sequences (CSI such as colours and cursor moves, OSC titles, and
// two-byte ESC sequences); every other byte, "\r" included, is kept.
std::string strip_ansi(std::string_view text);

struct PtyOptions {
  // Every member has an initializer so designated initializers may leave any of them out.
  std::vector<std::string> argv = {};  // argv[0] without "/" is looked up on the PATH given in env
  std::vector<std::string> env = {};   // the child's whole environment, "NAME=VALUE" each
  std::string working_directory = {};  // empty: the test's own working directory
  bool stdout_pipe = false;            // standard output on a pipe of its own (see stdout_text())
  unsigned short columns = 120;
  unsigned short rows = 40;
};

// How the child ended.
struct ExitStatus {
  std::optional<int> code = {};    // exit code when it exited
  std::optional<int> signal = {};  // the signal that ended it (SIGKILL after a timeout)
  bool timed_out = false;          // it had not ended in time and was killed
};

// A child on a pseudo-terminal. Standard input and standard error (and standard output unless
// `stdout_pipe`) are the terminal, so what it prints reads with "\r\n" line ends and typed keys
// are echoed into the transcript. The destructor kills the child's process group if it still
// runs. Not copyable or movable: construct it in place (or in a unique_ptr).
class PtyProcess {
 public:
  // Starts the child; throws std::runtime_error when it cannot be started (program not found,
  // working directory missing, forkpty failing), saying why.
  explicit PtyProcess(PtyOptions options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Waits until `text` shows in the terminal output (ANSI escapes stripped) printed after the
  // end of the previous match, so a prompt shown twice is matched twice. Fails at once when the
  // child has closed the terminal without printing it. The failure message holds the whole
  // transcript so far.
  ::testing::AssertionResult wait_for(std::string_view text,
                                      std::chrono::milliseconds timeout = default_timeout);

  // Types raw bytes (see `key`). False when the terminal no longer takes input.
  bool send(std::string_view keys);

  // Everything printed on the terminal so far, escapes kept (reads what is pending first).
  std::string transcript();
  // The same with ANSI escapes stripped.
  std::string screen_text();
  // Everything printed on standard output so far when `stdout_pipe` was set; else empty.
  std::string stdout_text();

  // Waits for the child to end while reading its output; kills its process group with
  // SIGKILL after `timeout`. Later calls return the same status.
  ExitStatus wait_exit(std::chrono::milliseconds timeout = default_timeout);

  // Waits for the child to end and then until no process holds the terminal or the standard
  // output pipe any more: whatever the child started on them and left running (a detached
  // browser opener) has ended too. False when that takes longer than `timeout`.
  bool wait_released(std::chrono::milliseconds timeout = default_timeout);

  pid_t pid() const { return pid_; }

 private:
  // Reads whatever is available, waiting at most `wait` for the first bytes.
  void pump(std::chrono::milliseconds wait);
  bool reap(bool block);
  void drain_after_exit();
  std::string describe_state();

  PtyOptions options_;
  pid_t pid_ = -1;
  int master_fd_ = -1;
  int stdout_fd_ = -1;
  std::string transcript_;
  std::string stdout_;
  std::size_t match_end_ = 0;  // offset in the stripped transcript after the last match
  std::optional<ExitStatus> exit_;
};

// One exchange of a scripted session: a text to wait for and the keys that answer it (Enter
// unless told; see() makes a step that types nothing).
struct Step {
  std::string wait;
  std::string keys = std::string(key::enter);
};
// A step that only waits for `text` and types nothing.
Step see(std::string text);

// Answers the steps in order; a step that never shows fails the test and stops there.
void drive(PtyProcess& child, const std::vector<Step>& steps);

}  // namespace varnelo::test
