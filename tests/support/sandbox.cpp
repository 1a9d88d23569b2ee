#include "sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace varnelo::test {
namespace fs = std::filesystem;
namespace process = varnelo::platform::process;

namespace {

constexpr int run_time_limit_seconds = 60;
constexpr std::string_view fake_library = "fake-lib.sh";

// Sanitizer settings of the test run reach the sanitized binary, which gets no other variable
// of the test's environment.
constexpr const char* forwarded_variables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

fs::path make_temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/varnelo-e2e-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  // Canonical, so paths compare equal to what git and the program print.
  return fs::canonical(pattern);
}

// The folder holding `program` on the test process's own PATH, if any.
std::optional<fs::path> folder_of(const std::string& program) {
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
  std::vector<std::string> folders = {bin.string(), "/usr/bin", "/bin"};
  for (const char* program : {"sh", "git"}) {
    auto folder = folder_of(program);
    if (!folder) continue;
    if (std::find(folders.begin(), folders.end(), folder->string()) == folders.end()) {
      folders.push_back(folder->string());
    }
  }
  std::string joined;
  for (const auto& folder : folders) joined += (joined.empty() ? "" : ":") + folder;
  return joined;
}

void write_whole(const fs::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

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

}  // namespace

std::string CommandResult::describe() const {
  return fmt::format("status: {}\n--- stdout ---\n{}\n--- stderr ---\n{}\n--- end ---", status, out, err);
}

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)), root_(make_temp_root()) {
  try {
    for (const char* folder : {"home/.config", "home/.cache", "home/.local/share", "bin", "repo", "tmp",
                               "fake-log", "fake-rules"}) {
      fs::create_directories(root_ / folder);
    }
    write_whole(home() / ".config" / "quillkit.yaml", "editor: ''\n");

    std::vector<std::string> fakes;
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
    env_["LC_ALL"] = "C";
    env_["PATH"] = search_path(bin());
    env_["TERM"] = "xterm";
    env_["GIT_CONFIG_NOSYSTEM"] = "1";
    env_["GIT_TERMINAL_PROMPT"] = "0";
    env_["FAKE_LOG_DIR"] = log_dir().string();
    for (const auto& fake : fakes) env_["FAKE_" + fake_var(fake) + "_RULES"] = (root_ / "fake-rules" / fake).string();
    env_["FAKE_CLAUDE_SAVE_STDIN"] = "1";
    if (options_.git_date) {
      env_["GIT_AUTHOR_DATE"] = *options_.git_date;
      env_["GIT_COMMITTER_DATE"] = *options_.git_date;
    }
    for (const char* name : forwarded_variables) {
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

void Sandbox::setup_repository() {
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
    must_run({"git", "init", "-q", "--bare", "-b", options_.branch, origin().string()}, root_);
    must_run({"git", "remote", "add", "origin", origin().string()}, repo());
  }
}

void Sandbox::must_run(const std::vector<std::string>& argv, const fs::path& cwd) const {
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
  for (const auto& [name, value] : env_) entries.push_back(name + "=" + value);
  return entries;
}

fs::path Sandbox::resolve(const fs::path& path) const { return path.is_absolute() ? path : repo() / path; }

CommandResult Sandbox::run(const std::vector<std::string>& argv, const std::string& input,
                           const std::optional<fs::path>& cwd) const {
  // `env -i` gives the child exactly env(); `timeout` keeps a hanging child from hanging the test.
  process::Command command;
  command.program = "env";
  command.args.push_back("-i");
  for (auto& entry : env()) command.args.push_back(std::move(entry));
  for (const char* word : {"timeout", "-k", "5"}) command.args.push_back(word);
  command.args.push_back(std::to_string(run_time_limit_seconds));
  command.args.insert(command.args.end(), argv.begin(), argv.end());
  command.working_directory = resolve(cwd.value_or(repo())).string();
  command.stdin_mode = process::Stream::capture;
  command.input = input;

  process::Result result = process::run(command);
  CommandResult finished;
  if (!result) {
    finished.err = result.error().message;
    return finished;
  }
  const process::Output& output = *result;
  if (output.exit_code) {
    finished.status = *output.exit_code;
  } else if (output.signal) {
    finished.status = 128 + *output.signal;
  }
  finished.out = output.stdout_bytes;
  finished.err = output.stderr_bytes;
  return finished;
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
  fs::remove(target, ignored);
  write_whole(target, script);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void Sandbox::remove_program(const std::string& name) const {
  std::error_code ignored;
  fs::remove(bin() / name, ignored);
}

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
    auto bytes = read_whole(log_dir() / fmt::format("{}.{}.args", program, n));
    if (!bytes) break;
    calls.push_back(split_nul_terminated(*bytes));
  }
  return calls;
}

std::optional<std::string> Sandbox::fake_stdin(const std::string& program, std::size_t index) const {
  return read_whole(log_dir() / fmt::format("{}.{}.stdin", program, index + 1));
}

std::string Sandbox::fake_log(const std::string& program) const {
  return read_whole(log_dir() / (program + ".log")).value_or("");
}

std::string mask_times(std::string_view yaml, const std::vector<std::string_view>& keys) {
  std::string out;
  std::size_t start = 0;
  while (start < yaml.size()) {
    std::size_t end = yaml.find('\n', start);
    end = end == std::string_view::npos ? yaml.size() : end + 1;
    std::string_view line = yaml.substr(start, end - start);
    bool masked = false;
    for (std::string_view key : keys) {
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
