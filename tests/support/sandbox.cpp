/*
 * Builds a throwaway directory tree for end-to-end tests: a home with XDG folders, a bin folder of
 * copied fake programs, a git repository with an optional bare origin, and an environment map
 * pointing the program under test at them. Commands run through run_direct, which spawns them with
 * exactly that environment, feeds input, collects both outputs and kills them after a time limit;
 * spawn and spawn_varnelo run them on a pseudo-terminal instead. Repositories are built with git
 * once per distinct option set and then copied from a process-wide cache. Fakes are steered by
 * numbered rule files that fake_rule writes and leave numbered logs that fake_calls and fake_stdin
 * read back.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace varnelo::test {
namespace fs = std::filesystem;

namespace {

// After this many seconds run_direct kills the command's process group and reports status 124.
constexpr int run_time_limit_seconds = 60;
// Copied into bin with the fakes but not a fake itself, so it gets no rules variable.
constexpr std::string_view fake_library = "fake-lib.sh";

// Sanitizer settings of the test run reach the sanitized binary, which gets no other variable
// of the test's environment.
constexpr const char* forwarded_variables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

fs::path make_temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in place, so pattern becomes the
  // created folder's path.
  std::string pattern = fmt::format("{}/varnelo-e2e-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  // Canonical, so paths compare equal to what git and the program print.
  return fs::canonical(pattern);
}

// The folder holding `program` on the test process's own PATH, if any.
std::optional<fs::path> folder_of(const std::string& program) {
  // Searches the test process's PATH; empty elements are skipped rather than read as the current
  // directory.
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return fs::path(folder);
  }
  return std::nullopt;
}

std::string search_path(const fs::path& bin) {
  // The sandbox bin comes first so fakes shadow real programs, then /usr/bin and /bin, then
  // wherever the test process finds sh and git when that is another folder: with git in
  // /opt/git/bin the result is "<root>/bin:/usr/bin:/bin:/opt/git/bin".
  std::vector<std::string> folders = {bin.string(), "/usr/bin", "/bin"};
  for (const char* program : {"sh", "git"}) {
    auto folder = folder_of(program);
    if (!folder) continue;
    if (std::find(folders.begin(), folders.end(), folder->string()) == folders.end()) {
      folders.push_back(folder->string());
    }
  }
  std::string joined;
  // Joined with a colon between folders and none in front.
  for (const auto& folder : folders) joined += (joined.empty() ? "" : ":") + folder;
  return joined;
}

void write_whole(const fs::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The stream state after write covers a failed open and a failed write alike.
  if (!file) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // nullopt only when the file cannot be opened; an existing empty file gives an empty string.
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Splits at each NUL; a final NUL adds no empty item, but two in a row do: "a\0\0b\0" gives "a",
// "" and "b".
std::vector<std::string> split_nul_terminated(const std::string& bytes) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    items.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// `program` looked up on the folders of `path` (a name with a "/" is taken as it is).
std::string find_on_path(const std::string& program, const std::string& path) {
  // Searches the given PATH string because posix_spawn does not search; a program not found is
  // returned unchanged and posix_spawn reports the error.
  if (program.find('/') != std::string::npos) return program;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// Pairs each init with its destroy, so every return of run_direct releases the file actions and
// attributes.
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
};

// SIGPIPE blocked in this thread while it lives, so that feeding a child that has stopped
// reading gives EPIPE instead of ending the test; a SIGPIPE raised meanwhile is taken back.
class SigpipeBlocked {
 public:
  // saved_ keeps the previous mask so the destructor restores it exactly.
  SigpipeBlocked() {
    sigset_t pipe_only = only_sigpipe();
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_);
  }
  ~SigpipeBlocked() {
    sigset_t pipe_only = only_sigpipe();
    // A zero timeout makes sigtimedwait poll: each pending SIGPIPE is consumed without waiting, so
    // unblocking does not deliver it.
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  static sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }
  sigset_t saved_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs argv with exactly `env` in `cwd`, feeding `input` and capturing both outputs, in a
// process group of its own that is killed after `limit`. Started directly rather than through
// env(1) and timeout(1): tables run thousands of commands.
CommandResult run_direct(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& path, const fs::path& cwd, const std::string& input,
                         std::chrono::seconds limit) {
  CommandResult finished;
  int in[2], out[2], err[2];
  // All three pipes are close-on-exec; the dup2 file actions give the child plain copies on 0, 1
  // and 2, and the originals close at exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    finished.err = fmt::format("pipe: {}", std::strerror(errno));
    return finished;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
  // The directory change runs in the child before exec, not in the test process.
  posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigemptyset(&empty);
  // Every signal is reset to its default and the mask emptied, so dispositions of the test runner
  // do not reach the child.
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  // Group 0 puts the child in a new process group whose id is its pid, so kill(-pid) ends it and
  // everything it started.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // Looked up on the sandbox PATH, not on the test's.
  const std::string program = find_on_path(argv.at(0), path);
  std::vector<char*> args, envp;
  // The pointers go into argv and env, which outlive the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(), envp.data());
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's ends: the writer to the child's stdin and the readers of its stdout and stderr.
  int fds[3] = {in[1], out[0], err[0]};
  if (spawned != 0) {
    // As a shell reports it: 127 for a program not found, 126 for one that cannot run.
    for (int& fd : fds) close_fd(fd);
    // For instance ENOENT from posix_spawn gives 127 and EACCES gives 126.
    finished.status = spawned == ENOENT ? 127 : 126;
    finished.err = fmt::format("{}: {}\n", argv.at(0), std::strerror(spawned));
    return finished;
  }
  // SIGPIPE stays blocked from here until run_direct returns.
  SigpipeBlocked sigpipe_blocked;
  // F_SETFL sets the status flags to O_NONBLOCK alone; close-on-exec is a descriptor flag and is
  // untouched.
  for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // With no input, stdin closes at once so the child reads end of file instead of waiting.
  if (input.empty()) close_fd(fds[0]);
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the whole group is killed and the loop ends; output read so far stays in the
    // result.
    if (left.count() <= 0) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd polled[3];
    nfds_t count = 0;
    int which[3];
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      // Slot 0 is the child's stdin, polled for writing; 1 and 2 are polled for reading, and which
      // maps each poll entry back to its slot.
      polled[count] = pollfd{fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
      which[count++] = i;
    }
    // EINTR starts another round with a fresh remaining time; any other poll error abandons the
    // loop.
    if (::poll(polled, count, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const int i = which[k];
      if (i == 0) {
        const ssize_t n = ::write(fds[0], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // Stdin closes once all input is written, or on an error such as EPIPE when the child
        // stopped reading, so the child sees end of file.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(fds[0]);
        continue;
      }
      std::string& sink = i == 1 ? finished.out : finished.err;
      char buffer[65536];
      // One read per ready descriptor per round; the rest comes in later rounds.
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(fds[i]);
      }
    }
  }
  for (int& fd : fds) close_fd(fd);
  int status = 0;
  // The child is reaped even after a timeout; it was sent SIGKILL, so the blocking wait returns.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Shell-style status: 124 for a timeout as timeout(1) reports it, 128 plus the signal for a
  // killed child, e.g. 137 for SIGKILL (9).
  if (timed_out) {
    finished.status = 124;
  } else if (WIFEXITED(status)) {
    finished.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    finished.status = 128 + WTERMSIG(status);
  }
  return finished;
}

// The repositories of the sandboxes this test process made, one of each kind: a table builds
// many sandboxes alike, and copying files is much cheaper than the eight git runs of a set-up.
// Removed when the process ends.
class RepositoryTemplates {
 public:
  struct Template {
    fs::path folder;       // holds repo/ and, when there is one, origin.git/
    std::string made_in;   // the sandbox root it was made in, named in repo/.git/config
  };
  // Runs at process exit, as the object is a function-local static, removing every template
  // folder.
  ~RepositoryTemplates() {
    std::error_code ignored;
    for (const auto& [key, made] : made_) fs::remove_all(made.folder, ignored);
  }
  // The pointer stays valid because std::map keeps its elements in place as more are added.
  const Template* find(const std::string& key) const {
    auto found = made_.find(key);
    return found == made_.end() ? nullptr : &found->second;
  }
  // Copies repo/ and, when present, origin.git/ from a freshly set-up sandbox into a new temporary
  // folder; copy_symlinks copies links as links.
  void keep(const std::string& key, const fs::path& root) {
    Template made{make_temp_root(), root.string()};
    fs::copy(root / "repo", made.folder / "repo", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (fs::exists(root / "origin.git")) {
      fs::copy(root / "origin.git", made.folder / "origin.git",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    made_.emplace(key, std::move(made));
  }

 private:
  std::map<std::string, Template> made_;
};

RepositoryTemplates& repository_templates() {
  // Made on first use and shared by every Sandbox of the process.
  static RepositoryTemplates templates;
  return templates;
}

std::string template_key(const SandboxOptions& options) {
  // Every option that make_repository reads is part of the key, one per line, with "-" for a
  // missing git_date.
  return fmt::format("{}\n{}\n{}\n{}", options.branch, options.initial_commit, options.origin,
                     options.git_date.value_or("-"));
}

// Searches again after the inserted text, so a replacement that contains `from` is not replaced
// again: "/a" to "/a/b" in "/a/x" gives "/a/b/x".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string CommandResult::describe() const {
  return fmt::format("status: {}\n--- stdout ---\n{}\n--- stderr ---\n{}\n--- end ---", status, out, err);
}

// root_ exists before the try block, so the catch can remove it; the destructor does not run for
// an object whose constructor threw.
Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)), root_(make_temp_root()) {
  try {
    for (const char* folder : {"home/.config", "home/.cache", "home/.local/share", "bin", "repo", "tmp",
                               "fake-log", "fake-rules"}) {
      fs::create_directories(root_ / folder);
    }
    write_whole(home() / ".config" / "quillkit.yaml", "editor: ''\n");

    std::vector<std::string> fakes;
    // Every regular file of fakes_dir goes into bin, replacing any earlier copy; each except the
    // shared library gets a rules variable below.
    for (const auto& entry : fs::directory_iterator(fakes_dir)) {
      if (!entry.is_regular_file()) continue;
      fs::copy_file(entry.path(), bin() / entry.path().filename(), fs::copy_options::overwrite_existing);
      if (entry.path().filename() != fake_library) fakes.push_back(entry.path().filename().string());
    }

    env_["HOME"] = home().string();
    env_["XDG_CONFIG_HOME"] = (home() / ".config").string();
    env_["XDG_CACHE_HOME"] = (home() / ".cache").string();
    env_["XDG_DATA_HOME"] = (home() / ".local" / "share").string();
    env_["TMPDIR"] = (root_ / "tmp").string();
    // LC_ALL=C keeps messages and sorting independent of the machine's locale.
    env_["LC_ALL"] = "C";
    env_["PATH"] = search_path(bin());
    env_["TERM"] = "xterm";
    // GIT_CONFIG_NOSYSTEM keeps the machine's system git config out, and GIT_TERMINAL_PROMPT=0
    // makes git fail instead of asking for credentials.
    env_["GIT_CONFIG_NOSYSTEM"] = "1";
    env_["GIT_TERMINAL_PROMPT"] = "0";
    env_["FAKE_LOG_DIR"] = log_dir().string();
    // A fake named my-tool.sh gets FAKE_MY_TOOL_SH_RULES pointing at fake-rules/my-tool.sh.
    for (const auto& fake : fakes) env_["FAKE_" + fake_var(fake) + "_RULES"] = (root_ / "fake-rules" / fake).string();
    env_["FAKE_CLAUDE_SAVE_STDIN"] = "1";
    // A fixed author and committer date makes commit hashes repeat from run to run.
    if (options_.git_date) {
      env_["GIT_AUTHOR_DATE"] = *options_.git_date;
      env_["GIT_COMMITTER_DATE"] = *options_.git_date;
    }
    for (const char* name : forwarded_variables) {
      // Forwarded only when set in the test's environment.
      if (const char* value = std::getenv(name)) env_[name] = value;
    }

    setup_repository();
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw;
  }
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// On a cache hit repo and origin are copied from the template; otherwise git builds them and the
// result becomes the template for later sandboxes with the same options.
void Sandbox::setup_repository() {
  const std::string key = template_key(options_);
  if (const auto* made = repository_templates().find(key)) {
    const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing;
    fs::copy(made->folder / "repo", repo(), options);
    if (fs::exists(made->folder / "origin.git")) fs::copy(made->folder / "origin.git", origin(), options);
    // The remote's address is the one absolute path in the copy.
    const fs::path config = repo() / ".git" / "config";
    // A template made in /tmp/varnelo-e2e-AAAAAA has its origin at
    // /tmp/varnelo-e2e-AAAAAA/origin.git in the config; that prefix becomes this sandbox's root.
    write_whole(config, replace_all(read_whole(config).value_or(""), made->made_in, root_.string()));
    return;
  }
  make_repository();
  // Stored after make_repository, so the template holds the finished repository.
  repository_templates().keep(key, root_);
}

void Sandbox::make_repository() {
  // Identity and signing go into the repository's own config because HOME is the sandbox home,
  // which has no global git config.
  must_run({"git", "init", "-q", "-b", options_.branch}, repo());
  must_run({"git", "config", "user.name", "Varnelo Tester"}, repo());
  must_run({"git", "config", "user.email", "tester@example.com"}, repo());
  must_run({"git", "config", "commit.gpgsign", "false"}, repo());
  if (options_.initial_commit) {
    write_whole(repo() / "README.md", "# sandbox\n");
    must_run({"git", "add", "README.md"}, repo());
    must_run({"git", "commit", "-q", "-m", "Initial commit"}, repo());
  }
  if (options_.origin) {
    // Run in root_ because git init creates the origin folder itself.
    must_run({"git", "init", "-q", "--bare", "-b", options_.branch, origin().string()}, root_);
    must_run({"git", "remote", "add", "origin", origin().string()}, repo());
  }
}

void Sandbox::must_run(const std::vector<std::string>& argv, const fs::path& cwd) const {
  // Any nonzero status throws with the command line and both outputs; during construction the
  // catch then removes the root.
  CommandResult result = run(argv, "", cwd);
  if (result.status != 0) {
    std::string line;
    for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
    throw std::runtime_error(fmt::format("sandbox set-up failed: {}\n{}", line, result.describe()));
  }
}

void Sandbox::set_env(const std::string& name, const std::string& value) { env_[name] = value; }

void Sandbox::unset_env(const std::string& name) { env_.erase(name); }

std::vector<std::string> Sandbox::env() const {
  std::vector<std::string> entries;
  // Rebuilt on each call, so set_env and unset_env affect every later run and spawn.
  for (const auto& [name, value] : env_) entries.push_back(name + "=" + value);
  return entries;
}

// Relative paths are taken inside the repository: "src/a.txt" becomes repo()/src/a.txt.
fs::path Sandbox::resolve(const fs::path& path) const { return path.is_absolute() ? path : repo() / path; }

CommandResult Sandbox::run(const std::vector<std::string>& argv, const std::string& input,
                           const std::optional<fs::path>& cwd) const {
  auto path = env_.find("PATH");
  // A relative cwd is resolved under the repository as well.
  return run_direct(argv, env(), path == env_.end() ? "" : path->second, resolve(cwd.value_or(repo())), input,
                    std::chrono::seconds(run_time_limit_seconds));
}

CommandResult Sandbox::varnelo(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {std::string(varnelo_binary)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

std::string Sandbox::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult result = run(argv);
  // A failing git command adds a nonfatal failure and still returns its stdout, so the test goes
  // on.
  if (result.status != 0) {
    std::string line;
    for (const auto& arg : argv) line += (line.empty() ? "" : " ") + platform::text::debug_quote(arg);
    ADD_FAILURE() << "git failed: " << line << "\n" << result.describe();
  }
  return result.out;
}

PtyOptions Sandbox::pty_options(const std::vector<std::string>& argv, bool stdout_pipe,
                                const std::optional<fs::path>& cwd) const {
  PtyOptions options;
  options.argv = argv;
  options.env = env();
  options.working_directory = resolve(cwd.value_or(repo())).string();
  options.stdout_pipe = stdout_pipe;
  return options;
}

PtyProcess Sandbox::spawn(const std::vector<std::string>& argv, bool stdout_pipe,
                          const std::optional<fs::path>& cwd) const {
  // PtyProcess can be neither copied nor moved; returning a prvalue relies on guaranteed copy
  // elision, so callers must initialize their object straight from the call.
  return PtyProcess(pty_options(argv, stdout_pipe, cwd));
}

PtyProcess Sandbox::spawn_varnelo(const std::vector<std::string>& args, bool stdout_pipe) const {
  std::vector<std::string> argv = {std::string(varnelo_binary)};
  argv.insert(argv.end(), args.begin(), args.end());
  return PtyProcess(pty_options(argv, stdout_pipe));
}

void Sandbox::write_file(const fs::path& path, std::string_view content) const {
  fs::path target = resolve(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  write_whole(target, content);
}

std::string Sandbox::read_file(const fs::path& path) const {
  auto content = read_whole(resolve(path));
  if (!content) {
    ADD_FAILURE() << "cannot read " << resolve(path);
    return {};
  }
  return *content;
}

void Sandbox::write_program(const std::string& name, std::string_view script) const {
  fs::path target = bin() / name;
  std::error_code ignored;
  // Removed first so the new script is a new file rather than a rewrite of one a running process
  // may have open.
  fs::remove(target, ignored);
  write_whole(target, script);
  // Mode 0755: owner may do everything, group and others may read and run.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void Sandbox::remove_program(const std::string& name) const {
  std::error_code ignored;
  fs::remove(bin() / name, ignored);
}

// Lower-case letters become upper case and "-" and "." become "_", everything else stays:
// "git-lfs.sh" gives "GIT_LFS_SH".
std::string Sandbox::fake_var(const std::string& program) {
  std::string var;
  for (char c : program) {
    if (c >= 'a' && c <= 'z') {
      var.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == '-' || c == '.') {
      var.push_back('_');
    } else {
      var.push_back(c);
    }
  }
  return var;
}

void Sandbox::fake_rule(const std::string& program, std::string_view match, std::string_view stdout_text,
                        std::string_view stderr_text, int status, int times) {
  fs::path folder = root_ / "fake-rules" / program;
  fs::create_directories(folder);
  // Rules are numbered per program from 1 in call order and the count persists across calls: the
  // second rule for a fake writes 2.stdout, 2.stderr, 2.status, 2.times when times is positive,
  // then 2.match.
  int k = ++rule_counts_[program];
  fs::path rule = folder / std::to_string(k);
  // The match file goes last: the fake stops at the first number without one.
  write_whole(rule.string() + ".stdout", stdout_text);
  write_whole(rule.string() + ".stderr", stderr_text);
  write_whole(rule.string() + ".status", std::to_string(status));
  if (times > 0) write_whole(rule.string() + ".times", std::to_string(times));
  write_whole(rule.string() + ".match", match);
}

std::vector<std::vector<std::string>> Sandbox::fake_calls(const std::string& program) const {
  std::vector<std::vector<std::string>> calls;
  for (int n = 1;; ++n) {
    // Reads <program>.1.args, .2.args and so on until the first missing number; each file holds
    // the arguments split at NUL bytes.
    auto bytes = read_whole(log_dir() / fmt::format("{}.{}.args", program, n));
    if (!bytes) break;
    calls.push_back(split_nul_terminated(*bytes));
  }
  return calls;
}

std::optional<std::string> Sandbox::fake_stdin(const std::string& program, std::size_t index) const {
  // index is zero-based and the log files one-based: index 0 reads <program>.1.stdin.
  return read_whole(log_dir() / fmt::format("{}.{}.stdin", program, index + 1));
}

std::string Sandbox::fake_log(const std::string& program) const {
  // Empty when the fake wrote no log.
  return read_whole(log_dir() / (program + ".log")).value_or("");
}

// Replaces, line by line, the value of any line that starts with one of keys followed by ": " but
// not ": null", keeping its newline: "started_at: 12:00" becomes "started_at: <time>" while
// "started_at: null" stays; keys match at the line start only, so indented keys must include their
// indentation.
std::string mask_times(std::string_view yaml, const std::vector<std::string_view>& keys) {
  std::string out;
  std::size_t start = 0;
  while (start < yaml.size()) {
    std::size_t end = yaml.find('\n', start);
    end = end == std::string_view::npos ? yaml.size() : end + 1;
    std::string_view line = yaml.substr(start, end - start);
    bool masked = false;
    for (std::string_view key : keys) {
      // rest is what follows the key; min keeps substr in range for lines shorter than the key.
      const std::string_view rest = line.substr(std::min(line.size(), key.size()));
      if (line.starts_with(key) && rest.starts_with(": ") && !rest.starts_with(": null")) {
        out += key;
        out += ": <time>";
        if (line.ends_with('\n')) out += '\n';
        masked = true;
      }
    }
    if (!masked) out += line;
    start = end;
  }
  return out;
}

}  // namespace varnelo::test
