#pragma once
// A throwaway world for end-to-end tests: a temp folder with its own home, a PATH whose first
// folder holds the fake outside programs (tests/fakes), a git repository with a bare origin,
// and helpers to run commands there (plainly or on a pseudo-terminal) and to read what the
// fakes were called with. Everything is removed when the Sandbox goes.
//
//   varnelo::test::Sandbox sandbox;                        // repo on "123-fix-login-page"
//   sandbox.fake_rule("gh", "pr view", "", "no pull requests found\n", 1);
//   auto result = sandbox.varnelo({"branch", "commit"});
//   EXPECT_EQ(result.status, 0) << result.describe();
//   auto calls = sandbox.fake_calls("gh");                // one argument list per call
//
// Layout of root():
//   home/         HOME; holds .config/quillkit.yaml ("editor: ''\n"); XDG_* point below it
//   bin/          first on PATH: copies of tests/fakes (gh, claude, xdg-open)
//   repo/         the git repository (user.name/user.email set locally); default folder
//   origin.git/   bare repository, remote "origin" of repo/
//   tmp/          TMPDIR
//   fake-log/     FAKE_LOG_DIR: what the fakes record
//   fake-rules/   one folder of answers per fake (FAKE_<NAME>_RULES)

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty.hpp"
#include "test_paths.hpp"

namespace varnelo::test {

struct SandboxOptions {
  std::string branch = "123-fix-login-page";  // the repository's first branch (git init -b)
  bool initial_commit = true;                 // commit README.md as "Initial commit"
  bool origin = true;                         // create origin.git and add it as remote "origin"
  std::optional<std::string> git_date = {};   // GIT_AUTHOR_DATE and GIT_COMMITTER_DATE when set
};

// A finished command run without a terminal.
struct CommandResult {
  int status = -1;  // exit code; 128 + the signal when one ended it; 127 when the program was
                    // not found and 126 when it could not run; 124 when it ran past the time
                    // limit and was ended
  std::string out = {};  // standard output
  std::string err = {};  // standard error, or why it could not start
  // Status and both streams, for failure messages: EXPECT_EQ(r.status, 0) << r.describe();
  std::string describe() const;
};

class Sandbox {
 public:
  // Builds the folder, the home, bin/ and the repository. Throws std::runtime_error when a
  // step fails (with the failing command's output).
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path repo() const { return root_ / "repo"; }
  std::filesystem::path origin() const { return root_ / "origin.git"; }
  std::filesystem::path log_dir() const { return root_ / "fake-log"; }

  // --- environment ------------------------------------------------------------------------
  // Every run and spawn gets exactly env(): HOME, XDG_CONFIG_HOME (home/.config),
  // XDG_CACHE_HOME (home/.cache), XDG_DATA_HOME (home/.local/share), TMPDIR, LC_ALL=C,
  // PATH=bin:/usr/bin:/bin (plus the folders of sh and git), TERM=xterm,
  // GIT_CONFIG_NOSYSTEM=1, GIT_TERMINAL_PROMPT=0, the fakes' FAKE_* variables
  // (FAKE_CLAUDE_SAVE_STDIN=1 among them), the sanitizer options of the test process, and
  // whatever set_env added. Nothing else is inherited.
  void set_env(const std::string& name, const std::string& value);  // add or replace
  void unset_env(const std::string& name);
  std::vector<std::string> env() const;  // "NAME=VALUE" each

  // --- running ------------------------------------------------------------------------------
  // Runs argv (argv[0] looked up on the sandbox PATH) in `cwd` (relative: under repo();
  // default repo()), with `input` as its whole standard input (so it is not a terminal),
  // capturing both outputs. Ended after 60 s.
  CommandResult run(const std::vector<std::string>& argv, const std::string& input = "",
                    const std::optional<std::filesystem::path>& cwd = std::nullopt) const;
  // Runs the built varnelo with `args` in repo().
  CommandResult varnelo(const std::vector<std::string>& args, const std::string& input = "") const;
  // Runs git with `args` in repo() and returns its standard output as printed (trailing line
  // break included); a non-zero status is a test failure (ADD_FAILURE with the output).
  std::string git(const std::vector<std::string>& args) const;

  // Options for a PtyProcess running argv with env() in `cwd` (as for run()).
  PtyOptions pty_options(const std::vector<std::string>& argv, bool stdout_pipe = false,
                         const std::optional<std::filesystem::path>& cwd = std::nullopt) const;
  // Starts argv on a pseudo-terminal; `stdout_pipe` keeps standard output apart (see pty.hpp).
  PtyProcess spawn(const std::vector<std::string>& argv, bool stdout_pipe = false,
                   const std::optional<std::filesystem::path>& cwd = std::nullopt) const;
  // Starts the built varnelo with `args` in repo() on a pseudo-terminal.
  PtyProcess spawn_varnelo(const std::vector<std::string>& args, bool stdout_pipe = false) const;

  // --- files ---------------------------------------------------------------------------------
  // Relative paths are under repo(). write_file creates missing parent folders; read_file of a
  // missing file is a test failure and gives "".
  void write_file(const std::filesystem::path& path, std::string_view content) const;
  std::string read_file(const std::filesystem::path& path) const;
  // Puts an executable script named `name` into bin/ (replacing a fake of that name).
  void write_program(const std::string& name, std::string_view script) const;
  // Takes a program (e.g. "gh") off bin/, so it is not found at all.
  void remove_program(const std::string& name) const;

  // --- fakes ---------------------------------------------------------------------------------
  // Adds an answer for the fake `program` ("gh", "claude", "xdg-open"): a call whose arguments
  // joined with blanks contain `match` prints `stdout_text` and `stderr_text` and exits with
  // `status`. Rules are tried in the order added and the first that matches answers; an empty
  // `match` matches every call. `times` > 0 lets the rule answer only that many calls, after
  // which later rules are tried. A call no rule matches prints nothing and exits 0.
  void fake_rule(const std::string& program, std::string_view match, std::string_view stdout_text,
                 std::string_view stderr_text = "", int status = 0, int times = 0);
  // The argument lists of every call of the fake `program` so far, in call order, each
  // argument exactly as passed (blanks, quotes and line breaks included).
  std::vector<std::vector<std::string>> fake_calls(const std::string& program) const;
  // What call `index` (0-based, as in fake_calls) got on standard input, when saving was on
  // (FAKE_<NAME>_SAVE_STDIN; on for claude) and its input was not a terminal.
  std::optional<std::string> fake_stdin(const std::string& program, std::size_t index) const;
  // The fake's readable log ("---" before each call, one argument a line), for messages.
  std::string fake_log(const std::string& program) const;
  // The variable infix of a fake: "gh" -> "GH", "xdg-open" -> "XDG_OPEN" (FAKE_GH_DELAY ...).
  static std::string fake_var(const std::string& program);

 private:
  std::filesystem::path resolve(const std::filesystem::path& path) const;
  void setup_repository();
  void make_repository();
  void must_run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) const;

  SandboxOptions options_;
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  std::map<std::string, int> rule_counts_;
};

// `yaml` with the value of every top-level line of one of `keys` ("updated_at: ...") that is
// not null replaced by "<time>": the clock differs each run, so a state file the program wrote
// is compared with a literal text this way.
std::string mask_times(std::string_view yaml, const std::vector<std::string_view>& keys = {"created_at", "updated_at"});

}  // namespace varnelo::test
