#include "platform/prompt.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "platform/progress_bars.hpp"
#include "platform/text.hpp"

namespace varnelo::platform::prompt {

namespace {

using progress_bars::display_width;

constexpr std::string_view kAskPrefix = "\x1b[32m?\x1b[0m ";
constexpr std::string_view kDonePrefix = "\x1b[32m>\x1b[0m ";
constexpr std::string_view kYesNoHint = "Type y or n";
constexpr int kEscapeWaitMs = 50;

std::string os_error(std::string_view what, int error_number) {
  return fmt::format("{}: {}", what, std::generic_category().message(error_number));
}

Error io_error(std::string_view what, int error_number) {
  return error_of(Failure::io_error, os_error(what, error_number));
}

std::string error_line(std::string_view message) {
  return fmt::format("\x1b[31m# {}\x1b[0m", message);
}

std::string help_line(std::string_view help) {
  return fmt::format("\x1b[36m[{}]\x1b[0m", help);
}

std::string answered_line(std::string_view question, std::string_view answer) {
  std::string line = std::string(kDonePrefix) + std::string(question);
  if (!answer.empty()) line += " " + std::string(answer);
  return line;
}

std::string failure_echo(Failure kind) {
  switch (kind) {
    case Failure::cancelled: return "<canceled>";
    case Failure::interrupted: return "<interrupted>";
    default: return "";
  }
}

// A one-line frame whose cursor stands after `head` + the input before the cursor.
detail::Frame input_frame(const std::string& head, const detail::LineInput& input) {
  detail::Frame frame;
  frame.lines.push_back(head + input.text);
  frame.cursor_column = display_width(head) + display_width(std::string_view(input.text).substr(0, input.cursor));
  return frame;
}

// ---------------------------------------------------------------- key decoding

detail::Decoded decoded(detail::KeyKind kind, std::size_t consumed, std::string text = "") {
  return detail::Decoded{detail::Key{kind, std::move(text)}, consumed};
}

detail::KeyKind csi_key(std::string_view params, char final_byte) {
  using detail::KeyKind;
  switch (final_byte) {
    case 'A': return KeyKind::up;
    case 'B': return KeyKind::down;
    case 'C': return KeyKind::right;
    case 'D': return KeyKind::left;
    case 'H': return KeyKind::home;
    case 'F': return KeyKind::end;
    case '~': break;
    default: return KeyKind::other;
  }
  if (params == "1" || params == "7") return KeyKind::home;
  if (params == "4" || params == "8") return KeyKind::end;
  if (params == "3") return KeyKind::del;
  if (params == "5") return KeyKind::page_up;
  if (params == "6") return KeyKind::page_down;
  return KeyKind::other;
}

detail::Decoded decode_escape(std::string_view bytes, bool more_may_follow) {
  using detail::KeyKind;
  const auto lone_escape = [&] { return more_may_follow ? detail::Decoded{} : decoded(KeyKind::escape, 1); };
  if (bytes.size() == 1) return lone_escape();
  if (bytes[1] == 'O') {
    if (bytes.size() == 2) return lone_escape();
    return decoded(csi_key("", bytes[2]), 3);
  }
  if (bytes[1] != '[') return decoded(KeyKind::escape, 1);
  std::size_t i = 2;
  // Parameter and intermediate bytes run up to the final byte.
  const auto in_body = [&](std::size_t at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    return c >= 0x20 && c <= 0x3f;
  };
  while (i < bytes.size() && in_body(i)) ++i;
  if (i == bytes.size()) return lone_escape();
  return decoded(csi_key(bytes.substr(2, i - 2), bytes[i]), i + 1);
}

detail::Decoded decode_control(unsigned char byte) {
  using detail::KeyKind;
  switch (byte) {
    case 0x03: return decoded(KeyKind::interrupt, 1);
    case '\r':
    case '\n': return decoded(KeyKind::enter, 1);
    case 0x7f:
    case 0x08: return decoded(KeyKind::backspace, 1);
    case 0x10: return decoded(KeyKind::up, 1);    // Ctrl-P
    case 0x0e: return decoded(KeyKind::down, 1);  // Ctrl-N
    case 0x01: return decoded(KeyKind::home, 1);  // Ctrl-A
    case 0x05: return decoded(KeyKind::end, 1);   // Ctrl-E
    default: return decoded(KeyKind::other, 1);
  }
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The bytes that may stand at `position` (1 to 3) of a sequence begun by `lead`, as the lowest
// and highest byte; an empty range (low > high) when none may. Overlong forms, surrogates and
// code points past U+10FFFF are excluded at the second byte already.
std::pair<unsigned char, unsigned char> continuation_range(unsigned char lead, std::size_t position) {
  if (position > 1) return {0x80, 0xbf};
  if (lead == 0xe0) return {0xa0, 0xbf};
  if (lead == 0xed) return {0x80, 0x9f};
  if (lead == 0xf0) return {0x90, 0xbf};
  if (lead == 0xf4) return {0x80, 0x8f};
  if (lead < 0xc2 || lead > 0xf4) return {0xff, 0x00};
  return {0x80, 0xbf};
}

// A byte that cannot continue the sequence ends it: the bytes before it are one U+FFFD and it
// is decoded afresh, so that a lone lead byte (a Latin-1 "é") never holds back the next key.
detail::Decoded decode_utf8(std::string_view bytes, bool more_may_follow) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  if (length == 1 || lead >= 0xf8) return decoded(detail::KeyKind::other, 1);
  const auto replacement = [](std::size_t consumed) {
    return decoded(detail::KeyKind::character, consumed, std::string(kReplacement));
  };
  for (std::size_t i = 1; i < length; ++i) {
    const auto [low, high] = continuation_range(lead, i);
    if (low > high) return replacement(i);  // nothing can continue it: no need to wait
    if (i == bytes.size()) return more_may_follow ? detail::Decoded{} : replacement(i);
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < low || byte > high) return replacement(i);
  }
  return decoded(detail::KeyKind::character, length, std::string(bytes.substr(0, length)));
}

// ---------------------------------------------------------------- fuzzy scoring

constexpr long kMatch = 16;
constexpr long kBoundaryBonus = 8;
constexpr long kCamelBonus = 7;
constexpr long kConsecutiveBonus = 4;
constexpr long kMaxLeadingPenalty = 15;
constexpr long kNoScore = LONG_MIN / 4;

struct CodePoints {
  std::vector<UChar32> original;
  std::vector<UChar32> lower;
};

CodePoints code_points(std::string_view s) {
  CodePoints out;
  int32_t i = 0;
  const auto size = static_cast<int32_t>(s.size());
  while (i < size) {
    UChar32 c;
    U8_NEXT(s.data(), i, size, c);
    if (c < 0) c = 0xfffd;
    out.original.push_back(c);
    out.lower.push_back(u_tolower(c));
  }
  return out;
}

long position_bonus(const std::vector<UChar32>& candidate, std::size_t j) {
  if (j == 0) return kBoundaryBonus;
  const UChar32 before = candidate[j - 1];
  if (!u_isalnum(before)) return kBoundaryBonus;
  if (u_islower(before) && u_isupper(candidate[j])) return kCamelBonus;
  return 0;
}

// Scoring works row by row: row i holds the best scores of the alignments of the pattern's
// first i + 1 characters (lower-cased) that end at each candidate position. A gap of g
// characters costs g + 2.

// Row 0 over all n positions; gives the first position with a score (n when none).
std::size_t first_row(int wanted, const int* lower, const signed char* bonus, std::size_t n, long* row) {
  std::size_t first = n;
  for (std::size_t j = 0; j < n; ++j) {
    row[j] = kNoScore;
    if (lower[j] != wanted) continue;
    row[j] = kMatch + bonus[j] - std::min(static_cast<long>(j), kMaxLeadingPenalty);
    first = std::min(first, j);
  }
  return first;
}

// The next row from `previous`, whose first score is at `previous_first`. Only positions after
// it can be reached, and only those before `end` leave room for the rest of the pattern; the
// row is written (and later read) only there. Gives its first position with a score (n: none).
std::size_t next_row(int wanted, std::size_t previous_first, std::size_t end, const int* lower,
                     const signed char* bonus, std::size_t n, const long* previous, long* row) {
  std::size_t first = n;
  long best_before_gap = kNoScore;  // max over k <= j - 2 of previous[k] + k
  for (std::size_t j = previous_first + 1; j < end; ++j) {
    if (j >= previous_first + 2 && previous[j - 2] != kNoScore) {
      best_before_gap = std::max(best_before_gap, previous[j - 2] + static_cast<long>(j) - 2);
    }
    row[j] = kNoScore;
    if (lower[j] != wanted) continue;
    long via = kNoScore;
    if (previous[j - 1] != kNoScore) via = previous[j - 1] + kConsecutiveBonus;
    if (best_before_gap != kNoScore) via = std::max(via, best_before_gap - static_cast<long>(j) - 1);
    if (via == kNoScore) continue;
    row[j] = kMatch + bonus[j] + via;
    first = std::min(first, j);
  }
  return first;
}

// Positions of an index where characters are looked for at once: a bit per position.
constexpr std::size_t kBlock = 64;

// Bit k set when bytes[k] == wanted, for k < count (1 <= count <= kBlock). Reads whole 16-byte
// steps, up to 15 bytes past `count`: the index keeps kBlock bytes of padding at its end.
std::uint64_t byte_mask(const char* bytes, std::size_t count, char wanted) {
  std::uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(wanted);
  for (std::size_t k = 0; k < count; k += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, want)))) << k;
  }
#else
  for (std::size_t k = 0; k < count; ++k) mask |= static_cast<std::uint64_t>(bytes[k] == wanted) << k;
#endif
  return count == kBlock ? mask : mask & ((std::uint64_t{1} << count) - 1);
}

// The positions from..from + count (count <= kBlock) of a candidate that hold `wanted`, as bits.
// `bytes` is the candidate's lower case with every character beyond ASCII as 0x80, so an ASCII
// character is found in it a block at a time; any other is compared in `lower`.
std::uint64_t positions_of(int wanted, const int* lower, const char* bytes, std::size_t from, std::size_t count) {
  if (wanted < 0x80) return byte_mask(bytes + from, count, static_cast<char>(wanted));
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < count; ++k) mask |= static_cast<std::uint64_t>(lower[from + k] == wanted) << k;
  return mask;
}

// The scored positions of the next row from those of the previous one (`previous`, in position
// order, not empty), as next_row computes them but visiting only the positions that hold the
// wanted character. Writes them to `out`, in position order, and gives their count; `out` has
// room for `end` entries.
std::size_t next_scored(int wanted, std::span<const detail::Scored> previous, std::size_t end, const int* lower,
                        const char* bytes, const signed char* bonus, detail::Scored* out) {
  long best_before_gap = kNoScore;  // max over the previous positions k <= j - 2 of score + k
  std::size_t next = 0;             // the first previous position not yet taken into it
  std::size_t count = 0;
  for (std::size_t block = previous.front().position + 1; block < end; block += kBlock) {
    std::uint64_t found = positions_of(wanted, lower, bytes, block, std::min(kBlock, end - block));
    for (; found != 0; found &= found - 1) {
      const std::size_t j = block + static_cast<std::size_t>(std::countr_zero(found));
      while (next < previous.size() && previous[next].position + 2 <= j) {
        best_before_gap = std::max(best_before_gap, previous[next].score + static_cast<long>(previous[next].position));
        ++next;
      }
      long via = kNoScore;
      if (next < previous.size() && previous[next].position + 1 == j) via = previous[next].score + kConsecutiveBonus;
      if (best_before_gap != kNoScore) via = std::max(via, best_before_gap - static_cast<long>(j) - 1);
      if (via == kNoScore) continue;
      out[count++] = {static_cast<std::uint32_t>(j), kMatch + bonus[j] + via};
    }
  }
  return count;
}

// The scored positions of the first row (every position holding the pattern's first character)
// written to `out`, which has room for `n`; gives their count.
std::size_t first_scored(int wanted, std::size_t n, const int* lower, const char* bytes, const signed char* bonus,
                         detail::Scored* out) {
  std::size_t count = 0;
  for (std::size_t block = 0; block < n; block += kBlock) {
    std::uint64_t found = positions_of(wanted, lower, bytes, block, std::min(kBlock, n - block));
    for (; found != 0; found &= found - 1) {
      const std::size_t j = block + static_cast<std::size_t>(std::countr_zero(found));
      out[count++] = {static_cast<std::uint32_t>(j), kMatch + bonus[j] - std::min(static_cast<long>(j), kMaxLeadingPenalty)};
    }
  }
  return count;
}

detail::Scored* room(std::vector<detail::Scored>& row, std::size_t n) {
  if (row.size() < n) row.resize(n);
  return row.data();
}

// Scores the pattern's characters from `from` on. `kept` holds the scored positions of the last
// row of the `from` first ones (nothing when `from` is 0); those of the new last row are
// added to `keep`, for a longer pattern. A shorter pattern's rows hold more positions at
// their end than this one would compute; those cannot lead to a full alignment, so the score is
// the same. `a` and `b` are scratch space.
std::optional<long> extend_score(const std::vector<int>& pattern, std::size_t from, const int* lower,
                                 const char* bytes, const signed char* bonus, std::size_t n,
                                 std::span<const detail::Scored> kept, detail::ScoredRuns& keep,
                                 std::vector<detail::Scored>& a, std::vector<detail::Scored>& b) {
  const std::size_t m = pattern.size();
  if (m == 0) return 0;
  if (m > n || (from > 0 && kept.empty())) return std::nullopt;
  std::span<const detail::Scored> previous = kept;
  std::size_t i = from;
  if (i == 0) {
    // The last row goes straight to the end of `keep`, the others to the scratch rows.
    detail::Scored* out = m == 1 ? keep.room(n) : room(a, n);
    previous = {out, first_scored(pattern[0], n, lower, bytes, bonus, out)};
    i = 1;
  }
  for (; i < m && !previous.empty(); ++i) {
    const bool last = i + 1 == m;
    detail::Scored* out = last ? keep.room(n) : room(previous.data() == a.data() ? b : a, n);
    previous = {out, next_scored(pattern[i], previous, last ? n : n - (m - 1 - i), lower, bytes, bonus, out)};
  }
  if (previous.empty()) return std::nullopt;
  long best = kNoScore;
  for (const detail::Scored& entry : previous) best = std::max(best, entry.score);
  keep.used += previous.size();
  return best;
}

// Best score of the alignments of `pattern` in one decoded candidate, over whole rows (the
// reference the picker's scoring of scored positions only must agree with). `rows` is scratch.
std::optional<long> decoded_score(const std::vector<int>& pattern, const int* lower, const signed char* bonus,
                                  std::size_t n, std::vector<long>& rows) {
  const std::size_t m = pattern.size();
  if (m == 0) return 0;
  if (m > n) return std::nullopt;
  if (rows.size() < 2 * n) rows.resize(2 * n);
  long* row = rows.data();
  long* previous = row + n;
  std::size_t first = first_row(pattern[0], lower, bonus, n, row);
  for (std::size_t i = 1; i < m && first < n; ++i) {
    std::swap(row, previous);
    first = next_row(pattern[i], first, n - (m - 1 - i), lower, bonus, n, previous, row);
  }
  if (first == n) return std::nullopt;
  return *std::max_element(row + first, row + n);
}

std::vector<int> lower_pattern(std::string_view filter) {
  if (text::ascii_prefix(filter) == filter.size()) {
    std::vector<int> pattern;
    pattern.reserve(filter.size());
    for (const char c : filter) pattern.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return pattern;
  }
  const CodePoints decoded = code_points(filter);
  return {decoded.lower.begin(), decoded.lower.end()};
}

// The bit a lower-cased character has in a set of characters: letters and digits one each, the
// rest of ASCII shares 27 bits, everything beyond ASCII one. A candidate whose set lacks a bit of
// the pattern's set cannot match it.
constexpr unsigned char_bit(int c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a');
  if (c >= '0' && c <= '9') return static_cast<unsigned>(26 + c - '0');
  if (c >= 0 && c < 0x80) return static_cast<unsigned>(36 + c % 27);
  return 63;
}

std::uint64_t char_set(const int* lower, std::size_t n) {
  std::uint64_t set = 0;
  for (std::size_t j = 0; j < n; ++j) set |= std::uint64_t{1} << char_bit(lower[j]);
  return set;
}

// The options of `scored` (in list order) best score first, ties in list order.
void order_by_score(std::vector<std::pair<long, std::size_t>>& scored, std::vector<std::size_t>& shown) {
  shown.clear();
  if (scored.empty()) return;
  // Scores are small integers: over a long list a counting sort gives the order a stable sort
  // gives (best first, ties in list order) in linear time.
  const auto [low, high] = std::minmax_element(scored.begin(), scored.end(),
                                               [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto span = static_cast<std::size_t>(high->first - low->first);
  if (scored.size() < 64 || span > 4 * scored.size()) {
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    shown.reserve(scored.size());
    for (const auto& entry : scored) shown.push_back(entry.second);
    return;
  }
  const long best = high->first;
  std::vector<std::size_t> next(span + 2, 0);  // by distance from the best score: where its run starts
  for (const auto& entry : scored) ++next[static_cast<std::size_t>(best - entry.first) + 1];
  for (std::size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
  shown.resize(scored.size());
  for (const auto& entry : scored) shown[next[static_cast<std::size_t>(best - entry.first)]++] = entry.second;
}

// The matching candidates among `candidates` (in list order) as `score` (option index ->
// optional score) gives them, best score first, ties in list order.
template <typename Score>
void score_candidates(const std::vector<std::size_t>& candidates, Score&& score,
                      std::vector<std::pair<long, std::size_t>>& scored, std::vector<std::size_t>& shown) {
  scored.clear();
  for (const std::size_t i : candidates) {
    if (const std::optional<long> value = score(i)) scored.emplace_back(*value, i);
  }
  order_by_score(scored, shown);
}

std::vector<std::size_t> all_indices(std::size_t count) {
  std::vector<std::size_t> indices(count);
  for (std::size_t i = 0; i < count; ++i) indices[i] = i;
  return indices;
}

// ---------------------------------------------------------------- terminal session

// Drawing is best effort: write errors are ignored.
void write_all(int fd, std::string_view bytes) { (void)files::write_all(fd, bytes); }

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (::ioctl(0, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// What a fatal signal needs to put the terminal back while a prompt holds it in raw mode.
// A signal handler can reach nothing but statics; only one prompt is open at a time.
namespace fatal {

constexpr std::array<int, 4> kSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
termios saved_terminal{};
std::array<struct sigaction, kSignals.size()> previous{};
std::array<bool, kSignals.size()> installed{};

// Restores the terminal, puts the signal's previous disposition back and raises it again, so
// the process ends as the signal says (its status stays the signal's).
extern "C" void restore_terminal_and_reraise(int signal_number) {
  ::tcsetattr(0, TCSANOW, &saved_terminal);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == signal_number && installed[i]) {
      ::sigaction(signal_number, &previous[i], nullptr);
      installed[i] = false;
    }
  }
  ::raise(signal_number);  // delivered once this handler returns
}

void install(const termios& settings) {
  saved_terminal = settings;
  struct sigaction action {};
  action.sa_handler = restore_terminal_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) sigaddset(&action.sa_mask, signal_number);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (installed[i]) continue;
    struct sigaction before {};
    if (::sigaction(kSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    previous[i] = before;
    installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

void uninstall() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (!installed[i]) continue;
    ::sigaction(kSignals[i], &previous[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace fatal

// Raw mode on standard input; the saved settings come back on leave() and destruction, and
// from a fatal signal's handler while raw mode is on.
class RawMode {
 public:
  RawMode() = default;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { leave(); }

  Status<Error> enter() {
    if (!saved_) {
      if (::tcgetattr(0, &original_) != 0) return io_error("Reading the terminal settings", errno);
      saved_ = true;
    }
    termios raw = original_;
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    fatal::install(original_);
    if (::tcsetattr(0, TCSANOW, &raw) != 0) {
      const int error_number = errno;
      fatal::uninstall();
      return io_error("Setting the terminal to raw mode", error_number);
    }
    active_ = true;
    return Done{};
  }

  void leave() {
    if (active_) {
      ::tcsetattr(0, TCSANOW, &original_);
      fatal::uninstall();
    }
    active_ = false;
  }

 private:
  termios original_{};
  bool saved_ = false;
  bool active_ = false;
};

enum class ReadStatus { byte, timeout, end, error };

// One byte from standard input, waiting at most `timeout_ms` (-1: no limit). Bytes are read
// one at a time so that nothing typed ahead for the next prompt is swallowed.
ReadStatus read_byte(int timeout_ms, char& byte, int& error_number) {
  for (;;) {
    pollfd watch{0, POLLIN, 0};
    const int ready = ::poll(&watch, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return error_number = errno, ReadStatus::error;
    if (ready == 0) return ReadStatus::timeout;
    const ssize_t n = ::read(0, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return error_number = errno, ReadStatus::error;
    return n == 0 ? ReadStatus::end : ReadStatus::byte;
  }
}

class KeyReader {
 public:
  // The next key that means something, or absent with `error` set.
  std::optional<detail::Key> next(Error& error) {
    for (;;) {
      if (pending_.empty() && !read_into(-1, error)) return std::nullopt;
      detail::Decoded d = detail::decode_key(pending_, true);
      if (d.consumed == 0) {
        // Maybe the start of an escape sequence: wait briefly for the rest.
        bool timed_out = false;
        if (!read_into(kEscapeWaitMs, error, &timed_out) && !timed_out) return std::nullopt;
        if (!timed_out) continue;
        d = detail::decode_key(pending_, false);
      }
      pending_.erase(0, d.consumed);
      if (d.key.kind != detail::KeyKind::other) return d.key;
    }
  }

 private:
  bool read_into(int timeout_ms, Error& error, bool* timed_out = nullptr) {
    char byte = 0;
    int error_number = 0;
    switch (read_byte(timeout_ms, byte, error_number)) {
      case ReadStatus::byte: pending_ += byte; return true;
      case ReadStatus::timeout: if (timed_out) *timed_out = true; return false;
      case ReadStatus::end: error = error_of(Failure::io_error, "Unexpected end of input"); return false;
      case ReadStatus::error: error = io_error("Reading the terminal", error_number); return false;
    }
    return false;
  }

  std::string pending_;
};

// The terminal for one prompt: raw input, keys, and the frame drawn on standard error.
class Session {
 public:
  Status<Error> open() {
    if (::isatty(0) != 1) return error_of(Failure::not_a_terminal);  // standard input
    // The question is drawn on standard error: sent to a file, it would wait unseen.
    if (::isatty(2) != 1) return error_of(Failure::not_a_terminal);  // standard error
    return raw_.enter();
  }
  std::optional<detail::Key> next_key(Error& error) { return keys_.next(error); }
  void draw(const detail::Frame& frame) { write_all(2, screen_.draw(frame, terminal_columns())); }
  void finish(std::string_view line) { write_all(2, screen_.finish(line)); }
  void clear() { write_all(2, screen_.clear()); }
  void leave_raw_mode() { raw_.leave(); }

 private:
  RawMode raw_;
  KeyReader keys_;
  detail::Screen screen_;
};

template <typename T>
Answer<T> failed(Error error) {
  return Answer<T>{std::nullopt, std::move(error)};
}

template <typename State>
Answer<typename State::Value> run(State& state) {
  using Value = typename State::Value;
  using Kind = typename detail::Outcome<Value>::Kind;
  Session session;
  if (auto opened = session.open(); !opened) return failed<Value>(opened.error());
  for (;;) {
    session.draw(state.frame());
    Error error;
    const auto key = session.next_key(error);
    if (!key) {
      session.finish(answered_line(state.question(), failure_echo(error.kind)));
      return failed<Value>(error);
    }
    auto outcome = state.on_key(*key);
    if (outcome.kind == Kind::stay) continue;
    if (outcome.kind == Kind::submit) {
      session.finish(answered_line(state.question(), state.echo(*outcome.value)));
      return Answer<Value>{std::move(outcome.value), {}};
    }
    const Failure kind = outcome.kind == Kind::cancel ? Failure::cancelled : Failure::interrupted;
    session.finish(answered_line(state.question(), failure_echo(kind)));
    return failed<Value>(error_of(kind));
  }
}

// ---------------------------------------------------------------- editor

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Why a finished editor run failed, or nothing when it succeeded. The shell's statuses 127
// and 126 mean the line named no program it could run.
std::optional<std::string> editor_failure(const std::string& line, const process::Output& output) {
  if (output.success()) return std::nullopt;
  if (output.exit_code == 127 || output.exit_code == 126) {
    return fmt::format("Failed to start the editor {}: {} ({})", text::debug_quote(line),
                       output.exit_code == 127 ? "command not found" : "command not executable",
                       process::describe_status(output));
  }
  return fmt::format("The editor {} ended with {}", text::debug_quote(line), process::describe_status(output));
}

// Runs the editor on a temporary file holding `start_text` and gives what was saved.
Answer<std::string> edit_text(const std::string& editor, const std::string& start_text) {
  files::TempFile file;
  if (const int error = file.create(dirs::temp_dir(), "edit-", ".txt")) {
    return failed<std::string>(io_error("Creating the temporary file", error));
  }
  if (const int error = file.write(start_text)) {
    return failed<std::string>(io_error("Writing the temporary file", error));
  }
  const process::Result result = process::run_sharing_console(detail::editor_command(editor, file.path()));
  if (!result) {
    const std::string message =
        fmt::format("Failed to start the editor {}: {}", text::debug_quote(editor), result.error().message);
    return failed<std::string>(error_of(Failure::io_error, message));
  }
  if (auto message = editor_failure(editor, *result)) return failed<std::string>(error_of(Failure::io_error, *message));
  // Read by name: many editors save by writing a new file over the old name.
  auto saved = read_whole(file.path());
  if (!saved) return failed<std::string>(error_of(Failure::io_error, "Reading the edited file failed"));
  return Answer<std::string>{text::decode_lossy(*saved), {}};
}

detail::Frame editor_frame(const EditorOptions& options, const std::string& editor_name) {
  detail::Frame frame;
  frame.lines.push_back(fmt::format("{}{} \x1b[36m[(e) or (enter) to open {}, (esc) to cancel]\x1b[0m", kAskPrefix,
                                    options.question, editor_name));
  frame.cursor_column = display_width(frame.lines.front());
  if (!options.help.empty()) frame.lines.push_back(help_line(options.help));
  return frame;
}

// Waits for the key that opens the editor; absent with `error` set otherwise.
bool wait_for_open_key(Session& session, Error& error) {
  for (;;) {
    const auto key = session.next_key(error);
    if (!key) return false;
    switch (key->kind) {
      case detail::KeyKind::escape: error = error_of(Failure::cancelled); return false;
      case detail::KeyKind::interrupt: error = error_of(Failure::interrupted); return false;
      case detail::KeyKind::enter: return true;
      case detail::KeyKind::character:
        if (key->text == "e" || key->text == "E") return true;
        break;
      default: break;
    }
  }
}

}  // namespace

Error error_of(Failure kind, std::string_view detail) {
  switch (kind) {
    case Failure::cancelled: return Error{kind, "Operation was canceled by the user"};
    case Failure::interrupted: return Error{kind, "Operation was interrupted by the user"};
    case Failure::not_a_terminal: return Error{kind, "The input device is not a TTY"};
    case Failure::io_error: return Error{kind, "IO error: " + std::string(detail)};
    case Failure::no_options: return Error{kind, "Invalid configuration: " + std::string(detail)};
  }
  return Error{kind, std::string(detail)};
}

Answer<bool> confirm(const ConfirmOptions& options) {
  detail::ConfirmState state(options);
  return run(state);
}

Answer<std::string> text(const TextOptions& options) {
  detail::TextState state(options);
  return run(state);
}

Answer<std::size_t> select(const SelectOptions& options) {
  if (options.options.empty()) {
    return failed<std::size_t>(error_of(Failure::no_options, "Available options can not be empty"));
  }
  detail::SelectState state(options);
  return run(state);
}

Answer<std::string> editor(const EditorOptions& options) {
  const std::string line = detail::editor_line(environment("VISUAL"), environment("EDITOR"));
  Session session;
  if (auto opened = session.open(); !opened) return failed<std::string>(opened.error());
  session.draw(editor_frame(options, detail::editor_name(line)));
  Error error;
  if (!wait_for_open_key(session, error)) {
    session.finish(answered_line(options.question, failure_echo(error.kind)));
    return failed<std::string>(error);
  }
  session.clear();
  session.leave_raw_mode();  // the editor needs the terminal as the user normally has it
  auto answer = edit_text(line, options.start_text.value_or(""));
  session.finish(answered_line(options.question, answer ? "<received>" : ""));
  return answer;
}

namespace detail {

Decoded decode_key(std::string_view bytes, bool more_may_follow) {
  if (bytes.empty()) return Decoded{};
  const auto byte = static_cast<unsigned char>(bytes[0]);
  if (byte == 0x1b) return decode_escape(bytes, more_may_follow);
  if (byte < 0x20 || byte == 0x7f) return decode_control(byte);
  if (byte < 0x80) return decoded(KeyKind::character, 1, std::string(1, bytes[0]));
  return decode_utf8(bytes, more_may_follow);
}

namespace {

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The index entries of a plain ASCII option without ICU: the same lower case and bonuses.
void index_ascii(std::string_view option, std::vector<int>& lower, std::vector<signed char>& bonus) {
  for (std::size_t j = 0; j < option.size(); ++j) {
    const auto c = static_cast<unsigned char>(option[j]);
    lower.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    long value = 0;
    if (j == 0 || !is_ascii_alnum(static_cast<unsigned char>(option[j - 1]))) {
      value = kBoundaryBonus;
    } else if (option[j - 1] >= 'a' && option[j - 1] <= 'z' && c >= 'A' && c <= 'Z') {
      value = kCamelBonus;
    }
    bonus.push_back(static_cast<signed char>(value));
  }
}

}  // namespace

FilterIndex::FilterIndex(const std::vector<std::string>& options) {
  start.reserve(options.size() + 1);
  std::size_t total = 0;
  for (const auto& option : options) total += option.size();
  lower.reserve(total);
  bonus.reserve(total);
  for (const auto& option : options) {
    start.push_back(lower.size());
    if (text::ascii_prefix(option) == option.size()) {
      index_ascii(option, lower, bonus);
      continue;
    }
    const CodePoints decoded = code_points(option);
    for (std::size_t j = 0; j < decoded.lower.size(); ++j) {
      lower.push_back(decoded.lower[j]);
      bonus.push_back(static_cast<signed char>(position_bonus(decoded.original, j)));
    }
  }
  start.push_back(lower.size());
  bytes.reserve(lower.size() + kBlock);
  for (const int c : lower) bytes.push_back(static_cast<char>(c < 0x80 ? c : 0x80));
  bytes.resize(lower.size() + kBlock, 0);
  chars.reserve(options.size());
  std::size_t longest = 0;
  for (std::size_t i = 0; i < options.size(); ++i) {
    chars.push_back(char_set(&lower[start[i]], start[i + 1] - start[i]));
    longest = std::max(longest, start[i + 1] - start[i]);
  }
  // A row holds positions of one character: no more than that character's count, and every
  // character beyond ASCII is counted under 0x80.
  std::array<std::size_t, 256> counts{};
  for (std::size_t j = 0; j < lower.size(); ++j) ++counts[static_cast<unsigned char>(bytes[j])];
  widest_rows = *std::max_element(counts.begin(), counts.end()) + longest;
}

std::optional<long> fuzzy_score(std::string_view filter, std::string_view candidate) {
  const FilterIndex index({std::string(candidate)});
  std::vector<long> rows;
  return decoded_score(lower_pattern(filter), index.lower.data(), index.bonus.data(), index.lower.size(), rows);
}

std::vector<std::size_t> filter_options(const std::vector<std::string>& options, std::string_view filter) {
  std::vector<long> rows;
  std::vector<std::pair<long, std::size_t>> scored;
  std::vector<std::size_t> shown;
  const FilterIndex index(options);
  const std::vector<int> pattern = lower_pattern(filter);
  score_candidates(
      all_indices(options.size()),
      [&](std::size_t i) {
        const std::size_t begin = index.start[i];
        return decoded_score(pattern, index.lower.data() + begin, index.bonus.data() + begin,
                             index.start[i + 1] - begin, rows);
      },
      scored, shown);
  return shown;
}

std::optional<bool> parse_yes_no(std::string_view answer) {
  std::string lower;
  for (char c : answer) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "y" || lower == "yes") return true;
  if (lower == "n" || lower == "no") return false;
  return std::nullopt;
}

std::string editor_line(const std::optional<std::string>& visual, const std::optional<std::string>& editor) {
  for (const auto* setting : {&visual, &editor}) {
    // A blank line would leave only "$@": the shell would run the file itself.
    if (*setting && (*setting)->find_first_not_of(" \t\n\r") != std::string::npos) return **setting;
  }
  return "vi";
}

std::string editor_name(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\n\r";
  std::string word;
  char quote = 0;
  for (std::size_t i = line.find_first_not_of(kBlanks); i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
      continue;
    }
    // Outside quotes a backslash keeps any next character; inside double quotes only these.
    if (c == '\\' && i + 1 < line.size() &&
        (quote == 0 || std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos)) {
      word += line[++i];
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      else word += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (kBlanks.find(c) != std::string_view::npos) break;
    word += c;
  }
  const auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

process::Command editor_command(const std::string& line, const std::string& file) {
  // The line is the user's own setting, read by the shell on purpose; the file goes in as "$1".
  process::Command command = process::shell(line + " \"$@\"");
  command.args.push_back(line);  // $0, which sh names in its own error messages
  command.args.push_back(file);
  command.stdin_mode = process::Stream::inherit;
  command.stdout_mode = process::Stream::inherit;
  command.stderr_mode = process::Stream::inherit;
  return command;
}

// ---------------------------------------------------------------- Screen

std::string Screen::move_to_top() const {
  std::string out;
  if (cursor_row_ > 0) out += fmt::format("\x1b[{}A", cursor_row_);
  out += '\r';
  return out;
}

std::string Screen::draw(const Frame& frame, std::size_t columns) {
  columns = std::max<std::size_t>(columns, 1);
  std::string out = move_to_top() + "\x1b[J";
  std::size_t rows = 0;
  std::size_t target_row = 0;
  for (std::size_t i = 0; i < frame.lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += frame.lines[i];
    if (i == frame.cursor_line) target_row = rows + frame.cursor_column / columns;
    rows += progress_bars::detail::rows_of(frame.lines[i], columns);
  }
  const std::size_t end_row = rows > 0 ? rows - 1 : 0;
  target_row = std::min(target_row, end_row);
  if (end_row > target_row) out += fmt::format("\x1b[{}A", end_row - target_row);
  out += '\r';
  if (const std::size_t column = frame.cursor_column % columns; column > 0) out += fmt::format("\x1b[{}C", column);
  cursor_row_ = target_row;
  return out;
}

std::string Screen::finish(std::string_view line) {
  std::string out = clear();
  out += line;
  out += "\r\n";
  return out;
}

std::string Screen::clear() {
  std::string out = move_to_top() + "\x1b[J";
  cursor_row_ = 0;
  return out;
}

// ---------------------------------------------------------------- LineInput

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::size_t previous_boundary(const std::string& s, std::size_t at) {
  if (at == 0) return 0;
  std::size_t i = at - 1;
  while (i > 0 && is_continuation(s[i])) --i;
  return i;
}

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
  if (key.kind == KeyKind::escape) return {Kind::cancel, std::nullopt};
  if (key.kind == KeyKind::interrupt) return {Kind::interrupt, std::nullopt};
  if (key.kind != KeyKind::enter) {
    input_.apply(key);
    return {};
  }
  const std::string answer = text::trim(input_.text);
  const std::optional<bool> value = answer.empty() ? options_.default_answer : parse_yes_no(answer);
  if (value) return {Kind::submit, value};
  hint_ = std::string(kYesNoHint);
  return {};
}

Frame ConfirmState::frame() const {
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
  std::string answer = input_.text.empty() && options_.default_answer ? *options_.default_answer : input_.text;
  if (options_.validator) {
    if (auto message = options_.validator(answer)) {
      error_ = std::move(*message);
      return {};
    }
  }
  return {Kind::submit, std::move(answer)};
}

Frame TextState::frame() const {
  std::string head = fmt::format("{}{} ", kAskPrefix, options_.question);
  if (options_.default_answer && !options_.default_answer->empty()) {
    head += fmt::format("\x1b[2m({})\x1b[0m ", *options_.default_answer);
  }
  Frame frame = input_frame(head, input_);
  if (!error_.empty()) frame.lines.push_back(error_line(error_));
  if (!options_.help.empty()) frame.lines.push_back(help_line(options_.help));
  return frame;
}

// ---------------------------------------------------------------- SelectState

Scored* ScoredRuns::room(std::size_t count) {
  // Grown by half again at least, and value-initialised, so that its pages are mapped now.
  if (entries.size() < used + count) entries.resize(std::max(used + count, entries.size() + entries.size() / 2));
  return entries.data() + used;
}

SelectState::SelectState(SelectOptions options) : options_(std::move(options)), index_(options_.options) {
  options_.page_size = std::max<std::size_t>(options_.page_size, 1);
  shown_ = all_indices(options_.options.size());  // the empty filter matches all, in list order
  levels_.push_back({"", 0, shown_.size()});
  reach_.assign(shown_.size(), 0);
  // The scoring buffers are made and touched now, while the list opens, so that no key pays
  // for fresh memory (a page fault costs microseconds on a busy machine).
  const std::size_t count = options_.options.size();
  kept_range_.resize(count);
  for (ScoredRuns* runs : {&kept_, &keep_}) runs->entries.resize(index_.widest_rows);
  level_shown_.resize(kLevelsTouched * count);
  std::copy(shown_.begin(), shown_.end(), level_shown_.begin());
  scored_.resize(count);
  scored_.clear();
  cursor_ = options_.starting_cursor < shown_.size() ? options_.starting_cursor : 0;
  scroll();
}

Outcome<std::size_t> SelectState::on_key(const Key& key) {
  using Kind = Outcome<std::size_t>::Kind;
  const auto page = static_cast<long>(options_.page_size);
  switch (key.kind) {
    case KeyKind::escape: return {Kind::cancel, std::nullopt};
    case KeyKind::interrupt: return {Kind::interrupt, std::nullopt};
    case KeyKind::enter:
      if (shown_.empty()) return {};
      return {Kind::submit, shown_[cursor_]};
    case KeyKind::up: move(-1, true); break;
    case KeyKind::down: move(1, true); break;
    case KeyKind::page_up: move(-page, false); break;
    case KeyKind::page_down: move(page, false); break;
    case KeyKind::backspace:
      if (filter_.empty()) break;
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
  const auto count = static_cast<long>(shown_.size());
  if (count == 0) return;
  long position = static_cast<long>(cursor_) + delta;
  position = wrap ? ((position % count) + count) % count : std::clamp(position, 0L, count - 1);
  cursor_ = static_cast<std::size_t>(position);
  scroll();
}

void SelectState::refilter() {
  const bool had_highlight = !shown_.empty();
  const std::size_t highlighted = had_highlight ? shown_[cursor_] : 0;
  // A filter that extends a shorter one can only match options the shorter one matched.
  while (levels_.size() > 1 && !filter_.starts_with(levels_.back().filter)) levels_.pop_back();
  const Level& level = levels_.back();
  if (level.filter == filter_) {
    shown_.assign(level_shown_.begin() + static_cast<std::ptrdiff_t>(level.begin),
                  level_shown_.begin() + static_cast<std::ptrdiff_t>(level.begin + level.count));
  } else {
    narrow(level);
  }
  cursor_ = 0;
  // With the filter emptied again, stay on the option that was highlighted.
  if (filter_.empty() && had_highlight) {
    const auto it = std::find(shown_.begin(), shown_.end(), highlighted);
    if (it != shown_.end()) cursor_ = static_cast<std::size_t>(it - shown_.begin());
  }
  first_ = 0;
  scroll();
}

// Scores the options the filter of `level` matched (those that reach it) against the longer
// filter, orders them and pushes the new level.
void SelectState::narrow(const Level& level) {
  const auto depth = static_cast<std::uint32_t>(levels_.size() - 1);
  const std::vector<int> pattern = lower_pattern(filter_);
  const std::uint64_t wanted = char_set(pattern.data(), pattern.size());
  // The rows kept for the filter this one extends: only the characters typed since are scored.
  const std::size_t from = kept_filter_ == level.filter ? lower_pattern(kept_filter_).size() : 0;
  keep_.used = 0;
  scored_.clear();
  for (std::size_t i = 0; i < reach_.size(); ++i) {
    if (reach_[i] < depth) continue;
    reach_[i] = depth;
    if ((wanted & ~index_.chars[i]) != 0) continue;
    const std::size_t begin = index_.start[i];
    std::span<const Scored> kept;
    if (from > 0) kept = {kept_.entries.data() + kept_range_[i].first, kept_range_[i].second - kept_range_[i].first};
    const std::size_t before = keep_.used;
    const std::optional<long> score =
        extend_score(pattern, from, index_.lower.data() + begin, index_.bytes.data() + begin,
                     index_.bonus.data() + begin, index_.start[i + 1] - begin, kept, keep_, row_a_, row_b_);
    kept_range_[i] = {before, keep_.used};
    if (!score) continue;
    reach_[i] = depth + 1;
    scored_.emplace_back(*score, i);
  }
  order_by_score(scored_, shown_);
  std::swap(kept_, keep_);
  kept_filter_ = filter_;
  const std::size_t begin = level.begin + level.count;
  if (level_shown_.size() < begin + shown_.size()) level_shown_.resize(2 * (begin + shown_.size()));
  std::copy(shown_.begin(), shown_.end(), level_shown_.begin() + static_cast<std::ptrdiff_t>(begin));
  levels_.push_back({filter_, begin, shown_.size()});
}

void SelectState::scroll() {
  if (cursor_ < first_) first_ = cursor_;
  if (cursor_ >= first_ + options_.page_size) first_ = cursor_ + 1 - options_.page_size;
}

std::string SelectState::option_line(std::size_t row) const {
  // Options often come from elsewhere (issue titles, project names): their control
  // characters are shown, not obeyed.
  const std::string option = text::escape_controls(options_.options[shown_[row]]);
  if (row == cursor_) return fmt::format("\x1b[36m> {}\x1b[0m", option);
  const std::size_t last = std::min(first_ + options_.page_size, shown_.size()) - 1;
  if (row == first_ && first_ > 0) return "^ " + option;
  if (row == last && last + 1 < shown_.size()) return "v " + option;
  return "  " + option;
}

Frame SelectState::frame() const {
  Frame frame;
  const std::string head = fmt::format("{}{} {}", kAskPrefix, options_.question, filter_);
  frame.lines.push_back(head);
  frame.cursor_column = display_width(head);
  const std::size_t end = std::min(first_ + options_.page_size, shown_.size());
  for (std::size_t row = first_; row < end; ++row) frame.lines.push_back(option_line(row));
  if (!options_.help.empty()) frame.lines.push_back(help_line(options_.help));
  return frame;
}

std::string SelectState::echo(std::size_t index) const {
  return text::escape_controls(options_.echo ? options_.echo(index) : options_.options.at(index));
}

}  // namespace detail

}  // namespace varnelo::platform::prompt
