// The records' YAML readers and writers.
#include "state/storage.hpp"

#include <cstdint>
#include <functional>
#include <span>

#include "platform/yaml.hpp"

namespace varnelo::storage {
namespace {

namespace yaml = platform::yaml;
using platform::Done;
using yaml::Status;
using yaml::Expected;
using yaml::Field;
using yaml::Node;
using yaml::Value;

// ---------------------------------------------------------------------------------------------
// Field readers

Status read_into(std::string& out, const Node& node, const std::string& path) {
  // A plain string field: the text read by yaml::read_text replaces `out`, and a failure comes
  // back through VARNELO_TRY with the path that names the field.
  out = VARNELO_TRY(yaml::read_text(node, path));
  return Done{};
}

// An explicit null empties the optional rather than failing, so a field written as null reads back
// as absent.
Status read_into(std::optional<std::string>& out, const Node& node, const std::string& path) {
  if (yaml::is_null(node)) {
    out.reset();
    return Done{};
  }
  out = VARNELO_TRY(yaml::read_text(node, path));
  return Done{};
}

// Anything but null or a sequence is an invalid_type error naming the path. Each element is read
// at its own element_path, so an error points at the index. Items gather in a local vector and
// reach `out` only after all of them have read, so a failure midway leaves `out` as it was.
Status read_into(std::optional<std::vector<std::string>>& out, const Node& node, const std::string& path) {
  if (yaml::is_null(node)) {
    out.reset();
    return Done{};
  }
  if (node.kind != yaml::Kind::sequence) return yaml::invalid_type(node, "a sequence", path);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    items.push_back(VARNELO_TRY(yaml::read_text(*node.items[i], yaml::element_path(path, i))));
  }
  out = std::move(items);
  return Done{};
}

// The integer is checked against the int32 range before the cast, with "i32" as the type name, so
// a value such as 3000000000 is refused instead of wrapping.
Status read_into(std::optional<std::int32_t>& out, const Node& node, const std::string& path) {
  if (yaml::is_null(node)) {
    out.reset();
    return Done{};
  }
  out = static_cast<std::int32_t>(VARNELO_TRY(yaml::read_integer(node, INT32_MIN, INT32_MAX, "i32", path)));
  return Done{};
}

Status read_into(std::int64_t& out, const Node& node, const std::string& path) {
  out = VARNELO_TRY(yaml::read_integer(node, INT64_MIN, INT64_MAX, "i64", path));
  return Done{};
}

// This has the same shape as the text list, but each element is a full GithubSpace read by
// github_space_from_yaml under its element path.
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
  // A document that does not parse returns its error before any field is read. The record starts
  // default-built, and read_struct walks the mapping against `fields` with an empty root path.
  // Each value goes to `on_field` with its index in `fields`, and the record is returned only
  // after read_struct has succeeded.
  auto document = yaml::parse_document(content);
  if (!document) return document.error();
  Record record;
  VARNELO_TRY(yaml::read_struct(*document.value(), struct_name, fields, "",
                                [&](std::size_t index, const Node& value, const std::string& path) {
                                  return on_field(record, index, value, path);
                                }));
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers and writers

Expected<BranchYamlConfig> branch_config_from_yaml(std::string_view content) {
  // The index that read_record passes is the position in this table, so the switch below must list
  // the fields in the same order. Adding a field means adding it in both places; the default case
  // takes index 10. The flag beside each name goes to yaml::read_struct as it stands and is true
  // only for branch_name and created_at.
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
          default: return read_into(c.claude_suggestion, value, path);
        }
      });
}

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

// Here github_spaces comes first, so index 0 is the list and the default case is updated_at; the
// writer below also emits github_spaces first.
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

// Reads one mapping inside an already parsed document rather than parsing text, with field paths
// nested under `path`, so an error can name an element such as the second space. All five fields
// carry the flag true.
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

// An absent additional_message is written as null and a present one as a sequence of texts,
// matching the list reader above. The exit code widens to int64 for Value::of. The keys go out in
// the same order as the reader's table.
Expected<std::string> branch_config_to_yaml(const BranchYamlConfig& c) {
  Value additional = Value::null();
  if (c.additional_message) {
    std::vector<Value> items;
    for (const std::string& line : *c.additional_message) items.push_back(Value::of(line));
    additional = Value::sequence(std::move(items));
  }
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

Expected<std::string> repo_config_to_yaml(const RepoYamlConfig& c) {
  return yaml::emit(Value::mapping({
      {"created_at", Value::of(c.created_at)},
      {"updated_at", Value::optional_text(c.updated_at)},
      {"github_project", Value::optional_text(c.github_project)},
      {"github_milestone", Value::optional_text(c.github_milestone)},
  }));
}

Value github_space_to_yaml(const GithubSpace& space) {
  return Value::mapping({
      {"id", Value::of(space.id)},
      {"name", Value::of(space.name)},
      {"full_name", Value::of(space.full_name)},
      {"url", Value::of(space.url)},
      {"description", Value::of(space.description)},
  });
}

// Absent spaces become null; each present space is mapped through github_space_to_yaml, in list
// order.
Expected<std::string> github_config_to_yaml(const GithubYamlConfig& c) {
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

// The global record writes a single editor key through Value::optional_text.
Expected<std::string> global_config_to_yaml(const GlobalYamlConfig& c) {
  return yaml::emit(Value::mapping({{"editor", Value::optional_text(c.editor)}}));
}

}  // namespace varnelo::storage
