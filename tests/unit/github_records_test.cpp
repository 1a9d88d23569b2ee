/*
 * Tests for the JSON readers of gh output: single issues, lists of closed issues, the list count
 * and project responses. Each test either checks the decoded fields or compares the exact error
 * text, which names the fault, the value and a line and column. error_of folds a result into "ok"
 * or its message so tables of cases compare success and failure the same way. The cases show the
 * rules the records keep: an object form and a positional array form of fixed length, rejected
 * duplicate keys, undeclared members skipped, null read as absent, and one nesting limit.
 */
#include "github/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace records = varnelo::github::records;
namespace json = varnelo::platform::json;

namespace {

// Gives "ok" for a successful result and the error message otherwise, so a single EXPECT_EQ covers
// both outcomes for any record type.
template <typename T>
std::string error_of(const json::Result<T>& result) {
  return result ? "ok" : result.error().message;
}

// Concatenates count copies of piece; a count of 0 gives the empty string. Used to build deeply
// nested brackets.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) out += piece;
  return out;
}

// What `gh issue view 42 --json assignees,author,body,closed,...` prints (shortened).
constexpr std::string_view kIssueView = R"({
  "assignees": [{"id": "MDQ6", "login": "ana", "name": "Ana"}],
  "author": {"id": "U_1", "is_bot": false, "login": "bo", "name": "Bo"},
  "body": "Steps:\n1. run \"x\"\n",
  "closed": false,
  "closedAt": null,
  "closedByPullRequestsReferences": [],
  "comments": [{"body": "me too", "reactionGroups": [{"content": "THUMBS_UP", "users": {"totalCount": 2}}]}],
  "createdAt": "2025-01-06T09:00:00Z",
  "id": "I_kwDO",
  "isPinned": false,
  "labels": [{"id": "LA_1", "name": "bug", "description": "", "color": "d73a4a"}],
  "milestone": {"number": 11, "title": "Sprint 11", "description": "", "dueOn": "2025-01-20T00:00:00Z"},
  "number": 42,
  "reactionGroups": [],
  "state": "OPEN",
  "stateReason": "",
  "title": "Crash on start ü",
  "updatedAt": "2025-01-07T10:00:00Z",
  "url": "https://github.com/koltworks/app/issues/42"
}
)";

}  // namespace

// An empty object leaves every optional field unset. An empty array is read as the positional
// form, so it fails on length: GithubIssue declares 11 fields, and column 2 is the closing
// bracket.
TEST(GithubRecords, EmptyIssueObjectAndArray) {
  auto empty = records::github_issue_from_str("{}");
  ASSERT_TRUE(empty);
  const auto& i = empty.value();
  // Every field is optional, so the || chain is false only if none of the 11 was set.
  EXPECT_FALSE(i.body || i.closed || i.closedAt || i.labels || i.milestone || i.number || i.projectCards ||
               i.projectItems || i.reactionGroups || i.title || i.url);
  EXPECT_EQ(error_of(records::github_issue_from_str("[]")),
            "invalid length 0, expected struct GithubIssue with 11 elements at line 1 column 2");
}

// The sample carries many members GithubIssue does not declare (assignees, author, comments and
// more). They are passed over without error and only the declared fields are filled.
TEST(GithubRecords, IssueViewOutputSkipsUndeclaredMembers) {
  auto result = records::github_issue_from_str(kIssueView);
  ASSERT_TRUE(result) << result.error().message;
  const auto& issue = result.value();
  EXPECT_EQ(issue.body, "Steps:\n1. run \"x\"\n");
  EXPECT_EQ(issue.closed, false);
  EXPECT_FALSE(issue.closedAt.has_value());
  ASSERT_TRUE(issue.labels);
  ASSERT_EQ(issue.labels->size(), 1u);
  // Labels are indexed by member name, so each label is kept as a generic JSON value and not as a
  // record.
  EXPECT_EQ((*issue.labels)[0]["name"], "bug");
  ASSERT_TRUE(issue.milestone);
  EXPECT_EQ(issue.milestone->number, 11u);
  EXPECT_EQ(issue.milestone->title, "Sprint 11");
  // An empty description is a present value, distinct from an absent one.
  EXPECT_EQ(issue.milestone->description, "");
  EXPECT_EQ(issue.milestone->dueOn, "2025-01-20T00:00:00Z");
  EXPECT_EQ(issue.number, 42u);
  ASSERT_TRUE(issue.reactionGroups);
  EXPECT_TRUE(issue.reactionGroups->empty());  // [] is a present, empty list
  EXPECT_EQ(issue.title, "Crash on start ü");
  EXPECT_EQ(issue.url, "https://github.com/koltworks/app/issues/42");
  // Neither member appears in the sample, so both stay unset.
  EXPECT_FALSE(issue.projectCards.has_value());
  EXPECT_FALSE(issue.projectItems.has_value());
}

TEST(GithubRecords, IssueFieldRules) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Columns count from 1 and point at the last character read. In {"number": -1} the token -1
  // spans columns 12 to 13, so the message says 13. A duplicate key fails at the end of the second
  // key, before its value is read: column 20 in {"title":"a","title":"b"}. A null first value
  // still counts as seen. Keys match case-sensitively, so Title and TITLE are undeclared and
  // skipped. number is a u32, so 4294967295 passes and 4294967296 fails.
  const std::vector<Case> cases = {
      {R"({"title": null})", "ok"},
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
      {R"({"title":null,"title":"x"})", "duplicate field `title` at line 1 column 21"},
      {R"({"Title": 5, "TITLE": 6})", "ok"},
      {R"({"milestone": null})", "ok"},
      {R"({"number": 4294967295})", "ok"},
      {R"({"number": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"number": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"number":5.0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 13"},
      {R"({"number":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 13"},
      {R"({"closed": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"title": 5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\n  \"title\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 12"},
      {R"({"labels": {"name": "bug"}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"labels": [1, "x", null, [true], {"a": {}}]})", "ok"},
      {R"({"milestone": {"number": 1, "number": 2}})", "duplicate field `number` at line 1 column 36"},
      {R"({"milestone": []})", "invalid length 0, expected struct Milestone with 4 elements at line 1 column 16"},
      {R"({"milestone": "m"})", "invalid type: string \"m\", expected struct Milestone at line 1 column 17"},
      {R"({"projectItems": [null]})", "invalid type: null, expected struct GithubProjectItem at line 1 column 22"},
      {R"({"title": "x"} {})", "trailing characters at line 1 column 16"},
      {R"("issue")", "invalid type: string \"issue\", expected struct GithubIssue at line 1 column 7"},
      {"null", "invalid type: null, expected struct GithubIssue at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"title": "x")", "EOF while parsing an object at line 1 column 13"},
  };
  // The input is printed with each failure so the failing case names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(records::github_issue_from_str(c.input)), c.expected) << "input: " << c.input;
  }

  // A milestone holding only number leaves its other three fields unset, so Milestone's members
  // are optional like the issue's.
  auto null_title = records::github_issue_from_str(R"({"title": null, "milestone": {"number": 3}})");
  ASSERT_TRUE(null_title);
  EXPECT_FALSE(null_title.value().title.has_value());
  ASSERT_TRUE(null_title.value().milestone);
  EXPECT_EQ(null_title.value().milestone->number, 3u);
  EXPECT_FALSE(null_title.value().milestone->title || null_title.value().milestone->description ||
               null_title.value().milestone->dueOn);

  // Null for a nested record leaves it unset instead of failing.
  auto absent_milestone = records::github_issue_from_str(R"({"milestone": null})");
  ASSERT_TRUE(absent_milestone);
  EXPECT_FALSE(absent_milestone.value().milestone.has_value());

  // The largest u32 value is kept exactly.
  auto max = records::github_issue_from_str(R"({"number": 4294967295})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max.value().number, 4294967295u);
}

// The array form is positional in the order body, closed, closedAt, labels, milestone, number,
// projectCards, projectItems, reactionGroups, title, url. Null at a position leaves that field
// unset.
TEST(GithubRecords, IssueInArrayForm) {
  auto result = records::github_issue_from_str(R"(["b", true, null, null, null, 5, null, null, null, "t", "u"])");
  ASSERT_TRUE(result) << result.error().message;
  const auto& i = result.value();
  EXPECT_EQ(i.body, "b");
  EXPECT_EQ(i.closed, true);
  EXPECT_EQ(i.number, 5u);
  EXPECT_EQ(i.title, "t");
  EXPECT_EQ(i.url, "u");
  EXPECT_FALSE(i.closedAt || i.labels || i.milestone || i.projectCards || i.projectItems || i.reactionGroups);

  // A twelfth element is reported as trailing characters at its first character, the opening quote
  // at column 62.
  EXPECT_EQ(error_of(records::github_issue_from_str(
                R"(["b", true, null, null, null, 5, null, null, null, "t", "u", "x"])")),
            "trailing characters at line 1 column 62");
  // A trailing comma fails at the closing bracket, column 61.
  EXPECT_EQ(error_of(records::github_issue_from_str(
                R"(["b", true, null, null, null, 5, null, null, null, "t", "u",])")),
            "trailing comma at line 1 column 61");
  // Too few elements are reported at the closing bracket with the count found.
  EXPECT_EQ(error_of(records::github_issue_from_str(R"(["b"])")),
            "invalid length 1, expected struct GithubIssue with 11 elements at line 1 column 5");
  // The first position is body, so an integer there is a type error.
  EXPECT_EQ(error_of(records::github_issue_from_str(R"([5])")),
            "invalid type: integer `5`, expected a string at line 1 column 2");
}

// In a project item only the exact key "end date" fills end_date. end_date, enddate and End date
// are other members and are skipped. Here labels and assignees are plain lists of strings.
TEST(GithubRecords, ProjectItemKeysAndLabels) {
  auto item = records::closed_issues_from_str(
      R"([{"end date": "2025-02-01", "end_date": "x", "enddate": "y", "End date": "z",
           "start date": "2025-01-01", "shipped date": "2025-03-01",
           "labels": ["bug", "ui"], "assignees": [], "milestone": {"title": "M", "dueOn": null},
           "content": {"number": 7, "type": "Issue", "url": "u"}, "status": "Done"}])");
  ASSERT_TRUE(item) << item.error().message;
  ASSERT_TRUE(item.value());
  ASSERT_EQ(item.value()->size(), 1u);
  const auto& p = item.value()->front();
  EXPECT_EQ(p.end_date, "2025-02-01");
  EXPECT_EQ(p.start_date, "2025-01-01");
  EXPECT_EQ(p.shipped_date, "2025-03-01");
  EXPECT_EQ(p.labels, (std::vector<std::string>{"bug", "ui"}));
  EXPECT_EQ(p.assignees, std::vector<std::string>{});
  ASSERT_TRUE(p.milestone);
  EXPECT_EQ(p.milestone->title, "M");
  EXPECT_FALSE(p.milestone->dueOn.has_value());
  ASSERT_TRUE(p.content);
  EXPECT_EQ(p.content->number, 7u);
  EXPECT_EQ(p.content->type, "Issue");
  EXPECT_EQ(p.status, "Done");

  // Unlike an issue's labels, a project item's labels must be strings: an object or a null element
  // fails.
  EXPECT_EQ(error_of(records::closed_issues_from_str(R"([{"labels":[{"name":"bug"}]}])")),
            "invalid type: map, expected a string at line 1 column 12");
  EXPECT_EQ(error_of(records::closed_issues_from_str(R"([{"labels":["a",null]}])")),
            "invalid type: null, expected a string at line 1 column 20");
  // A milestone object carrying only number is accepted.
  EXPECT_EQ(error_of(records::closed_issues_from_str(R"([{"milestone":{"number":1}}])")), "ok");
  // A milestone in array form must hold a string at its first position.
  EXPECT_EQ(error_of(records::closed_issues_from_str(R"([{"milestone":[1]}])")),
            "invalid type: integer `1`, expected a string at line 1 column 16");
  // content.number is a u32 here too, so a negative value fails.
  EXPECT_EQ(error_of(records::closed_issues_from_str(R"([{"content":{"number":-5}}])")),
            "invalid value: integer `-5`, expected u32 at line 1 column 24");
  // Duplicate keys are checked within each element. The second object fails at its repeated id,
  // column 26.
  EXPECT_EQ(error_of(records::closed_issues_from_str(R"([{"id":"a"},{"id":"a","id":"b"}])")),
            "duplicate field `id` at line 1 column 26");
}

// The top-level value is either null, giving an absent list, or an array. An object fails as a
// type error reported at column 0.
TEST(GithubRecords, ClosedIssuesText) {
  auto none = records::closed_issues_from_str("null\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value().has_value());

  // An empty array is a present list with no items, unlike null.
  auto empty = records::closed_issues_from_str("[]");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty.value());
  EXPECT_TRUE(empty.value()->empty());

  // Members missing from one element leave only that element's fields unset.
  auto found = records::closed_issues_from_str(
      R"([{"closedAt":"2025-01-08T10:00:00Z","id":"I_1","number":12,"title":"Fix login"},)"
      "\n"
      R"( {"closedAt":"2025-01-09T10:00:00Z","id":"I_2","number":13,"title":"Fix logout","body":"b"}])");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found.value());
  ASSERT_EQ(found.value()->size(), 2u);
  EXPECT_EQ((*found.value())[0].id, "I_1");
  EXPECT_EQ((*found.value())[0].title, "Fix login");
  EXPECT_FALSE((*found.value())[0].body.has_value());
  EXPECT_EQ((*found.value())[1].body, "b");

  // Anything after the top-level value, even another null or array, is trailing characters.
  EXPECT_EQ(error_of(records::closed_issues_from_str("nul")), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(error_of(records::closed_issues_from_str("null null")), "trailing characters at line 1 column 6");
  EXPECT_EQ(error_of(records::closed_issues_from_str(R"({"items": []})")),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(error_of(records::closed_issues_from_str("[] []")), "trailing characters at line 1 column 4");
}

// Counting reads every issue as the full reader does: same count, same absent list, same error.
// It checks the fields without building them, so every kind of field and every fault of a text
// is among the cases.
TEST(GithubRecords, ClosedIssuesCountAgreesWithTheFullReader) {
  // The texts cover absent and empty lists, top-level faults, bad string escapes and surrogates,
  // raw control and invalid UTF-8 bytes, every declared field with right and wrong types, and
  // escaped, non-ASCII, malformed and undeclared keys.
  for (const char* text : {"null\n", "[]", R"([{"id":"I_1","title":"a"},{"body":"b\u00e9","number":13}])",
                           "nul", "null null", R"({"items": []})", "[] []", R"([{"labels":["a",null]}])",
                           R"([{"id":"a"},{"id":"a","id":"b"}])", R"([{"title":"a"},)", "[{\"title\":\"\xff\"}]",
                           // Faults inside texts that are checked but not kept.
                           R"([{"body":"a\qb"}])", R"([{"body":"a\ud800"}])", R"([{"title":"\udc00x"}])",
                           R"([{"id":"\ud800\u0041"}])", R"([{"body":"a\u12"}])", "[{\"body\":\"a\x01\"}]",
                           "[{\"status\":\"ok\xc3\\n\"}]", R"([{"body":"\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t"}])",
                           R"([{"body":"unterminated)",
                           // Every kind of field, well-formed and not, with null for absent.
                           R"([{"assignees":["a","b"],"labels":null,"content":{"number":7,"title":"t","body":null},
                                "milestone":{"title":"M","dueOn":null,"description":"d"},"end date":"e"}])",
                           R"([{"assignees":[1]}])", R"([{"content":{"number":4294967296}}])",
                           R"([{"content":{"number":"7"}}])", R"([{"content":[null,1,"r","t","Issue","u"]}])",
                           R"([{"content":[null,1]}])", R"([{"content":{"url":"u","url":"v"}}])",
                           R"([{"milestone":{"dueOn":5}}])", R"([{"milestone":"M"}])", R"([{"title":true}])",
                           R"([{"title":{"a":1}}])", R"([{"shipped date":[]}])",
                           // Keys: escaped, beyond ASCII, malformed, and members the record does not declare.
                           R"([{"ti\u0074le":5}])", R"([{"ti\u0074le":"a","title":"b"}])", R"([{"tïtle":5}])",
                           R"([{"ti\xtle":5}])", "[{\"ti\xfftle\":5}]", R"([{"author":{"login":"ana"},"url":[1,{}]}])",
                           R"([{"closedAt":"x","number":1e5,"state":"CLOSED"}])"}) {
    // Both readers see the same text, so any difference can only come from the readers.
    const auto full = records::closed_issues_from_str(text);
    const auto count = records::closed_issues_count_from_str(text);
    // They must agree on whether the text is accepted at all.
    ASSERT_EQ(static_cast<bool>(count), static_cast<bool>(full)) << text;
    if (!full) {
      // On failure the messages must be identical, position included, so counting must stop at the
      // same character as full decoding.
      EXPECT_EQ(count.error().message, full.error().message) << text;
      continue;
    }
    // null must stay absent and [] must stay a present zero for both readers.
    ASSERT_EQ(count.value().has_value(), full.value().has_value()) << text;
    if (full.value()) {
      EXPECT_EQ(*count.value(), full.value()->size()) << text;
    }
  }
}

// A project response has projects, whose entries may lack any field (the second has only id), and
// totalCount, an i16.
TEST(GithubRecords, ProjectResponse) {
  auto result = records::project_response_from_str(
      R"({"projects":[{"number":1,"url":"u","shortDescription":"","public":false,"closed":false,
          "title":"Roadmap","id":"PVT_1","readme":"","items":{"totalCount":3},"fields":{"totalCount":9},
          "owner":{"type":"Organization","login":"koltworks"}},{"id":"PVT_2"}],"totalCount":2})");
  ASSERT_TRUE(result) << result.error().message;
  const auto& r = result.value();
  ASSERT_TRUE(r.projects);
  ASSERT_EQ(r.projects->size(), 2u);
  EXPECT_EQ((*r.projects)[0].title, "Roadmap");
  EXPECT_FALSE((*r.projects)[1].title.has_value());
  EXPECT_EQ(r.totalCount, 2);

  struct Case {
    std::string input;
    std::string expected;
  };
  // The i16 range is -32768 to 32767, so one past either end fails. The array form holds exactly 2
  // elements, projects then totalCount, and [[], 1] shows an empty array is accepted for projects.
  const std::vector<Case> cases = {
      {R"({"totalCount":32767})", "ok"},
      {R"({"totalCount":-32768})", "ok"},
      {R"({"totalCount":32768})", "invalid value: integer `32768`, expected i16 at line 1 column 19"},
      {R"({"totalCount":-32769})", "invalid value: integer `-32769`, expected i16 at line 1 column 20"},
      {R"({"totalCount":1.5})", "invalid type: floating point `1.5`, expected i16 at line 1 column 17"},
      {R"({"projects":null})", "ok"},
      {R"({"projects":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"([[], 1])", "ok"},
      {R"([[]])", "invalid length 1, expected struct GhProjectResponse with 2 elements at line 1 column 4"},
      {"[]", "invalid length 0, expected struct GhProjectResponse with 2 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct GhProjectResponse at line 1 column 4"},
      {R"({"projects":[]}{"projects":[]})", "trailing characters at line 1 column 16"},
  };
  // Each case prints its input on failure.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(records::project_response_from_str(c.input)), c.expected) << "input: " << c.input;
  }
}

// The issue object itself is the first container. `{"labels":` takes 10 columns, so 127 brackets
// fill columns 11 to 137 and the last one, the 128th container, fails where it opens. With 126
// brackets there are 127 containers and the text passes. Members that are skipped do not count
// toward the limit, even 5000 levels deep.
TEST(GithubRecords, NestingLimitAppliesAcrossRecordsAndValues) {
  // The issue object is the first container; the 128th fails where it opens.
  EXPECT_EQ(error_of(records::github_issue_from_str("{\"labels\":" + repeat("[", 127) + repeat("]", 127) + "}")),
            "recursion limit exceeded at line 1 column 137");
  EXPECT_EQ(error_of(records::github_issue_from_str("{\"labels\":" + repeat("[", 126) + repeat("]", 126) + "}")),
            "ok");
  // An undeclared member is skipped however deep it nests.
  EXPECT_EQ(error_of(records::github_issue_from_str("{\"author\":" + repeat("[", 5000) + repeat("]", 5000) + "}")),
            "ok");
}

TEST(GithubRecords, ReadersLeaveTheReaderBehindTheValue) {
  // The reader-level function reads one record and stops. finish then skips the space and reports
  // the comma at column 17 as trailing characters.
  json::Reader reader(R"( {"title": "a"} , [null, "m"] )");
  auto issue = records::gh_json_read_github_issue(reader);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue.value().title, "a");
  // The rest is not a record's business: the caller decides (here, whole-text reading fails).
  EXPECT_EQ(reader.finish().error().message, "trailing characters at line 1 column 17");
}
