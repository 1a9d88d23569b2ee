#include "platform/prompt.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty.hpp"
#include "test_paths.hpp"
#include "test_util.hpp"

namespace prompt = varnelo::platform::prompt;
using prompt::detail::Key;
using prompt::detail::KeyKind;

namespace {

const std::vector<std::string> kCommitTypes = {
    "feat: A new feature",
    "fix: Bug (feature related) or code (linting, typecheck, etc) fixes",
    "test: Adding missing tests or correcting existing tests",
    "refactor: A code change that improves performance or code quality",
    "docs: Documentation only changes",
    "build: Changes that affect the build system or external dependencies (example scopes: gulp, broccoli, npm)",
    "ci: Changes to our CI configuration files and scripts (example scopes: Travis, Circle, BrowserStack, SauceLabs)",
    "revert: Reverts a previous commit",
};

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
  decltype(state.on_key(keys.front())) outcome;
  for (const auto& k : keys) outcome = state.on_key(k);
  return outcome;
}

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

std::string joined(const prompt::detail::Frame& frame) {
  std::string out;
  for (const auto& line : frame.lines) out += line + "\n";
  return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Standard input replaced by a pipe for the duration of a test.
class PipedStdin {
 public:
  PipedStdin() : saved_(::dup(0)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ~PipedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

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
      {"\t", KeyKind::other, 1},        {"\xff", KeyKind::other, 1},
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

TEST(PromptFuzzy, MatchesCaseInsensitiveSubsequences) {
  EXPECT_TRUE(prompt::detail::fuzzy_score("FEAT", "feat: A new feature"));
  EXPECT_TRUE(prompt::detail::fuzzy_score("fnf", "feat: A new feature"));
  EXPECT_TRUE(prompt::detail::fuzzy_score("ÉT", "été"));
  EXPECT_FALSE(prompt::detail::fuzzy_score("xyz", "feat: A new feature"));
  EXPECT_FALSE(prompt::detail::fuzzy_score("tf", "ft"));
  EXPECT_FALSE(prompt::detail::fuzzy_score("long", "lon"));
  EXPECT_EQ(prompt::detail::fuzzy_score("", "anything"), 0);
}

TEST(PromptFuzzy, RanksTighterAndWordStartMatchesFirst) {
  using prompt::detail::fuzzy_score;
  EXPECT_GT(*fuzzy_score("ab", "xabx"), *fuzzy_score("ab", "xaxb"));    // consecutive
  EXPECT_GT(*fuzzy_score("b", "a b"), *fuzzy_score("b", "ab"));         // word start
  EXPECT_GT(*fuzzy_score("b", "aBc"), *fuzzy_score("b", "abc"));        // camel case
  EXPECT_GT(*fuzzy_score("ab", "ab"), *fuzzy_score("ab", "xxxxab"));     // earlier
}

TEST(PromptFuzzy, FiltersBestFirstWithTiesInListOrder) {
  using prompt::detail::filter_options;
  EXPECT_EQ(filter_options(kCommitTypes, "rev").front(), 7u);
  EXPECT_EQ(filter_options(kCommitTypes, "ci").front(), 6u);
  EXPECT_EQ(filter_options(kCommitTypes, "docs").front(), 4u);
  EXPECT_EQ(filter_options(kCommitTypes, "test").front(), 2u);
  EXPECT_EQ(filter_options({"High", "Medium", "Low", "Trivial"}, "med"), (std::vector<std::size_t>{1}));
  EXPECT_EQ(filter_options({"b", "a", "b"}, "b"), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(filter_options({"x", "y"}, ""), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(filter_options(kCommitTypes, "qqq").empty());
}

TEST(PromptWords, YesNoAnswers) {
  for (const char* yes : {"y", "Y", "yes", "YES", "Yes"}) EXPECT_EQ(prompt::detail::parse_yes_no(yes), true) << yes;
  for (const char* no : {"n", "N", "no", "NO"}) EXPECT_EQ(prompt::detail::parse_yes_no(no), false) << no;
  for (const char* other : {"", "ye", "yess", "nope", "1", "oui"}) {
    EXPECT_FALSE(prompt::detail::parse_yes_no(other).has_value()) << other;
  }
}

TEST(PromptEditor, EditorLineFromTheEnvironment) {
  using prompt::detail::editor_line;
  EXPECT_EQ(editor_line("code --wait", "nano"), "code --wait");
  EXPECT_EQ(editor_line(std::nullopt, "nano"), "nano");
  EXPECT_EQ(editor_line("", "nano -w"), "nano -w");
  EXPECT_EQ(editor_line(" \t", "nano"), "nano");
  EXPECT_EQ(editor_line("   ", std::nullopt), "vi");
  EXPECT_EQ(editor_line(std::nullopt, std::nullopt), "vi");
  EXPECT_EQ(editor_line(" /path/my\\ eds/ed ", std::nullopt), " /path/my\\ eds/ed ");  // as the shell gets it
}

TEST(PromptEditor, NameOfTheProgramAnEditorLineStarts) {
  const std::pair<std::string, std::string> cases[] = {
      {"vi", "vi"},
      {"code --wait", "code"},
      {"  /usr/bin/nano -w", "nano"},
      {"/path/my\\ eds/ed -x", "ed"},
      {"'/Applications/Sublime Text.app/subl' -w", "subl"},
      {"\"/opt/my \\\"eds\\\"/vim\" -c 'set tw=72'", "vim"},
      {"C:\\\\tools\\\\ed", "C:\\tools\\ed"},
  };
  for (const auto& [line, name] : cases) EXPECT_EQ(prompt::detail::editor_name(line), name) << line;
}

// The shell reads the line, and the file reaches the editor as one argument of its own.
TEST(PromptEditor, TheShellReadsTheLineAndGetsTheFileApart) {
  const auto command = prompt::detail::editor_command("/path/my\\ eds/ed -x", "/tmp/edit-1 $(x).txt");
  EXPECT_EQ(command.program, "sh");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-c", "/path/my\\ eds/ed -x \"$@\"", "/path/my\\ eds/ed -x",
                                                    "/tmp/edit-1 $(x).txt"}));
  EXPECT_EQ(command.stdin_mode, varnelo::platform::process::Stream::inherit);
  EXPECT_EQ(command.stdout_mode, varnelo::platform::process::Stream::inherit);
  EXPECT_EQ(command.stderr_mode, varnelo::platform::process::Stream::inherit);
}

TEST(PromptLineInput, EditsAtTheCursorByCharacter) {
  prompt::detail::LineInput input;
  for (const auto& k : typed("hé!")) input.apply(k);
  input.apply(key(KeyKind::left));
  input.apply(key(KeyKind::backspace));  // removes the two-byte é
  EXPECT_EQ(input.text, "h!");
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
  EXPECT_FALSE(input.apply(key(KeyKind::up)));
}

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
    for (int i = 0; i < 5; ++i) state.on_key(key(KeyKind::backspace));
    EXPECT_TRUE(submits(type_and_enter(state, " YES "), true));
  }
  {
    prompt::detail::ConfirmState state({"Open in browser?", true, "some help"});
    EXPECT_TRUE(contains(joined(state.frame()), "[some help]"));
    EXPECT_TRUE(submits(type_and_enter(state, "n"), false));
  }
}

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
    prompt::detail::TextState state({"What is the PR title?", std::nullopt, nullptr, ""});
    EXPECT_TRUE(submits(type_and_enter(state, ""), std::string("")));
  }
}

TEST(PromptText, CursorColumnFollowsTheInput) {
  prompt::detail::TextState state({"Name", std::nullopt, nullptr, ""});
  feed(state, typed("日本x"));
  state.on_key(key(KeyKind::left));
  const auto frame = state.frame();
  EXPECT_EQ(frame.cursor_line, 0u);
  EXPECT_EQ(frame.cursor_column, std::string("? Name ").size() + 4);
}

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
  state.on_key(key(KeyKind::page_up));
  EXPECT_EQ(state.cursor(), 0u);
  state.on_key(key(KeyKind::page_down));
  EXPECT_EQ(state.cursor(), 7u);
  EXPECT_TRUE(submits(state.on_key(key(KeyKind::enter)), std::size_t{7}));
}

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
  feed(state, {key(KeyKind::backspace), key(KeyKind::backspace), key(KeyKind::backspace)});
  feed(state, typed("DOCS"));
  EXPECT_TRUE(submits(state.on_key(key(KeyKind::enter)), std::size_t{4}));
}

// The list shown while a filter grows and shrinks key by key is the one the whole list gives
// for that filter: narrowing from the previous matches and going back on backspace lose nothing.
TEST(PromptSelect, EveryKeyShowsWhatTheWholeListGivesForTheFilter) {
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
      filter.pop_back();
    } else {
      feed(state, typed(step));
      filter += step;
    }
    EXPECT_EQ(state.shown(), prompt::detail::filter_options(options, filter)) << "filter " << filter;
  }
}

// Plain ASCII options are indexed without ICU: every pair of neighbouring ASCII bytes must give
// the lower case and bonus the Unicode path gives (an option with one character beyond ASCII
// at its end takes that path).
TEST(PromptSelect, AsciiOptionsAreIndexedAsTheUnicodePathIndexesThem) {
  for (int first = 1; first < 128; ++first) {
    std::string option;
    for (int second = 1; second < 128; ++second) {
      option += static_cast<char>(first);
      option += static_cast<char>(second);
    }
    SCOPED_TRACE(first);
    const prompt::detail::FilterIndex ascii({option});
    const prompt::detail::FilterIndex unicode({option + "\xc3\xa9"});
    ASSERT_EQ(ascii.lower.size() + 1, unicode.lower.size());
    EXPECT_TRUE(std::equal(ascii.lower.begin(), ascii.lower.end(), unicode.lower.begin()));
    EXPECT_TRUE(std::equal(ascii.bonus.begin(), ascii.bonus.end(), unicode.bonus.begin()));
  }
}

TEST(PromptSelect, EchoCanBeSetByTheCaller) {
  prompt::SelectOptions options{"Select change type", kCommitTypes, 7, 0, nullptr, ""};
  EXPECT_EQ(prompt::detail::SelectState(options).echo(5), kCommitTypes[5]);
  options.echo = [](std::size_t index) { return kCommitTypes[index].substr(0, kCommitTypes[index].find(": ")); };
  EXPECT_EQ(prompt::detail::SelectState(options).echo(5), "build");
  // A starting cursor past the list opens on the first option.
  options.starting_cursor = 99;
  EXPECT_EQ(prompt::detail::SelectState(options).cursor(), 0u);
}

TEST(PromptSelect, OptionsAreDrawnAndEchoedWithTheirControlsEscaped) {
  prompt::detail::SelectState state({"Select projects:", {"\x1b]0;owned\x07Roadmap", "Plat\x1b[2Jform"}, 7, 0,
                                     nullptr, ""});
  const auto lines = state.frame().lines;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "\x1b[36m> \\x1b]0;owned\\x07Roadmap\x1b[0m");
  EXPECT_EQ(lines[2], "  Plat\\x1b[2Jform");
  EXPECT_EQ(state.echo(1), "Plat\\x1b[2Jform");
}

TEST(PromptScreen, RedrawsFromTheFramesFirstRow) {
  prompt::detail::Screen screen;
  prompt::detail::Frame frame{{"? Q abc", "[help]"}, 0, 5};
  EXPECT_EQ(screen.draw(frame, 80), "\r\x1b[J? Q abc\r\n[help]\x1b[1A\r\x1b[5C");
  // The cursor stands on the first row, so the next frame starts right there.
  EXPECT_EQ(screen.draw(frame, 80).substr(0, 4), "\r\x1b[J");
  EXPECT_EQ(screen.finish("> Q abc"), "\r\x1b[J> Q abc\r\n");

  prompt::detail::Frame wrapped{{"? " + std::string(48, 'x'), "a", "b"}, 0, 50};  // 50 columns at 20: 3 rows
  screen.draw(wrapped, 20);
  EXPECT_EQ(screen.clear(), "\x1b[2A\r\x1b[J");
}

TEST(PromptRun, FailsWithoutATerminalOrWithoutOptions) {
  const auto empty = prompt::select({"Select projects:", {}, 7, 0, nullptr, ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error.kind, prompt::Failure::no_options);
  EXPECT_EQ(empty.error.message, "Invalid configuration: Available options can not be empty");

  PipedStdin piped;
  EXPECT_EQ(prompt::confirm({"Q?", true, ""}).error.kind, prompt::Failure::not_a_terminal);
  EXPECT_EQ(prompt::text({"Q", std::nullopt, nullptr, ""}).error.kind, prompt::Failure::not_a_terminal);
  EXPECT_EQ(prompt::select({"Q", {"a"}, 7, 0, nullptr, ""}).error.kind, prompt::Failure::not_a_terminal);
  const auto edited = prompt::editor({"Q", std::nullopt, ""});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error.kind, prompt::Failure::not_a_terminal);
  EXPECT_EQ(edited.error.message, "The input device is not a TTY");
}

TEST(PromptRun, DescribesEveryFailure) {
  EXPECT_EQ(prompt::error_of(prompt::Failure::cancelled).message, "Operation was canceled by the user");
  EXPECT_EQ(prompt::error_of(prompt::Failure::interrupted).message, "Operation was interrupted by the user");
  EXPECT_EQ(prompt::error_of(prompt::Failure::io_error, "Unexpected end of input").message,
            "IO error: Unexpected end of input");
}

// ---------------------------------------------------------------- on a pseudo-terminal

namespace {

using varnelo::test::PtyOptions;
using varnelo::test::PtyProcess;
using varnelo::test::TempDir;
namespace keys = varnelo::test::key;

const std::string kDriver = std::string(varnelo::test::test_bin_dir) + "/prompt_driver";

class PromptTerminal : public testing::Test {
 protected:
  std::unique_ptr<PtyProcess> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kDriver);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TMPDIR=" + tmp.path().string());
    return std::make_unique<PtyProcess>(PtyOptions{.argv = args, .env = env, .stdout_pipe = true});
  }
  // The driver's report once it has ended.
  static std::string result(PtyProcess& child) {
    EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
    return child.stdout_text();
  }
  TempDir tmp{"prompt-test-"};
};

}  // namespace

TEST_F(PromptTerminal, ConfirmTakesTheDefaultAndLeavesTheAnswerLine) {
  auto child = start({"confirm", "Push this branch?", "yes"});
  ASSERT_TRUE(child->wait_for("? Push this branch? (Y/n)"));
  child->send(keys::enter);
  EXPECT_EQ(result(*child), "answer: yes\nterminal: cooked\n");
  EXPECT_TRUE(contains(child->screen_text(), "> Push this branch? Yes"));
}

TEST_F(PromptTerminal, ConfirmWithoutDefaultAsksAgain) {
  auto child = start({"confirm", "Update ticket in Github?", "none"});
  ASSERT_TRUE(child->wait_for("(y/n)"));
  child->send(keys::enter);
  ASSERT_TRUE(child->wait_for("Type y or n"));
  child->send("No");
  child->send(keys::enter);
  EXPECT_EQ(result(*child), "answer: no\nterminal: cooked\n");
}

TEST_F(PromptTerminal, TextValidatesAndEscapeCancels) {
  auto child = start({"text", "Select issue ID", "--required"});
  ASSERT_TRUE(child->wait_for("Select issue ID"));
  child->send(keys::enter);
  ASSERT_TRUE(child->wait_for("An id is required"));
  child->send("42");
  child->send(keys::esc);
  EXPECT_EQ(result(*child), "failure: Operation was canceled by the user\nterminal: cooked\n");
}

// A Latin-1 terminal sends "é" as one byte that starts a UTF-8 sequence it never finishes:
// the Enter typed right after it still submits.
TEST_F(PromptTerminal, ALoneLeadByteDoesNotHoldBackEnter) {
  auto child = start({"text", "What is the PR title?"});
  ASSERT_TRUE(child->wait_for("What is the PR title?"));
  child->send("caf\xe9" + std::string(keys::enter));
  EXPECT_EQ(result(*child), "answer: caf\xef\xbf\xbd\nterminal: cooked\n");
}

TEST_F(PromptTerminal, CtrlCInterruptsWithoutKillingTheProgram) {
  auto child = start({"text", "Enter commit message", "fix login"});
  ASSERT_TRUE(child->wait_for("(fix login)"));
  child->send(keys::ctrl_c);
  EXPECT_EQ(result(*child), "failure: Operation was interrupted by the user\nterminal: cooked\n");
}

TEST_F(PromptTerminal, SelectFiltersMovesAndEchoesTheCallersText) {
  {
    auto child = start({"select", "Select change type", "feat: A new feature", "fix: Bug fixes", "revert: Reverts"});
    ASSERT_TRUE(child->wait_for("↑↓ to move, enter to select, type to filter"));
    child->send("rev");
    child->send(keys::enter);
    EXPECT_EQ(result(*child), "answer: 2\nterminal: cooked\n");
    EXPECT_TRUE(contains(child->screen_text(), "> Select change type revert"));
  }
  {
    auto child = start({"select", "Select risk factor", "High", "Medium", "Low"});
    ASSERT_TRUE(child->wait_for("Select risk factor"));
    child->send(std::string(keys::arrow_down) + "\x1bOB" + std::string(keys::arrow_up));
    child->send(keys::enter);
    EXPECT_EQ(result(*child), "answer: 1\nterminal: cooked\n");
  }
}

TEST_F(PromptTerminal, LoneEscapeCancelsASelect) {
  auto child = start({"select", "Select projects:", "One", "Two"});
  ASSERT_TRUE(child->wait_for("Select projects:"));
  child->send(keys::esc);
  EXPECT_EQ(result(*child), "failure: Operation was canceled by the user\nterminal: cooked\n");
}

TEST_F(PromptTerminal, EditorEditsATemporaryTextFileThatIsRemovedAfterwards) {
  const auto log = tmp.path() / "editor-file";
  // The editor setting carries its own arguments; the file comes as one more argument ($0).
  const std::string visual = "sh -c 'printf %s \"$0\" > \"$EDITOR_LOG\"; printf \" more\" >> \"$0\"'";
  auto child = start({"editor", "Enter additional message", "start"},
                     {"VISUAL=" + visual, "EDITOR=false", "EDITOR_LOG=" + log.string()});
  ASSERT_TRUE(child->wait_for("Enter additional message"));
  child->send(keys::enter);
  EXPECT_EQ(result(*child), "answer: start more\nterminal: cooked\n");
  EXPECT_TRUE(contains(child->screen_text(), "> Enter additional message <received>"));
  std::ifstream in(log);
  std::string file;
  std::getline(in, file);
  EXPECT_EQ(std::filesystem::path(file).parent_path(), tmp.path());
  EXPECT_EQ(std::filesystem::path(file).extension(), ".txt");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// EDITOR as git takes it: a program whose folder holds a blank, escaped with a backslash, and
// an argument of its own; the file comes after it.
TEST_F(PromptTerminal, EditorLineIsReadByTheShell) {
  const auto folder = tmp.path() / "my eds";
  std::filesystem::create_directory(folder);
  const auto log = tmp.path() / "editor-args";
  {
    std::ofstream script(folder / "ed");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$EDITOR_LOG\"\nfor last; do :; done\nprintf ' edited' >> \"$last\"\n";
  }
  std::filesystem::permissions(folder / "ed", std::filesystem::perms::owner_all);
  const std::string editor = tmp.path().string() + "/my\\ eds/ed -x";
  auto child = start({"editor", "Enter additional message", "start"}, {"EDITOR=" + editor, "EDITOR_LOG=" + log.string()});
  ASSERT_TRUE(child->wait_for("to open ed,"));
  child->send(keys::enter);
  EXPECT_EQ(result(*child), "answer: start edited\nterminal: cooked\n");
  std::ifstream in(log);
  std::string first, file, rest;
  std::getline(in, first);
  std::getline(in, file);
  std::getline(in, rest);
  EXPECT_EQ(first, "-x");
  EXPECT_EQ(std::filesystem::path(file).extension(), ".txt");
  EXPECT_TRUE(rest.empty() && in.eof());
}

TEST_F(PromptTerminal, EditorFailuresAndCancel) {
  {
    auto child = start({"editor", "Describe how to manually test this PR"}, {"EDITOR=false"});
    ASSERT_TRUE(child->wait_for("to open false"));
    child->send("e");
    const std::string out = result(*child);
    EXPECT_TRUE(contains(out, "failure: IO error: The editor \"false\" ended with exit status: 1")) << out;
    EXPECT_TRUE(contains(out, "terminal: cooked"));
  }
  for (const auto& [setting, named] : {std::pair<std::string, std::string>{"/no/such/editor", "\"/no/such/editor\""},
                                       {"/no/such\\ dir/ed -x", "\"/no/such\\\\ dir/ed -x\""}}) {
    auto child = start({"editor", "Q"}, {"EDITOR=" + setting});
    ASSERT_TRUE(child->wait_for("Q"));
    child->send(keys::enter);
    const std::string out = result(*child);
    EXPECT_TRUE(contains(out, "failure: IO error: Failed to start the editor " + named +
                                  ": command not found (exit status: 127)\n")) << out;
  }
  {
    auto child = start({"editor", "Q"}, {"EDITOR=true"});
    ASSERT_TRUE(child->wait_for("Q"));
    child->send(keys::esc);
    EXPECT_EQ(result(*child), "failure: Operation was canceled by the user\nterminal: cooked\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // no temporary file left behind
}

TEST_F(PromptTerminal, ProgressBarsDrawOnTheTerminal) {
  auto child = start({"bars"});
  EXPECT_EQ(result(*child), "done\n");
  const std::string screen = child->screen_text();
  EXPECT_TRUE(contains(screen, "[1/3] 00:00:00 ##############-------------------------- Create issue in Github"));
  EXPECT_TRUE(contains(screen, "[3/3] 00:00:00 ######################################## Created"));
  EXPECT_TRUE(contains(screen, "[5/5] 00:00:00 ######################################## Fetching projects"));
}
