/*
 * Tests the YAML writer and reader together. choose_text_style picks, per text, plain,
 * single-quoted, literal block or double-quoted writing. round_trip emits that text as the only
 * value of a mapping, parses the output back, and returns what was read, so each choice is checked
 * against a real parse. The reader tests cover document-level errors (empty input, several
 * documents, nesting depth), anchors and nulls, integer reading with range and type errors, and
 * read_struct with required, duplicate and unknown fields. Error texts are compared in full, with
 * their line and column.
 */
#include "platform/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yaml = varnelo::platform::yaml;
using yaml::TextStyle;

namespace {

// Writes {v: text}, parses it back and gives the text read, or the error.
std::string round_trip(const std::string& text, std::string* written = nullptr) {
  // Wrapping the text as the value of key v lets every style be checked the same way.
  auto out = yaml::emit(yaml::Value::mapping({{"v", yaml::Value::of(text)}}));
  EXPECT_TRUE(out.ok()) << out.error().message;
  if (written) *written = out.value();
  auto doc = yaml::parse_document(out.value());
  // Each failure returns a marker followed by the emitted document, so the caller's comparison
  // shows what was written.
  if (!doc) return "<parse error: " + doc.error().message + ">\n" + out.value();
  const yaml::Node& root = *doc.value();
  if (root.kind != yaml::Kind::mapping || root.entries.size() != 1) return "<not one entry>\n" + out.value();
  const yaml::Node& value = *root.entries[0].second;
  // Only a plain null counts as a lost text, so a text that needed quotes but was written bare
  // fails the comparison; quoted scalars go on to be compared by value.
  if (yaml::is_null(value) && value.style == yaml::Style::plain) return "<null>";
  if (value.kind != yaml::Kind::scalar) return "<not a scalar>";
  // A plain scalar must not be one that some reader takes for another type.
  return value.value;
}

// Gives the parser's message, or "<no error>" when the input parses, so tests can state both
// outcomes as strings.
std::string parse_error(const std::string& input) {
  auto doc = yaml::parse_document(input);
  if (doc) return "<no error>";
  return doc.error().message;
}

}  // namespace

TEST(YamlWriter, EveryTextReadsBackUnchangedInItsStyle) {
  struct Case {
    std::string text;
    TextStyle style;
  };
  // The groups run in this order. First come texts plain YAML can hold. Next are texts quoted
  // because a reader would take them for a boolean, number, null or merge key. Then come texts
  // quoted because plain YAML cannot hold them: an indicator first, ": " or " #" inside, a colon
  // last, or blanks at either end. Literal blocks follow for multi-line text. Last are
  // double-quoted texts: those with CR, tab, NEL, line or paragraph separators, other controls,
  // BOM, non-characters or blanks at a line end, and those that are only line breaks.
  const std::vector<Case> cases = {
      // plain where YAML allows it
      {"feature-x", TextStyle::plain},
      {"fix: the login page", TextStyle::single_quoted},  // ": " would start a mapping
      {"a#b c", TextStyle::plain},
      {"2025-03-07 14:05:09", TextStyle::plain},
      {"🚦 ready 🧪", TextStyle::plain},
      {"https://example.com/a?b=c", TextStyle::plain},
      // would read as something else
      {"yes", TextStyle::single_quoted},   {"Yes", TextStyle::single_quoted},
      {"YES", TextStyle::single_quoted},   {"no", TextStyle::single_quoted},
      {"y", TextStyle::single_quoted},     {"N", TextStyle::single_quoted},
      {"on", TextStyle::single_quoted},    {"Off", TextStyle::single_quoted},
      {"true", TextStyle::single_quoted},  {"FALSE", TextStyle::single_quoted},
      {"null", TextStyle::single_quoted},  {"~", TextStyle::single_quoted},
      {"", TextStyle::single_quoted},      {"123", TextStyle::single_quoted},
      {"-1", TextStyle::single_quoted},    {"+7", TextStyle::single_quoted},
      {"0x1F", TextStyle::single_quoted},  {"0o17", TextStyle::single_quoted},
      {"1.5", TextStyle::single_quoted},   {"1e3", TextStyle::single_quoted},
      {".inf", TextStyle::single_quoted},  {"-.Inf", TextStyle::single_quoted},
      {".NaN", TextStyle::single_quoted},  {"1_000", TextStyle::single_quoted},
      {"12:30", TextStyle::single_quoted}, {"<<", TextStyle::single_quoted},
      // cannot be plain
      {"# not a comment", TextStyle::single_quoted},
      {"key: value", TextStyle::single_quoted},
      {"a #b", TextStyle::single_quoted},
      {"ends with colon:", TextStyle::single_quoted},
      {"- item", TextStyle::single_quoted},
      {"-", TextStyle::single_quoted},
      {"--- doc", TextStyle::single_quoted},
      {"[not a list]", TextStyle::single_quoted},
      {"{x}", TextStyle::single_quoted},
      {"'quoted' it's", TextStyle::single_quoted},
      {"\"dq\"", TextStyle::single_quoted},
      {"  leading blanks", TextStyle::single_quoted},
      {"trailing blank ", TextStyle::single_quoted},
      {"@at", TextStyle::single_quoted},   {"`tick", TextStyle::single_quoted},
      {"%pct", TextStyle::single_quoted},  {"!tag", TextStyle::single_quoted},
      {"&anchor", TextStyle::single_quoted}, {"*alias", TextStyle::single_quoted},
      {"|pipe", TextStyle::single_quoted}, {">gt", TextStyle::single_quoted},
      {"?q", TextStyle::single_quoted},    {",comma", TextStyle::single_quoted},
      // multi-line: literal blocks
      {"multi\nline", TextStyle::literal},
      {"multi\nline\n", TextStyle::literal},
      {"multi\nline\n\n\n", TextStyle::literal},
      {"\n\nstarts with breaks", TextStyle::literal},
      {"  indented first\nsecond", TextStyle::literal},
      {"\n  indented after an empty line\n", TextStyle::literal},
      {"\tTab first\n\tand again", TextStyle::literal},
      {"## Description\n\n🚦 Risk: low\n- [ ] 🧪 tested\n# heading: x #y\n", TextStyle::literal},
      {"key: value\n---\n...\n", TextStyle::literal},
      // only a double-quoted text holds these unchanged
      {"a\r\nb", TextStyle::double_quoted},
      {"tab\there", TextStyle::double_quoted},
      {"nel\u0085x", TextStyle::double_quoted},
      {"ls\u2028x\u2029", TextStyle::double_quoted},
      {"bell\x07 esc\x1b nul" + std::string(1, '\0'), TextStyle::double_quoted},
      {"bom\uFEFF", TextStyle::double_quoted},
      {"c1 \u0090 \uFFFE", TextStyle::double_quoted},
      {"trailing blank \nline", TextStyle::double_quoted},
      {"line\n  \nwhite", TextStyle::double_quoted},
      {"tab end\t\nx", TextStyle::double_quoted},
      {"\n", TextStyle::double_quoted},
      {"\n\n", TextStyle::double_quoted},
      {"back\\slash \"q\"\r", TextStyle::double_quoted},
  };
  for (const Case& c : cases) {
    // The enum is cast to int so a mismatch prints as numbers; PrintToString shows the text with
    // its escapes.
    EXPECT_EQ(static_cast<int>(yaml::choose_text_style(c.text)), static_cast<int>(c.style))
        << "for " << ::testing::PrintToString(c.text);
    std::string written;
    // Both the style and the read-back are checked, so a style that parses but changes the text
    // fails here.
    EXPECT_EQ(round_trip(c.text, &written), c.text) << "written as:\n" << written;
  }
}

TEST(YamlWriter, LiteralBlocksChooseChompingAndIndentation) {
  // The chomping mark is "|-" with no final line break, "|" with exactly one and "|+" with more. A
  // "2" indentation indicator is added when the first non-empty line starts with a blank. For
  // example, "  a\nb" is written as "|2-" with that line at four spaces, and "\n a" also gets
  // "|2-" because its first non-empty line starts with a blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb", "v: |-\n  a\n  b\n"},
      {"a\nb\n", "v: |\n  a\n  b\n"},
      {"a\n\nb\n\n", "v: |+\n  a\n\n  b\n\n"},
      {"  a\nb", "v: |2-\n    a\n  b\n"},
      {"\n a", "v: |2-\n\n   a\n"},
  };
  for (const auto& [text, expected] : cases) {
    auto out = yaml::emit(yaml::Value::mapping({{"v", yaml::Value::of(text)}}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(), expected);
  }
}

TEST(YamlWriter, NestedBlocksReadBack) {
  const std::string multi = "  first\nsecond 🔗\n";
  // Nests a boolean-looking text, a multi-line text with leading blanks and a null in a list, plus
  // an empty list and a list of mappings holding an integer, a multi-line text and a nested list,
  // followed by a last plain entry.
  const yaml::Value doc = yaml::Value::mapping({
      {"list", yaml::Value::sequence({yaml::Value::of("yes"), yaml::Value::of(multi), yaml::Value::null()})},
      {"empty", yaml::Value::sequence({})},
      {"spaces", yaml::Value::sequence({yaml::Value::mapping({{"id", yaml::Value::of(std::int64_t{-5})},
                                                              {"text", yaml::Value::of(multi)},
                                                              {"inner", yaml::Value::sequence({yaml::Value::of("x")})}})})},
      {"after", yaml::Value::of("end")},
  });
  auto out = yaml::emit(doc);
  ASSERT_TRUE(out.ok());
  auto parsed = yaml::parse_document(out.value());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message << "\n" << out.value();
  const yaml::Node& root = *parsed.value();
  // Four top-level entries means no nested block took in a later key such as "after".
  ASSERT_EQ(root.entries.size(), 4u) << out.value();
  const yaml::Node& list = *root.entries[0].second;
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0]->value, "yes");
  // The "yes" item keeps its text and the last item reads back as null, so the writer kept them
  // apart.
  EXPECT_FALSE(yaml::is_null(*list.items[0]));
  EXPECT_EQ(list.items[1]->value, multi);
  EXPECT_TRUE(yaml::is_null(*list.items[2]));
  EXPECT_EQ(root.entries[1].second->kind, yaml::Kind::sequence);
  EXPECT_TRUE(root.entries[1].second->items.empty());
  const yaml::Node& space = *root.entries[2].second->items.at(0);
  ASSERT_EQ(space.entries.size(), 3u) << out.value();
  // The integer -5 comes back as scalar text "-5"; node values are strings.
  EXPECT_EQ(space.entries[0].second->value, "-5");
  EXPECT_EQ(space.entries[1].second->value, multi);
  EXPECT_EQ(space.entries[2].second->items.at(0)->value, "x");
  EXPECT_EQ(root.entries[3].second->value, "end");
}

TEST(YamlWriter, RefusesTextThatIsNotUtf8) {
  // emit refuses invalid UTF-8 instead of writing it; only the phrase in the message is checked.
  auto out = yaml::emit(yaml::Value::mapping({{"v", yaml::Value::of("bad \xff")}}));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message.find("not valid UTF-8"), std::string::npos);
}

TEST(YamlReader, DocumentCountDepthAndSyntaxErrors) {
  // Empty input and comment-only input both count as no value at all.
  EXPECT_EQ(parse_error(""), "EOF while parsing a value");
  EXPECT_EQ(parse_error("# only a comment\n"), "EOF while parsing a value");
  EXPECT_EQ(parse_error("a: 1\n---\nb: 2\n"),
            "deserializing from YAML containing more than one document is not supported");
  // A second document is refused even when the first is a flow collection ended on its own line.
  EXPECT_EQ(parse_error("[[1]]\n--- x\n"),
            "deserializing from YAML containing more than one document is not supported");
  // Too deep a nesting ends the parse where it is found, whatever follows.
  EXPECT_EQ(parse_error(std::string(200, '[') + "\n---\nx\n"), "recursion limit exceeded at line 1 column 129");
  // The limit is 128 levels: the 129th "[" at column 129 fails, so 10000 brackets report the same
  // place, while 128 balanced levels parse.
  EXPECT_EQ(parse_error(std::string(10000, '[') + std::string(10000, ']')),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')), "<no error>");
  // The error points at the alias itself, column 4, just after "a: ".
  EXPECT_EQ(parse_error("a: *nowhere\n"), "unknown anchor at line 1 column 4");
  // The message names both where the reader gave up, the start of the next line, and where the
  // unclosed sequence began.
  EXPECT_EQ(parse_error("a: [1, 2\n"),
            "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4");
  EXPECT_NE(parse_error("a: \xff\n").find("invalid"), std::string::npos);
  EXPECT_NE(parse_error("a: b\n c: d\n").find("mapping values are not allowed"), std::string::npos);
}

TEST(YamlReader, AliasesAndNulls) {
  // ~, an empty value, an explicit !!null tag and plain Null are nulls; quoted 'null' and the
  // alias b are not, and b resolves to the anchored text hello.
  auto doc = yaml::parse_document("a: &x hello\nb: *x\nc: ~\nd:\ne: !!null ''\nf: 'null'\ng: Null\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  const auto& e = doc.value()->entries;
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[1].second->value, "hello");
  const std::vector<bool> nulls = {false, false, true, true, true, false, true};
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(yaml::is_null(*e[i].second), nulls[i]) << i;
}

TEST(YamlReader, IntegersAndTheirErrors) {
  struct Case {
    std::string scalar;
    bool is32;
    std::string expected;  // the value, or the error text
  };
  // Decimal, signed, 0x and 0b forms are read, and both bounds are inclusive. Out-of-range values
  // give "invalid value". Quoted text, a leading-zero 0123, floats, booleans, null, words,
  // sequences and maps give "invalid type" naming what was found. Each message starts with the
  // path v and points at column 4, after "v: ".
  const std::vector<Case> cases = {
      {"1", true, "1"},
      {"-1", true, "-1"},
      {"+5", true, "5"},
      {"0x10", true, "16"},
      {"0b101", true, "5"},
      {"2147483647", true, "2147483647"},
      {"-2147483648", true, "-2147483648"},
      {"2147483648", true, "v: invalid value: integer `2147483648`, expected i32 at line 1 column 4"},
      {"-2147483649", true, "v: invalid value: integer `-2147483649`, expected i32 at line 1 column 4"},
      {"9223372036854775807", false, "9223372036854775807"},
      {"-9223372036854775808", false, "-9223372036854775808"},
      {"9223372036854775808", false, "v: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 4"},
      {"99999999999999999999999", false,
       "v: invalid value: integer `99999999999999999999999`, expected i64 at line 1 column 4"},
      {"'5'", true, "v: invalid type: string \"5\", expected i32 at line 1 column 4"},
      {"0123", true, "v: invalid type: string \"0123\", expected i32 at line 1 column 4"},
      {"1.5", true, "v: invalid type: floating point `1.5`, expected i32 at line 1 column 4"},
      {"0.5", true, "v: invalid type: floating point `0.5`, expected i32 at line 1 column 4"},
      {"true", true, "v: invalid type: boolean `true`, expected i32 at line 1 column 4"},
      {"~", true, "v: invalid type: unit value, expected i32 at line 1 column 4"},
      {"abc", true, "v: invalid type: string \"abc\", expected i32 at line 1 column 4"},
      {"[1]", true, "v: invalid type: sequence, expected i32 at line 1 column 4"},
      {"{a: 1}", false, "v: invalid type: map, expected i64 at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto doc = yaml::parse_document("v: " + c.scalar + "\n");
    ASSERT_TRUE(doc.ok()) << c.scalar;
    const yaml::Node& node = *doc.value()->entries.at(0).second;
    // The bounds and type name come from the case; the last argument is the path printed before
    // each message.
    auto value = c.is32 ? yaml::read_integer(node, INT32_MIN, INT32_MAX, "i32", "v")
                        : yaml::read_integer(node, INT64_MIN, INT64_MAX, "i64", "v");
    EXPECT_EQ(value ? std::to_string(value.value()) : value.error().message, c.expected) << c.scalar;
  }
}

TEST(YamlReader, StructFieldsDuplicatesAndMissing) {
  // a and c are reported missing when absent while a missing b is accepted, so true marks a
  // required field.
  static constexpr yaml::Field kFields[] = {{"a", true}, {"b", false}, {"c", true}};
  const auto read = [](const std::string& input) -> std::string {
    auto doc = yaml::parse_document(input);
    if (!doc) return doc.error().message;
    std::string seen;
    auto read = yaml::read_struct(*doc.value(), "Thing", kFields, "",
                                  [&](std::size_t, const yaml::Node& value, const std::string& path) -> yaml::Status {
                                    seen += path + "=" + value.value + ";";
                                    return varnelo::platform::Done{};
                                  });
    return read ? seen : read.error().message;
  };
  // Fields are reported in document order, not table order, and the unknown key notes is skipped
  // with everything nested under it.
  EXPECT_EQ(read("c: 3\nnotes: {deep: [1, {x: y}]}\na: 1\n"), "c=3;a=1;");
  EXPECT_EQ(read("a: 1\nb: 2\n"), "missing field `c` at line 1 column 1");
  EXPECT_EQ(read("b: 2\n"), "missing field `a` at line 1 column 1");
  // A repeated field fails at the line of its second occurrence.
  EXPECT_EQ(read("a: 1\nc: 2\na: 3\n"), "duplicate field `a` at line 3 column 1");
  // Keys match by exact case: "A" is an unknown key, not a duplicate of "a".
  EXPECT_EQ(read("A: 1\na: 1\nc: 1\n"), "a=1;c=1;");
  EXPECT_EQ(read("- a\n"), "invalid type: sequence, expected struct Thing at line 1 column 1");
  EXPECT_EQ(read("hello\n"), "invalid type: string \"hello\", expected struct Thing at line 1 column 1");
  EXPECT_EQ(read("~\n"), "invalid type: unit value, expected struct Thing at line 1 column 1");
  // An empty document is read as a struct with no fields, so the first required one is reported
  // missing at the end of the input.
  EXPECT_EQ(read("---\n"), "missing field `a` at line 2 column 1");
  // A key that is itself a collection is refused as a field name.
  EXPECT_EQ(read("[x]: 1\n"), "invalid type: sequence, expected field identifier at line 1 column 1");
}
