/*
 * Checks a JSON reader end to end. Each case feeds a whole text through json_from_str with a small
 * callback that reads one value from a Reader. It then compares either success or the exact error
 * message, with its line and column. Columns count bytes, so a two-byte ü moves later positions by
 * two. The groups cover syntax, numbers, strings, dynamic values from parse, typed reads and their
 * type errors, optional and skipped values, the nesting limit, records read by declared keys in
 * object or array form, and the block-wise string scanner.
 */
#include "platform/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace json = varnelo::platform::json;
using json::Reader;

namespace {

// The error text of a whole-text read, or "ok".
template <typename F>
std::string outcome(std::string_view text, F read) {
  // json_from_str also rejects text left after the value, as the trailing-characters cases show. A
  // failure is reduced to its message, so one string comparison checks both the kind of fault and
  // its position.
  auto result = json::json_from_str(text, read);
  return result ? "ok" : result.error().message;
}

// One input and its expected outcome; a table of these keeps each test group to plain data.
struct Case {
  std::string input;
  std::string expected;  // "ok" or the whole error text
};

// Each mismatch is reported with its input, so a failing row in a long table can be found.
void expect_cases(const std::vector<Case>& cases, auto read) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input, read), c.expected) << "input: " << c.input;
}

// Builds deeply nested texts for the depth-limit test; a count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) out += piece;
  return out;
}

// Two readers shared by several tables. read_value builds and converts, while skip_value only
// checks form, so the same text can pass one and fail the other (for example 1e999).
auto read_value = [](Reader& r) { return r.read_value(); };
auto skip_value = [](Reader& r) { return r.skip_value(); };

}  // namespace

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  expect_cases(
      {
          {"", "EOF while parsing a value at line 1 column 0"},
          {"   ", "EOF while parsing a value at line 1 column 3"},
          {"\n\n", "EOF while parsing a value at line 3 column 0"},
          {"{} {}", "trailing characters at line 1 column 4"},
          {"1 2", "trailing characters at line 1 column 3"},
          {"[1,]", "trailing comma at line 1 column 4"},
          {"[1 2]", "expected `,` or `]` at line 1 column 4"},
          {"[", "EOF while parsing a list at line 1 column 1"},
          {"[1,", "EOF while parsing a value at line 1 column 3"},
          {"{", "EOF while parsing an object at line 1 column 1"},
          {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
          {"{\"a\":1,}", "trailing comma at line 1 column 8"},
          {"{\"a\" 1}", "expected `:` at line 1 column 6"},
          {"{1:2}", "key must be a string at line 1 column 2"},
          {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
          {"nul", "EOF while parsing a value at line 1 column 3"},
          {"nulx", "expected ident at line 1 column 4"},
          {"fals", "EOF while parsing a value at line 1 column 4"},
          {"x", "expected value at line 1 column 1"},
          {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
          {"[1,\n  @]", "expected value at line 2 column 3"},
      },
      read_value);
}

// A leading zero, a sign or point with nothing after it, and an exponent without digits all fail.
// A value past the double range fails as out of range at the end of its digits. 1e-400, and a zero
// mantissa with a huge exponent, are accepted. A leading + or . does not start a value at all.
TEST(JsonReader, NumberErrors) {
  expect_cases(
      {
          {"01", "invalid number at line 1 column 2"},
          {"-", "EOF while parsing a value at line 1 column 1"},
          {"-x", "invalid number at line 1 column 2"},
          {"1.", "EOF while parsing a value at line 1 column 2"},
          {"1.x", "invalid number at line 1 column 3"},
          {"1e", "EOF while parsing a value at line 1 column 2"},
          {"1e+x", "invalid number at line 1 column 4"},
          {"1e400", "number out of range at line 1 column 5"},
          {"-1e400", "number out of range at line 1 column 6"},
          {"1e-400", "ok"},
          {"0e99999999999", "ok"},
          {"1e99999999999", "number out of range at line 1 column 12"},
          {"+1", "expected value at line 1 column 1"},
          {".5", "expected value at line 1 column 1"},
      },
      read_value);
}

TEST(JsonReader, StringErrors) {
  expect_cases(
      {
          {"\"abc", "EOF while parsing a string at line 1 column 4"},
          {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
          {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
          {"\"\\x\"", "invalid escape at line 1 column 3"},
          {"\"\\", "EOF while parsing a string at line 1 column 2"},
          {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
          {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
          {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
          {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
          {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
          {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
          {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
          // Malformed UTF-8 anywhere in the string, next to an escape or after a good one.
          {"\"ab\xc3\\n\"", "invalid unicode code point at line 1 column 7"},
          {"\"\\u00e9\xa9 ok\"", "invalid unicode code point at line 1 column 12"},
          {"\"ü\xed\xa0\x80\"", "invalid unicode code point at line 1 column 7"},
          {"\"ü\xe2\x82\"", "invalid unicode code point at line 1 column 6"},
      },
      read_value);
}

TEST(JsonReader, StringsDecodeEscapes) {
  auto s = json::json_from_str(R"("a\"b\\c\/\b\f\n\r\t\u00fc\uD83D\uDE00\u0000 ü")",
                               [](Reader& r) { return r.read_string(); });
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s.value(), std::string("a\"b\\c/\b\f\n\r\tü😀\0 ü", 21));
}

TEST(JsonReader, BuildsDynamicValues) {
  auto v = json::parse(R"( {"b": 1, "a": [true, null, -2, 1.5, "x", {}], "a": [], "n": -0} )");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v.value(), json::Value::parse(R"({"a": [], "b": 1, "n": -0.0})"));  // last duplicate wins
  // A non-negative integer is stored unsigned, while -0 is stored as a float and equals -0.0.
  EXPECT_TRUE(v.value()["b"].is_number_unsigned());
  EXPECT_TRUE(v.value()["n"].is_number_float());

  // 18446744073709551615 is the largest uint64 and stays an integer, but one more becomes a float.
  // -9223372036854775808 is INT64_MIN and fits a signed integer. An exponent makes a float even
  // when the value is whole.
  auto big = json::parse("[18446744073709551615, 18446744073709551616, -9223372036854775808, 1e2]");
  ASSERT_TRUE(big);
  EXPECT_EQ(big.value()[0].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(big.value()[1].is_number_float());
  EXPECT_EQ(big.value()[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(big.value()[3].get<double>(), 100.0);
}

// Type errors name the JSON kind found and the type wanted. For scalars the column is just past
// the value, while maps and sequences are reported at column 0, as these rows expect.
TEST(JsonReader, TypedValuesAndTheirTypeErrors) {
  auto as_string = [](Reader& r) { return r.read_string(); };
  auto as_bool = [](Reader& r) { return r.read_bool(); };
  auto as_u32 = [](Reader& r) { return r.read_integer<std::uint32_t>(); };
  auto as_i16 = [](Reader& r) { return r.read_integer<std::int16_t>(); };
  auto as_strings = [](Reader& r) { return r.read_list([](Reader& e) { return e.read_string(); }); };

  expect_cases(
      {
          {"\"x\"", "ok"},
          {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
          {" 5 ", "invalid type: integer `5`, expected a string at line 1 column 2"},
          {"-7", "invalid type: integer `-7`, expected a string at line 1 column 2"},
          {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
          {"null", "invalid type: null, expected a string at line 1 column 4"},
          {"{\"a\":1}", "invalid type: map, expected a string at line 1 column 0"},
          {"[", "invalid type: sequence, expected a string at line 1 column 0"},
          {"@", "expected value at line 1 column 1"},
          {"\n  5\n", "invalid type: integer `5`, expected a string at line 2 column 3"},
      },
      as_string);
  expect_cases(
      {
          {"false", "ok"},
          {"1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
          {"\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
          {"tru", "EOF while parsing a value at line 1 column 3"},
      },
      as_bool);
  // u32 accepts 0 through 4294967295, and an integer outside that range is an invalid value.
  // Anything with a point or an exponent, and also -0, is an invalid type shown as its float: 1e2
  // appears as 100.0 and 1.5e-7 as 0.00000015.
  expect_cases(
      {
          {"4294967295", "ok"},
          {"0", "ok"},
          {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
          {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
          {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
          {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
          {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
          {"1e21", "invalid type: floating point `1000000000000000000000.0`, expected u32 at line 1 column 4"},
          {"1.5e-7", "invalid type: floating point `0.00000015`, expected u32 at line 1 column 6"},
          {"\"x\\ny\"", "invalid type: string \"x\\ny\", expected u32 at line 1 column 6"},
          {"[]", "invalid type: sequence, expected u32 at line 1 column 0"},
      },
      as_u32);
  // The i16 range is -32768 to 32767. Each bound passes, and one past either bound fails at the
  // end of its digits.
  expect_cases(
      {
          {"32767", "ok"},
          {"-32768", "ok"},
          {"32768", "invalid value: integer `32768`, expected i16 at line 1 column 5"},
          {"-32769", "invalid value: integer `-32769`, expected i16 at line 1 column 6"},
          {"2.5", "invalid type: floating point `2.5`, expected i16 at line 1 column 3"},
      },
      as_i16);
  // A list reads each element with the inner callback, so an element's type error surfaces at that
  // element's position, not at the list's.
  expect_cases(
      {
          {"[]", "ok"},
          {"[\"a\", \"b\"]", "ok"},
          {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
          {"\"a\"", "invalid type: string \"a\", expected a sequence at line 1 column 3"},
          {"[\"a\",null]", "invalid type: null, expected a string at line 1 column 9"},
          {"[\"a\",]", "trailing comma at line 1 column 6"},
      },
      as_strings);
}

TEST(JsonReader, OptionalReadsNullAsAbsent) {
  // read_optional turns a literal null into an empty optional and hands anything else to the inner
  // reader. A partial null, or another word, still fails as syntax.
  auto optional_u32 = [](Reader& r) { return r.read_optional([](Reader& e) { return e.read_integer<std::uint32_t>(); }); };
  auto absent = json::json_from_str("  null ", optional_u32);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent.value().has_value());
  auto present = json::json_from_str("7", optional_u32);
  ASSERT_TRUE(present);
  EXPECT_EQ(present.value(), 7u);
  expect_cases(
      {
          {"nul", "EOF while parsing a value at line 1 column 3"},
          {"nan", "expected ident at line 1 column 2"},
          {"", "EOF while parsing a value at line 1 column 0"},
      },
      optional_u32);
}

// Skipping reports some faults differently from read_value on the same text. [1,] is an unexpected
// value here rather than a trailing comma, and a lone - is an invalid number rather than an early
// EOF.
TEST(JsonReader, SkipsWellFormedValuesOnly) {
  expect_cases(
      {
          {R"({"a": [1, -2.5e+3, "x\u00fc\"", true, false, null, {"b": {}}], "c": []})", "ok"},
          {"\"\\uDC00\"", "ok"},  // skipped text is checked for form only
          {"[1,]", "expected value at line 1 column 4"},
          {"[}", "expected value at line 1 column 2"},
          {"{]", "key must be a string at line 1 column 2"},
          {"{\"a\":1,}", "key must be a string at line 1 column 8"},
          {"{\"a\" 1}", "expected `:` at line 1 column 6"},
          {"[1 2]", "expected `,` or `]` at line 1 column 4"},
          {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
          {"[1", "EOF while parsing a list at line 1 column 2"},
          {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
          {"-", "invalid number at line 1 column 1"},
          {"01", "invalid number at line 1 column 2"},
          {"1.}", "invalid number at line 1 column 3"},
          {"1e}", "invalid number at line 1 column 3"},
          {"1e999", "ok"},  // never converted, so never out of range
          {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
          {"\"\\q\"", "invalid escape at line 1 column 3"},
          {"tx", "expected ident at line 1 column 2"},
      },
      skip_value);
}

TEST(JsonReader, NestingDepthIsLimited) {
  // 127 nested containers are read; the 128th fails where it opens.
  EXPECT_EQ(outcome(repeat("[", 127) + repeat("]", 127), read_value), "ok");
  EXPECT_EQ(outcome(repeat("[", 128) + repeat("]", 128), read_value),
            "recursion limit exceeded at line 1 column 128");
  // Each level opens with the five bytes {"a":, so the 128th level opens at column 127 × 5 + 1 =
  // 636.
  EXPECT_EQ(outcome(repeat("{\"a\":", 128) + "1" + repeat("}", 128), read_value),
            "recursion limit exceeded at line 1 column 636");
  // The limit is reached before end of input, so 100000 unclosed brackets fail on depth, not on
  // EOF.
  EXPECT_EQ(outcome(repeat("[", 100000), read_value), "recursion limit exceeded at line 1 column 128");
  // Skipping keeps no call stack per level.
  EXPECT_EQ(outcome(repeat("[", 100000) + repeat("]", 100000), skip_value), "ok");
}

namespace {

// Both members are optional. A key absent from the text leaves its member empty, and so does a
// null value.
struct Point {
  std::optional<std::uint32_t> x;
  std::optional<std::string> y_label;
};

// The declared keys in order. A key's position here is the index passed to the read_record
// callback and, in array form, its element position.
constexpr std::string_view kPointKeys[] = {"x", "y label"};
// The name Point appears in type and length errors, and the two keys fix the expected array length
// at 2.
constexpr json::RecordShape kPointShape{"Point", kPointKeys};

// read_record accepts either an object or an array read positionally. For an object it calls back
// with the index of each declared key it meets and skips undeclared ones. The callback reads the
// value itself, and an error it returns becomes the record's error.
json::Result<Point> read_point(Reader& reader) {
  Point p;
  auto st = reader.read_record(kPointShape, [&](Reader& r, std::size_t index) -> json::Status {
    if (index == 0) {
      auto v = r.read_optional([](Reader& e) { return e.read_integer<std::uint32_t>(); });
      if (!v) return v.error();
      p.x = v.value();
    } else {
      auto v = r.read_optional([](Reader& e) { return e.read_string(); });
      if (!v) return v.error();
      p.y_label = v.value();
    }
    return varnelo::platform::Done{};
  });
  if (!st) return st.error();
  return p;
}

}  // namespace

TEST(JsonReader, RecordsInObjectAndArrayForm) {
  // Undeclared keys are skipped whole together with their nested values, including y_label with an
  // underscore. Only x and y label reach the callback.
  auto p = json::json_from_str(R"({"other": {"deep": [1, {"x": 9}]}, "y label": "up", "x": 3, "y_label": 5})", read_point);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p.value().x, 3u);
  EXPECT_EQ(p.value().y_label, "up");

  auto a = json::json_from_str("[null, \"l\"]", read_point);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_FALSE(a.value().x.has_value());
  EXPECT_EQ(a.value().y_label, "l");

  // Array form needs exactly two elements. Fewer fails at the closing bracket with the count
  // found, and more fails as trailing characters at the third element. A key seen twice is a
  // duplicate even when its first value was null.
  expect_cases(
      {
          {"{}", "ok"},
          {"{\"x\":1,\"x\":2}", "duplicate field `x` at line 1 column 10"},
          {"{\"x\":null , \"x\" :2}", "duplicate field `x` at line 1 column 16"},
          {"{\"x\\u0020\":1}", "ok"},  // an escaped key is compared decoded: "x " is undeclared
          {"{\"y\\u0020label\":1}", "invalid type: integer `1`, expected a string at line 1 column 17"},
          {"[]", "invalid length 0, expected struct Point with 2 elements at line 1 column 2"},
          {"[] ", "invalid length 0, expected struct Point with 2 elements at line 1 column 2"},
          {"[1]", "invalid length 1, expected struct Point with 2 elements at line 1 column 3"},
          {"[1,\"a\",2]", "trailing characters at line 1 column 8"},
          {"[1,\"a\",]", "trailing comma at line 1 column 8"},
          {"[1,\"a\"", "EOF while parsing a list at line 1 column 6"},
          {"null", "invalid type: null, expected struct Point at line 1 column 4"},
          {"\"p\"", "invalid type: string \"p\", expected struct Point at line 1 column 3"},
          {"{\"x\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
          {"{\"x\":1,}", "trailing comma at line 1 column 8"},
          {"{\"x\":1", "EOF while parsing an object at line 1 column 6"},
          {"{\"z\":[1,}", "expected value at line 1 column 9"},
          // Keys are compared as views of the text unless escaped; their faults stay errors.
          {"{\"é\":1, \"x\":2}", "ok"},
          {"{\"x\xff\":1}", "invalid unicode code point at line 1 column 5"},
          {"{\"x\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
          {"{\"x\\ud800\":1}", "unexpected end of hex escape at line 1 column 10"},
          {"{\"x\\u0000\":1}", "ok"},
          {"{\"x", "EOF while parsing a string at line 1 column 3"},
      },
      read_point);
}

// Members are looked up by a slot from their length and first and last bytes: keys that share a
// slot are all found, and an undeclared member in their slot is skipped.
TEST(JsonReader, RecordKeysSharingASlotAreToldApart) {
  static constexpr std::string_view keys[] = {"a", "q", "b"};
  static constexpr json::RecordShape shape{"Shared", keys};
  // key_slot is constexpr, so the shared slot is checked at compile time. Q shares it but is not
  // declared.
  static_assert(json::RecordShape::key_slot("a") == json::RecordShape::key_slot("q"));
  static_assert(json::RecordShape::key_slot("a") == json::RecordShape::key_slot("Q"));
  std::vector<std::size_t> seen;
  auto read = [&](Reader& reader) -> json::Result<int> {
    auto st = reader.read_record(shape, [&](Reader& r, std::size_t index) -> json::Status {
      seen.push_back(index);
      return r.skip_value();
    });
    if (!st) return st.error();
    return 0;
  };
  // Only declared keys call back, in text order: q is index 1, b is 2 and a is 0. Q, which sits in
  // a's slot, and the empty key are skipped.
  EXPECT_EQ(outcome(R"({"q": 1, "Q": 2, "b": 3, "a": 4, "": 5})", read), "ok");
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 0}));
  // Duplicates are tracked per declared index, so a repeated q is caught even though its slot
  // holds a as well.
  EXPECT_EQ(outcome(R"({"q": 1, "q": 2})", read), "duplicate field `q` at line 1 column 12");
}

// Strings are scanned many bytes at a time (one block of 16, then 64 a step): a byte that needs
// attention must be found at every offset from the start of a run, in the first step or a later
// one, with the same value or the same error and position, whether the string is kept or only
// checked.
TEST(JsonReader, StringsScannedInBlocksKeepValuesAndErrorPositions) {
  auto as_string = [](Reader& r) { return r.read_string(); };
  auto skipped = [](Reader& r) { return r.skip_value(); };
  // check_string validates a string the way read_string does, surrogate pairs included, without
  // keeping it. skip_value is only compared on the control-byte case, since it checks escapes for
  // form alone.
  auto checked = [](Reader& r) { return r.check_string(); };
  // Offsets 0 to 159 put the special byte inside the first 16-byte block and in the first, second
  // and part of a third 64-byte step (16 + 64 + 64 = 144). Tail lengths 0 to 6 vary what follows
  // it in the same block.
  for (std::size_t offset = 0; offset < 160; ++offset) {
    SCOPED_TRACE(offset);
    const std::string pad(offset, 'a');
    const std::string tail(offset % 7, 'z');
    auto escaped = json::json_from_str("\"" + pad + "\\n" + tail + "\"", as_string);
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped.value(), pad + "\n" + tail);
    auto wide = json::json_from_str("\"" + pad + "é\x7f" + tail + "\"", as_string);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide.value(), pad + "é\x7f" + tail);
    const std::string control = "\"" + pad + "\x01" + tail + "\"";
    // The opening quote is column 1 and the pad takes offset bytes, so the control byte sits at
    // column offset + 2.
    const std::string at = " at line 1 column " + std::to_string(offset + 2);
    EXPECT_EQ(outcome(control, as_string), "control character (\\u0000-\\u001F) found while parsing a string" + at);
    EXPECT_EQ(outcome(control, skipped), "control character (\\u0000-\\u001F) found while parsing a string" + at);
    const std::string invalid = "\"" + pad + "\xff" + tail + "\"";
    // Bad UTF-8 is reported at the closing quote, whose column equals the text's byte length. The
    // message prefix is taken from the one-byte case so its wording appears only once.
    EXPECT_EQ(outcome(invalid, as_string),
              outcome("\"\xff\"", as_string).substr(0, outcome("\"\xff\"", as_string).find(" at ")) +
                  " at line 1 column " + std::to_string(invalid.size()));
    // Without a closing quote the error lands after the last byte, at column 1 + offset + tail
    // length.
    EXPECT_EQ(outcome("\"" + pad + tail, as_string), "EOF while parsing a string at line 1 column " +
                                                         std::to_string(offset + tail.size() + 1));
    for (const std::string& text : {"\"" + pad + "\\n" + tail + "\"", "\"" + pad + "é\x7f" + tail + "\"", control, invalid,
                                    "\"" + pad + tail, "\"" + pad + "\\ud800" + tail + "\"", "\"" + pad + "\\q\""}) {
      EXPECT_EQ(outcome(text, checked), outcome(text, as_string)) << text;
    }
  }
}
