#include "platform/prompt_filter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text.hpp"

namespace varnelo::platform::prompt {

namespace {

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


}  // namespace

namespace detail {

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

Scored* ScoredRuns::room(std::size_t count) {
  // Grown by half again at least, and value-initialised, so that its pages are mapped now.
  if (entries.size() < used + count) entries.resize(std::max(used + count, entries.size() + entries.size() / 2));
  return entries.data() + used;
}

OptionFilter::OptionFilter(const std::vector<std::string>& options) : index_(options) {
  shown_ = all_indices(options.size());  // the empty filter matches all, in list order
  levels_.push_back({"", 0, shown_.size()});
  reach_.assign(shown_.size(), 0);
  // The scoring buffers are made and touched now, while the list opens, so that no key pays
  // for fresh memory (a page fault costs microseconds on a busy machine).
  const std::size_t count = options.size();
  kept_range_.resize(count);
  for (ScoredRuns* runs : {&kept_, &keep_}) runs->entries.resize(index_.widest_rows);
  level_shown_.resize(kLevelsTouched * count);
  std::copy(shown_.begin(), shown_.end(), level_shown_.begin());
  scored_.resize(count);
  scored_.clear();
}

void OptionFilter::refilter(const std::string& filter) {
  // A filter that extends a shorter one can only match options the shorter one matched.
  while (levels_.size() > 1 && !filter.starts_with(levels_.back().filter)) levels_.pop_back();
  const Level& level = levels_.back();
  if (level.filter == filter) {
    shown_.assign(level_shown_.begin() + static_cast<std::ptrdiff_t>(level.begin),
                  level_shown_.begin() + static_cast<std::ptrdiff_t>(level.begin + level.count));
  } else {
    narrow(level, filter);
  }
}

// Scores the options the filter of `level` matched (those that reach it) against the longer
// filter, orders them and pushes the new level.
void OptionFilter::narrow(const Level& level, const std::string& filter) {
  const auto depth = static_cast<std::uint32_t>(levels_.size() - 1);
  const std::vector<int> pattern = lower_pattern(filter);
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
  kept_filter_ = filter;
  const std::size_t begin = level.begin + level.count;
  if (level_shown_.size() < begin + shown_.size()) level_shown_.resize(2 * (begin + shown_.size()));
  std::copy(shown_.begin(), shown_.end(), level_shown_.begin() + static_cast<std::ptrdiff_t>(begin));
  levels_.push_back({filter, begin, shown_.size()});
}

}  // namespace detail

}  // namespace varnelo::platform::prompt
