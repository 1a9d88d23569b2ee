/*
 * Draws progress bars and spinners on a terminal. Each Bar keeps its state in a shared BarShared
 * guarded by that object's mutex; while the bar is unfinished, each change renders the Style's
 * template against a State snapshot. The rendered line either redraws the bar's own Block or goes
 * to a GroupShared, which redraws all member lines of a MultiProgress as one block. Templates are
 * parsed again on each render, and widths are counted in terminal columns: escape sequences count
 * as zero and East Asian wide characters as two. An optional ticker thread advances the spinner
 * until stop_ticker joins it, and destructors that run during unwinding end the current line so
 * the next output starts on a fresh one.
 */
#include "platform/progress_bars.hpp"
#include "platform/files.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace varnelo::platform::progress_bars {

namespace {

// ---------------------------------------------------------------- text measurement

// Length of the escape sequence starting at `i` (a CSI, an OSC or a two-byte escape).
std::size_t escape_length(std::string_view text, std::size_t i) {
  // An ESC as the last byte counts as one byte so the caller still moves forward.
  if (i + 1 >= text.size()) return 1;
  std::size_t j = i + 2;
  if (text[i + 1] == '[') {
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
    return std::min(j + 1, text.size()) - i;
  }
  if (text[i + 1] == ']') {
    // An OSC ends with BEL or with ESC backslash.
    while (j < text.size() && text[j] != '\a' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\')) {
      ++j;
    }
    // The terminator is included: one byte for BEL, two for ESC backslash.
    if (j < text.size()) j += text[j] == '\a' ? 1 : 2;
    return std::min(j, text.size()) - i;
  }
  // Any other byte after ESC makes a two-byte escape.
  return 2;
}

std::size_t code_point_width(UChar32 c) {
  // C0 and C1 control characters take no column.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  const auto category = u_charType(c);
  // Combining and format characters take no width, East Asian wide and fullwidth take two, and the
  // rest, ambiguous ones included, take one.
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return (width == U_EA_WIDE || width == U_EA_FULLWIDTH) ? 2 : 1;
}

// Gives one string per UTF-8 code point; an ill-formed sequence still becomes its own piece
// because U8_NEXT moves past it.
std::vector<std::string> split_code_points(std::string_view chars) {
  std::vector<std::string> out;
  int32_t i = 0;
  const auto size = static_cast<int32_t>(chars.size());
  while (i < size) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(chars.data(), i, size, c);
    (void)c;
    out.emplace_back(chars.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string repeat(const std::string& piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------- templates

struct Placeholder {
  std::string key;
  // '<' pads on the right (the default), '^' centres, '>' pads on the left.
  char align = '<';
  // Absent means no padding; a "bar" placeholder then uses 20 cells.
  std::optional<std::size_t> width;
  std::string style;
  // Text after '/', used only for the undone part of a bar.
  std::string alt_style;
};

// Either a literal run of text or a single placeholder.
struct Piece {
  std::string literal;                     // used when placeholder is absent
  std::optional<Placeholder> placeholder;
};

// Parses the text between braces, e.g. "msg:>7.cyan/blue" gives key "msg", align '>', width 7,
// style "cyan" and alt_style "blue"; with no colon only the key is set.
Placeholder parse_placeholder(std::string_view inside) {
  Placeholder p;
  const auto colon = inside.find(':');
  p.key = std::string(inside.substr(0, colon));
  if (colon == std::string_view::npos) return p;
  std::string_view spec = inside.substr(colon + 1);
  std::size_t i = 0;
  if (i < spec.size() && (spec[i] == '<' || spec[i] == '^' || spec[i] == '>')) p.align = spec[i++];
  std::size_t width = 0;
  bool has_width = false;
  for (; i < spec.size() && spec[i] >= '0' && spec[i] <= '9'; ++i) {
    width = width * 10 + static_cast<std::size_t>(spec[i] - '0');
    has_width = true;
  }
  if (has_width) p.width = width;
  // A '!' after the width is accepted and ignored.
  if (i < spec.size() && spec[i] == '!') ++i;
  if (i < spec.size() && spec[i] == '.') {
    std::string_view styles = spec.substr(i + 1);
    const auto slash = styles.find('/');
    p.style = std::string(styles.substr(0, slash));
    if (slash != std::string_view::npos) p.alt_style = std::string(styles.substr(slash + 1));
  }
  return p;
}

// "{spinner} {msg}" gives the placeholder spinner, the literal " " and the placeholder msg; there
// is no escape for a literal brace.
std::vector<Piece> parse_template(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('{', i);
    const auto close = open == std::string_view::npos ? open : text.find('}', open);
    // When there is no '{', or no '}' after it, the rest of the text becomes one literal.
    if (close == std::string_view::npos) {
      pieces.push_back({std::string(text.substr(i)), std::nullopt});
      break;
    }
    if (open > i) pieces.push_back({std::string(text.substr(i, open - i)), std::nullopt});
    pieces.push_back({"", parse_placeholder(text.substr(open + 1, close - open - 1))});
    i = close + 1;
  }
  return pieces;
}

// The eight colour names give foreground codes 30-37 and, with an "on_" prefix, background codes
// 40-47 ("on_red" gives 41); other attributes have fixed codes and unknown names give nothing.
std::optional<int> style_code(std::string_view name) {
  static constexpr std::string_view kColors[] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
  for (int i = 0; i < 8; ++i) {
    if (name == kColors[i]) return 30 + i;
    if (name.size() > 3 && name.substr(0, 3) == "on_" && name.substr(3) == kColors[i]) return 40 + i;
  }
  if (name == "bold") return 1;
  if (name == "dim") return 2;
  if (name == "italic") return 3;
  if (name == "underlined") return 4;
  if (name == "blink") return 5;
  if (name == "reverse") return 7;
  if (name == "hidden") return 8;
  return std::nullopt;
}

// "cyan.bold" → "\x1b[36;1m"; empty when no name is known.
std::string sgr(std::string_view dotted) {
  // Unknown segments are skipped, so "cyan.foo.bold" still gives "\x1b[36;1m".
  std::string codes;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    if (const auto code = style_code(dotted.substr(0, dot))) {
      if (!codes.empty()) codes += ';';
      codes += std::to_string(*code);
    }
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  return codes.empty() ? "" : "\x1b[" + codes + "m";
}

std::string styled(const std::string& text, std::string_view dotted) {
  const std::string start = sgr(dotted);
  // Empty text or a style with no known name gets no escape at all; otherwise the text is followed
  // by a reset.
  if (start.empty() || text.empty()) return text;
  return start + text + "\x1b[0m";
}

std::string pad(const std::string& text, char align, std::optional<std::size_t> width) {
  const std::size_t used = display_width(text);
  // Width is counted in display columns, and text at or past the width is returned whole, not cut.
  if (!width || used >= *width) return text;
  const std::size_t fill = *width - used;
  if (align == '>') return std::string(fill, ' ') + text;
  // When centring, the odd space goes on the right: a fill of 5 gives 2 spaces before and 3 after.
  if (align == '^') return std::string(fill / 2, ' ') + text + std::string(fill - fill / 2, ' ');
  return text + std::string(fill, ' ');
}

double fraction(const State& state) {
  // An unknown length draws an empty bar, length zero counts as complete, and a position past the
  // length clamps to 1.
  if (!state.length) return 0.0;
  if (*state.length == 0) return 1.0;
  return std::clamp(static_cast<double>(state.position) / static_cast<double>(*state.length), 0.0, 1.0);
}

// The done part (with its head) and the undone part of a bar `width` characters wide.
std::pair<std::string, std::string> bar_parts(const std::vector<std::string>& chars, double done, std::size_t width) {
  // The front string is the full cell, the back the empty cell, and any strings between them are
  // partial head steps; with fewer than two the bar is drawn empty.
  if (chars.size() < 2) return {"", ""};
  const double fill = done * static_cast<double>(width);
  const auto full = static_cast<std::size_t>(fill);
  // The head takes one cell whenever the bar has begun but is not full, even on an exact cell
  // boundary: done 0.5 with width 20 gives 10 full cells, a head and 9 empty cells.
  const std::size_t head = (fill > 0.0 && full < width) ? 1 : 0;
  std::string done_part = repeat(chars.front(), full);
  if (head == 1) {
    const std::size_t steps = chars.size() - 2;
    std::size_t index = 1;
    // The head goes from the last partial step (just begun) to the first (almost full).
    const double part = fill - static_cast<double>(full);
    // With steps "█▓▒░" (2 partial steps), part 0.25 picks index 2 ("▒") and part 0.75 picks index
    // 1 ("▓"); with only two strings the head is the empty string.
    if (steps > 1) index = steps - static_cast<std::size_t>(part * static_cast<double>(steps));
    done_part += chars[std::clamp<std::size_t>(index, 1, chars.size() - 1)];
  }
  // full never exceeds width because done is clamped to 1, and the head is added only when full <
  // width, so this subtraction cannot wrap.
  return {done_part, repeat(chars.back(), width - full - head)};
}

std::string render_bar(const Style& style, const State& state, const Placeholder& p, std::size_t width) {
  const auto [done_part, rest] = bar_parts(style.progress_chars, fraction(state), width);
  return styled(done_part, p.style) + styled(rest, p.alt_style);
}

std::string spinner_frame(const Style& style, const State& state) {
  const auto& frames = style.tick_strings;
  if (frames.empty()) return "";
  // The last tick string marks a finished spinner and the others cycle: with 9 strings, tick 9
  // shows frames[9 % 8], i.e. frames[1].
  if (state.finished || frames.size() == 1) return frames.back();
  return frames[state.tick % (frames.size() - 1)];
}

std::string elapsed_precise(std::chrono::milliseconds elapsed) {
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // A negative duration shows as zero and hours do not wrap: 3725 s gives "01:02:05".
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string key_text(const Style& style, const State& state, const std::string& key) {
  if (key == "pos") return std::to_string(state.position);
  // With an unknown length the position is shown as the length; unknown keys render as empty text.
  if (key == "len") return std::to_string(state.length.value_or(state.position));
  if (key == "elapsed_precise") return elapsed_precise(state.elapsed);
  if (key == "msg") return state.message;
  if (key == "spinner") return spinner_frame(style, state);
  return "";
}

std::string render_text(const Style& style, const State& state, const Placeholder& p) {
  // A "bar" is not padded and defaults to 20 cells; "wide_bar" is handled in render(), not here.
  if (p.key == "bar") return render_bar(style, state, p, p.width.value_or(20));
  return styled(pad(key_text(style, state, p.key), p.align, p.width), p.style);
}

// ---------------------------------------------------------------- terminal output

// Drawing is best effort: write errors are ignored.
void write_all(int fd, std::string_view bytes) { (void)files::write_all(fd, bytes); }

std::size_t columns_of(const Target& target) {
  // A fixed column count in the Target wins; otherwise the terminal size is queried on each call,
  // with 80 as the fallback when the query fails.
  if (target.columns > 0) return target.columns;
  winsize size{};
  if (::ioctl(target.fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

// Escape sequences add nothing and each ill-formed byte sequence (c < 0) adds one column.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  int32_t i = 0;
  const auto size = static_cast<int32_t>(text.size());
  while (i < size) {
    if (text[static_cast<std::size_t>(i)] == '\x1b') {
      i += static_cast<int32_t>(escape_length(text, static_cast<std::size_t>(i)));
      continue;
    }
    UChar32 c;
    U8_NEXT(text.data(), i, size, c);
    width += c < 0 ? 1 : code_point_width(c);
  }
  return width;
}

// ---------------------------------------------------------------- Style

Style Style::default_bar() {
  Style style;
  style.template_text = "{wide_bar} {pos}/{len}";
  // With only two characters the bar's head is drawn with the empty character.
  style.progress_chars = {"█", "░"};
  style.tick_strings = split_code_points("⠁⠂⠄⡀⢀⠠⠐⠈ ");
  return style;
}

Style Style::default_spinner() {
  // Keeps the bar's characters and tick strings, so spinners share the same frames.
  Style style = default_bar();
  style.template_text = "{spinner} {msg}";
  return style;
}

Style& Style::with_template(std::string text) {
  template_text = std::move(text);
  return *this;
}

Style& Style::with_progress_chars(std::string_view chars) {
  auto split = split_code_points(chars);
  // A string of fewer than two code points leaves the current characters in place.
  if (split.size() >= 2) progress_chars = std::move(split);
  return *this;
}

Style step_bar_style() {
  return Style::default_bar().with_template(std::string(STEP_BAR_STYLE)).with_progress_chars(STEP_BAR_CHARS);
}

// Two passes: the first renders each non-wide piece to count the columns used, and the second
// splits the remaining room evenly among the wide_bar placeholders; at 80 columns "{wide_bar}
// {pos}/{len}" with 5/10 uses 5 columns, so the bar gets 75.
std::string render(const Style& style, const State& state) {
  const auto pieces = parse_template(style.template_text);
  std::vector<std::string> parts;
  std::size_t used = 0;
  std::size_t wide = 0;
  for (const auto& piece : pieces) {
    if (piece.placeholder && piece.placeholder->key == "wide_bar") {
      parts.emplace_back();
      ++wide;
      continue;
    }
    parts.push_back(piece.placeholder ? render_text(style, state, *piece.placeholder) : piece.literal);
    used += display_width(parts.back());
  }
  // When the other pieces already fill the line, room is 0 and wide bars vanish instead of
  // wrapping.
  const std::size_t room = state.columns > used ? state.columns - used : 0;
  std::string line;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool is_wide = pieces[i].placeholder && pieces[i].placeholder->key == "wide_bar";
    // wide is at least 1 whenever a wide piece is reached, so the division is defined.
    line += is_wide ? render_bar(style, state, *pieces[i].placeholder, room / wide) : parts[i];
  }
  return line;
}

Target Target::standard_error() {
  // Columns 0 makes columns_of ask the terminal again on each draw.
  return ::isatty(2) == 1 ? Target{2, 0} : Target{};
}

// ---------------------------------------------------------------- Block

namespace detail {

// Rows a line takes when wrapped, rounding up: 170 columns at 80 per row take 3; an empty line
// still takes one.
std::size_t rows_of(std::string_view line, std::size_t columns) {
  const std::size_t width = display_width(line);
  if (columns == 0 || width == 0) return 1;
  return (width + columns - 1) / columns;
}

std::string Block::move_to_top() const {
  std::string out;
  // The cursor rests on the block's last row, so moving up by rows_above_cursor_ and then to
  // column 0 reaches the block's start.
  if (drawn_ && rows_above_cursor_ > 0) out += fmt::format("\x1b[{}A", rows_above_cursor_);
  out += '\r';
  return out;
}

std::string Block::redraw(const std::vector<std::string>& lines, std::size_t columns) {
  std::string out = move_to_top();
  std::size_t rows = 0;
  for (const auto& line : lines) rows += rows_of(line, columns);
  // Clearing from the block's first column down removes the rows of wrapped or dropped lines
  // (ESC[2K alone clears one row); done before drawing, it never erases a line that fills the
  // last column.
  if (drawn_) out += "\x1b[J";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += "\x1b[2K";
    out += lines[i];
  }
  // After an empty list nothing is drawn, so the next redraw neither moves up nor clears.
  drawn_ = !lines.empty();
  // The cursor ends on the last row of the last line: two lines where one wraps to 2 rows make 3
  // rows, leaving 2 above.
  rows_above_cursor_ = rows > 0 ? rows - 1 : 0;
  return out;
}

// Leaves the block on screen and moves below it, so the next redraw starts a new block.
std::string Block::commit() {
  if (!drawn_) return "";
  drawn_ = false;
  rows_above_cursor_ = 0;
  return "\n";
}

// Erases the whole block and leaves the cursor where the block began.
std::string Block::clear() {
  if (!drawn_) return "";
  std::string out = move_to_top() + "\x1b[J";
  drawn_ = false;
  rows_above_cursor_ = 0;
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------- groups

struct GroupShared {
  // A member stays undrawn until its first show, so a joined bar with no output yet takes no line.
  struct Member {
    std::uint64_t id = 0;
    std::string line;
    bool drawn = false;
    bool finished = false;
  };

  explicit GroupShared(Target t) : target(t) {}

  // The last handle goes away (its bars are gone by then). When a stop unwinds through the
  // group, the block's last line is ended where it stands, so the stop's text starts on a
  // line of its own.
  ~GroupShared() {
    // The count exceeds the one at construction only while an exception thrown after construction
    // is unwinding.
    if (std::uncaught_exceptions() > exceptions_at_start) write_all(target.fd, block.commit());
  }

  // Ids grow by one per join and are not reused while the group exists.
  std::uint64_t join() {
    std::lock_guard lock(mutex);
    members.push_back({next_id, "", false, false});
    return next_id++;
  }

  // An id that is unknown (removed, or cleared once all members finished) is ignored, but the
  // block is still redrawn.
  void show(std::uint64_t id, std::string line, bool finished) {
    std::lock_guard lock(mutex);
    for (auto& member : members) {
      if (member.id != id) continue;
      member.line = std::move(line);
      member.drawn = true;
      member.finished = finished;
    }
    redraw_locked();
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(members, [id](const Member& m) { return m.id == id; });
    redraw_locked();
  }

  // With no members all_finished is true, but an empty redraw leaves nothing drawn, so commit adds
  // nothing.
  void redraw_locked() {
    std::vector<std::string> lines;
    bool all_finished = true;
    for (const auto& member : members) {
      if (member.drawn) lines.push_back(member.line);
      all_finished = all_finished && member.finished;
    }
    std::string bytes = block.redraw(lines, columns_of(target));
    // Once every member is finished the block is committed and the members are forgotten, so bars
    // that join later start a new block below it.
    if (all_finished) {
      bytes += block.commit();
      members.clear();
    }
    write_all(target.fd, bytes);
  }

  std::mutex mutex;
  const Target target;
  detail::Block block;
  std::vector<Member> members;
  std::uint64_t next_id = 0;
  const int exceptions_at_start = std::uncaught_exceptions();
};

// ---------------------------------------------------------------- bars

struct BarShared {
  BarShared(Target t, Style s, std::optional<std::uint64_t> len)
      : style(std::move(s)), length(len), started(std::chrono::steady_clock::now()), target(t) {}

  ~BarShared() {
    // During unwinding the bar only ends its line instead of drawing its final state.
    if (std::uncaught_exceptions() > exceptions_at_start) {
      end_for_stop();
      return;
    }
    stop_ticker();
    std::lock_guard lock(mutex);
    // A bar dropped unfinished stays on screen as it was.
    if (!finished) {
      // Setting finished before drawing commits an ungrouped line and counts this bar as done for
      // its group.
      finished = true;
      draw_locked();
    }
  }

  // A grouped bar draws to the group's target and ignores its own.
  Target effective_target() const { return group ? group->target : target; }
  bool visible() const { return effective_target().visible(); }

  State snapshot() const {
    State state;
    state.position = position;
    state.length = length;
    state.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    state.message = message;
    state.tick = tick;
    state.finished = finished;
    // Columns are looked up at each snapshot, so a resized terminal takes effect on the next draw.
    state.columns = columns_of(effective_target());
    return state;
  }

  // Called with the bar's mutex held; show() then takes the group's mutex, so locks are taken bar
  // first, group second, as in MultiProgress::add.
  void draw_locked() {
    if (!visible()) return;
    const State state = snapshot();
    std::string line = render(style, state);
    if (group) {
      group->show(member_id, std::move(line), finished);
      return;
    }
    std::string bytes = block.redraw({line}, state.columns);
    // Committing the final line keeps it on screen below later output.
    if (finished) bytes += block.commit();
    write_all(target.fd, bytes);
  }

  void changed_locked() {
    // Once finished, updates change state but draw nothing.
    if (!finished) draw_locked();
  }

  void clear_locked() {
    if (!visible()) return;
    if (group) {
      // Removing the member redraws the group without this bar's line.
      group->remove(member_id);
    } else {
      write_all(target.fd, block.clear());
    }
  }

  // A stop unwinds through the bar's last handle: its ticker stops and its line is ended as
  // it stands (a bar of a group leaves that to the group), so what is printed next starts on
  // a line of its own.
  void end_for_stop() {
    stop_ticker();
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    // A grouped bar leaves ending the line to GroupShared's destructor.
    if (!group && visible()) write_all(target.fd, block.commit());
  }

  // Must be called without the mutex held, since join waits for tick_loop, which needs it;
  // stop_requested stays set until enable_steady_tick clears it.
  void stop_ticker() {
    {
      std::lock_guard lock(mutex);
      stop_requested = true;
    }
    wake.notify_all();
    // The ticker thread cannot join itself, so the join is skipped when this runs on it.
    if (ticker.joinable() && ticker.get_id() != std::this_thread::get_id()) ticker.join();
  }

  void tick_loop(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    // The predicate is checked before each wait and on wake-up, so a stop requested earlier ends
    // the loop at once; each interval that passes without one adds a tick and redraws.
    while (!wake.wait_for(lock, interval, [this] { return stop_requested; })) {
      ++tick;
      changed_locked();
    }
  }

  mutable std::mutex mutex;
  std::condition_variable wake;
  Style style;
  std::uint64_t position = 0;
  std::optional<std::uint64_t> length;
  std::string message;
  std::uint64_t tick = 0;
  bool finished = false;
  std::chrono::steady_clock::time_point started;
  Target target;
  detail::Block block;
  std::shared_ptr<GroupShared> group;
  std::uint64_t member_id = 0;
  std::thread ticker;
  bool stop_requested = false;
  const int exceptions_at_start = std::uncaught_exceptions();
};

Bar::Bar(std::uint64_t length, Target target)
    : shared_(std::make_shared<BarShared>(target, Style::default_bar(), length)) {}

Bar::Bar(std::shared_ptr<BarShared> shared) : shared_(std::move(shared)) {}

Bar Bar::spinner(Target target) {
  return Bar(std::make_shared<BarShared>(target, Style::default_spinner(), std::nullopt));
}

// Each setter below changes one field under the bar's mutex and redraws through changed_locked,
// which draws nothing once the bar is finished.
void Bar::set_style(Style style) {
  std::lock_guard lock(shared_->mutex);
  shared_->style = std::move(style);
  shared_->changed_locked();
}

void Bar::set_length(std::uint64_t length) {
  std::lock_guard lock(shared_->mutex);
  shared_->length = length;
  shared_->changed_locked();
}

void Bar::set_position(std::uint64_t position) {
  std::lock_guard lock(shared_->mutex);
  shared_->position = position;
  shared_->changed_locked();
}

void Bar::inc(std::uint64_t delta) {
  std::lock_guard lock(shared_->mutex);
  shared_->position += delta;
  shared_->changed_locked();
}

void Bar::set_message(std::string message) {
  std::lock_guard lock(shared_->mutex);
  shared_->message = std::move(message);
  shared_->changed_locked();
}

void Bar::tick() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->tick;
  shared_->changed_locked();
}

// Any previous ticker is stopped first, outside the lock; an interval of zero or less, a finished
// bar or an invisible target leaves none running.
void Bar::enable_steady_tick(std::chrono::milliseconds interval) {
  shared_->stop_ticker();
  std::lock_guard lock(shared_->mutex);
  if (interval.count() <= 0 || shared_->finished || !shared_->visible()) return;
  // stop_ticker has just set the flag, which would end the new loop at once.
  shared_->stop_requested = false;
  // Draws once now so the first frame does not wait a whole interval.
  shared_->draw_locked();
  BarShared* bar = shared_.get();  // the bar joins this thread before it is destroyed
  shared_->ticker = std::thread([bar, interval] { bar->tick_loop(interval); });
}

// A second call returns at once; the ticker is stopped only after the lock is released, because
// joining it needs that lock.
void Bar::finish() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->finished) return;
    shared_->finished = true;
    if (shared_->length) shared_->position = *shared_->length;
    shared_->draw_locked();
  }
  shared_->stop_ticker();
}

void Bar::finish_with_message(std::string message) {
  {
    std::lock_guard lock(shared_->mutex);
    // A finished bar keeps its message.
    if (!shared_->finished) shared_->message = std::move(message);
  }
  finish();
}

// Like finish(), but the line is erased (or removed from its group) instead of being committed.
void Bar::finish_and_clear() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->finished) return;
    shared_->finished = true;
    if (shared_->length) shared_->position = *shared_->length;
    shared_->clear_locked();
  }
  shared_->stop_ticker();
}

std::uint64_t Bar::position() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->position;
}

std::optional<std::uint64_t> Bar::length() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->length;
}

std::string Bar::message() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->message;
}

bool Bar::is_finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

MultiProgress::MultiProgress(Target target) : shared_(std::make_shared<GroupShared>(target)) {}

// A bar already in a group leaves it first; in its new group it takes no line until its next draw,
// since members start undrawn.
Bar MultiProgress::add(Bar bar) {
  std::lock_guard lock(bar.shared_->mutex);
  if (bar.shared_->group) bar.shared_->group->remove(bar.shared_->member_id);
  bar.shared_->group = shared_;
  bar.shared_->member_id = shared_->join();
  return bar;
}

}  // namespace varnelo::platform::progress_bars
