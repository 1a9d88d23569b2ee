/*
 * Implements the confirm, text and select prompts as state machines, together with the line editor
 * they share. Each on_key turns a decoded key into an Outcome, which is stay, submit, cancel or
 * interrupt. Each frame() builds its lines from the state alone, so a caller alternates on_key and
 * frame until an outcome other than stay comes back. LineInput edits a byte string whose cursor
 * always lands on a UTF-8 boundary. SelectState keeps the typed filter, lets OptionFilter pick and
 * order the rows, and tracks the highlighted row and the first row of the visible page.
 */
#include "platform/prompt_states.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/progress_bars.hpp"
#include "platform/text.hpp"

namespace varnelo::platform::prompt::detail {

namespace {

using progress_bars::display_width;

constexpr std::string_view kYesNoHint = "Type y or n";

// A one-line frame whose cursor stands after `head` + the input before the cursor.
Frame input_frame(const std::string& head, const LineInput& input) {
  Frame frame;
  frame.lines.push_back(head + input.text);
  // The column is a display width, not a byte count, so a wide or multibyte character before the
  // cursor counts by its width.
  frame.cursor_column = display_width(head) + display_width(std::string_view(input.text).substr(0, input.cursor));
  return frame;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Steps back over continuation bytes: in "aé" (61 C3 A9) with at=3, i goes from 2 to 1 and returns
// 1.
std::size_t previous_boundary(const std::string& s, std::size_t at) {
  if (at == 0) return 0;
  std::size_t i = at - 1;
  while (i > 0 && is_continuation(s[i])) --i;
  return i;
}

// At or past the end it returns size(), so del there erases nothing; in "aé" with at=1 it skips A9
// and returns 3.
std::size_t next_boundary(const std::string& s, std::size_t at) {
  if (at >= s.size()) return s.size();
  std::size_t i = at + 1;
  while (i < s.size() && is_continuation(s[i])) ++i;
  return i;
}

}  // namespace

bool LineInput::apply(const Key& key) {
  switch (key.kind) {
    case KeyKind::character:
      // Character keys carry whole UTF-8 sequences, so the cursor stays on a boundary after the
      // insert.
      text.insert(cursor, key.text);
      cursor += key.text.size();
      return true;
    case KeyKind::backspace: {
      const std::size_t start = previous_boundary(text, cursor);
      text.erase(start, cursor - start);
      cursor = start;
      return true;
    }
    case KeyKind::del: text.erase(cursor, next_boundary(text, cursor) - cursor); return true;
    case KeyKind::left: cursor = previous_boundary(text, cursor); return true;
    case KeyKind::right: cursor = next_boundary(text, cursor); return true;
    case KeyKind::home: cursor = 0; return true;
    case KeyKind::end: cursor = text.size(); return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- ConfirmState

Outcome<bool> ConfirmState::on_key(const Key& key) {
  using Kind = Outcome<bool>::Kind;
  // Esc and Ctrl-C end the prompt without a value, whatever has been typed.
  if (key.kind == KeyKind::escape) return {Kind::cancel, std::nullopt};
  if (key.kind == KeyKind::interrupt) return {Kind::interrupt, std::nullopt};
  if (key.kind != KeyKind::enter) {
    input_.apply(key);
    return {};
  }
  const std::string answer = text::trim(input_.text);
  // An answer of only spaces takes the default; with no default, or with unreadable text, the
  // value is absent and the prompt stays open. For example, " Yes " trims to "Yes" and gives true.
  const std::optional<bool> value = answer.empty() ? options_.default_answer : parse_yes_no(answer);
  if (value) return {Kind::submit, value};
  hint_ = std::string(kYesNoHint);
  return {};
}

Frame ConfirmState::frame() const {
  // The capital letter marks which answer Enter alone gives.
  const char* choices = !options_.default_answer ? "(y/n)" : *options_.default_answer ? "(Y/n)" : "(y/N)";
  Frame frame = input_frame(fmt::format("{}{} {} ", kAskPrefix, options_.question, choices), input_);
  if (!hint_.empty()) frame.lines.push_back(error_line(hint_));
  if (!options_.help.empty()) frame.lines.push_back(help_line(options_.help));
  return frame;
}

// ---------------------------------------------------------------- TextState

Outcome<std::string> TextState::on_key(const Key& key) {
  using Kind = Outcome<std::string>::Kind;
  if (key.kind == KeyKind::escape) return {Kind::cancel, std::nullopt};
  if (key.kind == KeyKind::interrupt) return {Kind::interrupt, std::nullopt};
  if (key.kind == KeyKind::enter) return submit();
  input_.apply(key);
  return {};
}

Outcome<std::string> TextState::submit() {
  using Kind = Outcome<std::string>::Kind;
  // The default replaces only a fully empty line; a line of spaces is validated as typed.
  std::string answer = input_.text.empty() && options_.default_answer ? *options_.default_answer : input_.text;
  if (options_.validator) {
    // A message from the validator keeps the prompt open and is shown under the question.
    if (auto message = options_.validator(answer)) {
      error_ = std::move(*message);
      return {};
    }
  }
  return {Kind::submit, std::move(answer)};
}

Frame TextState::frame() const {
  std::string head = fmt::format("{}{} ", kAskPrefix, options_.question);
  // An empty default gives nothing to show, so no "()" is drawn.
  if (options_.default_answer && !options_.default_answer->empty()) {
    head += fmt::format("\x1b[2m({})\x1b[0m ", *options_.default_answer);
  }
  Frame frame = input_frame(head, input_);
  if (!error_.empty()) frame.lines.push_back(error_line(error_));
  if (!options_.help.empty()) frame.lines.push_back(help_line(options_.help));
  return frame;
}

std::optional<bool> parse_yes_no(std::string_view answer) {
  std::string lower;
  // Only ASCII letters are lower-cased, and every other byte is compared as it stands.
  for (char c : answer) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "y" || lower == "yes") return true;
  if (lower == "n" || lower == "no") return false;
  return std::nullopt;
}

// ---------------------------------------------------------------- SelectState

SelectState::SelectState(SelectOptions options) : options_(std::move(options)), matches_(options_.options) {
  // Kept at least 1, so that scroll and the last-row sum in option_line never work with an empty
  // page.
  options_.page_size = std::max<std::size_t>(options_.page_size, 1);
  // Before any filter, shown() is the whole list in order, so starting_cursor is an index into the
  // list; one out of range falls back to the first option.
  cursor_ = options_.starting_cursor < shown().size() ? options_.starting_cursor : 0;
  scroll();
}

Outcome<std::size_t> SelectState::on_key(const Key& key) {
  using Kind = Outcome<std::size_t>::Kind;
  const auto page = static_cast<long>(options_.page_size);
  switch (key.kind) {
    case KeyKind::escape: return {Kind::cancel, std::nullopt};
    case KeyKind::interrupt: return {Kind::interrupt, std::nullopt};
    case KeyKind::enter:
      // With no option shown, Enter does nothing.
      if (shown().empty()) return {};
      // The value submitted is the option's index in the list, not its row on screen.
      return {Kind::submit, shown()[cursor_]};
    case KeyKind::up: move(-1, true); break;
    case KeyKind::down: move(1, true); break;
    case KeyKind::page_up: move(-page, false); break;
    case KeyKind::page_down: move(page, false); break;
    case KeyKind::backspace:
      if (filter_.empty()) break;
      // Drops the filter's last whole UTF-8 character.
      filter_.erase(previous_boundary(filter_, filter_.size()));
      refilter();
      break;
    case KeyKind::character:
      filter_ += key.text;
      refilter();
      break;
    default: break;
  }
  return {};
}

void SelectState::move(long delta, bool wrap) {
  const auto count = static_cast<long>(shown().size());
  if (count == 0) return;
  long position = static_cast<long>(cursor_) + delta;
  // Arrows wrap and pages stop at the ends: with 5 rows, up from 0 gives ((-1 % 5) + 5) % 5 = 4,
  // while a page down of 10 from row 3 stops at 4.
  position = wrap ? ((position % count) + count) % count : std::clamp(position, 0L, count - 1);
  cursor_ = static_cast<std::size_t>(position);
  scroll();
}

void SelectState::refilter() {
  const bool had_highlight = !shown().empty();
  const std::size_t highlighted = had_highlight ? shown()[cursor_] : 0;
  matches_.refilter(filter_);
  // A changed filter highlights its best match, which is row 0.
  cursor_ = 0;
  // With the filter emptied again, stay on the option that was highlighted.
  if (filter_.empty() && had_highlight) {
    const auto it = std::find(shown().begin(), shown().end(), highlighted);
    if (it != shown().end()) cursor_ = static_cast<std::size_t>(it - shown().begin());
  }
  // The page starts again from the top, and scroll then brings the cursor into view.
  first_ = 0;
  scroll();
}

void SelectState::scroll() {
  if (cursor_ < first_) first_ = cursor_;
  // This keeps the cursor inside [first_, first_ + page_size): with a page of 5 and the cursor at
  // 7, first_ becomes 3.
  if (cursor_ >= first_ + options_.page_size) first_ = cursor_ + 1 - options_.page_size;
}

std::string SelectState::option_line(std::size_t row) const {
  // Options often come from elsewhere (issue titles, project names): their control
  // characters are shown, not obeyed.
  const std::string option = text::escape_controls(options_.options[shown()[row]]);
  if (row == cursor_) return fmt::format("\x1b[36m> {}\x1b[0m", option);
  // This is the last row on the page; the frame only calls it for rows that exist, so shown() is
  // never empty here.
  const std::size_t last = std::min(first_ + options_.page_size, shown().size()) - 1;
  // The ^ and v marks say that more options lie above or below, and the highlighted row takes the
  // place of either mark.
  if (row == first_ && first_ > 0) return "^ " + option;
  if (row == last && last + 1 < shown().size()) return "v " + option;
  return "  " + option;
}

Frame SelectState::frame() const {
  Frame frame;
  const std::string head = fmt::format("{}{} {}", kAskPrefix, options_.question, filter_);
  frame.lines.push_back(head);
  // The cursor stands after the filter, because typing only appends to it and backspace only
  // removes its end.
  frame.cursor_column = display_width(head);
  const std::size_t end = std::min(first_ + options_.page_size, shown().size());
  for (std::size_t row = first_; row < end; ++row) frame.lines.push_back(option_line(row));
  if (!options_.help.empty()) frame.lines.push_back(help_line(options_.help));
  return frame;
}

std::string SelectState::echo(std::size_t index) const {
  // at() throws std::out_of_range for an index outside the list when no echo function is given.
  return text::escape_controls(options_.echo ? options_.echo(index) : options_.options.at(index));
}

}  // namespace varnelo::platform::prompt::detail
