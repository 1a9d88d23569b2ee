#include "platform/prompt_keys.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace prompt = varnelo::platform::prompt;
using prompt::detail::Key;
using prompt::detail::KeyKind;

namespace {

// The keys of a typed text, one character key per code point as the decoder gives them.
std::vector<Key> typed(std::string_view bytes) {
  std::vector<Key> keys;
  while (!bytes.empty()) {
    const auto d = prompt::detail::decode_key(bytes, false);
    keys.push_back(d.key);
    bytes.remove_prefix(d.consumed);
  }
  return keys;
}

}  // namespace

TEST(PromptKeys, DecodesBytesIntoKeys) {
  struct Case {
    std::string bytes;
    KeyKind kind;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"a", KeyKind::character, 1},     {"ab", KeyKind::character, 1},
      {"\xc3\xa9x", KeyKind::character, 2}, {"\xf0\x9f\x9a\xa6", KeyKind::character, 4},
      {"\r", KeyKind::enter, 1},        {"\n", KeyKind::enter, 1},
      {"\x7f", KeyKind::backspace, 1},  {"\x08", KeyKind::backspace, 1},
      {"\x03", KeyKind::interrupt, 1},  {"\x10", KeyKind::up, 1},
      {"\x0e", KeyKind::down, 1},       {"\x1b[A", KeyKind::up, 3},
      {"\x1b[B", KeyKind::down, 3},     {"\x1bOA", KeyKind::up, 3},
      {"\x1bOB", KeyKind::down, 3},     {"\x1b[C", KeyKind::right, 3},
      {"\x1b[D", KeyKind::left, 3},     {"\x1b[3~", KeyKind::del, 4},
      {"\x1b[5~", KeyKind::page_up, 4}, {"\x1b[6~", KeyKind::page_down, 4},
      {"\x1b[1;5A", KeyKind::up, 6},    {"\x1b[H", KeyKind::home, 3},
      {"\x1b[200~", KeyKind::other, 6}, {"\x1bx", KeyKind::escape, 1},
      {"\x1b", KeyKind::escape, 1},     {"\x1b[", KeyKind::escape, 1},
      {"\t", KeyKind::other, 1},
  };
  for (const auto& c : cases) {
    const auto d = prompt::detail::decode_key(c.bytes, false);
    EXPECT_EQ(d.key.kind, c.kind) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.consumed, c.consumed) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(prompt::detail::decode_key("\xc3\xa9", false).key.text, "\xc3\xa9");
}

// A UTF-8 sequence ends at the first byte that cannot continue it (a Latin-1 terminal sends
// "é" as the lone lead byte 0xe9): what came before is U+FFFD, and that byte is the next key.
TEST(PromptKeys, ABrokenSequenceIsOneReplacementCharacter) {
  struct Case {
    std::string bytes;
    bool more_may_follow;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"\xe9\r", true, 1},          {"\xe9x", false, 1},         {"\xe2\x86x", true, 2},
      {"\xf0\x9f\x9a\r", true, 3}, {"\xc3\xc3\xa9", true, 1},   {"\xc3", false, 1},
      {"\xe2\x86", false, 2},       {"\xe0\x80\x80", true, 1},   // overlong
      {"\xed\xa0\x80", true, 1},    {"\xf4\x90\x80\x80", true, 1},  // surrogate, past U+10FFFF
      {"\xc0", true, 1},            {"\xf5", true, 1},            // leads nothing can continue
      {"\xa3\r", true, 1},          {"\x80", false, 1},          // bytes that start no sequence
      {"\xff", true, 1},            {"\xf8\x80", true, 1},
  };
  for (const auto& c : cases) {
    const auto d = prompt::detail::decode_key(c.bytes, c.more_may_follow);
    EXPECT_EQ(d.key.kind, KeyKind::character) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.key.text, "\xef\xbf\xbd") << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.consumed, c.consumed) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(typed("\xe9\r").back().kind, KeyKind::enter);
  EXPECT_EQ(typed("\xe2\x86\xe2\x86\x91").back().text, "\xe2\x86\x91");  // the next sequence is whole
}

TEST(PromptKeys, WaitsForTheRestOfASequence) {
  for (const std::string bytes : {"\x1b", "\x1b[", "\x1bO", "\x1b[1;", "\xe2\x86", "\xe9", "\xf0\x9f\x9a"}) {
    EXPECT_EQ(prompt::detail::decode_key(bytes, true).consumed, 0u) << testing::PrintToString(bytes);
  }
  EXPECT_EQ(prompt::detail::decode_key("\x1b[A", true).key.kind, KeyKind::up);
}
