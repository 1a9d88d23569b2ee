/*
 * Tests the prompt state machines without a terminal. Each state takes keys through on_key and
 * returns an Outcome that stays, submits a value, cancels or interrupts, and frame() gives the
 * lines to draw. Keys come from the real decode_key, so typed text reaches a state as one
 * character key per code point. The select tests compare the list shown after each filter key with
 * filter_options run on the whole list.
 */
#include "platform/prompt_states.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "texts.hpp"

namespace prompt = varnelo::platform::prompt;
using prompt::detail::Key;
using prompt::detail::KeyKind;

namespace {

using varnelo::test::texts::kCommitTypes;

// A non-character key carries no text.
Key key(KeyKind kind) { return Key{kind, ""}; }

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

// Feeds keys to a prompt state and gives the outcome of the last one.
template <typename State>
auto feed(State& state, const std::vector<Key>& keys) {
  // decltype does not evaluate front(), so an empty list is allowed and returns a
  // default-constructed outcome; otherwise only the outcome of the last key is kept.
  decltype(state.on_key(keys.front())) outcome;
  for (const auto& k : keys) outcome = state.on_key(k);
  return outcome;
}

// Types the text and then presses enter, returning only the outcome of enter; an empty text just
// presses enter.
template <typename State>
auto type_and_enter(State& state, std::string_view text) {
  auto keys = typed(text);
  keys.push_back(key(KeyKind::enter));
  return feed(state, keys);
}

template <typename T>
bool stays(const prompt::detail::Outcome<T>& o) {
  return o.kind == prompt::detail::Outcome<T>::Kind::stay;
}

template <typename T>
bool submits(const prompt::detail::Outcome<T>& o, const T& value) {
  return o.kind == prompt::detail::Outcome<T>::Kind::submit && o.value == value;
}

// Each line ends with a newline so contains() can search the whole frame, hint and error lines
// included.
std::string joined(const prompt::detail::Frame& frame) {
  std::string out;
  for (const auto& line : frame.lines) out += line + "\n";
  return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// For the spellings tested, only y/yes and n/no are answers and their letter case does not matter;
// prefixes, extra letters, digits and other words give no answer.
TEST(PromptWords, YesNoAnswers) {
  for (const char* yes : {"y", "Y", "yes", "YES", "Yes"}) EXPECT_EQ(prompt::detail::parse_yes_no(yes), true) << yes;
  for (const char* no : {"n", "N", "no", "NO"}) EXPECT_EQ(prompt::detail::parse_yes_no(no), false) << no;
  for (const char* other : {"", "ye", "yess", "nope", "1", "oui"}) {
    EXPECT_FALSE(prompt::detail::parse_yes_no(other).has_value()) << other;
  }
}

TEST(PromptLineInput, EditsAtTheCursorByCharacter) {
  prompt::detail::LineInput input;
  for (const auto& k : typed("hé!")) input.apply(k);
  input.apply(key(KeyKind::left));
  input.apply(key(KeyKind::backspace));  // removes the two-byte é
  EXPECT_EQ(input.text, "h!");
  // Trace: "<" typed at home gives "<h!", backspace at the end drops "!", and del at home drops
  // "<", leaving "h" with the cursor at 0.
  input.apply(key(KeyKind::home));
  input.apply(Key{KeyKind::character, "<"});
  input.apply(key(KeyKind::end));
  input.apply(key(KeyKind::backspace));
  input.apply(key(KeyKind::home));
  input.apply(key(KeyKind::del));
  EXPECT_EQ(input.text, "h");
  EXPECT_EQ(input.cursor, 0u);
  input.apply(key(KeyKind::backspace));  // nothing before the cursor
  EXPECT_EQ(input.text, "h");
  // apply returns false for a key the line input does not use, such as up.
  EXPECT_FALSE(input.apply(key(KeyKind::up)));
}

// The default picks which letter of the hint is capital and what an empty answer submits; with no
// default, the hint is (y/n) and an empty enter stays open with a hint to type y or n.
TEST(PromptConfirm, DefaultsHintsAndAnswers) {
  {
    prompt::detail::ConfirmState state({"Push this branch?", true, ""});
    EXPECT_EQ(state.frame().lines.front(), "\x1b[32m?\x1b[0m Push this branch? (Y/n) ");
    EXPECT_TRUE(submits(type_and_enter(state, ""), true));
    EXPECT_EQ(state.echo(true), "Yes");
  }
  {
    prompt::detail::ConfirmState state({"Do you want to add an additional message?", false, ""});
    EXPECT_TRUE(contains(state.frame().lines.front(), "(y/N)"));
    EXPECT_TRUE(submits(type_and_enter(state, ""), false));
  }
  {
    prompt::detail::ConfirmState state({"Update ticket in Github?", std::nullopt, ""});
    EXPECT_TRUE(contains(state.frame().lines.front(), "(y/n)"));
    EXPECT_TRUE(stays(type_and_enter(state, "")));
    EXPECT_TRUE(contains(joined(state.frame()), "Type y or n"));
    EXPECT_TRUE(stays(type_and_enter(state, "maybe")));
    // Five backspaces erase "maybe", so " YES " goes into an empty input; the answer is accepted
    // with its surrounding spaces.
    for (int i = 0; i < 5; ++i) state.on_key(key(KeyKind::backspace));
    EXPECT_TRUE(submits(type_and_enter(state, " YES "), true));
  }
  {
    prompt::detail::ConfirmState state({"Open in browser?", true, "some help"});
    EXPECT_TRUE(contains(joined(state.frame()), "[some help]"));
    EXPECT_TRUE(submits(type_and_enter(state, "n"), false));
  }
}

// Escape cancels and Ctrl-C interrupts in each of the three prompt states, and a state still
// answers keys after a cancel.
TEST(PromptConfirm, EscapeCancelsAndCtrlCInterrupts) {
  using Kind = prompt::detail::Outcome<bool>::Kind;
  prompt::detail::ConfirmState state({"Q?", true, ""});
  EXPECT_EQ(state.on_key(key(KeyKind::escape)).kind, Kind::cancel);
  EXPECT_EQ(state.on_key(key(KeyKind::interrupt)).kind, Kind::interrupt);
  prompt::detail::TextState text({"T", std::nullopt, nullptr, ""});
  EXPECT_EQ(text.on_key(key(KeyKind::escape)).kind, prompt::detail::Outcome<std::string>::Kind::cancel);
  EXPECT_EQ(text.on_key(key(KeyKind::interrupt)).kind, prompt::detail::Outcome<std::string>::Kind::interrupt);
  prompt::detail::SelectState select({"S", {"a"}, 7, 0, nullptr, ""});
  EXPECT_EQ(select.on_key(key(KeyKind::escape)).kind, prompt::detail::Outcome<std::size_t>::Kind::cancel);
  EXPECT_EQ(select.on_key(key(KeyKind::interrupt)).kind, prompt::detail::Outcome<std::size_t>::Kind::interrupt);
}

// A default is shown dimmed in parentheses, submitted on an empty answer, and checked by the
// validator like typed text; a validator message keeps the prompt open and appears in the frame.
TEST(PromptText, DefaultIsShownTakenAndValidated) {
  const auto required = [](const std::string& answer) -> std::optional<std::string> {
    if (answer.empty()) return "An id is required";
    return std::nullopt;
  };
  {
    prompt::detail::TextState state({"Select issue ID", "123", required, ""});
    EXPECT_EQ(state.frame().lines.front(), "\x1b[32m?\x1b[0m Select issue ID \x1b[2m(123)\x1b[0m ");
    EXPECT_TRUE(submits(type_and_enter(state, ""), std::string("123")));
  }
  {
    prompt::detail::TextState state({"Select issue ID", "", required, ""});
    EXPECT_TRUE(stays(type_and_enter(state, "")));
    EXPECT_TRUE(contains(joined(state.frame()), "An id is required"));
    EXPECT_TRUE(submits(type_and_enter(state, " 7 "), std::string(" 7 ")));  // not trimmed
  }
  {
    // A default that the validator refuses is refused like a typed answer.
    const auto limit = [](const std::string& answer) -> std::optional<std::string> {
      if (answer.size() > 5) return "Too long";
      return std::nullopt;
    };
    prompt::detail::TextState state({"Enter commit message", "much too long", limit, ""});
    EXPECT_TRUE(stays(type_and_enter(state, "")));
    EXPECT_TRUE(contains(joined(state.frame()), "Too long"));
    EXPECT_TRUE(submits(type_and_enter(state, "short"), std::string("short")));
  }
  {
    // With no default and no validator, an empty answer is submitted as the empty string.
    prompt::detail::TextState state({"What is the PR title?", std::nullopt, nullptr, ""});
    EXPECT_TRUE(submits(type_and_enter(state, ""), std::string("")));
  }
}

// After typing 日本x and pressing left, the cursor stands before x; the two wide characters take 4
// columns, and the plain "? Name " prefix is counted without the colour codes of the drawn line.
TEST(PromptText, CursorColumnFollowsTheInput) {
  prompt::detail::TextState state({"Name", std::nullopt, nullptr, ""});
  feed(state, typed("日本x"));
  state.on_key(key(KeyKind::left));
  const auto frame = state.frame();
  EXPECT_EQ(frame.cursor_line, 0u);
  EXPECT_EQ(frame.cursor_column, std::string("? Name ").size() + 4);
}

// With a page of 7, a list of 8 and a starting cursor of 3, the frame is the question, seven
// options and the help line; the last shown row starts with v for more below, and the highlighted
// row is cyan with '>'. Four downs reach index 7 and scroll the window, so its top row starts with
// ^.
TEST(PromptSelect, OpensOnTheStartingCursorAndPagesBySeven) {
  prompt::detail::SelectState state({"Select change type", kCommitTypes, 7, 3, nullptr,
                                     "↑↓ to move, enter to select, type to filter"});
  const auto frame = state.frame();
  ASSERT_EQ(frame.lines.size(), 9u);  // question, seven options, help
  EXPECT_EQ(frame.lines[4], "\x1b[36m> " + kCommitTypes[3] + "\x1b[0m");
  EXPECT_EQ(frame.lines[7], "v " + kCommitTypes[6]);  // more below
  EXPECT_FALSE(contains(joined(frame), "revert"));
  EXPECT_EQ(frame.lines[8], "\x1b[36m[↑↓ to move, enter to select, type to filter]\x1b[0m");
  for (int i = 0; i < 4; ++i) state.on_key(key(KeyKind::down));
  EXPECT_EQ(state.cursor(), 7u);
  EXPECT_TRUE(contains(joined(state.frame()), "revert"));
  EXPECT_EQ(state.frame().lines[1], "^ " + kCommitTypes[1]);
  state.on_key(key(KeyKind::down));  // wraps to the top
  EXPECT_EQ(state.cursor(), 0u);
  state.on_key(key(KeyKind::up));
  EXPECT_EQ(state.cursor(), 7u);
  // A page is 7, exactly the distance between the first and last option here, so page_up from 7
  // lands on 0 and page_down returns to 7.
  state.on_key(key(KeyKind::page_up));
  EXPECT_EQ(state.cursor(), 0u);
  state.on_key(key(KeyKind::page_down));
  EXPECT_EQ(state.cursor(), 7u);
  EXPECT_TRUE(submits(state.on_key(key(KeyKind::enter)), std::size_t{7}));
}

// The filter is shown on the question line and the best match gets cursor 0; clearing the filter
// restores all 8 options with the cursor on the option highlighted last (docs, index 4), not the
// starting one.
TEST(PromptSelect, TypingFiltersAndBackspaceRestores) {
  prompt::detail::SelectState state({"Select change type", kCommitTypes, 7, 1, nullptr, ""});
  feed(state, typed("rev"));
  EXPECT_EQ(state.shown().front(), 7u);
  EXPECT_EQ(state.cursor(), 0u);  // the best match is highlighted
  EXPECT_EQ(state.frame().lines.front(), "\x1b[32m?\x1b[0m Select change type rev");
  for (int i = 0; i < 3; ++i) state.on_key(key(KeyKind::backspace));
  feed(state, typed("docs"));
  for (int i = 0; i < 4; ++i) state.on_key(key(KeyKind::backspace));
  EXPECT_EQ(state.shown().size(), 8u);
  EXPECT_EQ(state.cursor(), 4u);  // still on the option that was highlighted
  feed(state, typed("zzz"));
  EXPECT_TRUE(state.shown().empty());
  EXPECT_TRUE(stays(state.on_key(key(KeyKind::enter))));  // nothing to pick
  state.on_key(key(KeyKind::down));
  // Down while nothing is shown does not affect what follows: after zzz is erased and DOCS is
  // typed, enter still submits option 4.
  feed(state, {key(KeyKind::backspace), key(KeyKind::backspace), key(KeyKind::backspace)});
  feed(state, typed("DOCS"));
  EXPECT_TRUE(submits(state.on_key(key(KeyKind::enter)), std::size_t{4}));
}

// The list shown while a filter grows and shrinks key by key is the one the whole list gives
// for that filter: narrowing from the previous matches and going back on backspace lose nothing.
TEST(PromptSelect, EveryKeyShowsWhatTheWholeListGivesForTheFilter) {
  // 300 options mix ASCII, accented and capitalised words; the steps type, erase past the start of
  // the filter, and type non-ASCII letters.
  std::vector<std::string> options;
  const std::vector<std::string> words = {"Platform", "plan", "Ölpreis", "team-A", "CamelCase", "p l a t", "été"};
  for (std::size_t i = 0; i < 300; ++i) {
    options.push_back(words[i % words.size()] + " " + std::to_string(i) + " " + words[(i * 5 + 3) % words.size()]);
  }
  prompt::detail::SelectState state({"Select projects:", options, 7, 0, nullptr, ""});
  std::string filter;
  const auto check = [&] {
    EXPECT_EQ(state.shown(), prompt::detail::filter_options(options, filter)) << "filter " << filter;
  };
  for (const std::string step : {"p", "l", "a", "t", " ", "1", "<", "<", "<", "n", "<", "<", "<", "<", "<",
                                 "é", "t", "<", "<", "ö", "l", " ", "2", "<", "<", "<", "<", "C", "C"}) {
    if (step == "<") {
      state.on_key(key(KeyKind::backspace));
      // A trailing continuation byte marks a two-byte character, which holds for é and ö, the only
      // non-ASCII steps; a backspace on an empty filter still goes to the state while the mirror
      // stays empty.
      if (!filter.empty()) filter.erase(filter.size() - ((filter.back() & 0xc0) == 0x80 ? 2 : 1));
    } else {
      feed(state, typed(step));
      filter += step;
    }
    check();
  }
}

// The same over options longer than one block of compared characters (matches on both sides of
// its end, and a character beyond ASCII whose lower case is ASCII: the Kelvin sign), with a filter
// deeper than the levels made while the list opens.
TEST(PromptSelect, LongOptionsAndDeepFiltersShowWhatTheWholeListGives) {
  // The pads of 40 to 89 characters appear twice in each option, so "roadmap" can match split
  // across the first pad or whole near the end; the Kelvin sign lets "K" and "k" match.
  std::vector<std::string> options;
  for (std::size_t i = 0; i < 200; ++i) {
    const std::string pad(40 + i % 50, i % 3 == 0 ? 'x' : '-');
    options.push_back("road " + pad + " map \xe2\x84\xaa" + std::to_string(i) + pad + "roadmap kit " + std::to_string(i % 9));
  }
  prompt::detail::SelectState state({"Select projects:", options, 7, 0, nullptr, ""});
  std::string filter;
  for (const std::string step : {"r", "o", "a", "d", "m", "a", "p", " ", "k", "i", "t", " ", "3", "<", "<", "<", "<",
                                 "K", "1", "<", "<", "x", "x", "<", "<", "<", "<", "<", "<", "<", "<", "<", "k"}) {
    if (step == "<") {
      state.on_key(key(KeyKind::backspace));
      // Every step is one ASCII byte and the filter never empties, so pop_back mirrors each
      // backspace.
      filter.pop_back();
    } else {
      feed(state, typed(step));
      filter += step;
    }
    EXPECT_EQ(state.shown(), prompt::detail::filter_options(options, filter)) << "filter " << filter;
  }
}

// By default echo gives the option text; a caller's echo function replaces it, here cutting the
// text at ": ".
TEST(PromptSelect, EchoCanBeSetByTheCaller) {
  prompt::SelectOptions options{"Select change type", kCommitTypes, 7, 0, nullptr, ""};
  EXPECT_EQ(prompt::detail::SelectState(options).echo(5), kCommitTypes[5]);
  options.echo = [](std::size_t index) { return kCommitTypes[index].substr(0, kCommitTypes[index].find(": ")); };
  EXPECT_EQ(prompt::detail::SelectState(options).echo(5), "build");
  // A starting cursor past the list opens on the first option.
  options.starting_cursor = 99;
  EXPECT_EQ(prompt::detail::SelectState(options).cursor(), 0u);
}

// ESC and BEL inside option text come out as the four-character \x1b and \x07 escapes in both the
// drawn row and the echo, while the highlight's own colour codes stay raw.
TEST(PromptSelect, OptionsAreDrawnAndEchoedWithTheirControlsEscaped) {
  prompt::detail::SelectState state({"Select projects:", {"\x1b]0;owned\x07Roadmap", "Plat\x1b[2Jform"}, 7, 0,
                                     nullptr, ""});
  const auto lines = state.frame().lines;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "\x1b[36m> \\x1b]0;owned\\x07Roadmap\x1b[0m");
  EXPECT_EQ(lines[2], "  Plat\\x1b[2Jform");
  EXPECT_EQ(state.echo(1), "Plat\\x1b[2Jform");
}
