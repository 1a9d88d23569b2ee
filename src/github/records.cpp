/*
 * Turns the JSON that gh prints into the record structs through the json reader's read_record,
 * which takes a shape (a struct name and a key list) and calls back with the position of each key
 * it meets. Each reader's switch therefore fills, in case i, the field for key i of its array. The
 * optional-field readers wrap an inner rule in read_optional and are the rules that fill hands
 * each field to. Nested records and lists call back into the record readers. A second path,
 * check_record driven by FieldKind tables, walks closed-issue items with the same shapes but keeps
 * nothing, and only counts them.
 */
#include "github/records.hpp"

#include <iterator>
#include <span>
#include <utility>

namespace varnelo::github::records {

namespace {

using json::Reader;
using json::Status;

// The position in each key array is the index the record callbacks switch on: kIssueKeys[5],
// "number", is filled by case 5 of gh_json_read_github_issue. Moving or inserting a key means
// moving the matching case too. For the project item, content and project milestone keys it also
// means moving the FieldKind entry at the same position.
constexpr std::string_view kIssueKeys[] = {"body",         "closed",       "closedAt",       "labels",
                                           "milestone",    "number",       "projectCards",   "projectItems",
                                           "reactionGroups", "title",      "url"};
constexpr std::string_view kMilestoneKeys[] = {"number", "title", "description", "dueOn"};
// Twelve keys, with body, the last one, reached through the default case of
// gh_json_read_project_item, so a thirteenth key added here would also land in body unless the
// switch gets a case for it.
constexpr std::string_view kProjectItemKeys[] = {"assignees",  "content", "end date", "id",
                                                 "labels",     "milestone", "repository", "start date",
                                                 "status",     "title",   "shipped date", "body"};
constexpr std::string_view kProjectContentKeys[] = {"body", "number", "repository", "title", "type", "url"};
constexpr std::string_view kProjectMilestoneKeys[] = {"description", "dueOn", "title"};
constexpr std::string_view kProjectResponseKeys[] = {"projects", "totalCount"};

// The first string is the struct name the reader puts into its errors, such as "expected struct
// GithubIssue".
constexpr json::RecordShape kIssueShape{"GithubIssue", kIssueKeys};
constexpr json::RecordShape kMilestoneShape{"Milestone", kMilestoneKeys};
constexpr json::RecordShape kProjectItemShape{"GithubProjectItem", kProjectItemKeys};
constexpr json::RecordShape kProjectContentShape{"ProjectContent", kProjectContentKeys};
constexpr json::RecordShape kProjectMilestoneShape{"ProjectMilestone", kProjectMilestoneKeys};
constexpr json::RecordShape kProjectResponseShape{"GhProjectResponse", kProjectResponseKeys};

// Stores a field read by `read`, or passes its error on.
template <typename T, typename F>
Status fill(T& field, Reader& reader, F read) {
  auto value = read(reader);
  // On error the field keeps whatever it held and the error goes back to read_record; on success
  // the read string or vector is moved in, not copied.
  if (!value) return value.error();
  field = std::move(value).value();
  return platform::Done{};
}

// Reads a record of type T whose fields `field` fills by index.
template <typename T, typename F>
json::Result<T> read_record(Reader& reader, const json::RecordShape& shape, F field) {
  // A field whose key never appears stays an empty optional; the first failing field ends the
  // record, and the partly filled one is dropped.
  T record;
  auto status = reader.read_record(shape, [&](Reader& r, std::size_t index) { return field(r, record, index); });
  if (!status) return status.error();
  return record;
}

// ---- checking without building ----

// What a field of a closed issue holds, for checking one as its reader reads it (same errors
// at the same positions) while keeping nothing: counting the issues of an answer of tens of
// megabytes copies none of their bodies or titles.
enum class FieldKind { text, u32, text_list, content, project_milestone };

// Lined up by position with kProjectItemKeys and the cases of gh_json_read_project_item: index 1,
// "content", walks a nested ProjectContent record and index 5, "milestone", a ProjectMilestone.
constexpr FieldKind kProjectItemKinds[] = {
    FieldKind::text_list, FieldKind::content, FieldKind::text, FieldKind::text,
    FieldKind::text_list, FieldKind::project_milestone, FieldKind::text, FieldKind::text,
    FieldKind::text,      FieldKind::text,    FieldKind::text, FieldKind::text};
constexpr FieldKind kProjectContentKinds[] = {FieldKind::text, FieldKind::u32,  FieldKind::text,
                                              FieldKind::text, FieldKind::text, FieldKind::text};
constexpr FieldKind kProjectMilestoneKinds[] = {FieldKind::text, FieldKind::text, FieldKind::text};
// Only lengths are compared, which keeps kinds[index] in range for every key position of the
// shape; that the kinds follow the keys in the same order is not checked.
static_assert(std::size(kProjectItemKinds) == std::size(kProjectItemKeys));
static_assert(std::size(kProjectContentKinds) == std::size(kProjectContentKeys));
static_assert(std::size(kProjectMilestoneKinds) == std::size(kProjectMilestoneKeys));

// Declared ahead because check_field and check_record call each other for the nested content and
// milestone records.
Status check_record(Reader& reader, const json::RecordShape& shape, std::span<const FieldKind> kinds);

// One optional field: null, or a value of its kind.
Status check_field(Reader& reader, FieldKind kind) {
  // Null passes for every kind, as it does in each gh_json_read_optional_* reader, where it gives
  // an absent field.
  auto null = reader.take_null();
  if (!null) return null.error();
  if (null.value()) return platform::Done{};
  switch (kind) {
    case FieldKind::text: return reader.check_string();
    case FieldKind::u32: {
      // The same read_integer<std::uint32_t> as gh_json_read_optional_u32, so the same input fails
      // here as there; the value itself is dropped.
      auto number = reader.read_integer<std::uint32_t>();
      if (!number) return number.error();
      return platform::Done{};
    }
    // read_list_with checks each element where it stands and collects nothing, where
    // gh_json_read_optional_string_list builds a vector with read_list.
    case FieldKind::text_list: return reader.read_list_with([](Reader& element) { return element.check_string(); });
    case FieldKind::content: return check_record(reader, kProjectContentShape, kProjectContentKinds);
    case FieldKind::project_milestone: return check_record(reader, kProjectMilestoneShape, kProjectMilestoneKinds);
  }
  // Reached only if kind holds a value outside the enum's five.
  return platform::Done{};
}

Status check_record(Reader& reader, const json::RecordShape& shape, std::span<const FieldKind> kinds) {
  // kinds is a span over one of the static tables, so the capture copies only a pointer and a
  // length.
  return reader.read_record(shape, [kinds](Reader& r, std::size_t index) { return check_field(r, kinds[index]); });
}

}  // namespace

// ---- optional fields ----

json::Result<std::optional<std::string>> gh_json_read_optional_string(Reader& reader) {
  // These readers are the rules that fill passes each field to in the record readers below, and
  // that read_list uses for list elements.
  return reader.read_optional([](Reader& r) { return r.read_string(); });
}

json::Result<std::optional<bool>> gh_json_read_optional_bool(Reader& reader) {
  return reader.read_optional([](Reader& r) { return r.read_bool(); });
}

json::Result<std::optional<std::uint32_t>> gh_json_read_optional_u32(Reader& reader) {
  return reader.read_optional([](Reader& r) { return r.read_integer<std::uint32_t>(); });
}

json::Result<std::optional<std::int16_t>> gh_json_read_optional_i16(Reader& reader) {
  return reader.read_optional([](Reader& r) { return r.read_integer<std::int16_t>(); });
}

json::Result<std::optional<std::vector<std::string>>> gh_json_read_optional_string_list(Reader& reader) {
  return reader.read_optional([](Reader& r) { return r.read_list([](Reader& e) { return e.read_string(); }); });
}

json::Result<std::optional<std::vector<json::Value>>> gh_json_read_optional_value_list(Reader& reader) {
  return reader.read_optional([](Reader& r) { return r.read_list([](Reader& e) { return e.read_value(); }); });
}

json::Result<std::optional<std::vector<GithubProjectItem>>> gh_json_read_optional_project_items(Reader& reader) {
  // Each element goes through gh_json_read_project_item, so one malformed item fails the whole
  // list, and with it the record that holds it.
  return reader.read_optional([](Reader& r) { return r.read_list(gh_json_read_project_item); });
}

json::Result<std::optional<Milestone>> gh_json_read_optional_milestone(Reader& reader) {
  return reader.read_optional(gh_json_read_milestone);
}

json::Result<std::optional<ProjectContent>> gh_json_read_optional_project_content(Reader& reader) {
  return reader.read_optional(gh_json_read_project_content);
}

json::Result<std::optional<ProjectMilestone>> gh_json_read_optional_project_milestone(Reader& reader) {
  return reader.read_optional(gh_json_read_project_milestone);
}

// ---- records ----

json::Result<GithubIssue> gh_json_read_github_issue(Reader& reader) {
  // Eleven keys: cases 0 to 9, then default for index 10, "url".
  return read_record<GithubIssue>(reader, kIssueShape, [](Reader& r, GithubIssue& issue, std::size_t index) -> Status {
    switch (index) {
      case 0: return fill(issue.body, r, gh_json_read_optional_string);
      case 1: return fill(issue.closed, r, gh_json_read_optional_bool);
      case 2: return fill(issue.closedAt, r, gh_json_read_optional_string);
      case 3: return fill(issue.labels, r, gh_json_read_optional_value_list);
      case 4: return fill(issue.milestone, r, gh_json_read_optional_milestone);
      case 5: return fill(issue.number, r, gh_json_read_optional_u32);
      case 6: return fill(issue.projectCards, r, gh_json_read_optional_value_list);
      case 7: return fill(issue.projectItems, r, gh_json_read_optional_project_items);
      case 8: return fill(issue.reactionGroups, r, gh_json_read_optional_value_list);
      case 9: return fill(issue.title, r, gh_json_read_optional_string);
      default: return fill(issue.url, r, gh_json_read_optional_string);
    }
  });
}

json::Result<Milestone> gh_json_read_milestone(Reader& reader) {
  return read_record<Milestone>(reader, kMilestoneShape, [](Reader& r, Milestone& m, std::size_t index) -> Status {
    switch (index) {
      case 0: return fill(m.number, r, gh_json_read_optional_u32);
      case 1: return fill(m.title, r, gh_json_read_optional_string);
      case 2: return fill(m.description, r, gh_json_read_optional_string);
      default: return fill(m.dueOn, r, gh_json_read_optional_string);
    }
  });
}

json::Result<GithubProjectItem> gh_json_read_project_item(Reader& reader) {
  return read_record<GithubProjectItem>(
      reader, kProjectItemShape, [](Reader& r, GithubProjectItem& item, std::size_t index) -> Status {
        switch (index) {
          case 0: return fill(item.assignees, r, gh_json_read_optional_string_list);
          case 1: return fill(item.content, r, gh_json_read_optional_project_content);
          case 2: return fill(item.end_date, r, gh_json_read_optional_string);
          case 3: return fill(item.id, r, gh_json_read_optional_string);
          case 4: return fill(item.labels, r, gh_json_read_optional_string_list);
          case 5: return fill(item.milestone, r, gh_json_read_optional_project_milestone);
          case 6: return fill(item.repository, r, gh_json_read_optional_string);
          case 7: return fill(item.start_date, r, gh_json_read_optional_string);
          case 8: return fill(item.status, r, gh_json_read_optional_string);
          case 9: return fill(item.title, r, gh_json_read_optional_string);
          case 10: return fill(item.shipped_date, r, gh_json_read_optional_string);
          default: return fill(item.body, r, gh_json_read_optional_string);
        }
      });
}

json::Result<ProjectContent> gh_json_read_project_content(Reader& reader) {
  return read_record<ProjectContent>(
      reader, kProjectContentShape, [](Reader& r, ProjectContent& c, std::size_t index) -> Status {
        switch (index) {
          case 0: return fill(c.body, r, gh_json_read_optional_string);
          case 1: return fill(c.number, r, gh_json_read_optional_u32);
          case 2: return fill(c.repository, r, gh_json_read_optional_string);
          case 3: return fill(c.title, r, gh_json_read_optional_string);
          case 4: return fill(c.type, r, gh_json_read_optional_string);
          default: return fill(c.url, r, gh_json_read_optional_string);
        }
      });
}

json::Result<ProjectMilestone> gh_json_read_project_milestone(Reader& reader) {
  return read_record<ProjectMilestone>(
      reader, kProjectMilestoneShape, [](Reader& r, ProjectMilestone& m, std::size_t index) -> Status {
        switch (index) {
          case 0: return fill(m.description, r, gh_json_read_optional_string);
          case 1: return fill(m.dueOn, r, gh_json_read_optional_string);
          default: return fill(m.title, r, gh_json_read_optional_string);
        }
      });
}

json::Result<GhProjectResponse> gh_json_read_project_response(Reader& reader) {
  return read_record<GhProjectResponse>(
      reader, kProjectResponseShape, [](Reader& r, GhProjectResponse& p, std::size_t index) -> Status {
        // The shape has two keys, so any index but 0 is 1, "totalCount".
        if (index == 0) return fill(p.projects, r, gh_json_read_optional_project_items);
        return fill(p.totalCount, r, gh_json_read_optional_i16);
      });
}

// ---- whole texts ----

json::Result<GithubIssue> github_issue_from_str(std::string_view text) {
  return json::json_from_str(text, gh_json_read_github_issue);
}

json::Result<GhProjectResponse> project_response_from_str(std::string_view text) {
  return json::json_from_str(text, gh_json_read_project_response);
}

json::Result<std::optional<std::vector<GithubProjectItem>>> closed_issues_from_str(std::string_view text) {
  // The search answer is a list of the same project-item records that
  // gh_json_read_project_response reads for a project list.
  return json::json_from_str(text, gh_json_read_optional_project_items);
}

json::Result<std::optional<std::size_t>> closed_issues_count_from_str(std::string_view text) {
  // Each issue is checked as closed_issues_from_str reads it, but not built: an answer of tens
  // of megabytes is never held twice, nor its texts copied.
  const auto count_items = [](Reader& list) -> json::Result<std::size_t> {
    std::size_t count = 0;
    // count rises only after an element passes check_record, so a failure at the third element
    // ends the whole read with that element's error and no count.
    auto status = list.read_list_with([&count](Reader& element) -> Status {
      if (auto item = check_record(element, kProjectItemShape, kProjectItemKinds); !item) return item;
      ++count;
      return platform::Done{};
    });
    if (!status) return status.error();
    return count;
  };
  // The top value may be null, which gives no count, or a list, where "[]" gives a count of 0.
  return json::json_from_str(text, [&](Reader& reader) { return reader.read_optional(count_items); });
}

}  // namespace varnelo::github::records
