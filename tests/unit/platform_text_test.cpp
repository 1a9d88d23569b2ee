/*
 * Checks the text helpers through tables of inputs and expected outputs. The helpers covered are
 * debug quoting of strings and optionals, ASCII-only case-insensitive comparison, and showing
 * terminal controls as escapes or naming the first one. The tests also cover lossy UTF-8 decoding
 * and validation, Unicode-aware trimming, counting, cutting and lower-casing by code point, and
 * the multi-line pretty forms of records and lists.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace text = varnelo::platform::text;

TEST(Text, DebugQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\n", "\"a\\\"b\\n\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"emoji 🚦 ü", "\"emoji 🚦 ü\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text::debug_quote(input), expected);
}

TEST(Text, DebugFormsOfOptionals) {
  // An empty optional prints None; a held value prints Some(...), with strings debug-quoted and
  // numbers written plainly.
  EXPECT_EQ(text::debug_optional(std::optional<std::string>{}), "None");
  EXPECT_EQ(text::debug_optional("a\"b"), "Some(\"a\\\"b\")");
  EXPECT_EQ(text::debug_optional(std::optional<int>{}), "None");
  EXPECT_EQ(text::debug_optional(std::optional<int>{0}), "Some(0)");
  EXPECT_EQ(text::debug_optional(std::optional<int>{-1}), "Some(-1)");
}

TEST(Text, AsciiIequalFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(text::ascii_iequal("Content-Type", "content-TYPE"));
  EXPECT_TRUE(text::ascii_iequal("", ""));
  EXPECT_FALSE(text::ascii_iequal("rel", "rels"));
  EXPECT_FALSE(text::ascii_iequal("\xc3\x89", "\xc3\xa9"));  // É and é are not ASCII
  // These two differ by the same 0x20 bit as upper and lower letters, so folding by that bit alone
  // would wrongly match them.
  EXPECT_FALSE(text::ascii_iequal("[", "{"));                  // 0x5b and 0x7b differ by the case bit alone
}

TEST(Text, EscapeControlsShowsTerminalControlsInsteadOfObeyingThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line one\nline two\tcell", "line one\nline two\tcell"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"cr\r\nend", "cr\\x0d\nend"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\u{9b}31m \\u{85}"},
      // Both ends of C1; the no-break space after it is text.
      {"\xc2\x80 \xc2\x9f \xc2\xa0", "\\u{80} \\u{9f} \xc2\xa0"},
      {"raw \x9b byte", "raw \xEF\xBF\xBD byte"},
      {"ünï 🚦 \\ \"q\"", "ünï 🚦 \\ \"q\""},
      // The bidirectional controls, which show text in another order than it is.
      {"file\u202Etxt.exe", "file\\u{202e}txt.exe"},
      {"\u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069", "\\u{202a}\\u{202b}\\u{202c}\\u{202d} \\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\u2029 \u2065 \u206A \u200F", "\u2029 \u2065 \u206A \u200F"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text::escape_controls(input), expected) << input;
}

TEST(Text, FirstControlNamesWhatEscapeControlsWouldEscape) {
  struct Case {
    std::string input;
    bool line_feed_and_tab_too;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain ünï 🚦 \\ \"q\"", true, std::nullopt},
      {"a\nb\tc", false, std::nullopt},
      {"a\nb\tc", true, "\\x0a"},
      {"tab\there", true, "\\x09"},
      {"fix\x1b]0;t\x07", false, "\\x1b"},
      {"cr\r\n", false, "\\x0d"},
      {"c1 \xc2\x9b" "2J", false, "\\u{9b}"},
      {"file\u202Etxt", false, "\\u{202e}"},
      {"del\x7f", false, "\\x7f"},
      // Malformed bytes are not controls: UTF-8 is judged where text is read.
      {"raw \xff byte", true, std::nullopt},
  };
  // The flag decides whether line feed and tab count as controls; the result is the escaped form
  // of the first control found, or nullopt when there is none.
  for (const auto& c : cases) EXPECT_EQ(text::first_control(c.input, c.line_feed_and_tab_too), c.expected) << c.input;
}

TEST(Text, DecodeLossyReplacesMalformedSequences) {
  EXPECT_EQ(text::decode_lossy("ok ü"), "ok ü");
  // Only the malformed 0xff byte is replaced, by the three-byte replacement character; the text
  // around it is kept.
  EXPECT_EQ(text::decode_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));
  EXPECT_TRUE(text::is_valid_utf8("🚦"));
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim("  main\n"), "main");
  // Removes no-break space and em space as well as ASCII blanks; text that is all white space
  // trims to "".
  EXPECT_EQ(text::trim("\u00a0\u2003feature x\t\r\n"), "feature x");
  EXPECT_EQ(text::trim(" \n "), "");
}

TEST(Text, CountsAndCutsByCodePoint) {
  EXPECT_EQ(text::char_count("aü🚦"), 3u);
  // Counts code points, not bytes: ü takes 2 bytes and 🚦 takes 4, yet the count is 3; asking for
  // more than the length returns the whole text.
  EXPECT_EQ(text::take_chars("aü🚦b", 3), "aü🚦");
  EXPECT_EQ(text::take_chars("ab", 5), "ab");
}

TEST(Text, AnExcerptKeepsAtMostTheGivenCodePointsAndMarksTheCut) {
  EXPECT_EQ(text::excerpt("aü🚦b", 4), "aü🚦b");
  // A text longer than the limit keeps its first limit code points and gets "..." after them, so
  // the result can be longer than the limit by the marker.
  EXPECT_EQ(text::excerpt("aü🚦b", 3), "aü🚦...");
  EXPECT_EQ(text::excerpt("", 3), "");
  const std::string page(4'800'000, 'x');
  // With no limit given, 300 code points are kept; a text of exactly 300 comes back unchanged with
  // no marker.
  EXPECT_EQ(text::excerpt(page), std::string(300, 'x') + "...");
  EXPECT_EQ(text::excerpt(std::string(300, 'x')), std::string(300, 'x'));
}

TEST(Text, FullLowerCasing) {
  // İ lowercases to i followed by a combining dot, two code points, not a plain i.
  EXPECT_EQ(text::to_lower("ÄBC İ"), "äbc i̇");
}

TEST(Text, PrettyForms) {
  // Fields are indented four spaces and each ends with a comma, a nested list goes one level
  // deeper, and an empty list stays "[]" on one line.
  EXPECT_EQ(text::pretty_record("Dirs", {{"a", "\"x\""}, {"b", text::pretty_list({"\"y\""})}}),
            "Dirs {\n    a: \"x\",\n    b: [\n        \"y\",\n    ],\n}");
  EXPECT_EQ(text::pretty_list({}), "[]");
}

// UTF-8 is checked many bytes at a time (up to 64 a step): a malformed byte at any offset,
// in the first step or a later one, is still found.
TEST(Text, Utf8CheckFindsAMalformedByteAtEveryOffset) {
  // Offsets up to 160 move the bad byte through the first 64-byte step and past the 64 and 128
  // boundaries; ascii_prefix must equal the count of ASCII bytes before the first non-ASCII one.
  for (std::size_t offset = 0; offset < 160; ++offset) {
    SCOPED_TRACE(offset);
    const std::string pad(offset, 'a');
    EXPECT_TRUE(varnelo::platform::text::is_valid_utf8(pad + "é€🚦" + pad));
    EXPECT_FALSE(varnelo::platform::text::is_valid_utf8(pad + "\xff" + pad));
    EXPECT_FALSE(varnelo::platform::text::is_valid_utf8(pad + "\xe2\x82"));
    EXPECT_FALSE(varnelo::platform::text::is_valid_utf8(pad + "\xed\xa0\x80" + pad));  // a surrogate
    EXPECT_EQ(varnelo::platform::text::ascii_prefix(pad + "\x80" + pad), offset);
  }
}
