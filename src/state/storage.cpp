/*
 * Keeps the tool's state as YAML files in a `.commit_message` folder at the working tree's top:
 * one file per branch (its name percent-encoded), plus `repo.yaml` and `github.yaml`, and a global
 * `quillkit.yaml` under the user's `.config`. Reading goes from text to a parsed document, then
 * through `read_struct`, which hands each field by its table index to the typed `read_into`
 * overloads. Writing builds `Value` mappings with the same keys and writes them atomically. Every
 * save takes the same steps: refuse a linked state folder, make sure the folder and its ignore
 * file exist, take one timestamp, read the existing file strictly, merge the new values over it,
 * then write. Loaders return nothing on any failure, while savers either stop the run or, in the
 * branch saver's `try` form, return the error.
 */
#include "state/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "state/repository_checks.hpp"
#include "platform/text.hpp"
#include "prompts/prompts.hpp"

namespace varnelo::storage {
namespace {

namespace yaml = platform::yaml;
namespace files = platform::files;
namespace console = platform::console;
namespace text = platform::text;
using platform::Done;
using yaml::Status;
using yaml::Expected;
using yaml::Field;
using yaml::Node;
using yaml::Value;

// The logger is looked up by name on each call, so every record this file writes is filed under
// "varnelo::storage".
std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::storage"); }

// ---------------------------------------------------------------------------------------------
// Field readers

Status read_into(std::string& out, const Node& node, const std::string& path) {
  // This is the required-text reader: a node that read_text refuses makes VARNELO_TRY hand that
  // error back to the caller, and `out` is left as it was.
  out = VARNELO_TRY(yaml::read_text(node, path));
  return Done{};
}

// The optional readers share one rule: a YAML null clears the field and is not an error, and any
// other node must read the same way as the required form. This is what lets the writers below
// store unset fields as null and read them back unchanged.
Status read_into(std::optional<std::string>& out, const Node& node, const std::string& path) {
  if (yaml::is_null(node)) {
    out.reset();
    return Done{};
  }
  out = VARNELO_TRY(yaml::read_text(node, path));
  return Done{};
}

Status read_into(std::optional<std::vector<std::string>>& out, const Node& node, const std::string& path) {
  if (yaml::is_null(node)) {
    out.reset();
    return Done{};
  }
  // A scalar or mapping where a list belongs is a type error that names "a sequence". Each element
  // gets its own path from element_path, so an error points at the bad item by its index, and the
  // first bad item ends the whole read.
  if (node.kind != yaml::Kind::sequence) return yaml::invalid_type(node, "a sequence", path);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    items.push_back(VARNELO_TRY(yaml::read_text(*node.items[i], yaml::element_path(path, i))));
  }
  out = std::move(items);
  return Done{};
}

Status read_into(std::optional<std::int32_t>& out, const Node& node, const std::string& path) {
  if (yaml::is_null(node)) {
    out.reset();
    return Done{};
  }
  // read_integer is bounded to the int32 range, so a stored 3000000000 is refused with an "i32"
  // error instead of wrapping. After that check the cast cannot narrow.
  out = static_cast<std::int32_t>(VARNELO_TRY(yaml::read_integer(node, INT32_MIN, INT32_MAX, "i32", path)));
  return Done{};
}

// Used for GithubSpace's id, which is a required field, so null is not accepted here.
Status read_into(std::int64_t& out, const Node& node, const std::string& path) {
  out = VARNELO_TRY(yaml::read_integer(node, INT64_MIN, INT64_MAX, "i64", path));
  return Done{};
}

// Each space is read through github_space_from_yaml with its element path. All five of a space's
// fields are required, so one incomplete space fails the whole list.
Status read_into(std::optional<std::vector<GithubSpace>>& out, const Node& node, const std::string& path) {
  if (yaml::is_null(node)) {
    out.reset();
    return Done{};
  }
  if (node.kind != yaml::Kind::sequence) return yaml::invalid_type(node, "a sequence", path);
  std::vector<GithubSpace> items;
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    items.push_back(VARNELO_TRY(github_space_from_yaml(*node.items[i], yaml::element_path(path, i))));
  }
  out = std::move(items);
  return Done{};
}

// Parses one document and reads it as a record whose fields are filled by `on_field`.
template <typename Record>
Expected<Record> read_record(std::string_view content, std::string_view struct_name, std::span<const Field> fields,
                             const std::function<Status(Record&, std::size_t, const Node&, const std::string&)>& on_field) {
  // A text that does not parse as YAML returns the parser's error before any record is built.
  auto document = yaml::parse_document(content);
  if (!document) return document.error();
  // The record is default-constructed, so any field that read_struct never hands to the callback
  // keeps its default value.
  Record record;
  // The root path is the empty string. The callback gets the field's index in `fields`, so each
  // caller's switch must list the members in the same order as its table.
  VARNELO_TRY(yaml::read_struct(*document.value(), struct_name, fields, "",
                                [&](std::size_t index, const Node& value, const std::string& path) {
                                  return on_field(record, index, value, path);
                                }));
  return record;
}

// ---------------------------------------------------------------------------------------------
// Diagnostic forms

std::string debug_text_list(const std::vector<std::string>& items) {
  // Builds "[a, b]", with each item in debug_quote's form and ", " between them; an empty list
  // gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(items[i]);
  }
  return out + "]";
}

std::string debug_optional_list(const std::optional<std::vector<std::string>>& items) {
  // Gives "None" when unset, so an unset list and an empty one ("Some([])") stay apart in the
  // logs.
  return items ? "Some(" + debug_text_list(*items) + ")" : "None";
}

std::string debug_optional_int(const std::optional<std::int32_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// For example, the name "X" with the pairs (a, "1") and (b, "2") gives "X { a: 1, b: 2 }". The
// values are put in as they are, so callers quote them first.
std::string debug_record(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out = std::string(name) + " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
  return out + " }";
}

// ---------------------------------------------------------------------------------------------
// Branch file names

bool must_encode(unsigned char c) {
  // Control bytes below 0x20, DEL, both slashes, '%' and the other listed characters are escaped.
  // Including '%' keeps the escape itself decodable, and bytes from 0x80 up pass through, so UTF-8
  // branch names keep their letters.
  static constexpr std::string_view kReserved = "/\\%<>:\"|?*";
  return c < 0x20 || c == 0x7F || kReserved.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_stem(std::string_view branch) {
  std::string out;
  out.reserve(branch.size());
  for (char c : branch) {
    const auto byte = static_cast<unsigned char>(c);
    if (must_encode(byte)) {
      // Each escaped byte is written as two uppercase hex digits: "feature/login" becomes
      // "feature%2Flogin" and "50%" becomes "50%25".
      out += fmt::format("%{:02X}", static_cast<unsigned>(byte));
    } else {
      out += c;
    }
  }
  // These two stems belong to the repository's own files.
  if (out == "repo" || out == "github") {
    // Only the first letter is escaped: "repo" becomes "%72epo" and "github" becomes "%67ithub".
    // This means no branch can ever map to repo.yaml or github.yaml.
    out = fmt::format("%{:02X}", static_cast<unsigned>(static_cast<unsigned char>(out[0]))) + out.substr(1);
  }
  return out;
}

// Accepts both cases of hex digit and returns -1 for any other character. Lowercase escapes are
// still refused later, by the round-trip check in storage_branch_from_file_name, because
// encode_stem only writes uppercase.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// File access with the savers' stops

std::string join(const std::string& folder, std::string_view name) {
  // Joins the two parts with std::filesystem, so the platform's separator is used and a trailing
  // separator on `folder` is not doubled.
  return (std::filesystem::path(folder) / std::filesystem::path(std::string(name))).string();
}

// `.commit_message` may come with a cloned repository: as a symbolic link it would make every
// save write wherever the link points, so it is refused before anything is read or written.
void refuse_linked_state_folder(const std::string& base_directory) {
  // It checks the folder that storage_directory picks, which is the one at the working tree's top,
  // not necessarily the one under base_directory.
  const std::string folder = storage_directory(base_directory);
  struct stat info {};
  // A missing folder (lstat fails) or a real directory passes quietly. lstat is used rather than
  // stat so that the link itself is seen, not its target.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
  console::print_error(fmt::format("The state folder {} is a symbolic link; refusing to read or write state through it\n",
                                   text::debug_quote(folder)));
  console::exit_with(1);
}

// A failure of a save step as it is shown: "Failed to create file: \"<path>\": <why>".
platform::Error failure(std::string_view what, const std::string& path, std::string_view why) {
  // The path is shown in debug_quote's form, so odd characters in it cannot break the message
  // line.
  return platform::Error{fmt::format("{}: {}: {}", what, text::debug_quote(path), why)};
}

// Ends the run with a save step's failure (status 101).
void or_stop(const platform::Status<>& status) {
  if (!status) console::stop(status.error().message);
}

template <typename T>
T or_stop(platform::Expected<T> result) {
  if (!result) console::stop(result.error().message);
  return std::move(result).value();
}

// Creates `.commit_message` (or `.config`) when its metadata cannot be read.
platform::Status<> ensure_directory(const std::string& folder, bool log_creation) {
  // An existing folder is never logged or touched, so the "Creating directory" record appears only
  // when something is actually created.
  if (files::exists(folder)) return Done{};
  if (log_creation) logger()->info("Creating directory: {}", folder);
  if (auto created = files::create_directories(folder); !created) {
    return failure("Failed to create directory", folder, created.error().message);
  }
  return Done{};
}

// Reads an existing file for an update; an error when it cannot be read or parsed, so the file
// stays as it was.
template <typename Record>
platform::Expected<Record> read_for_update(const std::string& path,
                                           const std::function<Expected<Record>(std::string_view)>& from_yaml) {
  // A read that fails or is refused becomes "Failed to open file", while a parse failure becomes
  // "Failed to parse YAML". Either way nothing has been written yet.
  auto content = files::read_regular_file(path, kStateFileLimit);
  if (!content) return failure("Failed to open file", path, content.error().message);
  auto record = from_yaml(*content);
  if (!record) return failure("Failed to parse YAML", path, record.error().message);
  return std::move(record.value());
}

// A failed emit and a failure at the write stage both report "Failed to write YAML". Any other
// stage of the atomic write reports "Failed to create file".
platform::Status<> write_yaml_file(const std::string& path, const Expected<std::string>& yaml_text) {
  if (!yaml_text) return failure("Failed to write YAML", path, yaml_text.error().message);
  if (auto written = files::write_file_atomic(path, yaml_text.value()); !written) {
    const files::WriteFailure& failed = written.error();
    if (failed.stage == files::WriteStage::write) return failure("Failed to write YAML", path, failed.message);
    return failure("Failed to create file", path, failed.message);
  }
  return Done{};
}

// Whether a name exists at all (a dangling link included).
bool name_exists(const std::string& path) {
  struct stat info {};
  // lstat is used rather than stat so that a link whose target is missing still counts as a taken
  // name and is never written through blindly.
  return ::lstat(path.c_str(), &info) == 0;
}

// The state folder's own ignore file: "*" ignores everything in the folder, itself included, so
// no `git add -A` takes our state into a commit.
constexpr std::string_view kIgnoreEverything = "*\n";

// Creates the state folder when missing, with its .gitignore. An existing folder without one
// gets it too, unless git tracks files in it: then the team shares the folder on purpose.
platform::Status<> ensure_state_directory(const std::string& base_directory, bool log_creation) {
  const std::string folder = storage_directory(base_directory);
  // `existed` is taken before ensure_directory runs, so a folder created here always gets its
  // .gitignore without asking git.
  const bool existed = files::exists(folder);
  VARNELO_TRY(ensure_directory(folder, log_creation));
  const std::string ignore_file = join(folder, ".gitignore");
  // Anything already at the .gitignore name is left as it is, whatever it contains.
  if (name_exists(ignore_file)) return Done{};
  // The state folder's parent is the working tree's top. An empty parent becomes "." for the git
  // query, which looks for tracked files under ".commit_message" relative to that top.
  const std::filesystem::path top = std::filesystem::path(folder).parent_path();
  if (existed && path_utils::git_tracks_files_under(top.empty() ? "." : top.string(), ".commit_message")) return Done{};
  if (auto written = files::write_file_atomic(ignore_file, kIgnoreEverything); !written) {
    return failure("Failed to create file", ignore_file, written.error().message);
  }
  return Done{};
}

// Why `folder`, or the folder that would hold it when it is missing, takes no new file; nothing
// when it does. Only asked, nothing is created.
std::optional<std::string> unwritable_reason(const std::string& folder) {
  // Both branches only query the file system, so calling this before a commit leaves no trace
  // behind.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) {
    // Because lstat is used, a symbolic link, even one pointing to a directory, counts as not a
    // directory here and is reported with ENOTDIR's text.
    if (!S_ISDIR(info.st_mode)) return fmt::format("{}: {}", text::debug_quote(folder), files::os_error_text(ENOTDIR));
    // AT_EACCESS makes the check use the effective user and group. Both write and search
    // permission are needed to create a file inside the folder.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return fmt::format("{}: {}", text::debug_quote(folder), files::os_error_text(errno));
    }
    return std::nullopt;
  }
  // When the folder is missing, its direct parent must allow creating it. Only that one level is
  // checked, so a missing parent gives that faccessat's own error.
  const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
  const std::string holder = parent.empty() ? "." : parent.string();
  if (::faccessat(AT_FDCWD, holder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fmt::format("{} cannot be created: {}", text::debug_quote(folder), files::os_error_text(errno));
  }
  return std::nullopt;
}

// This is the lenient reader: a missing, unreadable or unparsable file all give nullopt, with
// nothing shown or logged. Callers that must tell these cases apart use name_exists and
// read_for_update instead.
std::optional<BranchYamlConfig> read_branch_file(const std::string& path) {
  auto content = files::read_regular_file(path, kStateFileLimit);
  if (!content) return std::nullopt;
  auto record = branch_config_from_yaml(*content);
  if (!record) return std::nullopt;
  return std::move(record.value());
}

// A stored text made safe for the terminal line by line: a CR before a line feed ends the
// line (a template written on Windows) and stays as it is; every other control is escaped.
std::string escape_controls_keeping_crlf(std::string_view stored) {
  constexpr std::string_view kCrlf = "\r\n";
  std::string shown;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = stored.find(kCrlf, at);
    // When no CRLF is left, substr with npos takes the rest of the text. For example "a\r\nb" plus
    // an ESC byte becomes "a", the kept CRLF, then "b" with the ESC shown in escape_controls'
    // form. A lone CR or LF goes through escape_controls with everything else.
    shown += text::escape_controls(stored.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return shown;
    shown += kCrlf;
    at = end + kCrlf.size();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers and writers

Expected<BranchYamlConfig> branch_config_from_yaml(std::string_view content) {
  // Table order matters, because the switch below picks the member by index. The fields marked
  // true are the ones held as plain strings (branch_name and created_at); the others are optional
  // members that accept null.
  static constexpr Field kFields[] = {
      {"branch_name", true},        {"created_at", true},          {"updated_at", false},
      {"pr_template", false},       {"commit_message", false},     {"additional_message", false},
      {"last_commit_exit_code", false}, {"issue_id", false},       {"issue_name", false},
      {"issue_description", false}, {"claude_suggestion", false}};
  return read_record<BranchYamlConfig>(
      content, "BranchYamlConfig", kFields,
      [](BranchYamlConfig& c, std::size_t index, const Node& value, const std::string& path) -> Status {
        switch (index) {
          case 0: return read_into(c.branch_name, value, path);
          case 1: return read_into(c.created_at, value, path);
          case 2: return read_into(c.updated_at, value, path);
          case 3: return read_into(c.pr_template, value, path);
          case 4: return read_into(c.commit_message, value, path);
          case 5: return read_into(c.additional_message, value, path);
          case 6: return read_into(c.last_commit_exit_code, value, path);
          case 7: return read_into(c.issue_id, value, path);
          case 8: return read_into(c.issue_name, value, path);
          case 9: return read_into(c.issue_description, value, path);
          // The default case covers index 10, the last one, claude_suggestion, so adding a field
          // means adding a case before it.
          default: return read_into(c.claude_suggestion, value, path);
        }
      });
}

// Index 3, github_milestone, is the last entry, so it is the default case.
Expected<RepoYamlConfig> repo_config_from_yaml(std::string_view content) {
  static constexpr Field kFields[] = {
      {"created_at", true}, {"updated_at", false}, {"github_project", false}, {"github_milestone", false}};
  return read_record<RepoYamlConfig>(
      content, "RepoYamlConfig", kFields,
      [](RepoYamlConfig& c, std::size_t index, const Node& value, const std::string& path) -> Status {
        switch (index) {
          case 0: return read_into(c.created_at, value, path);
          case 1: return read_into(c.updated_at, value, path);
          case 2: return read_into(c.github_project, value, path);
          default: return read_into(c.github_milestone, value, path);
        }
      });
}

// Here github_spaces comes first in the table, so index 0 is the list and the default case is
// updated_at.
Expected<GithubYamlConfig> github_config_from_yaml(std::string_view content) {
  static constexpr Field kFields[] = {{"github_spaces", false}, {"created_at", true}, {"updated_at", false}};
  return read_record<GithubYamlConfig>(
      content, "GithubYamlConfig", kFields,
      [](GithubYamlConfig& c, std::size_t index, const Node& value, const std::string& path) -> Status {
        switch (index) {
          case 0: return read_into(c.github_spaces, value, path);
          case 1: return read_into(c.created_at, value, path);
          default: return read_into(c.updated_at, value, path);
        }
      });
}

// A nested reader: it takes the node and its path so that errors name the space's position under
// github_spaces. The id is read as a 64-bit integer, and the other four fields are required text.
Expected<GithubSpace> github_space_from_yaml(const Node& node, const std::string& path) {
  static constexpr Field kFields[] = {
      {"id", true}, {"name", true}, {"full_name", true}, {"url", true}, {"description", true}};
  GithubSpace space;
  VARNELO_TRY(yaml::read_struct(node, "GithubSpace", kFields, path,
                                [&](std::size_t index, const Node& value, const std::string& field_path) {
                                  switch (index) {
                                    case 0: return read_into(space.id, value, field_path);
                                    case 1: return read_into(space.name, value, field_path);
                                    case 2: return read_into(space.full_name, value, field_path);
                                    case 3: return read_into(space.url, value, field_path);
                                    default: return read_into(space.description, value, field_path);
                                  }
                                }));
  return space;
}

// Every key is written in the reader's order, with unset ones written as null, so a file written
// here reads back into an equal record through branch_config_from_yaml.
Expected<std::string> branch_config_to_yaml(const BranchYamlConfig& c) {
  Value additional = Value::null();
  if (c.additional_message) {
    std::vector<Value> items;
    for (const std::string& line : *c.additional_message) items.push_back(Value::of(line));
    additional = Value::sequence(std::move(items));
  }
  // The exit code is widened to int64 for Value::of; when it is read back, it is checked against
  // the int32 range.
  const Value exit_code = c.last_commit_exit_code ? Value::of(std::int64_t{*c.last_commit_exit_code}) : Value::null();
  return yaml::emit(Value::mapping({
      {"branch_name", Value::of(c.branch_name)},
      {"created_at", Value::of(c.created_at)},
      {"updated_at", Value::optional_text(c.updated_at)},
      {"pr_template", Value::optional_text(c.pr_template)},
      {"commit_message", Value::optional_text(c.commit_message)},
      {"additional_message", additional},
      {"last_commit_exit_code", exit_code},
      {"issue_id", Value::optional_text(c.issue_id)},
      {"issue_name", Value::optional_text(c.issue_name)},
      {"issue_description", Value::optional_text(c.issue_description)},
      {"claude_suggestion", Value::optional_text(c.claude_suggestion)},
  }));
}

// created_at is always present, and the three optional fields are written as null when unset.
Expected<std::string> repo_config_to_yaml(const RepoYamlConfig& c) {
  return yaml::emit(Value::mapping({
      {"created_at", Value::of(c.created_at)},
      {"updated_at", Value::optional_text(c.updated_at)},
      {"github_project", Value::optional_text(c.github_project)},
      {"github_milestone", Value::optional_text(c.github_milestone)},
  }));
}

// All five fields are always written, matching the reader, which requires all five.
Value github_space_to_yaml(const GithubSpace& space) {
  return Value::mapping({
      {"id", Value::of(space.id)},
      {"name", Value::of(space.name)},
      {"full_name", Value::of(space.full_name)},
      {"url", Value::of(space.url)},
      {"description", Value::of(space.description)},
  });
}

Expected<std::string> github_config_to_yaml(const GithubYamlConfig& c) {
  // An unset list is written as null and an empty list as an empty sequence, and the reader keeps
  // the two apart.
  Value spaces = Value::null();
  if (c.github_spaces) {
    std::vector<Value> items;
    for (const GithubSpace& space : *c.github_spaces) items.push_back(github_space_to_yaml(space));
    spaces = Value::sequence(std::move(items));
  }
  return yaml::emit(Value::mapping({
      {"github_spaces", spaces},
      {"created_at", Value::of(c.created_at)},
      {"updated_at", Value::optional_text(c.updated_at)},
  }));
}

// Only the editor key is written, and it is null when no editor is set.
Expected<std::string> global_config_to_yaml(const GlobalYamlConfig& c) {
  return yaml::emit(Value::mapping({{"editor", Value::optional_text(c.editor)}}));
}

// Builds the log form of a branch record: text fields are quoted, and optional ones show as
// Some(...) or None.
std::string debug(const BranchYamlConfig& c) {
  return debug_record("BranchYamlConfig",
                      {{"branch_name", text::debug_quote(c.branch_name)},
                       {"created_at", text::debug_quote(c.created_at)},
                       {"updated_at", text::debug_optional(c.updated_at)},
                       {"pr_template", text::debug_optional(c.pr_template)},
                       {"commit_message", text::debug_optional(c.commit_message)},
                       {"additional_message", debug_optional_list(c.additional_message)},
                       {"last_commit_exit_code", debug_optional_int(c.last_commit_exit_code)},
                       {"issue_id", text::debug_optional(c.issue_id)},
                       {"issue_name", text::debug_optional(c.issue_name)},
                       {"issue_description", text::debug_optional(c.issue_description)},
                       {"claude_suggestion", text::debug_optional(c.claude_suggestion)}});
}

std::string debug(const RepoYamlConfig& c) {
  return debug_record("RepoYamlConfig", {{"created_at", text::debug_quote(c.created_at)},
                                         {"updated_at", text::debug_optional(c.updated_at)},
                                         {"github_project", text::debug_optional(c.github_project)},
                                         {"github_milestone", text::debug_optional(c.github_milestone)}});
}

std::string debug(const GithubSpace& s) {
  return debug_record("GithubSpace", {{"id", std::to_string(s.id)},
                                      {"name", text::debug_quote(s.name)},
                                      {"full_name", text::debug_quote(s.full_name)},
                                      {"url", text::debug_quote(s.url)},
                                      {"description", text::debug_quote(s.description)}});
}

// An unset list gives "None", and a set one gives "Some([...])" with each space in debug's record
// form.
std::string debug(const std::optional<std::vector<GithubSpace>>& spaces) {
  if (!spaces) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < spaces->size(); ++i) {
    if (i > 0) out += ", ";
    out += debug((*spaces)[i]);
  }
  return out + "])";
}

std::string debug(const GithubYamlConfig& c) {
  return debug_record("GithubYamlConfig", {{"github_spaces", debug(c.github_spaces)},
                                           {"created_at", text::debug_quote(c.created_at)},
                                           {"updated_at", text::debug_optional(c.updated_at)}});
}

// ---------------------------------------------------------------------------------------------
// Paths

std::string storage_directory(const std::string& base_directory) {
  // A folder holding .git is a working tree's top already; otherwise git names the top, so a
  // run from a sub-folder reads and writes the same state as one from the top.
  if (name_exists(join(base_directory, ".git"))) return join(base_directory, ".commit_message");
  // When git names no top, for example outside a repository, the base directory itself holds the
  // state folder.
  return join(path_utils::git_top_level(base_directory).value_or(base_directory), ".commit_message");
}

// For example, branch "a/b" gives "a%2Fb.yaml".
std::string storage_branch_file_name(std::string_view branch) { return encode_stem(branch) + ".yaml"; }

// This is the inverse of storage_branch_file_name. It gives nullopt for any name that is not
// exactly how some branch's file would be spelled.
std::optional<std::string> storage_branch_from_file_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".yaml";
  // A file named just ".yaml" (an empty stem) is refused, and so is any name with a different
  // suffix.
  if (file_name.size() <= kSuffix.size() || file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  const std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  std::string branch;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] != '%') {
      branch += stem[i];
      continue;
    }
    // A '%' needs two more characters after it: the stem "ab%2" ends too early and is refused.
    if (i + 2 >= stem.size()) return std::nullopt;
    const int high = hex_value(stem[i + 1]);
    const int low = hex_value(stem[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "%2F" gives 2*16+15 = 47, which is '/'.
    branch += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Only the one spelling each branch maps to (this also refuses repo.yaml and github.yaml).
  if (encode_stem(branch) != stem) return std::nullopt;
  return branch;
}

std::string storage_branch_file_path(std::string_view branch, const std::string& base_directory) {
  return join(storage_directory(base_directory), storage_branch_file_name(branch));
}

std::string storage_repo_file_path(const std::string& base_directory) {
  return join(storage_directory(base_directory), "repo.yaml");
}

std::string storage_github_file_path(const std::string& base_directory) {
  return join(storage_directory(base_directory), "github.yaml");
}

// Gives local time as "YYYY-MM-DD HH:MM:SS", 19 characters. Each save takes one stamp and uses it
// for both created_at and updated_at.
std::string storage_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) console::stop("Failed to read the local time");
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, length);
}

// ---------------------------------------------------------------------------------------------
// Merge rules

BranchYamlConfig merge_branch_config(std::optional<BranchYamlConfig> stored, std::string_view branch,
                                     BranchConfigValues values, const std::string& stamp) {
  BranchYamlConfig record;
  // A stored record is kept whole, including its branch_name. Only a new record takes the branch
  // from the argument and created_at from the stamp.
  if (stored) {
    record = std::move(*stored);
  } else {
    record.branch_name = std::string(branch);
    record.created_at = stamp;
    // A new file without an exit code counts as a failed commit; the commit flow only reads
    // that code together with a stored message.
    record.last_commit_exit_code = 1;
  }
  // updated_at always moves forward, even when no value is set.
  record.updated_at = stamp;
  // Each value replaces the stored one only when it is set. Unset means keep, so a merge never
  // clears a field: a stored commit_message "first draft" stays when the values carry only
  // issue_id.
  if (values.pr_template) record.pr_template = std::move(values.pr_template);
  if (values.commit_message) record.commit_message = std::move(values.commit_message);
  if (values.additional_message) record.additional_message = std::move(values.additional_message);
  // A given exit code, 0 included, replaces the 1 that a new record starts with.
  if (values.last_commit_exit_code) record.last_commit_exit_code = values.last_commit_exit_code;
  if (values.issue_id) record.issue_id = std::move(values.issue_id);
  if (values.issue_name) record.issue_name = std::move(values.issue_name);
  if (values.issue_description) record.issue_description = std::move(values.issue_description);
  if (values.claude_suggestion) record.claude_suggestion = std::move(values.claude_suggestion);
  return record;
}

// Same rule as the branch merge: created_at comes from the stored record or the stamp, updated_at
// is always the stamp, and only given values override.
RepoYamlConfig merge_repo_config(std::optional<RepoYamlConfig> stored, std::optional<std::string> github_project,
                                 std::optional<std::string> github_milestone, const std::string& stamp) {
  RepoYamlConfig record;
  if (stored) {
    record = std::move(*stored);
  } else {
    record.created_at = stamp;
  }
  record.updated_at = stamp;
  if (github_project) record.github_project = std::move(github_project);
  if (github_milestone) record.github_milestone = std::move(github_milestone);
  return record;
}

// A given list, even an empty one, replaces the stored list whole. Spaces are not merged one by
// one.
GithubYamlConfig merge_github_config(std::optional<GithubYamlConfig> stored,
                                     std::optional<std::vector<GithubSpace>> github_spaces,
                                     const std::string& stamp) {
  GithubYamlConfig record;
  if (stored) {
    record = std::move(*stored);
  } else {
    record.created_at = stamp;
  }
  record.updated_at = stamp;
  if (github_spaces) record.github_spaces = std::move(github_spaces);
  return record;
}

// ---------------------------------------------------------------------------------------------
// Operations

std::optional<BranchYamlConfig> storage_load_branch_config(std::string_view branch,
                                                           const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_branch_file_path(branch, base_directory);
  // Unlike storage_read_branch_config, this logs the path before the lenient read.
  logger()->info("File Path is {}", path);
  return read_branch_file(path);
}

std::optional<BranchYamlConfig> storage_read_branch_config(std::string_view branch,
                                                           const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  return read_branch_file(storage_branch_file_path(branch, base_directory));
}

// The strict reader: a missing file gives nullopt, but a file that is present yet unreadable or
// unparsable stops the run with read_for_update's message, rather than looking absent.
std::optional<BranchYamlConfig> storage_read_branch_config_or_stop(std::string_view branch,
                                                                   const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_branch_file_path(branch, base_directory);
  if (!name_exists(path)) return std::nullopt;
  return or_stop(read_for_update<BranchYamlConfig>(path, branch_config_from_yaml));
}

// As a side effect, it creates the state folder and its .gitignore without logging. It returns
// true when no name sits at the branch file's path; a dangling link counts as present.
bool storage_branch_config_is_new(std::string_view branch, const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string folder = storage_directory(base_directory);
  logger()->info("path: {}", folder);
  or_stop(ensure_state_directory(base_directory, false));
  const std::string path = storage_branch_file_path(branch, base_directory);
  logger()->info("file_path: {}", path);
  return !name_exists(path);
}

// Only asks unwritable_reason and creates nothing. When no file could be saved, the run ends with
// that reason under a message saying nothing was committed.
void storage_check_state_folder(const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  if (const auto why = unwritable_reason(storage_directory(base_directory))) {
    console::stop("The branch state cannot be saved, so nothing was committed", *why);
  }
}

// The one saver that returns its failure instead of stopping; only the linked-folder refusal still
// ends the run. An existing file that cannot be read or parsed returns before the write, so it
// stays as it was.
platform::Status<> storage_try_save_branch_config(std::string_view branch, const std::string& base_directory,
                                                  BranchConfigValues values) {
  logger()->info("Saving branch config for branch: {} in {}", branch, base_directory);
  refuse_linked_state_folder(base_directory);
  VARNELO_TRY(ensure_state_directory(base_directory, true));
  const std::string stamp = storage_timestamp();
  const std::string path = storage_branch_file_path(branch, base_directory);
  std::optional<BranchYamlConfig> stored;
  if (name_exists(path)) {
    stored = VARNELO_TRY(read_for_update<BranchYamlConfig>(path, branch_config_from_yaml));
    logger()->info("File: {}", platform::log::lazy([&] { return debug(*stored); }));
  }
  const BranchYamlConfig record = merge_branch_config(std::move(stored), branch, std::move(values), stamp);
  return write_yaml_file(path, branch_config_to_yaml(record));
}

void storage_save_branch_config(std::string_view branch, const std::string& base_directory,
                                BranchConfigValues values) {
  // The stopping form: any failure of the try form ends the run with its message.
  or_stop(storage_try_save_branch_config(branch, base_directory, std::move(values)));
}

std::optional<RepoYamlConfig> storage_load_repo_config(const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_repo_file_path(base_directory);
  logger()->info("File Path is {}", path);
  // Only a missing file is created; one that is there but unusable is left to the save to refuse.
  auto content = files::read_regular_file(path, kStateFileLimit);
  // A missing file is created by saving with no project and no milestone, and the new record, with
  // both stamps equal, is returned. If that save fails, the run stops.
  if (!content && !name_exists(path)) return storage_save_repo_config(base_directory, std::nullopt, std::nullopt);
  // A file that is present but unreadable or unparsable gives nullopt and is left untouched, so
  // the next save refuses it.
  if (!content) return std::nullopt;
  auto record = repo_config_from_yaml(*content);
  if (!record) return std::nullopt;
  return std::move(record.value());
}

// Every failure here stops the run. It returns the merged record exactly as it was written.
RepoYamlConfig storage_save_repo_config(const std::string& base_directory, std::optional<std::string> github_project,
                                        std::optional<std::string> github_milestone) {
  logger()->info("Saving repo config in {}", base_directory);
  refuse_linked_state_folder(base_directory);
  or_stop(ensure_state_directory(base_directory, true));
  const std::string stamp = storage_timestamp();
  const std::string path = storage_repo_file_path(base_directory);
  std::optional<RepoYamlConfig> stored;
  if (name_exists(path)) {
    stored = or_stop(read_for_update<RepoYamlConfig>(path, repo_config_from_yaml));
    logger()->info("File: {}", platform::log::lazy([&] { return debug(*stored); }));
  }
  RepoYamlConfig record =
      merge_repo_config(std::move(stored), std::move(github_project), std::move(github_milestone), stamp);
  or_stop(write_yaml_file(path, repo_config_to_yaml(record)));
  return record;
}

// Each failure path is logged at info level and gives nullopt. Nothing is created, unlike the repo
// loader.
std::optional<GithubYamlConfig> storage_load_github_config(const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_github_file_path(base_directory);
  if (!name_exists(path)) {
    logger()->info("No github config file found at: {}", path);
    return std::nullopt;
  }
  auto content = files::read_regular_file(path, kStateFileLimit);
  if (!content) {
    logger()->info("Failed to open github config file: {}", content.error().message);
    return std::nullopt;
  }
  auto record = github_config_from_yaml(*content);
  if (!record) {
    logger()->info("Failed to parse github YAML: {}", record.error().message);
    return std::nullopt;
  }
  logger()->info("Successfully loaded github config: {}", platform::log::lazy([&] { return debug(record.value()); }));
  return std::move(record.value());
}

void storage_save_github_spaces(const std::string& base_directory,
                                std::optional<std::vector<GithubSpace>> github_spaces) {
  logger()->info("Saving github spaces for github: {} in {}", platform::log::lazy([&] { return debug(github_spaces); }), base_directory);
  refuse_linked_state_folder(base_directory);
  or_stop(ensure_state_directory(base_directory, true));
  const std::string stamp = storage_timestamp();
  const std::string path = storage_github_file_path(base_directory);
  std::optional<GithubYamlConfig> stored;
  if (name_exists(path)) {
    // An existing file that cannot be read stops the run before the write, so its spaces are not
    // replaced.
    stored = or_stop(read_for_update<GithubYamlConfig>(path, github_config_from_yaml));
    logger()->info("File: {}", platform::log::lazy([&] { return debug(*stored); }));
  }
  const GithubYamlConfig record = merge_github_config(std::move(stored), std::move(github_spaces), stamp);
  or_stop(write_yaml_file(path, github_config_to_yaml(record)));
}

// An empty config_directory means the user's home directory. A missing HOME, or a root that is not
// a directory, stops the run.
void storage_init_global_config(const std::string& config_directory) {
  std::string root = config_directory;
  if (root.empty()) {
    auto home = platform::dirs::home_dir();
    if (!home) console::stop("User's $HOME should be set");
    root = *home;
  }
  std::error_code error;
  // The error_code overload makes a failure to examine the path count as "not a directory" instead
  // of throwing.
  if (!std::filesystem::is_directory(root, error)) {
    console::stop(
        "User home directory not found. Please set the environment variable HOME or run the command in a "
        "directory with a HOME environment variable set.");
  }
  logger()->info("User home directory: {}", root);
  const std::string config_folder = join(root, ".config");
  or_stop(ensure_directory(config_folder, false));
  const std::string path = join(config_folder, "quillkit.yaml");
  logger()->info("Config path is: {}", path);
  // Any existing name ends the call here; its contents are not read or checked.
  if (files::exists(path)) {
    logger()->info("Config path exists");
    return;
  }
  logger()->info("Config path does not exist");
  // The editor check runs only on the first call, while the file is still missing. Once it has
  // been written, later runs skip the check.
  prompts::prompts_check_editor();
  // The found editor is not stored; the empty text marks the check as done.
  or_stop(write_yaml_file(path, global_config_to_yaml(GlobalYamlConfig{std::string()})));
}

// Writes `content` to a new file whose name TempFile builds from stem and suffix in the state
// folder, and returns its path. Failures to create or write the file come back as the OS error
// text, while state-folder failures stop the run.
platform::Expected<std::string> storage_save_private_file(const std::string& base_directory, std::string_view stem,
                                                          std::string_view suffix, std::string_view content) {
  refuse_linked_state_folder(base_directory);
  or_stop(ensure_state_directory(base_directory, true));
  files::TempFile file;
  if (const int error = file.create(storage_directory(base_directory), stem, suffix)) {
    return platform::unexpected(platform::Error{files::os_error_text(error)});
  }
  if (const int error = file.write(content)) {
    // A failed write removes the file it created, so no partly written file is left behind.
    file.unlink();
    return platform::unexpected(platform::Error{files::os_error_text(error)});
  }
  // keep() is reached only after the whole content was written.
  file.keep();
  return file.path();
}

// Returns the exit status: 0 once the message reached standard output, and 1 when writing it
// failed. A missing file or a record without a template is only a message, while an unreadable
// file stops the run.
int storage_show_pr_template(std::string_view branch, const std::string& base_directory) {
  console::BufferedWriter out;
  // finish both writes and flushes, so a failed write, such as to a closed pipe, is seen before
  // the status is chosen.
  const auto finish = [&](std::string_view message) {
    out.write(message);
    out.flush();
    // What is shown is the command's product: a write that failed makes it fail.
    if (out.error() != 0) {
      console::print_error(fmt::format("Failed to write the PR template to standard output: {}\n",
                                       files::os_error_text(out.error())));
      return 1;
    }
    return 0;
  };
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_branch_file_path(branch, base_directory);
  if (!name_exists(path)) return finish("No previous file found.\n");
  const BranchYamlConfig record = or_stop(read_for_update<BranchYamlConfig>(path, branch_config_from_yaml));
  if (!record.pr_template) return finish("No saved commit template found\n");
  // Templates come from other people's tools too: no control sequence reaches the terminal.
  return finish(escape_controls_keeping_crlf(*record.pr_template) + "\n");
}

}  // namespace varnelo::storage
