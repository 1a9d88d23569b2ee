#pragma once
// The report cache: caller-named text files in the per-user cache directory, reused while
// younger than a maximum age. A file's age is the real-time clock minus its modification time,
// both instants, so daylight-saving changes do not move the freshness limit.
// Log target: "varnelo::directories::cache".

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace varnelo::directories::cache {

// The maximum age every report caller gives.
inline constexpr std::int16_t REPORT_CACHE_MAX_AGE_MINUTES = 15;

// The whole text of `file_name` in the cache directory; nothing when the directory is unknown,
// the file is missing, expired (cache_is_expired, when a maximum age is given), unreadable, not
// a regular file (a link, a FIFO, a device: a debug record says why), too large or not UTF-8.
std::optional<std::string> cache_read(std::string file_name, std::optional<std::int16_t> max_age_minutes);

// Stores `content` as the whole of `file_name`, creating the cache directory; the file is
// replaced in one step (temporary file and rename), so readers never see a partial text. A
// failure says why, as the callers log it ("Could not find project directory", or the OS error).
platform::Status<> cache_write(std::string_view file_name, std::string_view content);

// The same in a given directory and, for reads, at a given instant (for tests).
std::optional<std::string> cache_read_in(const std::string& cache_directory, std::string_view file_name,
                                         std::optional<std::int16_t> max_age_minutes, const timespec& now);
platform::Status<> cache_write_in(const std::string& cache_directory, std::string_view file_name,
                                  std::string_view content);

// How far a file's time stamp may lie ahead of the clock and still count as fresh.
inline constexpr std::int64_t kFutureSkewSeconds = 60;

// True when a file modified at `modified` is older than the limit at `now`, or stamped more
// than kFutureSkewSeconds after `now`; an age exactly at the limit, or up to that much ahead,
// is fresh.
bool cache_is_expired(const timespec& modified, const timespec& now, std::int16_t max_age_minutes);

}  // namespace varnelo::directories::cache
