#pragma once
// The type-to-filter of the choice prompt: fuzzy scores, and the options a filter shows as it
// grows and shrinks key by key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelo::platform::prompt::detail {

// Fuzzy score of a candidate against a filter (case-insensitive subsequence; consecutive
// and word-start matches score higher); absent when the filter is not a subsequence.
std::optional<long> fuzzy_score(std::string_view filter, std::string_view candidate);

// Indices of the options that match the filter, best score first, ties in list order.
std::vector<std::size_t> filter_options(const std::vector<std::string>& options, std::string_view filter);

// The options in the form the filter reads, decoded once for a whole prompt: each option's
// lower-cased code points and the word-start bonus of each position, end to end.
struct FilterIndex {
  std::vector<int> lower;
  std::vector<signed char> bonus;
  // `lower` with every character beyond ASCII as 0x80, then padding, so that a position's
  // characters can be compared a block at a time.
  std::vector<char> bytes;
  std::vector<std::size_t> start;    // option i is [start[i], start[i + 1])
  std::vector<std::uint64_t> chars;  // option i's set of characters, to reject it at once
  // Room for the scored positions of one row over all options, and one option more.
  std::size_t widest_rows = 0;
  explicit FilterIndex(const std::vector<std::string>& options);
};

// One scored position of a scoring row.
struct Scored {
  std::uint32_t position;
  long score;
};

// Runs of scored positions end to end; the storage only grows, so that later keys find it
// already mapped.
struct ScoredRuns {
  std::vector<Scored> entries;  // runs in [0, used)
  std::size_t used = 0;
  Scored* room(std::size_t count);  // space for `count` entries after `used`
};

// The options a filter shows, as filter_options gives them, kept up key by key: a filter
// typed one character further narrows the last list, and a backspace finds its list again.
class OptionFilter {
 public:
  explicit OptionFilter(const std::vector<std::string>& options);
  // Shows the options of `filter`.
  void refilter(const std::string& filter);
  // The options shown, as indices into the list (all, in list order, for the empty filter).
  const std::vector<std::size_t>& shown() const { return shown_; }

 private:
  FilterIndex index_;
  std::vector<std::size_t> shown_;
  // Each shorter filter on the way to this one with the options it showed (in `level_shown_`),
  // so that a backspace finds its list again.
  struct Level {
    std::string filter;
    std::size_t begin = 0;  // its options are level_shown_[begin, begin + count)
    std::size_t count = 0;
  };
  void narrow(const Level& level, const std::string& filter);
  std::vector<Level> levels_;
  std::vector<std::uint32_t> level_shown_;  // made and touched for a few levels while the list opens
  static constexpr std::size_t kLevelsTouched = 12;
  // By option: how many levels it matched, so that a longer filter only looks at the options the
  // shorter one matched, in list order.
  std::vector<std::uint32_t> reach_;
  // The scored positions of the last scoring row of each option the newest filter matched
  // (`kept_range_` by option: its entries in `kept_`), so a filter typed one character further
  // scores one row per option instead of all of them.
  std::string kept_filter_;
  ScoredRuns kept_;
  ScoredRuns keep_;  // the next `kept_`, swapped with it after each key
  std::vector<std::pair<std::size_t, std::size_t>> kept_range_;
  std::vector<Scored> row_a_, row_b_;  // scoring rows, reused
  std::vector<std::pair<long, std::size_t>> scored_;  // reused
};

}  // namespace varnelo::platform::prompt::detail
